// Fuzzes the DNS answer readers: the resolver's checks and completion of a
// pending lookup (the input's first two bytes are taken as the identifier
// the lookup's query had, so the fuzzer reaches past the id check), and the
// SRV answer parser with its table.
#include "net/resolver.h"
#include "net/srv.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

// The diagnostics of every dropped datagram go to /dev/null while an input
// runs; the fuzzer's own reports keep standard error.
static int fuzz_quiet_fd = -1;

static int fuzz_quiet(void)
{
    if (fuzz_quiet_fd < 0)
        fuzz_quiet_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int saved = dup(2);
    if (fuzz_quiet_fd >= 0)
        dup2(fuzz_quiet_fd, 2);
    return saved;
}

static void fuzz_loud(int saved)
{
    if (saved >= 0) {
        dup2(saved, 2);
        close(saved);
    }
}

static int fuzz_done(int failed, uint32_t addr, void *user)
{
    (void)failed;
    (void)addr;
    (void)user;
    return 0;
}

static struct resolver *fuzz_resolver(void)
{
    static struct resolver r;
    static int ready = 0;
    if (!ready) {
        resolver_init(&r, nullptr);
        r.servers[0].sin_family = AF_INET;
        r.servers[0].sin_port = htons(53);
        r.servers[0].sin_addr.s_addr = htonl(0x0a000001);
        ready = 1;
    }
    return &r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct resolver *r = fuzz_resolver();
    if (!r)
        return 0;
    int saved = fuzz_quiet();
    // An exact-size copy, so reading past the datagram is caught.
    std::vector<unsigned char> buf(data, data + size);
    const unsigned char *p = buf.empty() ? nullptr : buf.data();

    static const char *const names[] = {"sip.test", "alias.test"};
    for (const char *name : names) {
        resolver_go(r, name, nullptr, fuzz_done);
        struct wait_item *item = (struct wait_item *)klist_last(&r->pending);
        if (item) {
            item->sent = 1;
            item->qid = size >= 2 ? (uint16_t)((data[0] << 8) | data[1]) : 0;
        }
    }
    struct sockaddr_in from = r->servers[0];
    resolver_answer(r, p, (int)size, &from);
    resolver_lookup(r, "sip.test");
    klist_empty(&r->pending);
    klist_empty(&r->cache);

    uint16_t id;
    char *qname = nullptr;
    if (resolver_answer_question(p, (int)size, &id, &qname) == 0)
        ares_free_string(qname);

    srv_clear();
    srv_parse_answer(p, (int)size);
    reorder_record();
    uint32_t addr;
    int port;
    get_primary_server(&addr, &port);
    get_secondary_server(&addr, &port);
    srv_clear();
    fuzz_loud(saved);
    return 0;
}
