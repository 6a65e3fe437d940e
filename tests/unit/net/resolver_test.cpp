// Tests of the resolver: the start-up files, the cache, the queries it queues
// and the answers it takes or drops. Answers are handed in as datagrams with
// the sender they claim; the socket paths run against loopback sockets.
#include "net/resolver.h"

#include "app/app.h"
#include "dns_wire.h"
#include "gw_clock.h"
#include "runtime/ksock.h"
#include "shared/param_name.h"

#include <ares.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Takes a valid dotted quad and gives the address in network byte order, the form sin_addr holds,
// so a result can be stored or compared without conversion.
uint32_t addr_of(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The port is given in host order and converted here. Clearing the whole structure first also
// gives the padding in sin_zero a defined value.
struct sockaddr_in sin_of(const char *text, int port)
{
    struct sockaddr_in s;
    memset(&s, 0, sizeof(s));
    s.sin_family = AF_INET;
    s.sin_port = htons((uint16_t)port);
    s.sin_addr.s_addr = addr_of(text);
    return s;
}

// One completion as the callback saw it.
struct done_call {
    // 0 when the lookup got an address; 1 when it expired or the resolver was destroyed. An
    // expired lookup reports address 0.
    int failed;
    uint32_t addr;
    void *user;
};
// Completions in the order the callbacks ran, shared by every test in the file. SetUp empties it,
// because the resolver_destroy in TearDown can still add entries for lookups a test left pending.
std::vector<done_call> g_done;

// Stores the user pointer without following it, so a pointer to a local of a finished test does no
// harm when TearDown fails the remaining lookups.
int record_done(int failed, uint32_t addr, void *user)
{
    g_done.push_back({failed, addr, user});
    return 0;
}

// A query the resolver queued, as read back from the socket's queue.
struct sent_query {
    std::string to;
    uint16_t id;
    std::string name;
    int rd;
    // Type and class stay 0 when the name in the packet can't be expanded, so a test that expects
    // 1 fails on a malformed query.
    int qtype;
    int qclass;
};

// A root folder with the two start-up files, a registry holding the
// resolver socket, and the resolver.
class resolver_fixture : public ::testing::Test {
protected:
    std::string root;
    struct klist socks;
    struct resolver r;
    // Set once start() has got through resolver_start; before that TearDown must not treat r.fd as
    // a socket to close.
    bool started = false;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/gw.rtXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
        ASSERT_EQ(0, system(("mkdir -p " + root + "/etc").c_str()));
        // The tests pass paths such as /etc/hosts to resolver_start; this variable makes them land
        // below the temporary root instead of in the machine's own /etc. It must be set before any
        // start.
        setenv("GW_ROOT", root.c_str(), 1);
        write("etc/hosts", "127.0.0.1 localhost\n");
        write("etc/resolv.conf", "");
        ASSERT_EQ(0, klist_init(&socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp));
        ASSERT_EQ(0, resolver_init(&r, nullptr));
        // The resolver was initialised without an owner, so it has no application record to take
        // the registry from and is handed one directly.
        r.socks = &socks;
        g_done.clear();
    }

    // The resolver goes first: destroying it runs the callbacks of pending lookups, and these may
    // want to use a socket of the registry, which therefore has to outlive it.
    void TearDown() override
    {
        resolver_destroy(&r);
        klist_destroy(&socks);
        if (started && r.fd >= 0)
            close(r.fd);
        unsetenv("GW_ROOT");
        ASSERT_EQ(0, system(("rm -rf " + root).c_str()));
    }

    // Replaces the whole file, so a test can write the same one again after SetUp. Exactly
    // text.size() bytes are written, which keeps a last line without a line feed as it is.
    void write(const std::string &rel, const std::string &text)
    {
        FILE *f = fopen((root + "/" + rel).c_str(), "w");
        ASSERT_NE(nullptr, f);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    // Starts with these files and registers the socket.
    void start(const std::string &resolv_conf, const std::string &hosts = "127.0.0.1 localhost\n")
    {
        // Both files must be in place before resolver_start, which reads them.
        write("etc/resolv.conf", resolv_conf);
        write("etc/hosts", hosts);
        // A failed assertion in a helper leaves only the helper, not the calling test; started
        // then stays false and TearDown won't close the descriptor.
        ASSERT_EQ(0, resolver_start(&r, "/etc/resolv.conf", "/etc/hosts"));
        started = true;
        // The resolver's queries are queued on the ksock registered under r.fd. take_queries()
        // reads them there, so it needs this step.
        ASSERT_EQ(0, ksock_register(&socks, r.fd, resolv_send, resolv_recv, resolv_error, &r));
    }

    struct ksock *sock() { return ksock_find(&socks, r.fd); }

    // Takes every queued query off the resolver socket's queue.
    std::vector<sent_query> take_queries()
    {
        std::vector<sent_query> out;
        struct send_buf *buf;
        // Popping takes the buffer off the list and makes this loop its owner, hence the
        // send_buf_destroy at the end of each round. Queries come out in the order they were
        // queued.
        while ((buf = (struct send_buf *)klist_pop(&sock()->send_list))) {
            sent_query q{};
            const struct sockaddr_in *to = (const struct sockaddr_in *)buf->addr;
            q.to = dotted(to->sin_addr.s_addr) + ":" + std::to_string(ntohs(to->sin_port));
            const unsigned char *d = (const unsigned char *)buf->data;
            // DNS numbers are big-endian: the bytes 0x12 0x34 give the id 0x1234, whatever the
            // byte order of the host.
            q.id = (uint16_t)((d[0] << 8) | d[1]);
            // The lowest bit of the third header byte is the recursion desired flag.
            q.rd = d[2] & 1;
            char *name = nullptr;
            long enclen = 0;
            // The question follows the 12-byte header. enclen is the encoded length of the name:
            // "sip.test" takes 1+3+1+4+1 = 10 bytes, so its type is at bytes 22 and 23 and its
            // class at 24 and 25.
            if (ares_expand_name(d + 12, d, buf->len, &name, &enclen) == ARES_SUCCESS) {
                q.name = name;
                ares_free_string(name);
                q.qtype = (d[12 + enclen] << 8) | d[13 + enclen];
                q.qclass = (d[14 + enclen] << 8) | d[15 + enclen];
            }
            out.push_back(q);
            send_buf_destroy(buf);
        }
        return out;
    }

    // The id of the query sent for `name`: runs one step and reads the queue.
    uint16_t sent_id(const char *name)
    {
        // The id doesn't exist before this step, which queues the query. Reading it back empties
        // the queue, so queries for other names are lost to the test; one that needs them calls
        // take_queries() itself.
        resolver_run(&r);
        std::vector<sent_query> q = take_queries();
        EXPECT_FALSE(q.empty());
        // With several servers the first match is enough, since the queries of one lookup share
        // their id.
        for (const sent_query &s : q)
            if (s.name == name)
                return s.id;
        return 0;
    }

    int pending() { return r.pending.count; }
    // Counts hosts entries too: after a start() with the default hosts file it is already 1, for
    // localhost.
    int cached() { return r.cache.count; }
};

// An A answer: question `qname`, optional CNAME chain, A records for the
// last name.
dns_wire a_answer(int id, const std::string &qname, const std::vector<std::string> &chain,
                  const std::vector<const char *> &ips, int flags = 0x8180)
{
    // The default flags 0x8180 mark a response with recursion desired and available and response
    // code 0.
    dns_wire w;
    // CNAME and A records both count as answers: a chain of one name with two addresses announces
    // three records.
    w.header(id, flags, 1, (int)(chain.size() + ips.size()), 0, 0);
    w.question(qname, 1);
    // The owner moves along the chain, so each record hangs on the one before. For alias.test with
    // the chain mid.test, real.test: alias.test points to mid.test, that to real.test, and the A
    // records belong to real.test.
    std::string owner = qname;
    for (const std::string &next : chain) {
        w.cname(owner, next);
        owner = next;
    }
    for (const char *ip : ips) {
        uint32_t a = addr_of(ip);
        w.a(owner, (const unsigned char *)&a);
    }
    return w;
}

} // namespace

// --- start-up files ------------------------------------------------------------

TEST_F(resolver_fixture, a_missing_file_fails_the_start)
{
    unlink((root + "/etc/resolv.conf").c_str());
    EXPECT_EQ(-1, resolver_start(&r, "/etc/resolv.conf", "/etc/hosts"));
    // Puts the first file back, empty, so that the second failure can only come from the missing
    // hosts file. An empty server list is no error in itself.
    write("etc/resolv.conf", "");
    unlink((root + "/etc/hosts").c_str());
    EXPECT_EQ(-1, resolver_start(&r, "/etc/resolv.conf", "/etc/hosts"));
}

// A line padded to exactly `len` bytes, its line feed counted.
static std::string line_of(const std::string &words, size_t len)
{
    // A length of 99 gives 98 characters and the line feed. Words that already fill the length are
    // not cut.
    std::string s = words;
    while (s.size() + 1 < len)
        s += ' ';
    return s + "\n";
}

// Both ends are included: nameservers(1, 11) gives eleven lines, one more than the resolver has
// slots for.
static std::string nameservers(int from, int to)
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += "nameserver 10.0.0." + std::to_string(i) + "\n";
    return s;
}

struct servers_case {
    const char *name;
    std::string text;
    std::vector<const char *> want; // the slots, in order
};

// The length rows pin the limit from both sides. A line of 99 bytes is kept, be it 98 characters
// and a line feed or 99 characters at the end of the file; one of 100 bytes is refused. Refused
// and invalid lines use up no slot, so the following servers move up.
static const servers_case SERVERS_CASES[] = {
    {"eleventh_server_not_read", nameservers(1, 11),
     {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8",
      "10.0.0.9", "10.0.0.10"}},
    {"invalid_address_skipped", "nameserver 10.0.0.300\nnameserver 10.0.0.1\nnameserver ::1\n", {"10.0.0.1"}},
    {"keyword_any_case", "NameServer 10.0.0.1\n", {"10.0.0.1"}},
    {"other_keywords_skipped", "search example.test\noptions ndots:1\nnameserver 10.0.0.1\n", {"10.0.0.1"}},
    {"indented_and_tabbed", "  nameserver\t10.0.0.1  # trailing\n", {"10.0.0.1"}},
    {"one_word_line_skipped", "nameserver\n\n", {}},
    {"last_line_without_line_feed", "nameserver 10.0.0.1\nnameserver 10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
    {"longest_line_kept", line_of("nameserver 10.0.0.1", 99), {"10.0.0.1"}},
    {"first_line_refused", line_of("nameserver 10.0.0.1", 100) + "nameserver 10.0.0.2\n", {"10.0.0.2"}},
    {"longest_last_line_without_line_feed_kept",
     line_of("nameserver 10.0.0.1", 100).substr(0, 99), {"10.0.0.1"}},
    // the tail of a refused line must not come back as a line of its own
    {"tail_of_long_line_thrown_away", std::string(100, 'x') + "nameserver 10.0.0.9\nnameserver 10.0.0.1\n",
     {"10.0.0.1"}},
    {"tail_beyond_buffer_twice", std::string(250, 'x') + "nameserver 10.0.0.9\n", {}},
    {"refused_lines_do_not_count", std::string(150, 'x') + "\n" + nameservers(1, 10), {
        "10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8",
        "10.0.0.9", "10.0.0.10"}},
};

class resolver_servers_test : public resolver_fixture,
                              public ::testing::WithParamInterface<servers_case> {};

// The first loop checks the expected servers in order, the second goes on with the same index and
// requires every slot left to be all zero. A server read by mistake therefore fails the row even
// when the expected ones are right.
TEST_P(resolver_servers_test, fill_the_slots)
{
    const servers_case &c = GetParam();
    start(c.text);
    size_t i = 0;
    for (; i < c.want.size(); i++) {
        SCOPED_TRACE(i);
        ASSERT_EQ(AF_INET, r.servers[i].sin_family);
        EXPECT_EQ(c.want[i], dotted(r.servers[i].sin_addr.s_addr));
        // The file gives no port, so the resolver has to fill in the DNS port itself.
        EXPECT_EQ(53, ntohs(r.servers[i].sin_port));
    }
    for (; i < RESOLVER_MAX_SERVERS; i++) {
        struct sockaddr_in zero;
        memset(&zero, 0, sizeof(zero));
        EXPECT_EQ(0, memcmp(&zero, &r.servers[i], sizeof(zero))) << "slot " << i << " not empty";
    }
}

INSTANTIATE_TEST_SUITE_P(resolver, resolver_servers_test, ::testing::ValuesIn(SERVERS_CASES),
                         param_name());

struct hosts_case {
    const char *name;
    std::string text;
    std::vector<std::pair<const char *, const char *>> want; // name, address; every cache entry
};

// Rows list the cache in its own order, by name, not in file order: b, a, c in the file is
// expected as a, b, c. Only equal names keep the order of the file. The line limit is the same as
// for the server file, 99 bytes with the line feed.
static const hosts_case HOSTS_CASES[] = {
    {"first_name_only", "10.0.0.1 sip.test alias.test\n", {{"sip.test", "10.0.0.1"}}},
    {"comment_skipped", "#10.0.0.1 sip.test\n 10.0.0.2 b.test\n", {{"b.test", "10.0.0.2"}}},
    {"invalid_address_skipped", "10.0.0.256 bad.test\nfe80::1 six.test\n10.0.0.2 ok.test\n", {{"ok.test", "10.0.0.2"}}},
    {"address_without_name_skipped", "10.0.0.1\n10.0.0.2 \t\n", {}},
    {"sorted_by_name", "10.0.0.2 b.test\n10.0.0.1 a.test\n10.0.0.3 c.test\n",
     {{"a.test", "10.0.0.1"}, {"b.test", "10.0.0.2"}, {"c.test", "10.0.0.3"}}},
    {"equal_names_keep_file_order", "10.0.0.2 a.test\n10.0.0.1 a.test\n",
     {{"a.test", "10.0.0.2"}, {"a.test", "10.0.0.1"}}},
    {"longest_line_kept", line_of("10.0.0.1 long.test", 99), {{"long.test", "10.0.0.1"}}},
    {"first_line_refused", line_of("10.0.0.1 long.test", 100), {}},
    {"tail_of_long_line_thrown_away", std::string(120, 'x') + " 10.0.0.9 tail.test\n10.0.0.1 ok.test\n",
     {{"ok.test", "10.0.0.1"}}},
    {"long_comment_skipped", "#" + std::string(200, 'c') + " 10.0.0.9 tail.test\n10.0.0.1 ok.test\n",
     {{"ok.test", "10.0.0.1"}}},
};

class resolver_hosts_test : public resolver_fixture, public ::testing::WithParamInterface<hosts_case> {};

TEST_P(resolver_hosts_test, fill_the_cache)
{
    const hosts_case &c = GetParam();
    start("", c.text);
    // Has to be fatal: the loop below uses the position in the cache as index into the expected
    // entries, and a longer cache would run past their end.
    ASSERT_EQ((int)c.want.size(), cached());
    size_t i = 0;
    for (void *e = klist_first(&r.cache); e; e = klist_next(&r.cache, e), i++) {
        struct lookup_item *item = (struct lookup_item *)e;
        SCOPED_TRACE(i);
        EXPECT_STREQ(c.want[i].first, item->name);
        EXPECT_EQ(c.want[i].second, dotted(item->addr));
        EXPECT_EQ(0, item->expiry) << "hosts entries are permanent";
    }
}

INSTANTIATE_TEST_SUITE_P(resolver, resolver_hosts_test, ::testing::ValuesIn(HOSTS_CASES),
                         param_name());

// --- cache ---------------------------------------------------------------------

TEST_F(resolver_fixture, cache_is_case_sensitive_and_hosts_entries_win)
{
    start("nameserver 10.0.0.1\n", "10.0.0.7 sip.test\n");
    EXPECT_EQ("10.0.0.7", dotted(resolver_lookup(&r, "sip.test")));
    // Address 0 is how a lookup reports that the name isn't cached.
    EXPECT_EQ(0u, resolver_lookup(&r, "SIP.test"));
    EXPECT_EQ(0u, resolver_lookup(&r, "other.test"));

    // A DNS answer for the same name is cached behind the hosts entry.
    ASSERT_EQ(0, resolver_go(&r, "sip.test", nullptr, record_done));
    // resolver_go asks the servers even though the hosts file has the name; only resolver_lookup
    // answers from the cache.
    uint16_t id = sent_id("sip.test");
    dns_wire w = a_answer(id, "sip.test", {}, {"10.0.0.8"});
    struct sockaddr_in from = sin_of("10.0.0.1", 53);
    ASSERT_EQ(0, resolver_answer(&r, w.data(), w.len(), &from));
    ASSERT_EQ(1u, g_done.size());
    // The callback gets the address from the answer, not the hosts entry that resolver_lookup goes
    // on returning.
    EXPECT_EQ("10.0.0.8", dotted(g_done[0].addr));
    EXPECT_EQ(2, cached());
    EXPECT_EQ("10.0.0.7", dotted(resolver_lookup(&r, "sip.test")));
}

TEST_F(resolver_fixture, a_stale_entry_answers_until_one_step_drops_it)
{
    // An empty hosts file leaves out the localhost entry, so the counts below are those of the
    // three entries made here.
    start("", "");
    const char *names[] = {"a.test", "b.test", "c.test"};
    for (const char *n : names) {
        struct lookup_item *item = lookup_item_create(&r);
        item->name = strdup(n);
        item->addr = addr_of("10.0.0.1");
        // Five seconds in the past, so each entry is stale from the start. It can't be 0, which
        // marks a permanent entry.
        item->expiry = resolver_now() - 5;
        ASSERT_EQ(0, klist_insert(&r.cache, item));
    }
    // The lookup itself pays no attention to the expiry; an entry answers as long as it is in the
    // list, and only resolver_run removes it.
    EXPECT_EQ("10.0.0.1", dotted(resolver_lookup(&r, "a.test")));
    resolver_run(&r);
    EXPECT_EQ(2, cached()) << "at most one stale entry goes per step";
    EXPECT_EQ(0u, resolver_lookup(&r, "a.test"));
    EXPECT_EQ("10.0.0.1", dotted(resolver_lookup(&r, "b.test")));
    // Two more steps for the two entries left, b.test and c.test.
    resolver_run(&r);
    resolver_run(&r);
    EXPECT_EQ(0, cached());
}

// --- queries -------------------------------------------------------------------

TEST_F(resolver_fixture, one_query_per_server_once_with_a_random_id)
{
    start("nameserver 10.0.0.1\nnameserver 10.0.0.2\nnameserver 10.0.0.3\n");
    ASSERT_EQ(0, resolver_go(&r, "sip.test", &r, record_done));
    ASSERT_EQ(0, resolver_go(&r, "other.test", &r, record_done));
    resolver_run(&r);
    std::vector<sent_query> q = take_queries();
    // Two lookups times three servers, all queued by the one step above.
    ASSERT_EQ(6u, q.size());
    const char *to[] = {"10.0.0.1:53", "10.0.0.2:53", "10.0.0.3:53"};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        // i % 3 picks the server, and queries 0 to 2 belong to the first lookup, 3 to 5 to the
        // second. In the id check below, i - i % 3 is the first query of the same lookup: for i =
        // 4 that is 3.
        EXPECT_EQ(to[i % 3], q[i].to);
        EXPECT_EQ(i < 3 ? "sip.test" : "other.test", q[i].name);
        EXPECT_EQ(1, q[i].rd);
        EXPECT_EQ(1, q[i].qtype);
        EXPECT_EQ(1, q[i].qclass);
        EXPECT_EQ(q[i - i % 3].id, q[i].id) << "one id for all servers of a lookup";
    }
    resolver_run(&r);
    EXPECT_TRUE(take_queries().empty()) << "a query is never repeated";
    EXPECT_EQ(2, pending());
}

TEST_F(resolver_fixture, query_ids_are_not_a_counter)
{
    start("nameserver 10.0.0.1\n");
    std::vector<uint16_t> ids;
    for (int i = 0; i < 16; i++) {
        resolver_go(&r, ("n" + std::to_string(i) + ".test").c_str(), nullptr, record_done);
        resolver_run(&r);
        // at() throws when no query was queued, so the test fails there instead of reading an
        // empty vector.
        ids.push_back(take_queries().at(0).id);
    }
    // Counts neighbours that differ by one, with the difference cut to 16 bits so that 65535
    // followed by 0 counts as well. A counter would score 15 out of 15; random ids may hit by
    // chance, which is why up to two are let through.
    int steps_of_one = 0;
    for (size_t i = 1; i < ids.size(); i++)
        steps_of_one += (uint16_t)(ids[i] - ids[i - 1]) == 1;
    EXPECT_LT(steps_of_one, 3) << "ids must not follow one another";
}

TEST_F(resolver_fixture, without_name_servers_nothing_is_sent_and_the_lookup_expires)
{
    start("");
    int user = 0;
    ASSERT_EQ(0, resolver_go(&r, "sip.test", &user, record_done));
    resolver_run(&r);
    EXPECT_TRUE(take_queries().empty());
    EXPECT_TRUE(g_done.empty()) << "not before its 60 s";

    struct wait_item *item = (struct wait_item *)klist_first(&r.pending);
    // One second of slack, because the clock may have moved on between resolver_go and this check.
    EXPECT_GE(item->expiry, resolver_now() + RESOLVER_WAIT_S - 1);
    item->expiry = resolver_now(); // not earlier than now: still waits
    resolver_run(&r);
    EXPECT_TRUE(g_done.empty());
    // The comparison is strict: a lookup fails once its expiry is less than the current second,
    // not when they are equal.
    item->expiry = resolver_now() - 1;
    resolver_run(&r);
    ASSERT_EQ(1u, g_done.size());
    EXPECT_EQ(1, g_done[0].failed);
    EXPECT_EQ(0u, g_done[0].addr);
    EXPECT_EQ(&user, g_done[0].user);
    EXPECT_EQ(0, pending());
    // A further step shows that the expired lookup has left the list and its callback isn't run
    // again.
    resolver_run(&r);
    EXPECT_EQ(1u, g_done.size()) << "called once";
}

TEST_F(resolver_fixture, expired_lookups_all_fail_in_one_step_in_order)
{
    start("");
    int a = 1, b = 2, c = 3;
    resolver_go(&r, "a.test", &a, record_done);
    resolver_go(&r, "b.test", &b, record_done);
    resolver_go(&r, "c.test", &c, record_done);
    int i = 0;
    // Ages the first and third lookup and leaves the second, so the step has to remove entries on
    // both sides of one that stays.
    for (void *e = klist_first(&r.pending); e; e = klist_next(&r.pending, e), i++)
        if (i != 1)
            ((struct wait_item *)e)->expiry = resolver_now() - 1;
    // Unlike stale cache entries, which go one per step, all expired lookups are failed in the
    // same step.
    resolver_run(&r);
    ASSERT_EQ(2u, g_done.size());
    EXPECT_EQ(&a, g_done[0].user);
    EXPECT_EQ(&c, g_done[1].user);
    EXPECT_EQ(1, pending());
}

// --- answers -------------------------------------------------------------------

// Each row sends one answer for a lookup of "sip.test" that was queried at
// 10.0.0.1 and 10.0.0.2; dropped rows leave the lookup waiting.
struct answer_case {
    const char *name;
    const char *from;
    int port;
    int id_delta;      // added to the query id
    const char *qname; // question of the answer
    // 0x8180 is a normal answer. 0x0100 lacks the top bit and so is a query, and 0x8183 carries
    // response code 3, a name error.
    int flags;
    // 1 if resolver_answer should return 0 and complete the lookup, 0 if it should return -1 and
    // change nothing.
    int taken;
};

// Each dropped row departs from the first row in one respect, so a failure points at the check
// concerned. The name error row also carries no address. It doesn't fail the lookup early: the
// lookup goes on waiting, and another server can still answer it.
static const answer_case ANSWER_CASES[] = {
    {"from_first_server", "10.0.0.1", 53, 0, "sip.test", 0x8180, 1},
    {"from_second_server", "10.0.0.2", 53, 0, "sip.test", 0x8180, 1},
    {"question_in_other_case", "10.0.0.1", 53, 0, "SIP.Test", 0x8180, 1},
    {"wrong_id", "10.0.0.1", 53, 1, "sip.test", 0x8180, 0},
    {"unconfigured_sender", "10.0.0.3", 53, 0, "sip.test", 0x8180, 0},
    {"server_from_other_port", "10.0.0.1", 5353, 0, "sip.test", 0x8180, 0},
    {"other_question", "10.0.0.1", 53, 0, "evil.test", 0x8180, 0},
    {"question_is_a_prefix", "10.0.0.1", 53, 0, "sip.tes", 0x8180, 0},
    {"a_query_not_an_answer", "10.0.0.1", 53, 0, "sip.test", 0x0100, 0},
    {"name_error", "10.0.0.1", 53, 0, "sip.test", 0x8183, 0},
};

class resolver_answer_test : public resolver_fixture, public ::testing::WithParamInterface<answer_case> {};

TEST_P(resolver_answer_test, is_taken_only_from_its_server_with_its_id_and_question)
{
    const answer_case &c = GetParam();
    start("nameserver 10.0.0.1\nnameserver 10.0.0.2\n");
    int user = 0;
    ASSERT_EQ(0, resolver_go(&r, "sip.test", &user, record_done));
    // Both servers were sent this id, so the rows for the first and the second server can use the
    // same value.
    uint16_t id = sent_id("sip.test");

    // The cast wraps the id as the wire does: 65535 plus 1 becomes 0.
    dns_wire w = a_answer((uint16_t)(id + c.id_delta), c.qname, {}, c.flags == 0x8183 ? std::vector<const char *>{}
                                                                                       : std::vector<const char *>{"10.0.0.9"},
                          c.flags);
    struct sockaddr_in from = sin_of(c.from, c.port);
    EXPECT_EQ(c.taken ? 0 : -1, resolver_answer(&r, w.data(), w.len(), &from));
    if (c.taken) {
        ASSERT_EQ(1u, g_done.size());
        EXPECT_EQ(0, g_done[0].failed);
        EXPECT_EQ("10.0.0.9", dotted(g_done[0].addr));
        EXPECT_EQ(&user, g_done[0].user);
        EXPECT_EQ(0, pending());
        // Holds for the row with the question "SIP.Test" too. The question is matched without
        // regard to case, but the entry is stored under the name that was asked for; the
        // case-sensitive cache would otherwise miss it.
        EXPECT_EQ("10.0.0.9", dotted(resolver_lookup(&r, "sip.test")));
        struct lookup_item *item = (struct lookup_item *)klist_first(&r.cache);
        // The cache also holds localhost from the hosts file, so the entry has to be searched for
        // by name.
        while (item && strcmp(item->name, "sip.test") != 0)
            item = (struct lookup_item *)klist_next(&r.cache, item);
        ASSERT_NE(nullptr, item);
        // The tolerance covers the seconds that may pass between storing the entry and this check.
        EXPECT_NEAR((double)(resolver_now() + RESOLVER_CACHE_S), (double)item->expiry, 2.0);
        return;
    }
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(1, pending());
    EXPECT_EQ(0u, resolver_lookup(&r, "sip.test"));
    // The genuine answer still completes the lookup afterwards.
    dns_wire good = a_answer(id, "sip.test", {}, {"10.0.0.5"});
    // Uses the unchanged id, which shows that a dropped datagram neither uses up the id nor
    // disturbs the waiting lookup.
    struct sockaddr_in server = sin_of("10.0.0.1", 53);
    EXPECT_EQ(0, resolver_answer(&r, good.data(), good.len(), &server));
    ASSERT_EQ(1u, g_done.size());
    EXPECT_EQ("10.0.0.5", dotted(g_done[0].addr));
}

INSTANTIATE_TEST_SUITE_P(resolver, resolver_answer_test, ::testing::ValuesIn(ANSWER_CASES),
                         param_name());

TEST_F(resolver_fixture, an_answer_before_the_query_left_is_dropped)
{
    start("nameserver 10.0.0.1\n");
    ASSERT_EQ(0, resolver_go(&r, "sip.test", nullptr, record_done));
    // not sent yet: no id can match, whatever the guess
    struct sockaddr_in from = sin_of("10.0.0.1", 53);
    // 0 is the most telling guess, being what an id field not yet filled in would match if the
    // resolver didn't check that the query had been sent.
    for (int id : {0, 1, 0xffff}) {
        dns_wire w = a_answer(id, "sip.test", {}, {"10.0.0.9"});
        EXPECT_EQ(-1, resolver_answer(&r, w.data(), w.len(), &from));
    }
    EXPECT_TRUE(g_done.empty());
}

TEST_F(resolver_fixture, garbage_is_dropped)
{
    start("nameserver 10.0.0.1\n");
    ASSERT_EQ(0, resolver_go(&r, "sip.test", nullptr, record_done));
    uint16_t id = sent_id("sip.test");
    struct sockaddr_in from = sin_of("10.0.0.1", 53);
    dns_wire good = a_answer(id, "sip.test", {}, {"10.0.0.9"});
    // every cut of a genuine answer short of its whole length
    for (int len = 0; len < good.len(); len++) {
        // The copy is exactly as long as the cut, so a read past the end leaves the allocation and
        // a memory checker can catch it; inside the full answer it would go unnoticed.
        std::vector<unsigned char> cut(good.b.begin(), good.b.begin() + len);
        resolver_answer(&r, cut.data(), len, &from);
    }
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(1, pending());
    // The full answer still completes the lookup, so none of the cuts before it has damaged the
    // waiting entry.
    EXPECT_EQ(0, resolver_answer(&r, good.data(), good.len(), &from));
    EXPECT_EQ(1u, g_done.size());
}

TEST_F(resolver_fixture, a_cname_answer_completes_the_alias_and_the_canonical_name)
{
    start("nameserver 10.0.0.1\n");
    int alias = 1, canonical = 2, other = 3;
    ASSERT_EQ(0, resolver_go(&r, "alias.test", &alias, record_done));
    resolver_run(&r);
    std::vector<sent_query> q = take_queries();
    ASSERT_EQ(1u, q.size());
    // These two lookups start after the step and are never queried, so they have no id of their
    // own. real.test can only complete because the answer names it.
    ASSERT_EQ(0, resolver_go(&r, "real.test", &canonical, record_done));
    ASSERT_EQ(0, resolver_go(&r, "other.test", &other, record_done));

    // Three answer records: the alias and two addresses for real.test. Only the first address may
    // be used.
    dns_wire w = a_answer(q[0].id, "alias.test", {"real.test"}, {"10.0.0.4", "10.0.0.5"});
    struct sockaddr_in from = sin_of("10.0.0.1", 53);
    ASSERT_EQ(0, resolver_answer(&r, w.data(), w.len(), &from));
    ASSERT_EQ(2u, g_done.size());
    // The lookup whose id the answer carries is completed first, then others waiting for a name it
    // covers.
    EXPECT_EQ(&alias, g_done[0].user);
    EXPECT_EQ(&canonical, g_done[1].user);
    for (const done_call &d : g_done) {
        EXPECT_EQ(0, d.failed);
        EXPECT_EQ("10.0.0.4", dotted(d.addr)) << "the first address";
    }
    EXPECT_EQ(1, pending());
    EXPECT_EQ("10.0.0.4", dotted(resolver_lookup(&r, "alias.test")));
    EXPECT_EQ("10.0.0.4", dotted(resolver_lookup(&r, "real.test")));
}

TEST_F(resolver_fixture, a_cname_chain_completes_the_name_asked_for)
{
    start("nameserver 10.0.0.1\n");
    int alias = 1;
    ASSERT_EQ(0, resolver_go(&r, "alias.test", &alias, record_done));
    uint16_t id = sent_id("alias.test");
    dns_wire w = a_answer(id, "alias.test", {"mid.test", "real.test"}, {"10.0.0.4"});
    struct sockaddr_in from = sin_of("10.0.0.1", 53);
    ASSERT_EQ(0, resolver_answer(&r, w.data(), w.len(), &from));
    // Only one lookup is pending, so the names further down the chain cause no callbacks of their
    // own.
    ASSERT_EQ(1u, g_done.size());
    EXPECT_EQ(&alias, g_done[0].user);
    EXPECT_EQ("10.0.0.4", dotted(g_done[0].addr));
}

TEST_F(resolver_fixture, two_lookups_of_one_name_complete_with_one_answer)
{
    start("nameserver 10.0.0.1\n");
    int a = 1, b = 2;
    ASSERT_EQ(0, resolver_go(&r, "sip.test", &a, record_done));
    ASSERT_EQ(0, resolver_go(&r, "sip.test", &b, record_done));
    resolver_run(&r);
    std::vector<sent_query> q = take_queries();
    // Lookups of the same name are not merged: each sends its own query with its own id.
    ASSERT_EQ(2u, q.size());
    // Answers the later lookup on purpose. If the pending list were simply walked from the front,
    // a would be completed before b.
    dns_wire w = a_answer(q[1].id, "sip.test", {}, {"10.0.0.4"});
    struct sockaddr_in from = sin_of("10.0.0.1", 53);
    ASSERT_EQ(0, resolver_answer(&r, w.data(), w.len(), &from));
    ASSERT_EQ(2u, g_done.size());
    EXPECT_EQ(&b, g_done[0].user) << "the lookup the query was for comes first";
    EXPECT_EQ(&a, g_done[1].user);
    EXPECT_EQ(0, pending());
    // Each completed lookup adds an entry, even for the same name: three in the cache, less the
    // one for localhost.
    EXPECT_EQ(2, cached() - 1) << "two entries besides localhost";
    // The second server answer, for the other id, finds nothing to do.
    dns_wire late = a_answer(q[0].id, "sip.test", {}, {"10.0.0.4"});
    EXPECT_EQ(-1, resolver_answer(&r, late.data(), late.len(), &from));
}

// A callback that starts another lookup of the same name while the answer
// completes lookups: the new one has not been queried and waits for its own.
static struct resolver *g_again_resolver;
// Records first and starts the new lookup after, so the outer completion is g_done[0]. The new
// lookup uses record_done and a null user, which keeps the chain from going on for ever.
static int again_done(int failed, uint32_t addr, void *user)
{
    record_done(failed, addr, user);
    if (user)
        resolver_go(g_again_resolver, "sip.test", nullptr, record_done);
    return 0;
}

TEST_F(resolver_fixture, a_callback_may_start_a_lookup)
{
    start("nameserver 10.0.0.1\n");
    // The callback receives only its user pointer, so it reaches the resolver through this
    // variable. It points into the fixture and is valid for this test alone.
    g_again_resolver = &r;
    int a = 1;
    ASSERT_EQ(0, resolver_go(&r, "sip.test", &a, again_done));
    uint16_t id = sent_id("sip.test");
    dns_wire w = a_answer(id, "sip.test", {}, {"10.0.0.4"});
    struct sockaddr_in from = sin_of("10.0.0.1", 53);
    ASSERT_EQ(0, resolver_answer(&r, w.data(), w.len(), &from));
    // The new lookup is for the name just answered: it completes too.
    ASSERT_EQ(2u, g_done.size());
    // The null user identifies the lookup started inside the callback. It was completed within the
    // same resolver_answer call, with no query of its own, so the list of pending lookups must
    // stand an insertion while it is being worked through.
    EXPECT_EQ(nullptr, g_done[1].user);
    EXPECT_EQ(0, pending());
}

TEST_F(resolver_fixture, destroy_fails_pending_lookups_through_their_callbacks)
{
    // Two hosts entries, so that the count of 0 after the destroy shows a cache that was really
    // emptied.
    start("nameserver 10.0.0.1\n", "10.0.0.1 a.test\n10.0.0.2 b.test\n");
    int x = 0, y = 0;
    resolver_go(&r, "x.test", &x, record_done);
    resolver_go(&r, "y.test", &y, record_done);
    // No step has run, so the two lookups were never queried; they must be failed all the same.
    EXPECT_EQ(0, resolver_destroy(&r));
    EXPECT_EQ(0, pending());
    EXPECT_EQ(0, cached());
    // Each user hears once that its lookup failed, so it can free what
    // waited on the name.
    ASSERT_EQ(2u, g_done.size());
    EXPECT_EQ(1, g_done[0].failed);
    EXPECT_EQ(&x, g_done[0].user);
    EXPECT_EQ(1, g_done[1].failed);
    EXPECT_EQ(&y, g_done[1].user);
    EXPECT_EQ(-1, resolver_destroy(nullptr));
    EXPECT_EQ(0, resolver_init(&r, nullptr)); // TearDown destroys it again
    // A fresh init forgets the registry, so it is set again as in SetUp.
    r.socks = &socks;
}

TEST_F(resolver_fixture, records_carry_their_tags)
{
    EXPECT_STREQ("resolver", r.hdr.type);
    EXPECT_EQ(OBJ_MAGIC_CREATE, r.hdr.magic);
    struct lookup_item *l = lookup_item_create(&r);
    struct wait_item *w = wait_item_create(&r);
    ASSERT_NE(nullptr, l);
    ASSERT_NE(nullptr, w);
    EXPECT_STREQ("lookup_item", l->hdr.type);
    EXPECT_STREQ("wait_item", w->hdr.type);
    EXPECT_EQ(&r, l->hdr.owner);
    // The tag is stored as "resolver" and still found as "RESOLVER": the search for a parent
    // ignores case.
    EXPECT_EQ(&r, obj_find_parent(w, "RESOLVER"));
    // These records were never put in a list, so no list will free them.
    lookup_item_destroy(l);
    wait_item_destroy(w);
    struct resolver *heap = resolver_create(nullptr);
    ASSERT_NE(nullptr, heap);
    EXPECT_EQ(0, resolver_destroy(heap));
    // resolver_destroy releases what the resolver holds but not the record itself, since a
    // resolver may also be a member of another structure. Memory from resolver_create is freed by
    // the caller.
    free(heap);
}

// --- the socket paths ----------------------------------------------------------

TEST_F(resolver_fixture, queued_queries_leave_through_the_writable_callback)
{
    // A "name server" on a loopback port of its own; the resolver's queue is
    // pointed at it directly, as the registry does for any destination.
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    // Port 0 lets the system pick a free one; getsockname below reads back which it was.
    struct sockaddr_in at = sin_of("127.0.0.1", 0);
    ASSERT_EQ(0, bind(server, (struct sockaddr *)&at, sizeof(at)));
    socklen_t len = sizeof(at);
    getsockname(server, (struct sockaddr *)&at, &len);

    start("");
    const char msg[] = "query";
    // sizeof counts the terminating zero, so six bytes travel and the receiver can compare them as
    // a string.
    ASSERT_EQ(0, ksock_sendto(&socks, r.fd, msg, sizeof(msg), (struct sockaddr *)&at, sizeof(at)));
    ASSERT_EQ(0, ksock_run(&socks, 1000));
    char got[16] = "";
    struct timeval tv = {2, 0};
    // Without a time limit a datagram that never left would hang the test in recv instead of
    // failing it.
    setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    EXPECT_EQ((ssize_t)sizeof(msg), recv(server, got, sizeof(got), 0));
    EXPECT_STREQ("query", got);
    EXPECT_TRUE(klist_first(&sock()->send_list) == nullptr);

    // An answer from that port (not 53) reaches resolv_recv and is dropped.
    ASSERT_EQ(0, resolver_go(&r, "sip.test", nullptr, record_done));
    struct sockaddr_in mine;
    len = sizeof(mine);
    getsockname(r.fd, (struct sockaddr *)&mine, &len);
    mine.sin_addr.s_addr = addr_of("127.0.0.1");
    dns_wire w = a_answer(1, "sip.test", {}, {"10.0.0.9"});
    sendto(server, w.data(), w.len(), 0, (struct sockaddr *)&mine, sizeof(mine));
    ASSERT_EQ(0, ksock_run(&socks, 1000));
    // and an empty datagram is refused without harm
    sendto(server, "", 0, 0, (struct sockaddr *)&mine, sizeof(mine));
    // For UDP a receive of 0 bytes is a valid empty datagram and not the end of a connection, so
    // the receive path has to cope with that length.
    ASSERT_EQ(0, ksock_run(&socks, 1000));
    EXPECT_TRUE(g_done.empty());
    EXPECT_EQ(1, pending());
    close(server);
}

TEST_F(resolver_fixture, a_datagram_for_an_unknown_host_waits_for_its_answer)
{
    start("nameserver 10.0.0.1\n", "10.0.0.7 known.test\n");
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    // Registered without callbacks, as the test only looks at this socket's queue and nothing is
    // sent from it.
    ASSERT_EQ(0, ksock_register(&socks, other, nullptr, nullptr, nullptr, nullptr));
    struct ksock *o = ksock_find(&socks, other);

    // known.test is in the hosts file, so its datagram needs no query. far.test isn't, so the next
    // call starts a lookup through resolver_send_lookup and the datagram waits with it.
    ASSERT_EQ(0, ksock_dns_sendto(&socks, other, "A", 1, "known.test", 5060, resolver_send_lookup, &r));
    ASSERT_EQ(0, ksock_dns_sendto(&socks, other, "B", 1, "far.test", 5070, resolver_send_lookup, &r));
    EXPECT_EQ(1, o->send_list.count) << "the known host goes at once";

    // Empties only the resolver's own queue; the datagram already queued on the other socket
    // stays.
    uint16_t id = sent_id("far.test");
    dns_wire w = a_answer(id, "far.test", {}, {"10.0.0.8"});
    struct sockaddr_in from = sin_of("10.0.0.1", 53);
    ASSERT_EQ(0, resolver_answer(&r, w.data(), w.len(), &from));
    ASSERT_EQ(2, o->send_list.count);
    // The late datagram is queued behind "A". Its port, 5070, comes from the original call and its
    // address from the answer, so both must have been kept together through the wait.
    struct send_buf *last = (struct send_buf *)klist_last(&o->send_list);
    const struct sockaddr_in *to = (const struct sockaddr_in *)last->addr;
    EXPECT_EQ("10.0.0.8", dotted(to->sin_addr.s_addr));
    EXPECT_EQ(5070, ntohs(to->sin_port));
    EXPECT_EQ('B', last->data[0]);

    // a lookup that expires drops its datagram
    ASSERT_EQ(0, ksock_dns_sendto(&socks, other, "C", 1, "never.test", 5060, resolver_send_lookup, &r));
    ((struct wait_item *)klist_last(&r.pending))->expiry = resolver_now() - 1;
    // The far.test lookup is finished, so the one just aged is the only one pending. Its callback
    // reports a failure, and the count on the other socket must stay at 2.
    resolver_run(&r);
    EXPECT_EQ(2, o->send_list.count);
    EXPECT_EQ(0, pending());
    close(other);
}

TEST_F(resolver_fixture, a_blocking_lookup_without_name_servers_times_out)
{
    start("");
    uint32_t addr = 0;
    int64_t t0 = gw_monotonic_ms();
    // Waits for up to one second and returns 1 for a lookup that failed, leaving the address at 0.
    EXPECT_EQ(1, resolver_instant_go(&r, "sip.test", &addr, 1));
    int64_t took = gw_monotonic_ms() - t0;
    // The lower bound allows for coarse timers. The upper one is wide enough for a slow machine,
    // yet well below the 60 s a normal lookup waits, so it shows that the caller's limit was
    // applied.
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 10000);
    EXPECT_EQ(0u, addr);
}

// In the agent the resolver is embedded in the application record and finds
// the socket registry there.
static struct app g_app;

TEST_F(resolver_fixture, queries_go_to_the_registry_of_the_application_record)
{
    write("etc/resolv.conf", "nameserver 10.0.0.1\n");
    obj_header_init(&g_app.hdr, "app", nullptr, nullptr);
    g_app.hdr.magic = 0;
    ASSERT_EQ(0, klist_init(&g_app.socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp));
    struct resolver *ar = &g_app.resolver;
    ASSERT_EQ(0, resolver_init(ar, &g_app));
    // init doesn't take the registry from the owner yet; the resolver looks it up later, and after
    // the step below the pointer is set.
    EXPECT_EQ(nullptr, ar->socks);
    ASSERT_EQ(0, resolver_start(ar, "/etc/resolv.conf", "/etc/hosts"));
    // Registered with the application's list and not the fixture's, so a query found there can't
    // have gone through the fixture's registry.
    ASSERT_EQ(0, ksock_register(&g_app.socks, ar->fd, resolv_send, resolv_recv, resolv_error, ar));
    ASSERT_EQ(0, resolver_go(ar, "sip.test", nullptr, record_done));
    resolver_run(ar);
    EXPECT_EQ(&g_app.socks, ar->socks);
    struct ksock *s = ksock_find(&g_app.socks, ar->fd);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, s->send_list.count);
    // The fixture's own resolver was never started here, so TearDown won't close a socket for it,
    // and this test has to release the one of the embedded resolver itself. As in TearDown, the
    // resolver goes before the list.
    resolver_destroy(ar);
    klist_destroy(&g_app.socks);
    close(ar->fd);
}
