#include "lc_dev.h"

#include "gw_clock.h"
#include "gw_log.h"
#include "gw_path.h"
#include "lc_dev_wire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// How long a request waits for the driver's answer [ms]; a driver that stays
// silent longer has timed out, as a board driver reports ETIMEDOUT.
static const int DEV_ANSWER_WAIT = 1000;

// The request connection of every open device, indexed by the descriptor the
// program holds (its event connection); -1 for none.
static std::vector<int> g_req_fd;
static uint32_t g_seq;

static int req_fd_of(int fd)
{
    if (fd < 0 || (size_t)fd >= g_req_fd.size())
        return -1;
    return g_req_fd[fd];
}

static int dev_connect(const struct sockaddr_un *sa)
{
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (connect(s, (const struct sockaddr *)sa, sizeof(*sa)) < 0) {
        int e = errno;
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

// Waits for one packet of kind `kind` with sequence `seq` (when seq is not 0)
// on the request connection; answers of earlier, timed-out requests are
// skipped. Gives its length or -1 (ETIMEDOUT, EIO).
static ssize_t wait_answer(int s, unsigned char kind, uint32_t seq, unsigned char *buf, size_t len)
{
    int64_t end = gw_monotonic_ms() + DEV_ANSWER_WAIT;
    for (;;) {
        int64_t left = end - gw_monotonic_ms();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct pollfd p = {s, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            errno = r == 0 ? ETIMEDOUT : errno;
            return -1;
        }
        ssize_t n = recv(s, buf, len, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            errno = EIO; // the driver went away
            return -1;
        }
        if (n < 16 || buf[0] != kind)
            continue;
        if (seq && lc_wire_get32(buf + 4) != seq)
            continue;
        return n;
    }
}

int lc_dev_open(const char *path, int flags)
{
    struct sockaddr_un sa;
    memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    if (gw_path(path, sa.sun_path, sizeof(sa.sun_path)) < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    gw_log_flush(); // as before every request to the driver
    int req = dev_connect(&sa);
    if (req < 0)
        return -1;
    unsigned char pkt[LC_WIRE_MAX];
    memset(pkt, 0, LC_WIRE_HDR);
    pkt[0] = 'O';
    lc_wire_put32(pkt + 4, (uint32_t)flags);
    if (send(req, pkt, LC_WIRE_HDR, MSG_NOSIGNAL) != LC_WIRE_HDR) {
        close(req);
        errno = EIO;
        return -1;
    }
    ssize_t n = wait_answer(req, 'o', 0, pkt, sizeof(pkt));
    if (n < 0) {
        int e = errno;
        close(req);
        errno = e;
        return -1;
    }
    int result = (int)lc_wire_get32(pkt + 4);
    int err = (int)lc_wire_get32(pkt + 8);
    uint32_t id = lc_wire_get32(pkt + 12);
    if (result < 0) {
        close(req);
        errno = err ? err : EIO;
        return -1;
    }
    int evt = dev_connect(&sa);
    if (evt < 0) {
        int e = errno;
        close(req);
        errno = e;
        return -1;
    }
    memset(pkt, 0, LC_WIRE_HDR);
    pkt[0] = 'A';
    pkt[1] = 1;
    lc_wire_put32(pkt + 4, id);
    if (send(evt, pkt, LC_WIRE_HDR, MSG_NOSIGNAL) != LC_WIRE_HDR) {
        close(req);
        close(evt);
        errno = EIO;
        return -1;
    }
    if (wait_answer(evt, 'a', 0, pkt, sizeof(pkt)) < 0) {
        int e = errno;
        close(req);
        close(evt);
        errno = e;
        return -1;
    }
    if (flags & O_NONBLOCK)
        fcntl(evt, F_SETFL, fcntl(evt, F_GETFL) | O_NONBLOCK);
    if ((size_t)evt >= g_req_fd.size())
        g_req_fd.resize(evt + 1, -1);
    g_req_fd[evt] = req;
    return evt;
}

// Sequence number of the next request; 0 is never used.
static uint32_t next_seq(void)
{
    if (++g_seq == 0)
        ++g_seq;
    return g_seq;
}

// Sends the request in pkt (len bytes) and waits for its answer of the given
// kind and sequence number, which lands in pkt (LC_WIRE_MAX bytes). The
// answer's length with its result in *result, or -1 with errno set when the
// exchange fails or the driver reports an error.
static ssize_t exchange(int s, unsigned char *pkt, size_t len, unsigned char answer,
                        uint32_t seq, int *result)
{
    // the program waits on the driver: what it logged goes out before the
    // request does
    gw_log_flush();
    if (send(s, pkt, len, MSG_NOSIGNAL) < 0) {
        errno = EIO;
        return -1;
    }
    ssize_t n = wait_answer(s, answer, seq, pkt, LC_WIRE_MAX);
    if (n < 0)
        return -1;
    *result = (int)lc_wire_get32(pkt + 8);
    int err = (int)lc_wire_get32(pkt + 12);
    if (*result < 0) {
        errno = err ? err : EIO;
        return -1;
    }
    return n;
}

int lc_dev_ioctl(int fd, unsigned long req, void *arg, size_t arglen)
{
    int s = req_fd_of(fd);
    if (s < 0) {
        errno = EBADF;
        return -1;
    }
    if (arglen > LC_WIRE_MAX_ARG || (arglen && !arg)) {
        errno = EINVAL;
        return -1;
    }
    unsigned char pkt[LC_WIRE_MAX];
    memset(pkt, 0, LC_WIRE_HDR);
    uint32_t seq = next_seq();
    pkt[0] = 'I';
    lc_wire_put32(pkt + 4, (uint32_t)req);
    lc_wire_put32(pkt + 8, seq);
    lc_wire_put16(pkt + 12, (uint16_t)arglen);
    pkt[14] = arg != nullptr;
    if (arglen)
        memcpy(pkt + LC_WIRE_HDR, arg, arglen);
    int result;
    ssize_t n = exchange(s, pkt, LC_WIRE_HDR + arglen, 'i', seq, &result);
    if (n < 0)
        return -1;
    size_t back = lc_wire_get16(pkt + 16);
    // the record written back never exceeds what we sent nor what arrived
    if (arg && back && back <= arglen && (size_t)n >= LC_WIRE_HDR + back)
        memcpy(arg, pkt + LC_WIRE_HDR, back);
    return result;
}

ssize_t lc_dev_read(int fd, void *buf, size_t len)
{
    if (req_fd_of(fd) < 0) {
        errno = EBADF;
        return -1;
    }
    unsigned char pkt[LC_WIRE_MAX];
    ssize_t n = recv(fd, pkt, sizeof(pkt), 0);
    if (n < 0 && errno == ECONNRESET)
        return 0; // the driver went away before it read all we sent
    if (n <= 0)
        return n;
    if (pkt[0] == 'X' && n >= 8) {
        int err = (int)lc_wire_get32(pkt + 4);
        errno = err ? err : EIO;
        return -1;
    }
    if (pkt[0] != 'E') {
        errno = EIO;
        return -1;
    }
    size_t have = (size_t)n - 1;
    size_t take = have < len ? have : len;
    memcpy(buf, pkt + 1, take);
    return (ssize_t)take;
}

ssize_t lc_dev_write(int fd, const void *buf, size_t len)
{
    int s = req_fd_of(fd);
    if (s < 0) {
        errno = EBADF;
        return -1;
    }
    if (len > LC_WIRE_MAX - LC_WIRE_HDR) {
        errno = EINVAL;
        return -1;
    }
    unsigned char pkt[LC_WIRE_MAX];
    memset(pkt, 0, LC_WIRE_HDR);
    uint32_t seq = next_seq();
    pkt[0] = 'W';
    lc_wire_put32(pkt + 4, seq);
    memcpy(pkt + LC_WIRE_HDR, buf, len);
    int result;
    if (exchange(s, pkt, LC_WIRE_HDR + len, 'w', seq, &result) < 0)
        return -1;
    return result;
}

int lc_dev_close(int fd)
{
    int s = req_fd_of(fd);
    if (s < 0) {
        errno = EBADF;
        return -1;
    }
    g_req_fd[fd] = -1;
    close(s);
    return close(fd);
}
