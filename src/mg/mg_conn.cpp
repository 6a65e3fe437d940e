/*
 * Turns an address text into a connected stream socket to the media daemon. mg_connect drives the
 * rest: it parses the text, creates the socket, optionally binds a Unix socket to a local path,
 * connects within a time limit and checks who runs a Unix peer. The helpers hand failures back as
 * -1, and mg_connect closes the descriptor on each failure after it was created. The connect
 * helper reports its reason through errno, so nothing may disturb errno before it is logged.
 */
#include "mg/mg_conn.h"

#include "gw_clock.h"
#include "gw_path.h"
#include "mg/mg_proto.h"
#include "runtime/klog.h"
#include "runtime/sockaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Reads a decimal number of 1 to `max_digits` digits at *p, at most `max`.
static int read_decimal(const char **p, int max_digits, long max, long *out)
{
    // Digits are counted before they are added, so v stays small and cannot overflow. Leading
    // zeros count as digits: "007" reads as 7, but "0255" fails with a limit of 3.
    long v = 0;
    int n = 0;
    while (**p >= '0' && **p <= '9') {
        if (++n > max_digits)
            return -1;
        v = v * 10 + (**p - '0');
        (*p)++;
    }
    // On failure *out keeps its value, though *p may already have moved.
    if (n == 0 || v > max)
        return -1;
    *out = v;
    return 0;
}

// Writes to sin only after the whole text has been accepted.
static int parse_ipv4(const char *text, struct sockaddr_in *sin)
{
    const char *p = text;
    uint32_t host = 0;
    for (int i = 0; i < 4; i++) {
        long part;
        if (read_decimal(&p, 3, 255, &part) < 0)
            return -1;
        host = (host << 8) | (uint32_t)part;
        if (i < 3 && *p++ != '.')
            return -1;
    }
    long port = MG_DEFAULT_PORT;
    if (*p == ':') {
        p++;
        if (read_decimal(&p, 5, 65535, &port) < 0 || port == 0)
            return -1;
    }
    // Anything left over, such as a blank or a fifth number, refuses the address.
    if (*p != '\0')
        return -1;
    memset(sin, 0, sizeof *sin);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(host);
    sin->sin_port = htons((uint16_t)port);
    return 0;
}

static int set_unix_path(const char *path, struct mg_addr *addr)
{
    size_t n = strlen(path);
    if (n == 0 || n > MG_UNIX_PATH_MAX)
        return -1;
    // The length check leaves room for the NUL, which n + 1 copies as well.
    memcpy(addr->path, path, n + 1);
    addr->kind = MG_ADDR_UNIX;
    return 0;
}

// The prefixes are tested before the slash: "unix:gw" is a path without any slash, while text
// after "tcp:" is read as IPv4 even if it holds one. On a refusal kind stays 0, which is neither
// address kind.
int mg_addr_parse(const char *text, struct mg_addr *addr)
{
    if (!text || !addr)
        return -1;
    memset(addr, 0, sizeof *addr);
    if (strncmp(text, "unix:", 5) == 0)
        return set_unix_path(text + 5, addr);
    if (strncmp(text, "tcp:", 4) == 0)
        text += 4;
    else if (strchr(text, '/'))
        return set_unix_path(text, addr);
    if (parse_ipv4(text, &addr->sin) < 0)
        return -1;
    addr->kind = MG_ADDR_TCP;
    return 0;
}

// The host location of a Unix path, refused when it does not fit a socket address.
static int unix_sockaddr(const char *path, struct sockaddr_un *sun)
{
    memset(sun, 0, sizeof *sun);
    sun->sun_family = AF_UNIX;
    if (gw_path(path, sun->sun_path, sizeof sun->sun_path) < 0)
        return -1;
    return 0;
}

static int bind_local(int fd, const char *bind_path)
{
    struct sockaddr_un sun;
    if (unix_sockaddr(bind_path, &sun) < 0) {
        kwarn("socket bind error:%s", strerror(ENAMETOOLONG));
        return -1;
    }
    // A leftover socket file has to go first, since bind fails on a name that already exists.
    if (sockaddr_unix_clear_stale(sun.sun_path) != 0) {
        kwarn("socket bind error:%s is not a socket; left alone", bind_path);
        return -1;
    }
    if (sockaddr_unix_bind_private(fd, &sun) != 0) {
        kwarn("socket bind error:%s", strerror(errno));
        return -1;
    }
    return 0;
}

// connect() that gives up after the exchange time-out.
static int connect_bounded(int fd, const struct sockaddr *sa, socklen_t len)
{
    // The original flags are put back only on success. After a failure the descriptor may still be
    // non-blocking, which does not matter because the caller closes it.
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    int rc = connect(fd, sa, len);
    if (rc < 0 && errno == EINPROGRESS) {
        int64_t deadline = gw_monotonic_ms() + mg_io_timeout_ms;
        for (;;) {
            // The remaining time is worked out again on each round, so repeated signals cannot
            // stretch the wait.
            int64_t left = deadline - gw_monotonic_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            struct pollfd p = {fd, POLLOUT, 0};
            klog_flush(); // the whole program waits on the daemon
            int n = poll(&p, 1, (int)left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = ETIMEDOUT;
                return -1;
            }
            // Being writable only means the attempt has ended. SO_ERROR tells whether it
            // succeeded, and its code is moved to errno for the caller's log.
            int err = 0;
            socklen_t elen = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0)
                return -1;
            if (err) {
                errno = err;
                return -1;
            }
            rc = 0;
            break;
        }
    }
    if (rc < 0)
        return -1;
    return fcntl(fd, F_SETFL, flags);
}

// A local daemon is trusted only when it runs as our own user or as root.
static int peer_trusted(int fd)
{
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so the peer cannot state a uid of its own choosing.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        kwarn("connect error:%s", strerror(errno));
        return 0;
    }
    if (cred.uid != 0 && cred.uid != geteuid()) {
        kwarn("connect error:peer runs as uid %u, not ours; refused", (unsigned)cred.uid);
        return 0;
    }
    return 1;
}

int mg_connect(const char *text, const char *bind_path)
{
    struct mg_addr addr;
    if (mg_addr_parse(text, &addr) < 0) {
        kwarn("connect error:bad media-gateway address %s", text ? text : "(null)");
        return -1;
    }
    int fd = socket(addr.kind == MG_ADDR_UNIX ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kwarn("socket create error:%s", strerror(errno));
        return -1;
    }
    if (addr.kind == MG_ADDR_UNIX) {
        struct sockaddr_un sun;
        if (unix_sockaddr(addr.path, &sun) < 0) {
            kwarn("connect error:%s", strerror(ENAMETOOLONG));
            close(fd);
            return -1;
        }
        // Binding has to come before connecting for the daemon to see this path as the peer's
        // name.
        if (bind_path && bind_local(fd, bind_path) < 0) {
            close(fd);
            return -1;
        }
        if (connect_bounded(fd, (struct sockaddr *)&sun, sizeof sun) < 0) {
            kwarn("connect error:%s", strerror(errno));
            close(fd);
            return -1;
        }
        // Checked before the descriptor is handed out, so no request is sent to a refused peer.
        if (!peer_trusted(fd)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // On TCP, close may wait up to 5 seconds for unsent data. A failure to set this does not stop
    // the connection.
    struct linger lg = {1, MG_TCP_LINGER};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    if (connect_bounded(fd, (struct sockaddr *)&addr.sin, sizeof addr.sin) < 0) {
        kwarn("connect error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}
