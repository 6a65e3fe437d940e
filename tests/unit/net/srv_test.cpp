// Tests of the SRV table and of the SRV answer parser.
#include "net/srv.h"

#include "dns_wire.h"
#include "shared/param_name.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Bytes in the order an A record carries them; ip() turns them into the number the table stores.
const unsigned char IP1[4] = {192, 0, 2, 1};
const unsigned char IP2[4] = {192, 0, 2, 2};
const unsigned char IP3[4] = {192, 0, 2, 3};

uint32_t ip(const unsigned char b[4])
{
    uint32_t v;
    memcpy(&v, b, 4);
    return v;
}

const char *QNAME = "_sip._udp.example.test";

// An answer with the question, `an` answer and `ar` additional records; the
// caller appends the records.
dns_wire answer(int an, int ns, int ar)
{
    // The counts go into the header as promises. Records carry no section mark, so they must be
    // appended in the order answer, authority, additional and in matching numbers, unless a test
    // wants a broken message.
    dns_wire w;
    w.header(0x1234, 0x8180, 1, an, ns, ar);
    // 33 is the DNS type SRV.
    w.question(QNAME, 33);
    return w;
}

// SRV_RECORD is global, so it is cleared on both sides of a test: entries left by an earlier test
// would merge with new ones or take up slots.
class srv : public ::testing::Test {
protected:
    void SetUp() override { srv_clear(); }
    void TearDown() override { srv_clear(); }
};

} // namespace

// --- the parser ----------------------------------------------------------------

TEST_F(srv, answers_come_back_ordered_by_priority_with_their_glue)
{
    // The targets arrive as c, a, b with priorities 20, 10, 10, and the A records in yet another
    // order, so neither the sort nor the matching of addresses can succeed by position.
    dns_wire w = answer(3, 0, 3);
    w.srv(QNAME, 20, 0, 5062, "c.example.test");
    w.srv(QNAME, 10, 5, 5060, "a.example.test");
    w.srv(QNAME, 10, 1, 5061, "b.example.test");
    w.a("c.example.test", IP3);
    w.a("A.Example.Test", IP1); // names compare without regard to case
    w.a("b.example.test", IP2);
    ASSERT_EQ(0, srv_parse_answer(w.data(), w.len()));
    reorder_record();

    struct {
        const char *target;
        const unsigned char *ip;
        int port;
        int priority;
    } const want[] = {
        {"a.example.test", IP1, 5060, 10},
        {"b.example.test", IP2, 5061, 10}, // equal priority: table order kept
        {"c.example.test", IP3, 5062, 20},
    };
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // Stops at the first missing entry, before its other fields are compared. A null target
        // marks an empty slot.
        ASSERT_NE(nullptr, SRV_RECORD[i].target);
        EXPECT_STREQ(want[i].target, SRV_RECORD[i].target);
        EXPECT_EQ(dotted(ip(want[i].ip)), dotted(SRV_RECORD[i].address));
        EXPECT_EQ(want[i].port, SRV_RECORD[i].port);
        EXPECT_EQ(want[i].priority, SRV_RECORD[i].priority);
    }
    EXPECT_EQ(nullptr, SRV_RECORD[3].target);

    // After the sort the primary server is entry 0 and the secondary entry 1.
    uint32_t addr = 0;
    int port = 0;
    EXPECT_EQ(0, get_primary_server(&addr, &port));
    EXPECT_EQ(dotted(ip(IP1)), dotted(addr));
    EXPECT_EQ(5060, port);
    EXPECT_EQ(0, get_secondary_server(&addr, &port));
    EXPECT_EQ(dotted(ip(IP2)), dotted(addr));
    EXPECT_EQ(5061, port);
}

TEST_F(srv, a_target_without_an_address_is_not_found)
{
    dns_wire w = answer(1, 0, 0);
    w.srv(QNAME, 10, 0, 5060, "noglue.example.test");
    ASSERT_EQ(0, srv_parse_answer(w.data(), w.len()));
    ASSERT_NE(nullptr, SRV_RECORD[0].target);
    // 7 is a marker: a failed lookup must leave both output arguments as they were.
    uint32_t addr = 7;
    int port = 7;
    EXPECT_EQ(-1, get_primary_server(&addr, &port));
    EXPECT_EQ(7u, addr) << "no address may be handed out";
    EXPECT_EQ(7, port);
    // With one entry in the table there is no second server either.
    EXPECT_EQ(-1, get_secondary_server(&addr, &port));
}

TEST_F(srv, an_a_record_gives_its_address_only_to_the_whole_name)
{
    // Both A names share a beginning with sip.example.test, one longer and one shorter. Entry 0
    // must stay without an address, while entry 1, whose whole name matches, gets IP2.
    dns_wire w = answer(2, 0, 2);
    w.srv(QNAME, 10, 0, 5060, "sip.example.test");
    w.srv(QNAME, 20, 0, 5060, "sip.example.test.evil");
    w.a("sip.example.test.evil", IP2); // longer name: not sip.example.test
    w.a("sip.example", IP3);           // shorter name: not a prefix match either
    ASSERT_EQ(0, srv_parse_answer(w.data(), w.len()));
    EXPECT_EQ(SRV_NO_ADDR, SRV_RECORD[0].address);
    EXPECT_EQ(dotted(ip(IP2)), dotted(SRV_RECORD[1].address));
}

TEST_F(srv, authority_records_are_skipped)
{
    // The header counts alone assign the first A record to the authority section and the second to
    // the additional one.
    dns_wire w = answer(1, 1, 1);
    w.srv(QNAME, 10, 0, 5060, "a.example.test");
    w.a("a.example.test", IP3); // in the authority section: not glue
    w.a("a.example.test", IP1);
    ASSERT_EQ(0, srv_parse_answer(w.data(), w.len()));
    EXPECT_EQ(dotted(ip(IP1)), dotted(SRV_RECORD[0].address));
}

TEST_F(srv, a_seventeenth_target_is_dropped)
{
    // Priorities fall from 17 to 1, so t16, the last to arrive, has the best one. It is missing
    // after the sort, which shows that the drop happens on arrival. t15 with priority 2 then comes
    // first and t0 with 17 last.
    dns_wire w = answer(17, 0, 0);
    for (int i = 0; i < 17; i++)
        w.srv(QNAME, 17 - i, 0, 5060 + i, "t" + std::to_string(i) + ".example.test");
    ASSERT_EQ(0, srv_parse_answer(w.data(), w.len()));
    reorder_record();
    EXPECT_STREQ("t15.example.test", SRV_RECORD[0].target);
    EXPECT_STREQ("t0.example.test", SRV_RECORD[SRV_MAX - 1].target);
    for (int i = 0; i < SRV_MAX; i++)
        EXPECT_STRNE("t16.example.test", SRV_RECORD[i].target);
}

// Malformed answers: the parser stops or skips, and keeps what it read before.
struct bad_case {
    // Also selects the branch in bad_answer() that builds the message.
    const char *name;
    int result;  // of srv_parse_answer
    int entries; // filled entries after it
};

// A name without a branch falls through to an empty message, so a new row in BAD_CASES needs a
// branch here as well.
static dns_wire bad_answer(const char *which)
{
    std::string w = which;
    dns_wire d;
    if (w == "empty") {
        return d;
    }
    if (w == "header_only") {
        d.header(1, 0x8180, 0, 0, 0, 0);
        // Leaves 11 of the 12 bytes of a DNS header.
        d.b.pop_back();
        return d;
    }
    if (w == "srv_data_too_short") {
        d = answer(2, 0, 0);
        // The claimed length is true, so the parser can step over this record and must still find
        // the good one behind it.
        d.rr(QNAME, 33, 1, 6); // priority, weight, port and no target
        d.u16(10);
        d.u16(0);
        d.u16(5060);
        d.srv(QNAME, 10, 0, 5060, "ok.example.test");
        return d;
    }
    if (w == "srv_target_overruns_data") {
        d = answer(2, 0, 0);
        dns_wire t;
        t.name("long.example.test");
        // As plain labels the name takes 19 bytes, but only 3 of them lie inside the claimed data.
        // The parser resumes after those 3, in the middle of the name, and finds no valid second
        // record there.
        d.rr(QNAME, 33, 1, 6 + 3); // data claims 9 bytes, the target needs more
        d.u16(10);
        d.u16(0);
        d.u16(5060);
        d.b.insert(d.b.end(), t.b.begin(), t.b.end());
        // the bytes after the claimed data no longer form a record
        return d;
    }
    if (w == "data_beyond_message") {
        d = answer(2, 0, 0);
        d.srv(QNAME, 10, 0, 5060, "ok.example.test");
        // Claims 200 bytes of data where 2 follow.
        d.rr(QNAME, 33, 1, 200);
        d.u16(10);
        return d;
    }
    if (w == "fixed_part_cut") {
        d = answer(2, 0, 0);
        d.srv(QNAME, 10, 0, 5060, "ok.example.test");
        // The second record ends after its type; class, TTL and data length are absent.
        d.name(QNAME);
        d.u16(33);
        return d;
    }
    if (w == "class_chaos") {
        d = answer(2, 0, 0);
        d.srv(QNAME, 10, 0, 5060, "ok.example.test");
        // Class 3 is CHAOS, not Internet. The record is complete, yet the expected result is -1:
        // it ends the parse instead of being skipped.
        d.rr(QNAME, 33, 3, 0);
        return d;
    }
    if (w == "name_loops") {
        d = answer(1, 0, 0);
        // The record's name starts at offset 40: 12 bytes of header, 24 of question name, 4 of
        // type and class. The bytes c0 28 therefore point at themselves, and a reader that follows
        // pointers without a limit would never return.
        size_t at = d.b.size();
        d.u8(0xc0);
        d.u8((int)at); // a pointer to itself
        return d;
    }
    if (w == "a_record_of_five_bytes") {
        d = answer(1, 0, 1);
        d.srv(QNAME, 10, 0, 5060, "ok.example.test");
        // An IPv4 address has 4 bytes. With 5 the record is passed over: the result stays 0 and
        // the target keeps no address.
        d.rr("ok.example.test", 1, 1, 5);
        for (int i = 0; i < 5; i++)
            d.u8(1);
        return d;
    }
    return d;
}

// A result of -1 does not mean an empty table: three rows fail after ok.example.test was stored,
// and that entry remains.
static const bad_case BAD_CASES[] = {
    {"empty", -1, 0},
    {"header_only", -1, 0},
    {"srv_data_too_short", 0, 1},
    {"srv_target_overruns_data", -1, 0},
    {"data_beyond_message", -1, 1},
    {"fixed_part_cut", -1, 1},
    {"class_chaos", -1, 1},
    {"name_loops", -1, 0},
    {"a_record_of_five_bytes", 0, 1},
};

class srv_bad : public ::testing::TestWithParam<bad_case> {
protected:
    void SetUp() override { srv_clear(); }
    void TearDown() override { srv_clear(); }
};

TEST_P(srv_bad, is_refused_without_reading_past_the_message)
{
    const bad_case &c = GetParam();
    dns_wire w = bad_answer(c.name);
    // A private copy of exactly the message length lets the sanitizer catch
    // a read past its end.
    std::vector<unsigned char> copy(w.b);
    // data() of an empty vector need not be null, so the empty message is passed as an explicit
    // null with length 0.
    EXPECT_EQ(c.result, srv_parse_answer(copy.empty() ? nullptr : copy.data(), (int)copy.size()));
    int entries = 0;
    // Counts over the whole table, so an entry stored behind a gap would be noticed too.
    for (int i = 0; i < SRV_MAX; i++)
        entries += SRV_RECORD[i].target != nullptr;
    EXPECT_EQ(c.entries, entries);
    for (int i = 0; i < SRV_MAX; i++) {
        if (SRV_RECORD[i].target) {
            EXPECT_EQ(SRV_NO_ADDR, SRV_RECORD[i].address);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(srv, srv_bad, ::testing::ValuesIn(BAD_CASES),
                         param_name());

// --- the table -------------------------------------------------------------------

TEST_F(srv, add_merges_by_target_ignoring_case_and_keeps_set_fields)
{
    // Zero or less means "not given". The first call sets port and priority, the second adds the
    // address, the third changes nothing. The spelling of the first call stays, and the empty
    // entry 1 shows that no duplicate was made.
    ASSERT_EQ(0, add_srv_record("sip.example.test", 5060, 0, 10));
    ASSERT_EQ(0, add_srv_record("SIP.example.TEST", 0, ip(IP1), 0)); // address only
    ASSERT_EQ(0, add_srv_record("sip.example.test", -1, 0, -5));    // nothing above 0: no change
    EXPECT_STREQ("sip.example.test", SRV_RECORD[0].target);
    EXPECT_EQ(5060, SRV_RECORD[0].port);
    EXPECT_EQ(10, SRV_RECORD[0].priority);
    EXPECT_EQ(ip(IP1), SRV_RECORD[0].address);
    EXPECT_EQ(nullptr, SRV_RECORD[1].target);
}

TEST_F(srv, add_to_a_full_table_changes_nothing)
{
    for (int i = 0; i < SRV_MAX; i++)
        ASSERT_EQ(0, add_srv_record(("t" + std::to_string(i)).c_str(), 1000 + i, 0, 1));
    // Both refused calls carry IP1, while the table was filled without addresses, so a stray write
    // would show up below.
    EXPECT_EQ(-1, add_srv_record("one.too.many", 5060, ip(IP1), 1));
    EXPECT_EQ(-1, add_srv_record(nullptr, 5060, ip(IP1), 1));
    for (int i = 0; i < SRV_MAX; i++)
        EXPECT_EQ(SRV_NO_ADDR, SRV_RECORD[i].address);
}

TEST_F(srv, reorder_is_stable_and_leaves_empty_entries_last)
{
    const int prios[] = {5, 1, 5, 0, 1};
    for (int i = 0; i < 5; i++)
        add_srv_record(("t" + std::to_string(i)).c_str(), 5060, 0, 0);
    // Written directly because add_srv_record ignores a priority of 0, which is needed here as a
    // real value. Sorted: 0 gives t3, 1 gives t1 and t4, 5 gives t0 and t2, with equals in their
    // old order.
    for (int i = 0; i < 5; i++)
        SRV_RECORD[i].priority = prios[i];
    reorder_record();
    const char *want[] = {"t3", "t1", "t4", "t0", "t2"};
    for (int i = 0; i < 5; i++)
        EXPECT_STREQ(want[i], SRV_RECORD[i].target) << i;
    EXPECT_EQ(nullptr, SRV_RECORD[5].target);
}

TEST_F(srv, a_lookup_that_found_nothing_reports_zero)
{
    // No name server under the test root: the query fails at once.
    uint32_t addr = 1;
    // Markers: without a result, port and transport must not be touched.
    int port = 99, transport = 99;
    setenv("GW_ROOT", "/nonexistent-root-for-srv-test", 1);
    addr = getsrvadr("example.test", &port, &transport);
    // The environment belongs to the whole process, so the variable is removed before later tests
    // run.
    unsetenv("GW_ROOT");
    EXPECT_EQ(0u, addr);
    EXPECT_EQ(99, port);
    EXPECT_EQ(99, transport);
}

// --- addresses -------------------------------------------------------------------

struct ip_case {
    const char *name;
    const char *text;
    // Judges the form alone: four groups of one to three digits, and nothing after the last.
    int is_ip;
    const char *address; // what getaddress gives, "0" for nothing
};

static const ip_case IP_CASES[] = {
    {"plain", "192.0.2.1", 1, "192.0.2.1"},
    {"one_digit_groups", "1.2.3.4", 1, "1.2.3.4"},
    {"three_groups", "1.2.3", 0, nullptr},
    {"five_groups", "1.2.3.4.5", 0, nullptr},
    {"four_digit_group", "1.2.3.1234", 0, nullptr},
    {"empty_group", "1..3.4", 0, nullptr},
    {"trailing_dot", "1.2.3.4.", 0, nullptr},
    {"letters", "a.b.c.d", 0, nullptr},
    {"port_suffix", "1.2.3.4:5060", 0, nullptr},
    {"empty", "", 0, nullptr},
    // digits in form but out of range: never an address of all bits set
    {"out_of_range", "999.1.1.1", 1, "0"},
};

class srv_ip : public ::testing::TestWithParam<ip_case> {};

TEST_P(srv_ip, is_ip_and_getaddress)
{
    const ip_case &c = GetParam();
    EXPECT_EQ(c.is_ip, is_ip(c.text));
    if (c.address) {
        uint32_t a = getaddress(c.text);
        if (std::string(c.address) == "0") {
            EXPECT_EQ(0u, a);
        } else {
            EXPECT_EQ(c.address, dotted(a));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(srv, srv_ip, ::testing::ValuesIn(IP_CASES),
                         param_name());
