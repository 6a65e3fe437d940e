// net_int: what the modules of src/net share among themselves: the steps of
// the SIP transport behind its socket callbacks, and the relay client's
// record and exchange helpers that its two files (relay.cpp, relay_dgram.cpp)
// share. Not for use outside src/net (its unit tests and fuzz targets aside).
#ifndef GW_NET_NET_INT_H
#define GW_NET_NET_INT_H

#include "net/relay.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

struct ksock;

// transport.cpp: sends the datagram at the head of the socket's queue. 0
// after sending, dropping, or with an empty queue; -1 after a failure other
// than EINTR and EAGAIN ("send error:%s").
int transport_send(struct ksock *sock);
// Receives one datagram and runs it through the filters into the stack.
// -1 after a receive failure or a refused fast-cipher datagram, else 0.
int transport_recv(struct ksock *sock);
int transport_error(struct ksock *sock);

// 1 when the spam filter is on and the text matches the pattern, else 0.
int transport_spam_filter(const char *text);

// --- the relay client (relay.cpp, relay_dgram.cpp) ---------------------------

#define RELAY_TYPE_STREAM 1   // SOCK_STREAM
#define RELAY_TYPE_DGRAM 2    // SOCK_DGRAM
#define RELAY_STATE_NEW 0
#define RELAY_STATE_ESTABLISHED 4
#define RELAY_CMD_CONNECT 1
#define RELAY_CMD_BIND 2
#define RELAY_CMD_UDP 3
#define RELAY_CMD_UDP_CHANNEL 4 // UDP associate with a channel id
#define RELAY_BUF_SIZE 1024     // [bytes] exchange buffer
#define RELAY_HDR_SIZE 10       // [bytes] datagram header and keep-alive message
#define RELAY_KA_MAX_MISSES 6   // keep-alives unanswered before the relay is given up
#define RELAY_KA_MARK 0xDB      // first byte of a keep-alive
#define RELAY_METHOD_NONE 0x00
#define RELAY_METHOD_PASSWD 0x02
#define RELAY_METHOD_QEX 0xDB   // the own digest method
#define RELAY_METHOD_REFUSED 0xFF

struct relay {
    int family;                 // AF_INET only
    int type;                   // RELAY_TYPE_STREAM or RELAY_TYPE_DGRAM
    int protocol;
    int sock;                   // UDP socket (datagram) or TCP connection (stream), -1 when closed
    int ctrl_sock;              // TCP control connection of a datagram relay, -1 until made
    unsigned char channel_id[4];// as received with command 4, else 0
    int timeout;                // [s] each step of the control exchange; below 1: no deadline
    int opt2;                   // option 2, stored only
    int cmd;                    // RELAY_CMD_*
    int listening;
    struct sockaddr_in server_addr; // option 3
    char *user;                 // option 4, owned
    char *passwd;               // option 5, owned; never logged
    int last_error;
    int state;                  // RELAY_STATE_*
    int ka_miss;                // keep-alives sent since the last answer
    struct sockaddr_in local_addr;  // where peers see this client
    struct sockaddr_in relay_addr;  // where the relay server takes our datagrams
    unsigned char buf[RELAY_BUF_SIZE]; // messages of the control exchange
    int encrypt;                // option 6; also set by the own digest method
    int udp_ext1;               // option 7: command 4
    int bind_ext1;              // option 8: the server picks the public port
    uint32_t session_key;       // its low byte scrambles payloads; never logged
    // Bytes of a keep-alive message read so far from the control stream:
    // only whole messages are handled.
    unsigned char ctrl_in[RELAY_HDR_SIZE];
    int ctrl_in_len;
};

// The relay's failure lines, without the colour prefix of the other modules:
// "%s:%s:%d: FAILED" and "%s:%s:%d: SYS ERROR: %m" (operation, file, line).
// Both set the last error and return -1.
int relay_fail_at(struct relay *relay, int err, const char *op, const char *file, int line);
int relay_sys_fail_at(struct relay *relay, const char *op, const char *file, int line);
#define RELAY_FAIL(relay, err) relay_fail_at((relay), (err), __func__, __FILE__, __LINE__)
#define RELAY_SYS_FAIL(relay) relay_sys_fail_at((relay), __func__, __FILE__, __LINE__)

// Sends or receives exactly `len` bytes on a stream before `timeout_s`
// seconds pass (no deadline below 1). 0, or an error number: 110 when the
// time ran out, 32 when the server closed the connection.
int relay_sendn(int fd, const void *buf, size_t len, int timeout_s);
int relay_recvn(int fd, void *buf, size_t len, int timeout_s);

// The port relay_bind picks from a random value: 1024..65535.
uint16_t relay_port_from_random(uint32_t r);
// A random 32-bit value from the kernel's generator. 0, or -1.
int relay_random(uint32_t *value);

#endif
