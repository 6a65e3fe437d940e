// Stand-ins for the resolver that app_init, the main loop and the socket
// registry call: the start-up files are checked and a datagram socket is
// opened so the registry has the resolver's descriptor, but nothing is ever
// resolved. The resolver replaces this file.
#include "net/resolver.h"

#include "gw_path.h"
#include "runtime/ksock.h"

#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int resolver_init(struct resolver *resolver, void *owner)
{
    if (resolver == nullptr)
        return -1;
    memset(resolver, 0, sizeof(*resolver));
    obj_header_init(&resolver->hdr, "resolver", owner, resolver_destroy);
    resolver->hdr.magic = OBJ_MAGIC_CREATE;
    resolver->fd = -1;
    return 0;
}

int resolver_destroy(void *resolver)
{
    return resolver == nullptr ? -1 : 0;
}

static int readable(const char *path)
{
    char host[512];
    if (gw_path(path, host, sizeof(host)) != 0)
        return 0;
    FILE *f = fopen(host, "r");
    if (f == nullptr)
        return 0;
    fclose(f);
    return 1;
}

int resolver_start(struct resolver *resolver, const char *resolv_conf, const char *hosts)
{
    if (resolver == nullptr || !readable(resolv_conf) || !readable(hosts))
        return -1;
    resolver->fd = socket(AF_INET, SOCK_DGRAM, 0);
    return resolver->fd < 0 ? -1 : 0;
}

int resolver_run(struct resolver *resolver)
{
    (void)resolver;
    return 0;
}

uint32_t resolver_lookup(struct resolver *resolver, const char *host)
{
    (void)resolver;
    (void)host;
    return 0;
}

int resolver_go(struct resolver *resolver, const char *host, void *user, resolver_done_fn done)
{
    (void)resolver;
    (void)host;
    (void)user;
    (void)done;
    return -1;
}

void resolv_send(struct ksock *sock)
{
    send_buf_destroy(klist_pop(&sock->send_list));
}

void resolv_recv(struct ksock *sock)
{
    char drop[512];
    if (recv(sock->fd, drop, sizeof(drop), MSG_DONTWAIT) < 0)
        return;
}

void resolv_error(struct ksock *sock)
{
    (void)sock;
}
