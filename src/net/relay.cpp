// relay: the relay client record, its options and the control exchange that
// binds it through the relay server (see relay.h). Datagrams and keep-alives
// are relay_dgram.cpp's.
//
// The control exchange (relay_do_cmd), each step bounded by the time-out:
//   1. bind the UDP socket (datagram relay) and open the control connection
//   2. connect it to the relay server (timed_connect)
//   3. greeting: 05 01 02, or 05 02 DB 02 with encryption; the server picks
//   4. authentication by the method picked: none, user and password, or the
//      own digest (relay_qex_auth); then the server's status
//   5. request: 05 cmd 00 01 address port; reply of 10 bytes
//   6. set-up (relay_cmd_done): relay and local address, the public port of
//      bind-ext1, the channel id of command 4, the first keep-alive
#include "net/net_int.h"

#include "gw_clock.h"
#include "runtime/klog.h"
#include "runtime/md5.h"
#include "syscfg.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#define RELAY_DEFAULT_TIMEOUT 20  // [s] each step of the control exchange
#define RELAY_PORT_TRIES 10       // binds tried for a port of our own choice
#define RELAY_NAME_MAX 255        // [bytes] user and password
#define RELAY_QEX_EXTRA 22        // [bytes] digest message beyond the user name
#define RELAY_KA_PERIOD_S 30      // [s] keep-alive period
#define RELAY_KA_PERIOD_MIN 1     // [s]
#define RELAY_KA_PERIOD_MAX 600   // [s]

static int relay_do_cmd(struct relay *relay, const struct sockaddr_in *addr);
static int relay_cmd_done(struct relay *relay, const unsigned char *reply);

// --- failures -----------------------------------------------------------------

int relay_fail_at(struct relay *relay, int err, const char *op, const char *file, int line)
{
    fprintf(stderr, "%s:%s:%d: FAILED\n", op, file, line);
    if (relay != nullptr)
        relay->last_error = err;
    return -1;
}

int relay_sys_fail_at(struct relay *relay, const char *op, const char *file, int line)
{
    int err = errno;
    fprintf(stderr, "%s:%s:%d: SYS ERROR: %s\n", op, file, line, strerror(err));
    if (relay != nullptr)
        relay->last_error = err;
    errno = err;
    return -1;
}

// --- helpers --------------------------------------------------------------------

int relay_random(uint32_t *value)
{
    unsigned char *p = (unsigned char *)value;
    size_t left = sizeof(*value);
    while (left > 0) {
        ssize_t n = getrandom(p, left, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        p += n;
        left -= (size_t)n;
    }
    return 0;
}

uint16_t relay_port_from_random(uint32_t r)
{
    return (uint16_t)(1024 + r % (65536 - 1024));
}

// Milliseconds left until `deadline` (-1: none), at least 0.
static int relay_ms_left(int64_t deadline)
{
    if (deadline < 0)
        return -1;
    int64_t left = deadline - gw_monotonic_ms();
    return left < 0 ? 0 : (int)left;
}

static int64_t relay_deadline(int timeout_s)
{
    return timeout_s < 1 ? -1 : gw_monotonic_ms() + (int64_t)timeout_s * 1000;
}

// Waits for `events` on `fd` until `deadline`. 0 when ready, else an error
// number (110 when the time ran out, the socket's pending error).
static int relay_wait(int fd, short events, int64_t deadline)
{
    for (;;) {
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, relay_ms_left(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return RELAY_E_TIMEOUT;
        if (p.revents & (POLLERR | POLLNVAL)) {
            int err = 0;
            socklen_t len = sizeof(err);
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                return errno;
            if (err != 0)
                return err;
            if (p.revents & POLLNVAL)
                return EBADF;
        }
        return 0;
    }
}

int relay_sendn(int fd, const void *buf, size_t len, int timeout_s)
{
    int64_t deadline = relay_deadline(timeout_s);
    const unsigned char *p = (const unsigned char *)buf;
    while (len > 0) {
        int err = relay_wait(fd, POLLOUT, deadline);
        if (err != 0)
            return err;
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return errno;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

int relay_recvn(int fd, void *buf, size_t len, int timeout_s)
{
    int64_t deadline = relay_deadline(timeout_s);
    unsigned char *p = (unsigned char *)buf;
    while (len > 0) {
        int err = relay_wait(fd, POLLIN, deadline);
        if (err != 0)
            return err;
        ssize_t n = recv(fd, p, len, MSG_DONTWAIT);
        if (n == 0)
            return RELAY_E_CLOSED;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return errno;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static int set_text(char **field, const char *value)
{
    char *copy = nullptr;
    if (value != nullptr) {
        copy = strdup(value);
        if (copy == nullptr)
            return -1;
    }
    if (*field != nullptr) {
        explicit_bzero(*field, strlen(*field));
        free(*field);
    }
    *field = copy;
    return 0;
}

static void trace_addr(const char *what, const struct sockaddr_in *addr)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr->sin_addr, text, sizeof(text));
    klog("%s %s:%d", what, text, ntohs(addr->sin_port));
}

// --- connecting -------------------------------------------------------------------

int timed_connect(int fd, const struct sockaddr_in *addr, int timeout_s)
{
    trace_addr("relay server", addr);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) {
        RELAY_SYS_FAIL(nullptr);
        return errno;
    }
    int result = 0;
    if (connect(fd, (const struct sockaddr *)addr, sizeof(*addr)) != 0) {
        if (errno != EINPROGRESS) {
            RELAY_SYS_FAIL(nullptr);
            result = errno;
        } else {
            result = relay_wait(fd, POLLIN | POLLOUT, relay_deadline(timeout_s));
            if (result == RELAY_E_TIMEOUT) {
                RELAY_FAIL(nullptr, result);
            } else if (result == 0) {
                int err = 0;
                socklen_t len = sizeof(err);
                if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
                result = err;
            }
            if (result != 0 && result != RELAY_E_TIMEOUT)
                fprintf(stderr, "socket error %s\n", strerror(result));
        }
    }
    // The descriptor leaves in the mode it came in, whatever happened.
    if (fcntl(fd, F_SETFL, flags) != 0 && result == 0) {
        RELAY_SYS_FAIL(nullptr);
        result = errno;
    }
    return result;
}

// --- authentication ---------------------------------------------------------------

// Checks the user and password every method that sends them needs.
static int relay_check_credentials(struct relay *relay)
{
    if (relay->user == nullptr) {
        fprintf(stderr, "user name missing\n");
        return RELAY_FAIL(relay, RELAY_E_AUTH);
    }
    if (relay->passwd == nullptr) {
        fprintf(stderr, "password missing\n");
        return RELAY_FAIL(relay, RELAY_E_AUTH);
    }
    if (strlen(relay->user) > RELAY_NAME_MAX || strlen(relay->passwd) > RELAY_NAME_MAX)
        return RELAY_FAIL(relay, RELAY_E_AUTH);
    return 0;
}

// User and password in the clear (RFC 1929): 01, length, user, length,
// password. The length of the message, or -1.
static int relay_passwd_auth(struct relay *relay)
{
    if (relay_check_credentials(relay) != 0)
        return -1;
    if (relay->encrypt)
        kwarn("relay server chose the clear-text password method although encryption is on");
    size_t ulen = strlen(relay->user);
    size_t plen = strlen(relay->passwd);
    unsigned char *p = relay->buf;
    *p++ = 0x01;
    *p++ = (unsigned char)ulen;
    memcpy(p, relay->user, ulen);
    p += ulen;
    *p++ = (unsigned char)plen;
    memcpy(p, relay->passwd, plen);
    p += plen;
    return (int)(p - relay->buf);
}

// The own digest method: 01, length, user, a 4-byte session key and the MD5
// of user, key and password. The password itself is not sent. The key's
// low byte then scrambles every payload. The length of the message, or -1.
static int relay_qex_auth(struct relay *relay)
{
    if (relay_check_credentials(relay) != 0)
        return -1;
    size_t ulen = strlen(relay->user);
    size_t plen = strlen(relay->passwd);
    if (ulen + RELAY_QEX_EXTRA > sizeof(relay->buf))
        return RELAY_FAIL(relay, RELAY_E_AUTH);
    uint32_t key = 0;
    while ((key & 0xFF) == 0) {
        if (relay_random(&key) != 0)
            return RELAY_SYS_FAIL(relay);
    }
    unsigned char key_bytes[4] = {(unsigned char)(key >> 24), (unsigned char)(key >> 16),
                                  (unsigned char)(key >> 8), (unsigned char)key};
    struct MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, relay->user, ulen);
    MD5Update(&ctx, key_bytes, sizeof(key_bytes));
    MD5Update(&ctx, relay->passwd, plen);
    unsigned char *p = relay->buf;
    *p++ = 0x01;
    *p++ = (unsigned char)ulen;
    memcpy(p, relay->user, ulen);
    p += ulen;
    memcpy(p, key_bytes, sizeof(key_bytes));
    p += sizeof(key_bytes);
    MD5Final(p, &ctx);
    p += MD5_DIGEST_LEN;
    explicit_bzero(&ctx, sizeof(ctx));
    relay->session_key = key;
    relay->encrypt = 1;
    return (int)(p - relay->buf);
}

// Greeting and authentication. 0, or -1 with the last error.
static int relay_authenticate(struct relay *relay, int fd)
{
    static const unsigned char plain[] = {0x05, 0x01, RELAY_METHOD_PASSWD};
    static const unsigned char both[] = {0x05, 0x02, RELAY_METHOD_QEX, RELAY_METHOD_PASSWD};
    int err = relay->encrypt ? relay_sendn(fd, both, sizeof(both), relay->timeout)
                             : relay_sendn(fd, plain, sizeof(plain), relay->timeout);
    unsigned char answer[2];
    if (err == 0)
        err = relay_recvn(fd, answer, sizeof(answer), relay->timeout);
    if (err != 0)
        return RELAY_FAIL(relay, err);
    int len;
    switch (answer[1]) {
    case RELAY_METHOD_NONE:
        klog("relay method: none");
        return 0;
    case RELAY_METHOD_PASSWD:
        klog("relay method: user and password");
        len = relay_passwd_auth(relay);
        break;
    case RELAY_METHOD_QEX:
        klog("relay method: digest");
        len = relay_qex_auth(relay);
        break;
    default:
        klog("relay method refused: 0x%02x", answer[1]);
        return RELAY_FAIL(relay, RELAY_E_AUTH);
    }
    if (len < 0)
        return -1;
    err = relay_sendn(fd, relay->buf, (size_t)len, relay->timeout);
    explicit_bzero(relay->buf, (size_t)len);
    if (err == 0)
        err = relay_recvn(fd, answer, sizeof(answer), relay->timeout);
    if (err != 0)
        return RELAY_FAIL(relay, err);
    if (answer[1] != 0)
        return RELAY_FAIL(relay, RELAY_E_AUTH);
    return 0;
}

// --- the exchange -------------------------------------------------------------------

// Binds the UDP socket to 0.0.0.0 and the port of `addr`; with port 0 (and
// no bind-ext1) tries ports of its own choice. 0, or -1.
static int relay_bind_udp(struct relay *relay, const struct sockaddr_in *addr)
{
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = addr->sin_port;
    if (addr->sin_port != 0 || relay->bind_ext1) {
        if (bind(relay->sock, (struct sockaddr *)&local, sizeof(local)) != 0)
            return RELAY_SYS_FAIL(relay);
        return 0;
    }
    int err = 0;
    for (int i = 0; i < RELAY_PORT_TRIES; i++) {
        uint32_t r = 0;
        if (relay_random(&r) != 0)
            return RELAY_SYS_FAIL(relay);
        uint32_t p = r % 65536;
        if (p <= 4999)
            p += 5000;
        local.sin_port = htons((uint16_t)p);
        if (bind(relay->sock, (struct sockaddr *)&local, sizeof(local)) == 0)
            return 0;
        err = errno;
    }
    return RELAY_FAIL(relay, err);
}

// Steps 1 and 2: the control connection, connected. Its descriptor, or -1.
static int relay_open_control(struct relay *relay, const struct sockaddr_in *addr)
{
    if (relay->type == RELAY_TYPE_DGRAM) {
        if (relay_bind_udp(relay, addr) != 0)
            return -1;
        relay->ctrl_sock = socket(AF_INET, SOCK_STREAM, 0);
        if (relay->ctrl_sock < 0)
            return RELAY_SYS_FAIL(relay);
    } else if (relay->type == RELAY_TYPE_STREAM) {
        relay->ctrl_sock = relay->sock;
    } else {
        return RELAY_FAIL(relay, RELAY_E_INVALID);
    }
    int fd = relay->ctrl_sock;
    if (relay->timeout >= 1) {
        int err = timed_connect(fd, &relay->server_addr, relay->timeout);
        if (err != 0)
            return RELAY_FAIL(relay, err);
    } else if (connect(fd, (struct sockaddr *)&relay->server_addr,
                       sizeof(relay->server_addr)) != 0) {
        return RELAY_SYS_FAIL(relay);
    }
    return fd;
}

static int relay_do_cmd(struct relay *relay, const struct sockaddr_in *addr)
{
    if (addr->sin_family != AF_INET)
        return RELAY_FAIL(relay, RELAY_E_INVALID);
    int fd = relay_open_control(relay, addr);
    if (fd < 0)
        return -1;
    if (relay_authenticate(relay, fd) != 0)
        return -1;
    unsigned char request[RELAY_HDR_SIZE] = {0x05, (unsigned char)relay->cmd, 0x00, 0x01};
    memcpy(request + 4, &addr->sin_addr, 4);
    memcpy(request + 8, &addr->sin_port, 2);
    int err = relay_sendn(fd, request, sizeof(request), relay->timeout);
    if (err != 0)
        return RELAY_FAIL(relay, err);
    unsigned char reply[RELAY_HDR_SIZE];
    err = relay_recvn(fd, reply, sizeof(reply), relay->timeout);
    if (err != 0) {
        fprintf(stderr, "recvn error: %s\n", strerror(err));
        return RELAY_FAIL(relay, err);
    }
    if (reply[1] != 0)
        return RELAY_FAIL(relay, reply[1]);
    // Only an IPv4 reply is 10 bytes long; another address type is refused.
    if (reply[3] != 0x01)
        return RELAY_FAIL(relay, RELAY_E_MALFORMED);
    relay->state = RELAY_STATE_ESTABLISHED;
    return relay_cmd_done(relay, reply);
}

static int relay_cmd_done(struct relay *relay, const unsigned char *reply)
{
    struct sockaddr_in bound;
    memset(&bound, 0, sizeof(bound));
    bound.sin_family = AF_INET;
    memcpy(&bound.sin_addr, reply + 4, 4);
    memcpy(&bound.sin_port, reply + 8, 2);
    if (relay->type == RELAY_TYPE_STREAM) {
        relay->local_addr = bound;
        trace_addr("tcp bind succeed:", &bound);
        return 0;
    }
    // An unspecified address means the relay server's own.
    if (bound.sin_addr.s_addr == htonl(INADDR_ANY))
        bound.sin_addr = relay->server_addr.sin_addr;
    relay->relay_addr = bound;
    trace_addr("relay address", &bound);
    struct sockaddr_in local;
    socklen_t len = sizeof(local);
    if (getsockname(relay->sock, (struct sockaddr *)&local, &len) != 0)
        return RELAY_SYS_FAIL(relay);
    local.sin_addr = relay->server_addr.sin_addr;
    if (relay->bind_ext1) {
        int err = relay_recvn(relay->ctrl_sock, &local.sin_port, 2, relay->timeout);
        if (err != 0)
            return RELAY_FAIL(relay, err);
        klog("udp bind ext1 mode: port = %d", ntohs(local.sin_port));
    }
    relay->local_addr = local;
    if (relay->cmd == RELAY_CMD_UDP_CHANNEL) {
        int err = relay_recvn(relay->ctrl_sock, relay->channel_id, 4, relay->timeout);
        if (err != 0)
            return RELAY_FAIL(relay, err);
        klog("cmd=%d channel_id=%lx", relay->cmd,
             (unsigned long)(((uint32_t)relay->channel_id[0] << 24) |
                             ((uint32_t)relay->channel_id[1] << 16) |
                             ((uint32_t)relay->channel_id[2] << 8) | relay->channel_id[3]));
    }
    trace_addr("relay local address", &local);
    relay_keepalive(relay); // the first one; its result is not used
    return 0;
}

// --- the client record ------------------------------------------------------------------

struct relay *relay_socket(int family, int type, int protocol)
{
    if (family != AF_INET)
        return nullptr;
    struct relay *relay = (struct relay *)calloc(1, sizeof(*relay));
    if (relay == nullptr)
        return nullptr;
    relay->sock = socket(family, type, protocol);
    if (relay->sock < 0) {
        RELAY_SYS_FAIL(nullptr);
        free(relay);
        return nullptr;
    }
    relay->family = family;
    relay->type = type;
    relay->protocol = protocol;
    relay->ctrl_sock = -1;
    relay->timeout = RELAY_DEFAULT_TIMEOUT;
    klog("sock=%d(%s)", relay->sock, type == RELAY_TYPE_DGRAM ? "udp" : "tcp");
    return relay;
}

int relay_setopt(struct relay *relay, int option, const void *value)
{
    if (relay == nullptr)
        return -1;
    const int *number = (const int *)value;
    int *field = nullptr;
    switch (option) {
    case RELAY_OPT_TIMEOUT: field = &relay->timeout; break;
    case RELAY_OPT_2: field = &relay->opt2; break;
    case RELAY_OPT_ENCRYPT: field = &relay->encrypt; break;
    case RELAY_OPT_UDP_EXT1: field = &relay->udp_ext1; break;
    case RELAY_OPT_BIND_EXT1: field = &relay->bind_ext1; break;
    case RELAY_OPT_SERVER: {
        const struct sockaddr_in *addr = (const struct sockaddr_in *)value;
        if (addr == nullptr || addr->sin_family != AF_INET)
            return RELAY_FAIL(relay, RELAY_E_INVALID);
        relay->server_addr = *addr;
        relay->last_error = 0;
        return 0;
    }
    case RELAY_OPT_USER:
    case RELAY_OPT_PASSWD:
        if (set_text(option == RELAY_OPT_USER ? &relay->user : &relay->passwd,
                     (const char *)value) != 0)
            return RELAY_FAIL(relay, ENOMEM);
        relay->last_error = 0;
        return 0;
    default:
        return RELAY_FAIL(relay, RELAY_E_INVALID);
    }
    if (number == nullptr)
        return RELAY_FAIL(relay, RELAY_E_INVALID);
    *field = *number;
    relay->last_error = 0;
    return 0;
}

int relay_bind(struct relay *relay, const struct sockaddr *addr, socklen_t addr_len)
{
    if (relay == nullptr)
        return -1;
    if (addr == nullptr || addr->sa_family != AF_INET || addr_len < sizeof(struct sockaddr_in))
        return RELAY_FAIL(relay, RELAY_E_INVALID);
    struct sockaddr_in a;
    memcpy(&a, addr, sizeof(a));
    if (a.sin_addr.s_addr != htonl(INADDR_ANY) &&
        a.sin_addr.s_addr != relay->server_addr.sin_addr.s_addr)
        return RELAY_FAIL(relay, RELAY_E_INVALID);
    if (relay->type == RELAY_TYPE_STREAM)
        relay->cmd = RELAY_CMD_BIND;
    else if (relay->type == RELAY_TYPE_DGRAM)
        relay->cmd = relay->udp_ext1 ? RELAY_CMD_UDP_CHANNEL : RELAY_CMD_UDP;
    else
        return RELAY_FAIL(relay, RELAY_E_INVALID);
    if (relay->bind_ext1) {
        klog("relay bind ext1 mode used !!!");
        a.sin_port = 0;
    } else if (relay->type == RELAY_TYPE_DGRAM && a.sin_port == 0) {
        uint32_t r = 0;
        if (relay_random(&r) != 0)
            return RELAY_SYS_FAIL(relay);
        a.sin_port = htons(relay_port_from_random(r));
    }
    return relay_do_cmd(relay, &a);
}

int relay_getsockname(struct relay *relay, struct sockaddr *addr, socklen_t *addr_len)
{
    if (relay == nullptr)
        return -1;
    if ((relay->state != RELAY_STATE_ESTABLISHED && !relay->listening) || addr == nullptr ||
        addr_len == nullptr || *addr_len < sizeof(struct sockaddr_in))
        return RELAY_FAIL(relay, RELAY_E_INVALID);
    memcpy(addr, &relay->local_addr, sizeof(relay->local_addr));
    *addr_len = sizeof(relay->local_addr);
    return 0;
}

int relay_get_last_error(struct relay *relay)
{
    return relay != nullptr ? relay->last_error : RELAY_E_INVALID;
}

int relay_socket_no(struct relay *relay)
{
    return relay != nullptr ? relay->sock : -1;
}

int relay_close(struct relay *relay)
{
    if (relay == nullptr)
        return -1;
    // Descriptor 0 is a descriptor like any other.
    if (relay->ctrl_sock >= 0 && relay->ctrl_sock != relay->sock)
        close(relay->ctrl_sock);
    if (relay->sock >= 0)
        close(relay->sock);
    set_text(&relay->user, nullptr);
    set_text(&relay->passwd, nullptr);
    explicit_bzero(relay, sizeof(*relay));
    free(relay);
    return 0;
}

int64_t relay_keepalive_period_ms(void)
{
    const char *text = getsyscfg("RELAY_KEEPALIVE_INTERVAL");
    long seconds = RELAY_KA_PERIOD_S;
    if (text != nullptr && *text != '\0') {
        char *end = nullptr;
        long v = strtol(text, &end, 0);
        if (*end == '\0' && v >= RELAY_KA_PERIOD_MIN && v <= RELAY_KA_PERIOD_MAX)
            seconds = v;
        else
            kwarn("RELAY_KEEPALIVE_INTERVAL %s out of range, %d s used", text, RELAY_KA_PERIOD_S);
    }
    return (int64_t)seconds * 1000;
}
