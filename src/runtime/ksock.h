// ksock: the socket registry and the one poll of the main loop. Outgoing
// datagrams are queued as copies and sent one per writable event; a socket is
// retired by its own callback (closed, descriptor -1) and freed by the
// registry after the pass.
#ifndef GW_RUNTIME_KSOCK_H
#define GW_RUNTIME_KSOCK_H

#include "runtime/klist.h"
#include "runtime/obj.h"

#include <netinet/in.h>
#include <sys/socket.h>

struct ksock;
typedef void (*ksock_fn)(struct ksock *sock);

// Completion of a name lookup: status 0 with the IPv4 address (network
// order), nonzero for a failure.
typedef int (*ksock_resolved_fn)(int status, uint32_t addr, void *arg);
// A name lookup for ksock_dns_sendto, given by the caller (the registry
// knows no resolver): calls done(.., arg) exactly once, at once when the
// name is known, and returns 0; -1 when the lookup cannot start (done is
// then never called). `resolver` is the caller's context.
typedef int (*ksock_lookup_fn)(void *resolver, const char *host, void *arg,
                               ksock_resolved_fn done);

struct ksock {
    struct obj_header hdr; // "ksock"
    int fd;                // -1 marks a retired socket
    struct klist recv_list; // recv_buf; nothing fills it
    struct klist send_list; // send_buf, first in first out
    ksock_fn on_writable;
    ksock_fn on_readable;
    ksock_fn on_error;
    void *user;
    int poll_index;         // slot in the current pass's poll array
};

struct send_buf {
    struct obj_header hdr; // "send_buf", owner is its ksock
    char *data;
    int len;
    struct sockaddr *addr; // null for a connected socket
    int addr_len;
};

struct recv_buf {
    struct obj_header hdr; // "recv_buf"
    char *data;
    int len;
    struct sockaddr *addr;
    int addr_len;
};

int ksock_init(struct ksock *sock, void *owner);
struct ksock *ksock_create(void *owner);
int ksock_destroy(void *sock);
int ksock_cmp(void *a, void *b);

int ksock_register(struct klist *registry, int fd, ksock_fn on_writable,
                   ksock_fn on_readable, ksock_fn on_error, void *user);
int ksock_unregister(struct klist *registry, int fd);
struct ksock *ksock_find(struct klist *registry, int fd);
int ksock_run(struct klist *registry, int timeout_ms);
int ksock_sendto(struct klist *registry, int fd, const void *data, int len,
                 const struct sockaddr *addr, int addr_len);
int ksock_send(struct klist *registry, int fd, const void *data, int len);
// Queues a copy of the datagram for host:port once `lookup` has the host's
// address; a failed lookup drops it. 0, or -1 when no socket has this
// descriptor ("sock = %d not found!") or the copy cannot be made.
int ksock_dns_sendto(struct klist *registry, int fd, const void *data, int len,
                     const char *host, int port, ksock_lookup_fn lookup, void *resolver);

int send_buf_init(struct send_buf *buf, void *owner);
struct send_buf *send_buf_create(void *owner);
int send_buf_destroy(void *buf);
// Lookup completion: status 0 with the address (network order) queues the
// datagram on its socket; nonzero drops it.
int send_buf_resolv(int status, uint32_t addr, void *buf);

int recv_buf_init(struct recv_buf *buf, void *owner);
struct recv_buf *recv_buf_create(void *owner);
int recv_buf_destroy(void *buf);

#endif
