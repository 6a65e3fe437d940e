// relay: the client of the relay tunnel, with a socket-like interface: a
// client is created for a socket type, configured with options, bound through
// the relay server (a SOCKS 5 style exchange on a TCP control connection,
// relay.cpp), and then carries datagrams and keep-alives (relay_dgram.cpp).
// The phone holds the client in use and its SIP socket is the client's UDP
// socket; the start-up picks the server.
//
// Failures are reported as a last-error number read after a -1 (22 invalid,
// 13 auth refused, 110 time-out, 32 closed by the server, 33 malformed, 11
// nothing to deliver, 25 not established, a system error number, or the
// relay server's reply code).
#ifndef GW_NET_RELAY_H
#define GW_NET_RELAY_H

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#define RELAY_OPT_TIMEOUT 1
#define RELAY_OPT_2 2
#define RELAY_OPT_SERVER 3
#define RELAY_OPT_USER 4
#define RELAY_OPT_PASSWD 5
#define RELAY_OPT_ENCRYPT 6
#define RELAY_OPT_UDP_EXT1 7
#define RELAY_OPT_BIND_EXT1 8

// Last-error numbers of the relay's own (the system's numbers for them).
#define RELAY_E_INVALID 22    // invalid argument or state
#define RELAY_E_AUTH 13       // authentication refused or impossible
#define RELAY_E_TIMEOUT 110   // a step of the exchange timed out
#define RELAY_E_CLOSED 32     // connection closed by the relay server
#define RELAY_E_MALFORMED 33  // malformed datagram or reply
#define RELAY_E_NOTHING 11    // nothing to deliver (a keep-alive was consumed)
#define RELAY_E_NOT_READY 25  // not established

struct relay;

// A new client (time-out 20 s) with its own socket of `type`, or null when
// the family is not IPv4, the socket cannot be opened or memory runs out.
struct relay *relay_socket(int family, int type, int protocol);
// `value`: a pointer to an int for options 1, 2, 6, 7 and 8, to an IPv4
// socket address for option 3, and the text itself (copied; null clears) for
// options 4 (user) and 5 (password). 0, or -1 with 22.
int relay_setopt(struct relay *relay, int option, const void *value);
// Runs the control exchange for `addr` (0.0.0.0 or the relay server's
// address; port 0 picks one). 0 when the relay is established.
int relay_bind(struct relay *relay, const struct sockaddr *addr, socklen_t addr_len);
// The address peers see this client under (16 bytes).
int relay_getsockname(struct relay *relay, struct sockaddr *addr, socklen_t *addr_len);
int relay_get_last_error(struct relay *relay);
// The client's own socket: the UDP socket of a datagram relay.
int relay_socket_no(struct relay *relay);
// Closes both sockets, frees the texts and the record. 0.
int relay_close(struct relay *relay);

// Sends `len` payload bytes to `to` through the relay: the payload length
// sent, or -1.
int relay_sendto(struct relay *relay, const void *data, size_t len, int flags,
                 const struct sockaddr *to, socklen_t to_len);
// Receives one relay datagram: the payload length with its far sender in
// `from`, or -1 (11 when it was a keep-alive, or not from the relay).
int relay_recvfrom(struct relay *relay, void *buf, size_t size, int flags,
                   struct sockaddr *from, socklen_t *from_len);
// One keep-alive round on the control connection and the UDP path. 0, or -1
// when a send failed, the control connection closed, or six keep-alives in
// a row went unanswered.
int relay_keepalive(struct relay *relay);
// Answers a keep-alive request of the relay server on the UDP path.
int relay_keepalive_ack(struct relay *relay);

// Connects `fd` to `addr`, waiting at most `timeout_s` seconds, and leaves
// the descriptor in the blocking mode it had. 0, or an error number (110
// when the time ran out).
int timed_connect(int fd, const struct sockaddr_in *addr, int timeout_s);

// The period of the relay keep-alive [ms]: the store key
// "RELAY_KEEPALIVE_INTERVAL" in seconds (1..600), 30 s otherwise.
int64_t relay_keepalive_period_ms(void);

#endif
