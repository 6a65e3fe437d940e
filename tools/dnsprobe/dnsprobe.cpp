// dnsprobe: drives the resolver of sip-agent from the command line for the
// system tests: a loop over the resolver step, the socket registry and the
// timer list, as the agent's main loop runs them, printing one line per
// completion on standard output. Names and files come from $GW_ROOT/etc.
//
//   dnsprobe [-t SECONDS] COMMAND...
//     async NAME            cache first, else an asynchronous lookup
//     send NAME PORT TEXT   queue TEXT for NAME:PORT on a datagram socket
//     wait                  run the loop until every lookup and datagram is done
//     block NAME SECONDS    blocking lookup
//     cache NAME            print the cached address
//     srv DOMAIN            SRV lookup of "_sip._udp.DOMAIN"
//
// The loop gives up after -t seconds (default 90) with exit status 2. It
// takes the test clock's steps as the agent's loop does.
#include "gw_clock.h"
#include "net/resolver.h"
#include "net/srv.h"
#include "runtime/klist.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

static struct resolver probe_resolver;
static struct klist probe_socks;
static struct ktimer probe_timers;
static int probe_outstanding; // lookups and datagrams not done yet
static int probe_expired;

static const char *probe_dotted(uint32_t addr, char *text)
{
    inet_ntop(AF_INET, &addr, text, INET_ADDRSTRLEN);
    return text;
}

static int probe_on_deadline(void *arg)
{
    (void)arg;
    probe_expired = 1;
    return 0;
}

static int probe_async_done(int failed, uint32_t addr, void *user)
{
    char text[INET_ADDRSTRLEN];
    const char *name = (const char *)user;
    if (failed)
        printf("async %s failed\n", name);
    else
        printf("async %s ok %s\n", name, probe_dotted(addr, text));
    fflush(stdout);
    probe_outstanding--;
    return 0;
}

// The datagram socket's writer: one queued datagram per writable event.
static void probe_send(struct ksock *sock)
{
    struct send_buf *buf = (struct send_buf *)klist_pop(&sock->send_list);
    if (!buf)
        return;
    const struct sockaddr_in *to = (const struct sockaddr_in *)buf->addr;
    char text[INET_ADDRSTRLEN];
    if (sendto(sock->fd, buf->data, buf->len, 0, buf->addr, buf->addr_len) < 0)
        printf("send error %s\n", strerror(errno));
    else
        printf("sent %.*s to %s:%d\n", buf->len, buf->data, probe_dotted(to->sin_addr.s_addr, text),
               ntohs(to->sin_port));
    fflush(stdout);
    send_buf_destroy(buf);
    probe_outstanding--;
}

static void probe_ignore(struct ksock *sock)
{
    (void)sock;
}

static int probe_queued(int fd)
{
    struct ksock *sock = fd >= 0 ? ksock_find(&probe_socks, fd) : nullptr;
    return sock ? sock->send_list.count : 0;
}

// Runs the loop until no lookup is pending and nothing is queued. A datagram
// whose lookup failed is dropped by the registry without a word: what is
// still counted then is reported as dropped.
static int probe_wait(int data_fd)
{
    while (!probe_expired) {
        if (probe_resolver.pending.count == 0 && probe_queued(data_fd) == 0 &&
            probe_queued(probe_resolver.fd) == 0)
            break;
        gw_clock_refresh();
        resolver_run(&probe_resolver);
        int64_t t = ktimer_get_timeout(&probe_timers);
        ksock_run(&probe_socks, gw_clock_wait_ms(t < 0 || t > 1000 ? 1000 : (int)t));
        ktimer_run(&probe_timers);
    }
    if (probe_expired) {
        printf("deadline\n");
        return -1;
    }
    if (probe_outstanding > 0)
        printf("dropped %d\n", probe_outstanding);
    probe_outstanding = 0;
    return 0;
}

int main(int argc, char **argv)
{
    int seconds = 90;
    int i = 1;
    if (i + 1 < argc && strcmp(argv[i], "-t") == 0) {
        seconds = atoi(argv[i + 1]);
        i += 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    if (resolver_init(&probe_resolver, nullptr) != 0 ||
        klist_init(&probe_socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp) != 0 ||
        ktimer_init(&probe_timers, nullptr) != 0) {
        printf("init failed\n");
        return 1;
    }
    probe_resolver.socks = &probe_socks;
    if (resolver_start(&probe_resolver, "/etc/resolv.conf", "/etc/hosts") != 0) {
        printf("start failed\n");
        return 1;
    }
    ksock_register(&probe_socks, probe_resolver.fd, resolv_send, resolv_recv, resolv_error, &probe_resolver);
    ktimer_set(&probe_timers, (int64_t)seconds * 1000, probe_on_deadline, nullptr);
    printf("ready\n");

    int data_fd = -1;
    for (; i < argc; i++) {
        const char *cmd = argv[i];
        char text[INET_ADDRSTRLEN];
        if (strcmp(cmd, "async") == 0 && i + 1 < argc) {
            const char *name = argv[++i];
            uint32_t addr = resolver_lookup(&probe_resolver, name);
            if (addr) {
                printf("async %s cached %s\n", name, probe_dotted(addr, text));
            } else if (resolver_go(&probe_resolver, name, (void *)name, probe_async_done) == 0) {
                probe_outstanding++;
            } else {
                printf("async %s not started\n", name);
            }
        } else if (strcmp(cmd, "send") == 0 && i + 3 < argc) {
            const char *name = argv[++i];
            int port = atoi(argv[++i]);
            const char *body = argv[++i];
            if (data_fd < 0) {
                data_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                ksock_register(&probe_socks, data_fd, probe_send, probe_ignore, probe_ignore, nullptr);
            }
            if (ksock_dns_sendto(&probe_socks, data_fd, body, (int)strlen(body), name, port,
                                 resolver_send_lookup, &probe_resolver) == 0) {
                probe_outstanding++;
            }
        } else if (strcmp(cmd, "wait") == 0) {
            if (probe_wait(data_fd) != 0)
                return 2;
        } else if (strcmp(cmd, "block") == 0 && i + 2 < argc) {
            const char *name = argv[++i];
            int secs = atoi(argv[++i]);
            uint32_t addr = 0;
            int rc = resolver_instant_go(&probe_resolver, name, &addr, secs);
            if (rc == 0)
                printf("block %s ok %s\n", name, probe_dotted(addr, text));
            else
                printf("block %s %s\n", name, rc == 1 ? "timeout" : "failed");
        } else if (strcmp(cmd, "cache") == 0 && i + 1 < argc) {
            const char *name = argv[++i];
            uint32_t addr = resolver_lookup(&probe_resolver, name);
            printf("cache %s %s\n", name, addr ? probe_dotted(addr, text) : "none");
        } else if (strcmp(cmd, "srv") == 0 && i + 1 < argc) {
            const char *domain = argv[++i];
            int port = 0, transport = 0;
            uint32_t addr = getsrvadr(domain, &port, &transport);
            for (int e = 0; e < SRV_MAX && SRV_RECORD[e].target; e++) {
                const char *a = SRV_RECORD[e].address == SRV_NO_ADDR ? "none"
                                                                      : probe_dotted(SRV_RECORD[e].address, text);
                printf("srv entry %d %s %s %d %d\n", e + 1, SRV_RECORD[e].target, a, SRV_RECORD[e].port,
                       SRV_RECORD[e].priority);
            }
            if (addr)
                printf("srv %s %s:%d transport %d\n", domain, probe_dotted(addr, text), port, transport);
            else
                printf("srv %s not found\n", domain);
        } else {
            printf("unknown command %s\n", cmd);
            return 1;
        }
        fflush(stdout);
    }
    printf("end\n");
    return 0;
}
