// Timing of the runtime's hot paths: arming and firing timers in a list of a
// few dozen, and one poll pass over a registry of sockets with queued
// datagrams. Prints nanoseconds per operation; asserts nothing.
#include "gw_clock.h"
#include "runtime/klist.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"

#include <cstdio>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

static int noop(void *arg)
{
    (void)arg;
    return 0;
}

static void drain(struct ksock *sock)
{
    send_buf_destroy(klist_pop(&sock->send_list));
}

static void report(const char *what, int64_t us, long ops)
{
    printf("%-40s %10.1f ns/op (%ld ops)\n", what, us * 1000.0 / static_cast<double>(ops), ops);
}

int main()
{
    // Timers: a list of 50 armed timers, then arm-and-cancel at random spots.
    struct ktimer timers;
    ktimer_init(&timers, nullptr);
    srand(1);
    for (int i = 0; i < 50; i++)
        ktimer_set(&timers, 1000 + rand() % 100000, noop, reinterpret_cast<void *>(static_cast<intptr_t>(i)));
    const long rounds = 200000;
    int64_t t0 = gw_monotonic_us();
    for (long i = 0; i < rounds; i++) {
        ktimer_set(&timers, 1000 + rand() % 100000, noop, nullptr);
        ktimer_reset(&timers, noop, nullptr);
    }
    report("ktimer_set + ktimer_reset (50 armed)", gw_monotonic_us() - t0, rounds);

    t0 = gw_monotonic_us();
    for (long i = 0; i < rounds; i++)
        (void)ktimer_get_timeout(&timers);
    report("ktimer_get_timeout", gw_monotonic_us() - t0, rounds);
    ktimer_destroy(&timers);

    // Sockets: 32 datagram socket pairs, one datagram queued on each per pass.
    struct klist reg;
    klist_init(&reg, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
    std::vector<int> fds;
    for (int i = 0; i < 32; i++) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        ksock_register(&reg, sv[0], drain, nullptr, nullptr, nullptr);
    }
    const long passes = 20000;
    t0 = gw_monotonic_us();
    for (long p = 0; p < passes; p++) {
        for (size_t i = 0; i < fds.size(); i += 2)
            ksock_send(&reg, fds[i], "x", 1);
        ksock_run(&reg, 0);
    }
    report("ksock_run, 32 sockets each with 1 datagram", gw_monotonic_us() - t0, passes);
    klist_destroy(&reg);
    for (int fd : fds)
        close(fd);
    return 0;
}
