// resolver: the asynchronous DNS resolver embedded in the application record:
// name servers from "/etc/resolv.conf", static names from "/etc/hosts", a
// cache of answers and the lookups waiting for one.
#ifndef GW_NET_RESOLVER_H
#define GW_NET_RESOLVER_H

#include "runtime/klist.h"
#include "runtime/obj.h"

#include <cstdint>

struct ksock;

// Completion of an asynchronous lookup: status 0 with the IPv4 address in
// network order, or nonzero when the lookup failed.
typedef int (*resolver_done_fn)(int status, uint32_t addr, void *user);

struct resolver {
    struct obj_header hdr; // "resolver", owner is the application record
    int fd;                // the resolver's datagram socket, -1 when none
    // the rest of the resolver comes with the resolver itself
};

int resolver_init(struct resolver *resolver, void *owner);
int resolver_destroy(void *resolver);
int resolver_start(struct resolver *resolver, const char *resolv_conf, const char *hosts);
int resolver_run(struct resolver *resolver);
// The cached IPv4 address of `host` (network order) in *addr: 0, or -1 when unknown.
int resolver_lookup(struct resolver *resolver, const char *host, uint32_t *addr);
int resolver_go(struct resolver *resolver, const char *host, void *user, resolver_done_fn done);
void resolv_send(struct ksock *sock);
void resolv_recv(struct ksock *sock);
void resolv_error(struct ksock *sock);

#endif
