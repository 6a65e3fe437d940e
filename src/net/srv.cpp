// srv: SRV lookup with c-ares, the SRV table and its ordering.
#include "net/srv.h"

#include "runtime/klog.h"
#include "gw_path.h"

#include <ares.h>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/select.h>

// Finds a service's server with a DNS SRV query and blocks until c-ares has finished with it.
// getsrvaddress empties the shared table and opens a channel, srv_ares runs the query, and the
// callback hands the raw answer to srv_parse_answer, which fills the table through srv_parse_rr
// and add_srv_record. The table is then sorted, so that entry 0 is the preferred server and entry
// 1 the next one. Results travel through that one global table without a lock, so lookups must not
// overlap, and a new one discards the last. getaddress stands apart and does not touch the table.
#define DNS_HEADER_LEN 12 // fixed header of a DNS message [bytes]
#define DNS_RR_FIXED 10   // type, class, time to live, data length [bytes]
#define DNS_TYPE_A 1
#define DNS_TYPE_SRV 33
#define DNS_CLASS_IN 1
#define SRV_FIXED 6       // priority, weight, port ahead of the target [bytes]

struct srv_record SRV_RECORD[SRV_MAX];

// Result of parsing one record: go on with the next, or stop the answer.
enum srv_rr_result {
    SRV_RR_NEXT, // record read or skipped
    SRV_RR_STOP, // malformed: nothing after it can be trusted
};

static int srv_get16(const unsigned char *p);
static enum srv_rr_result srv_parse_rr(const unsigned char *abuf, int alen, long *at, int use);
static void srv_callback(void *arg, int status, int timeouts, unsigned char *abuf, int alen);
static int srv_ares(ares_channel channel, const char *domain, int *port, const char *prefix);
static int srv_get_entry(int index, uint32_t *addr, int *port);

// DNS numbers are big-endian: the bytes 0x13 0xC4 give 0x13C4, which is 5060. The length is not
// checked here, so the caller must know that two bytes are there.
static int srv_get16(const unsigned char *p)
{
    return (p[0] << 8) | p[1];
}

// Reads the record at *at and moves *at past it. `use` 0 skips the record
// after checking its lengths (authority section).
static enum srv_rr_result srv_parse_rr(const unsigned char *abuf, int alen, long *at, int use)
{
    char *name = nullptr;
    long enclen = 0;
    // The counts in the header may promise more records than the message carries, so the position
    // is tested before a name is read from it.
    if (*at >= alen || ares_expand_name(abuf + *at, abuf, alen, &name, &enclen) != ARES_SUCCESS) {
        kwarn("error: failed to expand query name");
        return SRV_RR_STOP;
    }
    // enclen is the room the name takes at this place, not the length of its text: a compressed
    // name can take 2 bytes and expand to many.
    long p = *at + enclen;
    if (p + DNS_RR_FIXED > alen) {
        kwarn("error: not enough data in DNS answer 1");
        ares_free_string(name);
        return SRV_RR_STOP;
    }
    // Within the ten fixed bytes the type is at 0, the class at 2 and the data length at 8. The
    // time to live at 4 is not used.
    int type = srv_get16(abuf + p);
    int dnsclass = srv_get16(abuf + p + 2);
    int rdlen = srv_get16(abuf + p + 8);
    p += DNS_RR_FIXED;
    if (p + rdlen > alen) {
        kwarn("error: not enough data in DNS answer 2");
        ares_free_string(name);
        return SRV_RR_STOP;
    }
    if (dnsclass != DNS_CLASS_IN) {
        kwarn("error: unsupported dnsclass (%i) in DNS answer", dnsclass);
        ares_free_string(name);
        return SRV_RR_STOP;
    }
    *at = p + rdlen;
    // From here on a problem costs this record alone, because *at already points past it. The
    // returns above leave *at where it was.
    const unsigned char *data = abuf + p;

    if (use && type == DNS_TYPE_SRV) {
        // The target must lie inside the record data; a compression pointer
        // may lead elsewhere in the message, which ares_expand_name checks.
        char *target = nullptr;
        long tlen = 0;
        // The data needs its six fixed bytes and at least one byte of name. With rdlen 8, a target
        // written as a 2-byte pointer gives tlen 2, which just fits 8 - 6; a tlen of 3 would reach
        // into the next record.
        if (rdlen < SRV_FIXED + 1 ||
            ares_expand_name(data + SRV_FIXED, abuf, alen, &target, &tlen) != ARES_SUCCESS ||
            tlen > rdlen - SRV_FIXED) {
            kwarn("error: failed to expand SRV name");
            // The target is set here when the name did expand but took more room than the record
            // data has.
            if (target)
                ares_free_string(target);
        } else {
            // Address 0 leaves the entry's address alone; an A record fills it in later. The
            // weight at data + 2 is not used.
            if (add_srv_record(target, srv_get16(data + 4), 0, srv_get16(data)) != 0)
                kwarn("SRV table full, %s dropped", target);
            ares_free_string(target);
        }
    } else if (use && type == DNS_TYPE_A && rdlen == 4) {
        uint32_t addr;
        // Copied as bytes because the data may be unaligned, and left in network order, which
        // inet_ntop expects.
        memcpy(&addr, data, sizeof(addr));
        // An A record only completes targets already in the table and is dropped when its name
        // matches none, so the SRV records have to be read before it.
        for (int i = 0; i < SRV_MAX; i++)
            if (SRV_RECORD[i].target && strcasecmp(SRV_RECORD[i].target, name) == 0)
                SRV_RECORD[i].address = addr;
    }
    ares_free_string(name);
    return SRV_RR_NEXT;
}

int srv_parse_answer(const unsigned char *abuf, int alen)
{
    if (!abuf || alen < DNS_HEADER_LEN) {
        kwarn("error: not enough data in DNS answer 1");
        return -1;
    }
    int qdcount = srv_get16(abuf + 4);
    int ancount = srv_get16(abuf + 6);
    int nscount = srv_get16(abuf + 8);
    int arcount = srv_get16(abuf + 10);
    klog("ancount: %i, nscount: %i, arcount: %i", ancount, nscount, arcount);

    long at = DNS_HEADER_LEN;
    for (int i = 0; i < qdcount; i++) {
        char *name = nullptr;
        long enclen = 0;
        if (ares_expand_name(abuf + at, abuf, alen, &name, &enclen) != ARES_SUCCESS) {
            kwarn("error: failed to expand query name");
            return -1;
        }
        ares_free_string(name);
        // The question's type and class, 2 bytes each, follow its name. Ending exactly at alen is
        // allowed, as there may be no records.
        at += enclen + 4;
        if (at > alen) {
            kwarn("error: not enough data in DNS answer 1");
            return -1;
        }
    }
    // The sections follow one another without a marker, so the unused authority records must still
    // be walked to find where the additional ones begin.
    const struct {
        int count;
        int use;
    } sections[] = {{ancount, 1}, {nscount, 0}, {arcount, 1}};
    for (const auto &section : sections)
        for (int i = 0; i < section.count; i++)
            if (srv_parse_rr(abuf, alen, &at, section.use) == SRV_RR_STOP)
                return -1;
    return 0;
}

// A failed query leaves the table as srv_clear left it, and the caller learns of it only by
// finding entry 0 empty. Entries read before a malformed record stay in use.
static void srv_callback(void *arg, int status, int timeouts, unsigned char *abuf, int alen)
{
    (void)arg;
    (void)timeouts;
    if (status != ARES_SUCCESS) {
        kwarn("ares failed: %s", ares_strerror(status));
        return;
    }
    srv_parse_answer(abuf, alen);
}

// Runs the query and waits for it. 0 with the table sorted (and *port set
// when entry 1 has an address), -1 when it could not run.
static int srv_ares(ares_channel channel, const char *domain, int *port, const char *prefix)
{
    // Counts the dot and the closing NUL: "_sip._udp" with a domain of 11 characters needs 9 + 1 +
    // 11 + 1 = 22 bytes.
    size_t size = strlen(prefix) + 1 + strlen(domain) + 1;
    char *name = (char *)malloc(size);
    if (!name) {
        kwarn("error: failed to allocate memory (%i) for ares query", (int)size);
        return -1;
    }
    snprintf(name, size, "%s.%s", prefix, domain);
    ares_query(channel, name, DNS_CLASS_IN, DNS_TYPE_SRV, srv_callback, nullptr);
    // c-ares has built its query from the name by now, so the text is not needed during the wait.
    free(name);

    for (;;) {
        fd_set readers, writers;
        FD_ZERO(&readers);
        FD_ZERO(&writers);
        // 0 means that no socket is left to watch, the normal way out of the loop. The sets are
        // rebuilt each round because select overwrites them.
        int nfds = ares_fds(channel, &readers, &writers);
        if (nfds == 0)
            break;
        struct timeval tv;
        struct timeval *wait = ares_timeout(channel, nullptr, &tv);
        if (select(nfds, &readers, &writers, nullptr, wait) < 0 && errno != EINVAL) {
            if (errno == EINTR)
                continue;
            kwarn("ares select: %s", strerror(errno));
            return -1;
        }
        // Must also run when select timed out with nothing ready, since c-ares notices here that a
        // query has to be repeated or given up.
        ares_process(channel, &readers, &writers);
    }

    // Records arrive in any order, so entry 0 is the preferred server only after this call.
    reorder_record();
    for (int i = 0; i < SRV_MAX && SRV_RECORD[i].target; i++) {
        char text[INET_ADDRSTRLEN] = "none";
        if (SRV_RECORD[i].address != SRV_NO_ADDR)
            inet_ntop(AF_INET, &SRV_RECORD[i].address, text, sizeof(text));
        klog("%s %s:%d priority=%d", SRV_RECORD[i].target, text, SRV_RECORD[i].port, SRV_RECORD[i].priority);
    }
    if (SRV_RECORD[0].target && SRV_RECORD[0].address != SRV_NO_ADDR && port)
        *port = SRV_RECORD[0].port;
    return 0;
}

static int srv_get_entry(int index, uint32_t *addr, int *port)
{
    // The index is not checked; the two callers pass 0 and 1. Either output may be null, and
    // neither is written on failure.
    const struct srv_record *entry = &SRV_RECORD[index];
    if (!entry->target || entry->address == SRV_NO_ADDR)
        return -1;
    if (addr)
        *addr = entry->address;
    if (port)
        *port = entry->port;
    return 0;
}

void srv_clear(void)
{
    for (int i = 0; i < SRV_MAX; i++) {
        free(SRV_RECORD[i].target);
        // Null is what marks an entry as empty. It also keeps the next clear from freeing the same
        // text twice.
        SRV_RECORD[i].target = nullptr;
        SRV_RECORD[i].address = SRV_NO_ADDR;
        SRV_RECORD[i].port = 0;
        SRV_RECORD[i].priority = 0;
    }
}

uint32_t getsrvaddress(const char *domain, int *port, const char *prefix)
{
    if (!domain || !prefix)
        return 0;
    srv_clear();
    static int library_ready = 0;
    if (!library_ready) {
        if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
            kwarn("error: failed to initialize ares");
            return 0;
        }
        // Set only after success, so a failed start is tried again at the next lookup.
        library_ready = 1;
    }
    // The name servers are those of the name-server file the resolver reads.
    char conf[4096];
    struct ares_options options;
    memset(&options, 0, sizeof(options));
    // With this flag c-ares reports a server's failure or refusal at once instead of moving on to
    // the next server.
    options.flags = ARES_FLAG_NOCHECKRESP;
    int mask = ARES_OPT_FLAGS;
    if (gw_path("/etc/resolv.conf", conf, sizeof(conf)) == 0) {
        // Read by c-ares only when its mask bit is set; without it the library's default file
        // applies.
        options.resolvconf_path = conf;
        mask |= ARES_OPT_RESOLVCONF;
    }
    ares_channel channel;
    if (ares_init_options(&channel, &options, mask) != ARES_SUCCESS) {
        kwarn("error: failed to initialize ares");
        return 0;
    }
    int rc = srv_ares(channel, domain, port, prefix);
    // Also ends a query left open by a failed select; srv_callback then gets an error status.
    ares_destroy(channel);
    // Only entry 0 counts: a later entry with an address does not stand in for it.
    if (rc != 0 || !SRV_RECORD[0].target || SRV_RECORD[0].address == SRV_NO_ADDR)
        return 0;
    return SRV_RECORD[0].address;
}

uint32_t getsrvadr(const char *domain, int *port, int *transport)
{
    // Kept apart from the caller's port, which therefore changes only when an address was found.
    int found_port = 0;
    uint32_t addr = getsrvaddress(domain, &found_port, SRV_SIP_UDP);
    if (addr == 0)
        return 0;
    if (port)
        *port = found_port;
    if (transport)
        *transport = SRV_TRANSPORT_FOUND;
    klog("using SRV record: %s.%s:%i", SRV_SIP_UDP, domain, found_port);
    return addr;
}

int get_primary_server(uint32_t *addr, int *port)
{
    return srv_get_entry(0, addr, port);
}

int get_secondary_server(uint32_t *addr, int *port)
{
    return srv_get_entry(1, addr, port);
}

int add_srv_record(const char *target, int port, uint32_t address, int priority)
{
    if (!target)
        return -1;
    // The whole table is searched for the name before an empty entry is taken, so a target named
    // twice shares one entry.
    struct srv_record *entry = nullptr;
    for (int i = 0; i < SRV_MAX && !entry; i++)
        if (SRV_RECORD[i].target && strcasecmp(SRV_RECORD[i].target, target) == 0)
            entry = &SRV_RECORD[i];
    for (int i = 0; i < SRV_MAX && !entry; i++)
        if (!SRV_RECORD[i].target) {
            // Copied before the entry is claimed, so a failed allocation leaves it empty.
            char *copy = strdup(target);
            if (!copy)
                return -1;
            entry = &SRV_RECORD[i];
            entry->target = copy;
            entry->address = SRV_NO_ADDR;
            entry->port = 0;
            entry->priority = 0;
        }
    if (!entry)
        return -1;
    if (port > 0)
        entry->port = port;
    if (address != 0)
        entry->address = address;
    if (priority > 0)
        entry->priority = priority;
    return 0;
}

void reorder_record(void)
{
    // Swaps neighbours until a pass changes nothing. Priorities 20, 10, 10 become 10, 10, 20 in
    // the first pass, and the second ends the loop.
    int swapped;
    do {
        swapped = 0;
        for (int i = 0; i + 1 < SRV_MAX; i++) {
            struct srv_record *a = &SRV_RECORD[i];
            struct srv_record *b = &SRV_RECORD[i + 1];
            // The comparison must stay strict: swapping equal priorities would set swapped in
            // every pass and never end.
            if (a->target && b->target && b->priority < a->priority) {
                // The owned target pointer moves with its entry, so no text is copied or freed.
                struct srv_record t = *a;
                *a = *b;
                *b = t;
                swapped = 1;
            }
        }
    } while (swapped);
}

int is_ip(const char *text)
{
    if (!text)
        return 0;
    const char *p = text;
    for (int group = 0; group < 4; group++) {
        int digits = 0;
        while (*p >= '0' && *p <= '9') {
            p++;
            digits++;
        }
        if (digits < 1 || digits > 3)
            return 0;
        if (group < 3) {
            if (*p != '.')
                return 0;
            p++;
        }
    }
    // Refuses whatever follows the fourth group, such as a fifth group or a port.
    return *p == '\0';
}

uint32_t getaddress(const char *host)
{
    if (!host)
        return 0;
    struct in_addr addr;
    if (is_ip(host)) {
        // A group of 999 passes is_ip but not inet_pton; such a text ends at the warning and is
        // not looked up as a name.
        if (inet_pton(AF_INET, host, &addr) == 1)
            return addr.s_addr;
    } else {
        // Blocks while resolving. The result lies in storage that later calls reuse, so the
        // address is copied out at once.
        struct hostent *h = gethostbyname(host);
        if (h && h->h_addrtype == AF_INET && h->h_addr_list && h->h_addr_list[0]) {
            memcpy(&addr.s_addr, h->h_addr_list[0], sizeof(addr.s_addr));
            return addr.s_addr;
        }
    }
    kwarn("'%s' is unresolveable", host);
    return 0;
}
