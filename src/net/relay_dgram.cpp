// relay_dgram: the relay client's datagrams and keep-alives (see relay.h).
//
// Datagram to the relay: channel id (or 00 00 00 01), far peer's IPv4
// address and port, payload. Datagram from the relay: 00 00 00 01 (byte 1
// not 0: the relay's error code; byte 0 0xDB: a keep-alive), sender's
// address and port, payload. Keep-alive: DB, 0 request / 1 answer, 00 01,
// six zero bytes, on the control connection and the UDP path alike. With
// encryption every payload byte is XORed with the session key's low byte;
// header bytes never are.
//
// Receive checks, in order: the sender is the relay's address; the header
// fits; keep-alive; relay error; data. A payload longer than the caller's
// buffer is delivered cut to the buffer's size, as a plain socket would.
#include "net/net_int.h"

#include "runtime/klog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/uio.h>

#define RELAY_DGRAM_MAX 65535 // [bytes] header and payload of one datagram

// Staging area of one outgoing datagram (the program is single-threaded).
static unsigned char relay_stage[RELAY_DGRAM_MAX];

static void relay_scramble(const struct relay *relay, unsigned char *p, size_t len)
{
    unsigned char key = (unsigned char)(relay->session_key & 0xFF);
    if (!relay->encrypt || key == 0)
        return;
    for (size_t i = 0; i < len; i++)
        p[i] ^= key;
}

static void keepalive_message(unsigned char *msg, int answer)
{
    memset(msg, 0, RELAY_HDR_SIZE);
    msg[0] = RELAY_KA_MARK;
    msg[1] = answer ? 1 : 0;
    msg[3] = 1;
}

static int is_datagram_relay(const struct relay *relay)
{
    return relay->type == RELAY_TYPE_DGRAM && relay->state == RELAY_STATE_ESTABLISHED;
}

static int same_addr(const struct sockaddr_in *a, const struct sockaddr_in *b)
{
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

int relay_sendto(struct relay *relay, const void *data, size_t len, int flags,
                 const struct sockaddr *to, socklen_t to_len)
{
    if (relay == nullptr)
        return -1;
    if (!is_datagram_relay(relay))
        return RELAY_FAIL(relay, RELAY_E_NOT_READY);
    if (to == nullptr || to->sa_family != AF_INET || to_len < sizeof(struct sockaddr_in) ||
        (data == nullptr && len > 0))
        return RELAY_FAIL(relay, RELAY_E_INVALID);
    if (len > sizeof(relay_stage) - RELAY_HDR_SIZE)
        return RELAY_FAIL(relay, EMSGSIZE);
    struct sockaddr_in dest;
    memcpy(&dest, to, sizeof(dest));
    unsigned char *p = relay_stage;
    if (relay->cmd == RELAY_CMD_UDP_CHANNEL) {
        memcpy(p, relay->channel_id, 4);
    } else {
        static const unsigned char plain[4] = {0, 0, 0, 1};
        memcpy(p, plain, 4);
    }
    memcpy(p + 4, &dest.sin_addr, 4);
    memcpy(p + 8, &dest.sin_port, 2);
    if (len > 0)
        memcpy(p + RELAY_HDR_SIZE, data, len);
    relay_scramble(relay, p + RELAY_HDR_SIZE, len);
    ssize_t n = sendto(relay->sock, p, len + RELAY_HDR_SIZE, flags,
                       (struct sockaddr *)&relay->relay_addr, sizeof(relay->relay_addr));
    if (n < 0)
        return RELAY_SYS_FAIL(relay);
    return (int)(n - RELAY_HDR_SIZE);
}

// A keep-alive datagram: a request is answered, an answer clears the misses.
// -1 with 11 (nothing for the caller), or with the answer's send error.
static int relay_take_keepalive(struct relay *relay, const unsigned char *hdr)
{
    if (hdr[1] == 0) {
        if (relay_keepalive_ack(relay) != 0)
            return RELAY_FAIL(relay, relay->last_error);
    } else if (hdr[1] == 1) {
        relay->ka_miss = 0;
    }
    relay->last_error = RELAY_E_NOTHING;
    return -1;
}

int relay_recvfrom(struct relay *relay, void *buf, size_t size, int flags,
                   struct sockaddr *from, socklen_t *from_len)
{
    if (relay == nullptr)
        return -1;
    if (from != nullptr && (from_len == nullptr || *from_len < sizeof(struct sockaddr_in)))
        return RELAY_FAIL(relay, RELAY_E_INVALID);
    if (!is_datagram_relay(relay))
        return RELAY_FAIL(relay, RELAY_E_NOT_READY);
    unsigned char hdr[RELAY_HDR_SIZE];
    struct iovec iov[2] = {{hdr, sizeof(hdr)}, {buf, buf != nullptr ? size : 0}};
    struct sockaddr_in sender;
    memset(&sender, 0, sizeof(sender));
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof(sender);
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t n = recvmsg(relay->sock, &msg, flags);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            relay->last_error = errno;
            return -1;
        }
        return RELAY_SYS_FAIL(relay);
    }
    // Only the relay speaks on this socket: anything else is dropped unread.
    if (sender.sin_family != AF_INET || !same_addr(&sender, &relay->relay_addr)) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sender.sin_addr, text, sizeof(text));
        klog("datagram from %s:%d dropped: not the relay", text, ntohs(sender.sin_port));
        relay->last_error = RELAY_E_NOTHING;
        return -1;
    }
    if (n < RELAY_HDR_SIZE)
        return RELAY_FAIL(relay, RELAY_E_MALFORMED);
    if (hdr[0] == RELAY_KA_MARK)
        return relay_take_keepalive(relay, hdr);
    if (hdr[0] == 0 && hdr[1] != 0)
        return RELAY_FAIL(relay, hdr[1]);
    if (hdr[0] != 0 || hdr[2] != 0 || hdr[3] != 1)
        return RELAY_FAIL(relay, RELAY_E_MALFORMED);
    size_t len = (size_t)n - RELAY_HDR_SIZE;
    if (from != nullptr) {
        struct sockaddr_in src;
        memset(&src, 0, sizeof(src));
        src.sin_family = AF_INET;
        memcpy(&src.sin_addr, hdr + 4, 4);
        memcpy(&src.sin_port, hdr + 8, 2);
        memcpy(from, &src, sizeof(src));
        *from_len = sizeof(src);
    }
    // With the caller's MSG_TRUNC the length is the datagram's, not what the
    // buffer got.
    relay_scramble(relay, (unsigned char *)buf, len < iov[1].iov_len ? len : iov[1].iov_len);
    return (int)len;
}

int relay_keepalive_ack(struct relay *relay)
{
    if (relay == nullptr)
        return -1;
    unsigned char msg[RELAY_HDR_SIZE];
    keepalive_message(msg, 1);
    if (sendto(relay->sock, msg, sizeof(msg), 0, (struct sockaddr *)&relay->relay_addr,
               sizeof(relay->relay_addr)) < 0)
        return RELAY_SYS_FAIL(relay);
    return 0;
}

// Handles one whole keep-alive message read from the control connection.
static int relay_control_message(struct relay *relay, const unsigned char *msg)
{
    if (msg[0] != RELAY_KA_MARK)
        return 0;
    if (msg[1] == 1) {
        relay->ka_miss = 0;
        return 0;
    }
    if (msg[1] != 0)
        return 0;
    unsigned char answer[RELAY_HDR_SIZE];
    memcpy(answer, msg, sizeof(answer));
    answer[1] = 1;
    int err = relay_sendn(relay->ctrl_sock, answer, sizeof(answer), relay->timeout);
    if (err != 0)
        return RELAY_FAIL(relay, err);
    return 0;
}

// Takes up what the relay server sent on the control connection, without
// waiting. The stream is cut into 10-byte messages; a part of one waits for
// the rest. 0, or -1 when the connection closed (32) or failed.
static int relay_read_control(struct relay *relay)
{
    for (;;) {
        ssize_t n = recv(relay->ctrl_sock, relay->ctrl_in + relay->ctrl_in_len,
                         (size_t)(RELAY_HDR_SIZE - relay->ctrl_in_len), MSG_DONTWAIT);
        if (n == 0)
            return RELAY_FAIL(relay, RELAY_E_CLOSED);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN)
                return 0;
            return RELAY_SYS_FAIL(relay);
        }
        relay->ctrl_in_len += (int)n;
        if (relay->ctrl_in_len < RELAY_HDR_SIZE)
            continue;
        relay->ctrl_in_len = 0;
        if (relay_control_message(relay, relay->ctrl_in) != 0)
            return -1;
    }
}

int relay_keepalive(struct relay *relay)
{
    if (relay == nullptr)
        return -1;
    unsigned char request[RELAY_HDR_SIZE];
    keepalive_message(request, 0);
    if (relay->type == RELAY_TYPE_DGRAM && relay->ctrl_sock >= 0) {
        if (relay_read_control(relay) != 0)
            return -1;
        if (send(relay->ctrl_sock, request, sizeof(request), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            return RELAY_SYS_FAIL(relay);
    }
    ssize_t n;
    if (relay->type == RELAY_TYPE_DGRAM)
        n = sendto(relay->sock, request, sizeof(request), 0,
                   (struct sockaddr *)&relay->relay_addr, sizeof(relay->relay_addr));
    else
        n = send(relay->sock, request, sizeof(request), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0)
        return RELAY_SYS_FAIL(relay);
    if (relay->ka_miss >= RELAY_KA_MAX_MISSES) {
        kwarn("relay keep-alive: %d in a row unanswered", relay->ka_miss);
        return RELAY_FAIL(relay, RELAY_E_TIMEOUT);
    }
    relay->ka_miss++;
    return 0;
}
