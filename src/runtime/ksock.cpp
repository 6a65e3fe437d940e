// ksock: the socket registry and the one poll of each main-loop turn.
#include "runtime/ksock.h"

#include "runtime/klog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>

#define KSOCK_IPV4_ADDR_LEN 16 // [bytes] sizeof(struct sockaddr_in)

// Nonzero while ksock_run dispatches callbacks: a socket unregistered then
// is only retired and freed after the pass.
static int ksock_dispatching;

static int ksock_fd_cmp(void *element, void *key)
{
    const struct ksock *sock = static_cast<struct ksock *>(element);
    return sock->fd == *static_cast<int *>(key) ? 0 : 1;
}

static int ksock_retired_cmp(void *element, void *key)
{
    (void)key;
    return static_cast<struct ksock *>(element)->fd == -1 ? 0 : 1;
}

static void *dup_bytes(const void *data, int len)
{
    // One byte more than asked so an empty datagram still gets its own copy.
    void *copy = malloc(static_cast<size_t>(len) + 1);
    if (copy != nullptr && len > 0)
        memcpy(copy, data, static_cast<size_t>(len));
    return copy;
}

// Both buffer kinds own a copy of the bytes and one of the address; a
// heap-made buffer goes with them.
static void buf_release(struct obj_header *hdr, char **data, struct sockaddr **addr)
{
    free(*data);
    free(*addr);
    *data = nullptr;
    *addr = nullptr;
    if (hdr->magic == OBJ_MAGIC_CREATE)
        free(hdr);
}

int send_buf_init(struct send_buf *buf, void *owner)
{
    if (buf == nullptr)
        return -1;
    memset(buf, 0, sizeof(*buf));
    obj_header_init(&buf->hdr, "send_buf", owner, send_buf_destroy);
    return 0;
}

struct send_buf *send_buf_create(void *owner)
{
    struct send_buf *buf = static_cast<struct send_buf *>(malloc(sizeof(struct send_buf)));
    if (buf == nullptr)
        return nullptr;
    send_buf_init(buf, owner);
    buf->hdr.magic = OBJ_MAGIC_CREATE;
    return buf;
}

int send_buf_destroy(void *record)
{
    struct send_buf *buf = static_cast<struct send_buf *>(record);
    if (buf == nullptr)
        return -1;
    buf_release(&buf->hdr, &buf->data, &buf->addr);
    return 0;
}

int recv_buf_init(struct recv_buf *buf, void *owner)
{
    if (buf == nullptr)
        return -1;
    memset(buf, 0, sizeof(*buf));
    obj_header_init(&buf->hdr, "recv_buf", owner, recv_buf_destroy);
    return 0;
}

struct recv_buf *recv_buf_create(void *owner)
{
    struct recv_buf *buf = static_cast<struct recv_buf *>(malloc(sizeof(struct recv_buf)));
    if (buf == nullptr) {
        kwarn("malloc error.");
        return nullptr;
    }
    recv_buf_init(buf, owner);
    buf->hdr.magic = OBJ_MAGIC_CREATE;
    return buf;
}

int recv_buf_destroy(void *record)
{
    struct recv_buf *buf = static_cast<struct recv_buf *>(record);
    if (buf == nullptr)
        return -1;
    buf_release(&buf->hdr, &buf->data, &buf->addr);
    return 0;
}

int ksock_init(struct ksock *sock, void *owner)
{
    if (sock == nullptr)
        return -1;
    memset(sock, 0, sizeof(*sock));
    obj_header_init(&sock->hdr, "ksock", owner, ksock_destroy);
    sock->poll_index = -1;
    if (klist_init(&sock->recv_list, KLIST_UNSORTED, recv_buf_destroy, nullptr) != 0) {
        kwarn("recv buffer list error.");
        return -1;
    }
    if (klist_init(&sock->send_list, KLIST_UNSORTED, send_buf_destroy, nullptr) != 0) {
        kwarn("send buffer list error.");
        return -1;
    }
    return 0;
}

struct ksock *ksock_create(void *owner)
{
    struct ksock *sock = static_cast<struct ksock *>(malloc(sizeof(struct ksock)));
    if (sock == nullptr) {
        kwarn("malloc error!");
        return nullptr;
    }
    if (ksock_init(sock, owner) != 0) {
        free(sock);
        return nullptr;
    }
    sock->hdr.magic = OBJ_MAGIC_CREATE;
    return sock;
}

int ksock_destroy(void *record)
{
    struct ksock *sock = static_cast<struct ksock *>(record);
    if (sock == nullptr)
        return -1;
    klist_destroy(&sock->recv_list);
    klist_destroy(&sock->send_list);
    if (sock->hdr.magic == OBJ_MAGIC_CREATE)
        free(sock);
    return 0;
}

int ksock_cmp(void *a, void *b)
{
    const struct ksock *x = static_cast<struct ksock *>(a);
    const struct ksock *y = static_cast<struct ksock *>(b);
    if (x == nullptr || y == nullptr)
        return 0;
    if (x->fd > y->fd)
        return 1;
    if (x->fd < y->fd)
        return -1;
    return 0;
}

int ksock_register(struct klist *registry, int fd, ksock_fn on_writable,
                   ksock_fn on_readable, ksock_fn on_error, void *user)
{
    if (registry == nullptr || fd < 0)
        return -1;
    struct ksock *sock = ksock_create(nullptr);
    if (sock == nullptr)
        return -1;
    sock->fd = fd;
    sock->on_writable = on_writable;
    sock->on_readable = on_readable;
    sock->on_error = on_error;
    sock->user = user;
    // poll_index stays -1: a socket registered during a pass has no entry in
    // that pass's poll array and takes part from the next pass on.
    if (klist_insert(registry, sock) != 0) {
        kwarn("insert error!");
        ksock_destroy(sock);
        return -1;
    }
    return 0;
}

struct ksock *ksock_find(struct klist *registry, int fd)
{
    if (registry == nullptr || fd < 0)
        return nullptr;
    return static_cast<struct ksock *>(klist_search_ex(registry, &fd, ksock_fd_cmp));
}

int ksock_unregister(struct klist *registry, int fd)
{
    struct ksock *sock = ksock_find(registry, fd);
    if (sock == nullptr)
        return 0;
    if (ksock_dispatching) {
        // The pass still holds the record: retire it, the pass frees it.
        sock->fd = -1;
        return 0;
    }
    klist_delete_ex(registry, &fd, ksock_fd_cmp);
    return 0;
}

// Runs the callbacks of one socket for this pass's result bits: readable,
// then writable, then error or hang-up once. Each bit comes from the poll, so
// later callbacks run even when an earlier one retired the socket.
static void ksock_dispatch(struct ksock *sock, short revents)
{
    if ((revents & POLLIN) && sock->on_readable != nullptr)
        sock->on_readable(sock);
    if ((revents & POLLOUT) && sock->on_writable != nullptr)
        sock->on_writable(sock);
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) && sock->on_error != nullptr)
        sock->on_error(sock);
    if ((revents & POLLNVAL) && sock->fd >= 0) {
        // The descriptor is not open: polling it again would report the same
        // at once, every turn. Retire it (there is nothing to close).
        kwarn("sock %d is not open, retired", sock->fd);
        sock->fd = -1;
    }
}

int ksock_run(struct klist *registry, int timeout_ms)
{
    if (registry == nullptr)
        return -1;
    int count = registry->count;
    struct pollfd *fds = nullptr;
    struct ksock **socks = nullptr;
    if (count > 0) {
        fds = static_cast<struct pollfd *>(calloc(static_cast<size_t>(count), sizeof(*fds)));
        socks = static_cast<struct ksock **>(calloc(static_cast<size_t>(count), sizeof(*socks)));
        if (fds == nullptr || socks == nullptr) {
            free(fds);
            free(socks);
            return -1;
        }
    }
    int n = 0;
    for (struct klist_node *node = registry->head; node != nullptr && n < count; node = node->next) {
        struct ksock *sock = static_cast<struct ksock *>(node->element);
        fds[n].fd = sock->fd; // -1 for a retired socket: poll ignores it
        fds[n].events = POLLIN;
        if (sock->send_list.count > 0)
            fds[n].events |= POLLOUT;
        fds[n].revents = 0;
        sock->poll_index = n;
        socks[n] = sock;
        n++;
    }

    int rc;
    do {
        rc = poll(fds, static_cast<nfds_t>(n), timeout_ms);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        for (int i = 0; i < n; i++)
            socks[i]->poll_index = -1;
        free(fds);
        free(socks);
        return -1;
    }

    // The pass serves exactly the sockets of the array, in registry order;
    // sockets registered by a callback wait for the next pass.
    ksock_dispatching = 1;
    for (int i = 0; i < n; i++) {
        if (fds[i].revents != 0)
            ksock_dispatch(socks[i], fds[i].revents);
    }
    ksock_dispatching = 0;
    for (int i = 0; i < n; i++)
        socks[i]->poll_index = -1;

    // At most one retired socket is freed per pass.
    klist_delete_ex(registry, nullptr, ksock_retired_cmp);
    free(fds);
    free(socks);
    return 0;
}

// A copy of one datagram and of its destination (none for a connected
// socket), owned by `sock`; null when a copy cannot be made.
static struct send_buf *send_buf_copy(struct ksock *sock, const void *data, int len,
                                      const struct sockaddr *addr, int addr_len)
{
    struct send_buf *buf = send_buf_create(sock);
    if (buf == nullptr)
        return nullptr;
    buf->data = static_cast<char *>(dup_bytes(data, len));
    buf->len = len;
    if (addr != nullptr && addr_len > 0) {
        buf->addr = static_cast<struct sockaddr *>(dup_bytes(addr, addr_len));
        buf->addr_len = addr_len;
    }
    if (buf->data == nullptr || (addr != nullptr && addr_len > 0 && buf->addr == nullptr)) {
        send_buf_destroy(buf);
        return nullptr;
    }
    return buf;
}

// Queues a copy of the datagram on a registered socket.
static int ksock_queue(struct ksock *sock, const void *data, int len,
                       const struct sockaddr *addr, int addr_len)
{
    if (len < 0 || (len > 0 && data == nullptr) || addr_len < 0)
        return -1;
    struct send_buf *buf = send_buf_copy(sock, data, len, addr, addr_len);
    if (buf == nullptr)
        return -1;
    if (klist_push_back(&sock->send_list, buf) != 0) {
        send_buf_destroy(buf);
        return -1;
    }
    return 0;
}

int ksock_sendto(struct klist *registry, int fd, const void *data, int len,
                 const struct sockaddr *addr, int addr_len)
{
    struct ksock *sock = ksock_find(registry, fd);
    if (sock == nullptr) {
        kwarn("not found!");
        return -1;
    }
    return ksock_queue(sock, data, len, addr, addr_len);
}

int ksock_send(struct klist *registry, int fd, const void *data, int len)
{
    struct ksock *sock = ksock_find(registry, fd);
    if (sock == nullptr) {
        kwarn("sock %d not found!", fd);
        return -1;
    }
    return ksock_queue(sock, data, len, nullptr, 0);
}

int send_buf_resolv(int status, uint32_t addr, void *record)
{
    struct send_buf *buf = static_cast<struct send_buf *>(record);
    if (buf == nullptr)
        return 0;
    struct ksock *sock = static_cast<struct ksock *>(buf->hdr.owner);
    if (status != 0 || sock == nullptr || buf->addr == nullptr) {
        send_buf_destroy(buf);
        return 0;
    }
    reinterpret_cast<struct sockaddr_in *>(buf->addr)->sin_addr.s_addr = addr;
    if (klist_push_back(&sock->send_list, buf) != 0)
        send_buf_destroy(buf);
    return 0;
}

int ksock_dns_sendto(struct klist *registry, int fd, const void *data, int len,
                     const char *host, int port, ksock_lookup_fn lookup, void *resolver)
{
    struct ksock *sock = ksock_find(registry, fd);
    if (sock == nullptr) {
        kwarn("sock = %d not found!", fd);
        return -1;
    }
    if (host == nullptr || len < 0 || (len > 0 && data == nullptr))
        return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));

    // The datagram waits, owned by its socket, for the lookup (a known name
    // completes at once); send_buf_resolv queues or drops it exactly once.
    struct send_buf *buf = send_buf_copy(sock, data, len, reinterpret_cast<struct sockaddr *>(&to),
                                         KSOCK_IPV4_ADDR_LEN);
    if (buf == nullptr)
        return -1;
    if (lookup == nullptr || lookup(resolver, host, buf, send_buf_resolv) != 0)
        send_buf_destroy(buf);
    return 0;
}
