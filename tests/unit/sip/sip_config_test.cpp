// Loading groups, lines, accounts and numbers from the command line and from
// the environment, as tables of inputs and what they yield.
#include "line/line.h"
#include "net/transport.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/sip_config.h"
#include "sip/trunk_gw.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// A private GW_ROOT with a tmp/ directory where the test binds the local
// sockets that the command-line configuration probes.
class sip_config_env : public ::testing::Test {
protected:
    std::string root;
    // Kept open until TearDown: once a local socket is closed, its path remains but nothing can
    // connect to it.
    std::vector<int> socks;
    // Each key set through env() is removed again in TearDown, otherwise it would still configure
    // the tests that follow in this process.
    std::vector<std::string> env_keys;
    struct phone phone {};

    void SetUp() override
    {
        // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/gw.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/tmp").c_str(), 0700);
        mkdir((root + "/etc").c_str(), 0700);
        // Set before phone_init and before any configuration call, so that paths such as /tmp/mg0
        // are looked up below the private directory.
        setenv("GW_ROOT", root.c_str(), 1);
        // Options are globals. They are reset both here and in TearDown, so a test may change them
        // without cleaning up, and an earlier test cannot influence this one.
        options_set_defaults();
        gi_is_stun = 0;
        ASSERT_EQ(phone_init(&phone, nullptr), 0);
    }

    void TearDown() override
    {
        // The stack pointer is copied out first because the stack is released after phone_destroy,
        // when the phone should no longer be read.
        osip_t *osip = phone.sip_stack;
        phone_destroy(&phone);
        osip_release(osip);
        for (int fd : socks)
            close(fd);
        for (const std::string &k : env_keys)
            unsetenv(k.c_str());
        std::string cmd = "rm -rf " + root;
        (void)!system(cmd.c_str());
        unsetenv("GW_ROOT");
        options_set_defaults();
        gi_is_stun = 0;
    }

    // Binds a datagram socket below root and keeps it open. An ASSERT that fails here only leaves
    // this helper; the calling test goes on.
    void make_socket(const std::string &path)
    {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un sa {};
        sa.sun_family = AF_UNIX;
        std::string full = root + path;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", full.c_str());
        ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0) << full;
        socks.push_back(fd);
    }

    // Creates the pair of sockets that the probe needs for each line index, from 0 to count - 1.
    void line_sockets(int count)
    {
        for (int i = 0; i < count; i++) {
            make_socket("/tmp/mg" + std::to_string(i));
            make_socket("/tmp/.ippui" + std::to_string(i));
        }
    }

    // Setting a key twice is fine: it is then listed twice, and removing an absent variable does
    // nothing.
    void env(const char *key, const char *value)
    {
        setenv(key, value, 1);
        env_keys.push_back(key);
    }

    // Counts by position in the phone's list, which need not equal the group's configured index.
    // Past the end it returns null.
    struct group *group_at(int index)
    {
        struct group *g = (struct group *)klist_first(&phone.groups);
        for (int i = 0; i < index && g != nullptr; i++)
            g = (struct group *)klist_next(&phone.groups, g);
        return g;
    }

    // Returns the ids in list order, so comparing the result checks the order of the lines as well
    // as which ones exist. The group must not be null.
    std::vector<int> line_ids(struct group *g)
    {
        std::vector<int> ids;
        for (struct line *l = (struct line *)klist_first(&g->lines); l != nullptr;
             l = (struct line *)klist_next(&g->lines, l))
            ids.push_back(l->line_id);
        return ids;
    }

    std::vector<int> contact_ids(struct alias *a)
    {
        std::vector<int> ids;
        for (struct contact *c = (struct contact *)klist_first(&a->contacts); c != nullptr;
             c = (struct contact *)klist_next(&a->contacts, c))
            ids.push_back(c->id);
        return ids;
    }

    // Null when the group does not exist, so a test can assert on the result without checking the
    // group first.
    struct alias *first_alias(int group)
    {
        struct group *g = group_at(group);
        return g != nullptr ? (struct alias *)klist_first(&g->aliases) : nullptr;
    }
};

// Display, login and password start as empty strings, while the remaining pointers are null, which
// stands for an option that was not given. Tests then set only what they need.
struct cmd_config blank_config()
{
    struct cmd_config c {};
    for (int k = 0; k < 4; k++) {
        c.display[k] = "";
        c.login[k] = "";
        c.password[k] = "";
    }
    return c;
}

// --- command line -----------------------------------------------------------

TEST_F(sip_config_env, command_line_probes_lines_until_a_socket_is_missing)
{
    line_sockets(2);
    make_socket("/tmp/.ippui2"); // no /tmp/mg2: the probe stops at index 2
    // A changed option, to see it arrive in the created line below.
    gi_t38 = 1;
    struct cmd_config c = blank_config();
    c.server = "sip.example.com:5070";
    c.number[0] = "1001";
    c.login[0] = "user";
    c.password[0] = "secret";
    ASSERT_EQ(phone_set_config(&phone, &c), 0);
    ASSERT_EQ(phone.groups.count, 1);
    struct group *g = group_at(0);
    // Line ids are the probe index plus one, and the command line puts the newest line first, so
    // indexes 0 and 1 give 2, 1. Loading from the environment keeps ascending order instead.
    EXPECT_EQ(line_ids(g), (std::vector<int>{2, 1}));
    struct line *l2 = (struct line *)klist_first(&g->lines);
    // Id 2 belongs to index 1, hence the 1 at the end of all three paths.
    EXPECT_STREQ(l2->ui_addr, "/tmp/.ippui1");
    EXPECT_STREQ(l2->mg_addr, "/tmp/mg1");
    EXPECT_STREQ(l2->ui_path, "/tmp/.ippui_cli1");
    EXPECT_EQ(l2->t38_enable, 1);
    EXPECT_EQ(phone.line_count, 2);
    EXPECT_STREQ(phone.registrar, "sip.example.com:5070");
    EXPECT_STREQ(phone.proxy, "sip.example.com:5070");
    // The domain drops the port of the server. The 5070 does not become the local port either,
    // which stays at 5060.
    EXPECT_STREQ(phone.domain, "sip.example.com");
    EXPECT_EQ(phone.sip_port, 5060);
    struct alias *a = first_alias(0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->i_id, 0);
    EXPECT_EQ(a->real_expires, 300);
    EXPECT_EQ(a->subscribe_expires, 3600);
    EXPECT_EQ(a->call_waiting, 1);
    EXPECT_STREQ(a->forward_number, "");
    // Null here because no outbound proxy was given. An account loaded from the environment has an
    // empty string in this place.
    EXPECT_EQ(a->s_outbound_proxy, nullptr);
    ASSERT_NE(a->default_contact, nullptr);
    EXPECT_STREQ(a->default_contact->dial_digits, "1001");
    EXPECT_STREQ(a->default_contact->login_name, "user");
    EXPECT_STREQ(a->default_contact->passwd, "secret");
    EXPECT_EQ(phone_has_server(&phone), 1);
}

TEST_F(sip_config_env, fixed_mg_path_makes_one_line)
{
    line_sockets(3);
    // The path has no "%d", so it would be the same for each index. One line is made, although
    // three UI sockets would allow more.
    make_socket("/tmp/media");
    struct cmd_config c = blank_config();
    c.server = "10.0.0.1";
    c.mg = "/tmp/media";
    c.number[0] = "1";
    ASSERT_EQ(phone_set_config(&phone, &c), 0);
    EXPECT_EQ(line_ids(group_at(0)), (std::vector<int>{1}));
}

TEST_F(sip_config_env, mg_option_is_never_a_printf_format)
{
    // The socket has "%s" literally in its name. Only "%d" is replaced, so the pattern gives
    // "/tmp/m%s0" for index 0.
    make_socket("/tmp/m%s0");
    make_socket("/tmp/.ippui0");
    struct cmd_config c = blank_config();
    c.server = "10.0.0.1";
    c.mg = "/tmp/m%s%d";
    c.number[0] = "1";
    ASSERT_EQ(phone_set_config(&phone, &c), 0);
    struct line *l = (struct line *)klist_first(&group_at(0)->lines);
    EXPECT_STREQ(l->mg_addr, "/tmp/m%s0");
}

TEST_F(sip_config_env, only_second_number_gives_contact_id_1_as_default)
{
    line_sockets(1);
    struct cmd_config c = blank_config();
    c.proxy = "10.0.0.2";
    // The first number is left null. The contact keeps the id of its slot, 1, and becomes the
    // default as it is the only one.
    c.number[1] = "2002";
    c.display[1] = "Two";
    c.gw_prefix[1] = "9";
    c.expire = "0";
    ASSERT_EQ(phone_set_config(&phone, &c), 0);
    struct alias *a = first_alias(0);
    EXPECT_EQ(contact_ids(a), (std::vector<int>{1}));
    ASSERT_NE(a->default_contact, nullptr);
    EXPECT_EQ(a->default_contact->id, 1);
    EXPECT_STREQ(a->default_contact->display_name, "Two");
    EXPECT_STREQ(a->default_contact->gw_prefix, "9");
    // An expiry of "0" is a real value and must not be replaced by the default of 300.
    EXPECT_EQ(a->real_expires, 0);
    // Only a proxy was given, so the registrar takes its address.
    EXPECT_STREQ(phone.registrar, "10.0.0.2");
}

TEST_F(sip_config_env, failures_with_their_texts)
{
    line_sockets(1);
    struct cmd_config c = blank_config();
    c.number[0] = "1";
    testing::internal::CaptureStderr();
    EXPECT_EQ(phone_set_config(&phone, &c), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("server not set!"), std::string::npos);
    // The failed call must leave no half-built group behind.
    EXPECT_EQ(phone.groups.count, 0);

    // A second phone gives the next failure a fresh start. The fixture knows nothing of it, so the
    // test destroys it and releases its stack itself.
    struct phone other {};
    ASSERT_EQ(phone_init(&other, nullptr), 0);
    struct cmd_config d = blank_config();
    d.server = "10.0.0.1";
    testing::internal::CaptureStderr();
    EXPECT_EQ(phone_set_config(&other, &d), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no dial digits!"), std::string::npos);
    EXPECT_EQ(other.groups.count, 0);
    osip_t *osip = other.sip_stack;
    phone_destroy(&other);
    osip_release(osip);
}

TEST_F(sip_config_env, peer_to_peer_without_server)
{
    line_sockets(1);
    gi_p2p = 1;
    struct cmd_config c = blank_config();
    ASSERT_EQ(phone_set_config(&phone, &c), 0);
    EXPECT_STREQ(phone.registrar, "127.0.0.1");
    // The option goes from 1, requested, to 2 once the account has been made, and keepalives are
    // switched off along with it.
    EXPECT_EQ(gi_p2p, 2);
    EXPECT_EQ(gi_no_keepalive, 1);
    struct alias *a = first_alias(0);
    ASSERT_NE(a->default_contact, nullptr);
    // With no number and no server given, the account is built on the loopback address, and that
    // is also its number.
    EXPECT_STREQ(a->default_contact->dial_digits, "127.0.0.1");
    EXPECT_STREQ(a->default_contact->display_name, "P2P");
}

TEST_F(sip_config_env, console_mode_needs_mg)
{
    gi_no_ui = 1;
    struct cmd_config c = blank_config();
    c.server = "10.0.0.1";
    c.number[0] = "1";
    testing::internal::CaptureStderr();
    EXPECT_EQ(phone_set_config(&phone, &c), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("no mg error!"), std::string::npos);
    // No socket is bound at this path: in console mode the line is created without one, unlike in
    // the tests that need line_sockets.
    c.mg = "/tmp/mg0";
    struct phone other {};
    ASSERT_EQ(phone_init(&other, nullptr), 0);
    ASSERT_EQ(phone_set_config(&other, &c), 0);
    struct line *l = (struct line *)klist_first(&((struct group *)klist_first(&other.groups))->lines);
    EXPECT_EQ(l->ui_addr, nullptr) << "the console";
    EXPECT_STREQ(l->ui_path, "/tmp/.ippui_cli0");
    osip_t *osip = other.sip_stack;
    phone_destroy(&other);
    osip_release(osip);
}

TEST_F(sip_config_env, no_line_at_all_ends_the_program)
{
    struct cmd_config c = blank_config();
    c.server = "10.0.0.1";
    c.number[0] = "1";
    // The program ends in a child process, so the test itself survives. 255 is what the shell sees
    // of exit(-1), as only the low eight bits are kept.
    EXPECT_EXIT(phone_set_config(&phone, &c), ::testing::ExitedWithCode(255),
                "line create error, no line created!");
}

TEST_F(sip_config_env, trusted_gateways_from_list)
{
    line_sockets(1);
    struct cmd_config c = blank_config();
    c.server = "10.0.0.1";
    c.number[0] = "1";
    // Blanks and the tab around entries are trimmed and the empty entry is skipped, which leaves
    // three. The last one ends in a dot and stands for a whole range of addresses.
    c.trunk_gw = " 10.0.0.1 , ,10.0.0.2:5070,\t10.1.0. ";
    ASSERT_EQ(phone_set_config(&phone, &c), 0);
    struct alias *a = first_alias(0);
    ASSERT_EQ(a->trunk_gws.count, 3);
    EXPECT_STREQ((const char *)klist_first(&a->trunk_gws), "10.0.0.1");
    EXPECT_TRUE(alias_trunk_gw_admits(a, "10.0.0.1:5060"));
    EXPECT_FALSE(alias_trunk_gw_admits(a, "10.0.0.12:5060"));
    // An entry with a port admits only that port, so 5070 passes and 5060 does not.
    EXPECT_TRUE(alias_trunk_gw_admits(a, "10.0.0.2:5070"));
    EXPECT_FALSE(alias_trunk_gw_admits(a, "10.0.0.2:5060"));
    // The entry "10.1.0." is compared as a prefix, so each address that begins with it passes.
    EXPECT_TRUE(alias_trunk_gw_admits(a, "10.1.0.77:5060"));
}

TEST_F(sip_config_env, unresolvable_gateways_fail_closed)
{
    line_sockets(1);
    struct cmd_config c = blank_config();
    c.server = "10.0.0.1";
    c.number[0] = "1";
    // Names under .invalid are reserved and do not resolve, and the second name is too long to
    // store. Both are dropped without failing the configuration.
    c.trunk_gw = "gw.invalid, a-name-that-is-far-too-long-to-fit-the-field.example";
    ASSERT_EQ(phone_set_config(&phone, &c), 0);
    struct alias *a = first_alias(0);
    EXPECT_EQ(a->trunk_gws.count, 0);
    // An empty list admits no one. If it counted as "no restriction", a typing error in the option
    // would open the phone to every sender.
    EXPECT_FALSE(alias_trunk_gw_admits(a, "10.0.0.1:5060"));
}

TEST_F(sip_config_env, resolve_domain_refuses_long_names)
{
    // Numeric addresses are used so that no name lookup is involved. Surrounding blanks are
    // removed and a port is kept.
    EXPECT_STREQ(resolve_domain(&phone, " 10.0.0.9:5080 "), "10.0.0.9:5080");
    EXPECT_STREQ(resolve_domain(&phone, "10.0.0.9"), "10.0.0.9");
    testing::internal::CaptureStderr();
    // This name has 32 characters and is refused with a message instead of being cut short, since
    // a shortened name could be a different host.
    EXPECT_EQ(resolve_domain(&phone, "123456789012345678901234567890.x"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("too long"), std::string::npos);
    EXPECT_EQ(resolve_domain(&phone, "   "), nullptr);
}

TEST_F(sip_config_env, non_domain_keeps_a_name_that_does_not_resolve)
{
    line_sockets(1);
    // With this option a name that cannot be resolved is kept as written, so "proxy.invalid"
    // reaches the phone unchanged.
    gi_non_domain = 1;
    struct cmd_config c = blank_config();
    c.server = "10.0.0.3:5062";
    c.proxy = "proxy.invalid";
    c.outbound_proxy = "10.0.0.4";
    c.number[0] = "1";
    ASSERT_EQ(phone_set_config(&phone, &c), 0);
    EXPECT_STREQ(phone.registrar, "10.0.0.3:5062");
    EXPECT_STREQ(phone.proxy, "proxy.invalid");
    EXPECT_STREQ(phone.outbound_proxy, "10.0.0.4");
    EXPECT_STREQ(first_alias(0)->s_outbound_proxy, "10.0.0.4");
}

struct path_case {
    const char *name;
    const char *pattern;
    int index;
    const char *expect;
};

// Only the first "%d" is replaced by the index; all other text, including further conversions and
// a lone percent sign at the end, is copied as it stands.
const path_case kPathCases[] = {
    {"one_index", "/tmp/mg%d", 3, "/tmp/mg3"},
    {"no_index", "/tmp/mg", 3, "/tmp/mg"},
    {"first_only", "/tmp/%d/%d", 1, "/tmp/1/%d"},
    {"other_conversions_literal", "/tmp/%s%n%x%d", 2, "/tmp/%s%n%x2"},
    {"trailing_percent", "/tmp/x%", 2, "/tmp/x%"},
};

class sip_config_path : public ::testing::TestWithParam<path_case> {};

TEST_P(sip_config_path, line_path)
{
    char out[64];
    ASSERT_EQ(sip_config_line_path(GetParam().pattern, GetParam().index, out, sizeof(out)), 0);
    EXPECT_STREQ(out, GetParam().expect);
}

INSTANTIATE_TEST_SUITE_P(table, sip_config_path, ::testing::ValuesIn(kPathCases),
                         param_name());

TEST(sip_config, line_path_too_long_is_refused)
{
    char out[8];
    // The result "/tmp/mg12345" needs 12 characters and the ending zero, but the buffer holds 8.
    // It is refused because a shortened path would name a different socket.
    EXPECT_EQ(sip_config_line_path("/tmp/mg%d", 12345, out, sizeof(out)), -1);
}

// --- store or environment -----------------------------------------------------

class sip_config_store : public sip_config_env {
protected:
    void SetUp() override
    {
        // The base has to run first: it resets all options, which would undo the setting made in
        // the next line.
        sip_config_env::SetUp();
        gi_syscfg_type = 1; // environment
    }
};

TEST_F(sip_config_store, group_num_is_required)
{
    testing::internal::CaptureStderr();
    // A missing key, an empty one and "0" are refused alike. Each call fails before a group is
    // made, so the same phone can be used three times.
    EXPECT_EQ(phone_set_config_from_syscfg(&phone), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("group num not set!"), std::string::npos);
    env("SIP_GROUP_NUM", "");
    EXPECT_EQ(phone_set_config_from_syscfg(&phone), -1);
    env("SIP_GROUP_NUM", "0");
    EXPECT_EQ(phone_set_config_from_syscfg(&phone), -1);
    EXPECT_EQ(phone.groups.count, 0);
}

TEST_F(sip_config_store, lines_default_to_their_own_group)
{
    env("SIP_GROUP_NUM", "2");
    env("SIP_REGISTRAR", "10.0.0.1");
    env("SIP_LINE2_MG", "/tmp/never");
    env("SIP_CONTACT0_GROUP", "0");
    env("SIP_CONTACT0_DIAL_DIGITS", "100");
    env("SIP_CONTACT1_GROUP", "1");
    env("SIP_CONTACT1_DIAL_DIGITS", "101");
    ASSERT_EQ(phone_set_config_from_syscfg(&phone), 0);
    ASSERT_EQ(phone.groups.count, 2);
    // The phone's list runs from the highest group index to the lowest.
    EXPECT_EQ(line_ids(group_at(0)), (std::vector<int>{2}));
    EXPECT_EQ(line_ids(group_at(1)), (std::vector<int>{1}));
    struct line *l = (struct line *)klist_first(&group_at(1)->lines);
    // No sockets are bound in this test: loading from the environment takes the default paths
    // without probing them.
    EXPECT_STREQ(l->mg_addr, "/tmp/mg0");
    EXPECT_STREQ(l->ui_addr, "/tmp/.ippui0");
    EXPECT_STREQ(l->ui_path, "/tmp/.ippui_cli0");
    EXPECT_EQ(first_alias(0)->i_id, 1);
    // The account has no server of its own and takes the registrar set for the whole phone.
    EXPECT_STREQ(first_alias(1)->registrar, "10.0.0.1");
    EXPECT_STREQ(first_alias(1)->domain, "10.0.0.1");
}

TEST_F(sip_config_store, two_lines_in_one_group_keep_order)
{
    env("SIP_GROUP_NUM", "1");
    env("SIP_LINE0_GROUP", "0");
    env("SIP_LINE1_GROUP", "0");
    env("SIP_LINE1_UI", "127.0.0.1:6000");
    env("SIP_CONTACT0_GROUP", "0");
    env("SIP_CONTACT0_DIAL_DIGITS", "100");
    env("SIP_CONTACT0_SERVER", "10.0.0.5:5070");
    ASSERT_EQ(phone_set_config_from_syscfg(&phone), 0);
    EXPECT_EQ(line_ids(group_at(0)), (std::vector<int>{1, 2}));
    struct line *l2 = (struct line *)klist_last(&group_at(0)->lines);
    EXPECT_STREQ(l2->ui_addr, "127.0.0.1:6000");
    struct alias *a = first_alias(0);
    // The account's own server serves as both registrar and proxy, and its domain is the same
    // address without the port. No phone-wide address is needed then.
    EXPECT_STREQ(a->registrar, "10.0.0.5:5070");
    EXPECT_STREQ(a->proxy, "10.0.0.5:5070");
    EXPECT_STREQ(a->domain, "10.0.0.5");
    EXPECT_STREQ(a->s_outbound_proxy, "");
}

TEST_F(sip_config_store, account_fields_and_numbers)
{
    env("SIP_GROUP_NUM", "1");
    env("SIP_REGISTRAR", "10.0.0.1");
    env("SIP_CONTACT3_GROUP", "0");
    // The suffix counts from 1 and the contact id from 0, so "_2" gives contact 1. The account
    // itself takes its id, 3, from the number in the key.
    env("SIP_CONTACT3_DIAL_DIGITS_2", "3002");
    env("SIP_CONTACT3_LOGIN_2", "");
    env("SIP_CONTACT3_DISPLAY_NAME_2", "");
    env("SIP_CONTACT3_PASSWD_2", "pw");
    env("SIP_CONTACT3_FORWARD_TYPE", "2");
    env("SIP_CONTACT3_FORWARD_NUMBER", "555");
    env("SIP_CONTACT3_EXPIRED", "120");
    env("SIP_CONTACT3_SUBSCRIBE_EXPIRED", "0");
    env("SIP_CONTACT3_CALL_WAIT", "0");
    env("SIP_CONTACT5_GROUP", "0");
    env("SIP_CONTACT5_DISABLE", "1");
    env("SIP_CONTACT5_DIAL_DIGITS", "500");
    env("SIP_CONTACT6_GROUP", "0");
    env("SIP_CONTACT7_GROUP", "4");
    env("SIP_CONTACT7_DIAL_DIGITS", "700");
    ASSERT_EQ(phone_set_config_from_syscfg(&phone), 0);
    struct group *g = group_at(0);
    ASSERT_EQ(g->aliases.count, 1) << "5 disabled, 6 without number, 7 in no group";
    struct alias *a = first_alias(0);
    EXPECT_EQ(a->i_id, 3);
    EXPECT_EQ(contact_ids(a), (std::vector<int>{1}));
    EXPECT_EQ(a->default_contact->id, 1);
    // A key set to an empty text stays an empty string, whereas a key that is not set leaves null,
    // as gw_prefix shows below.
    EXPECT_STREQ(a->default_contact->login_name, "");
    EXPECT_STREQ(a->default_contact->display_name, "");
    EXPECT_STREQ(a->default_contact->passwd, "pw");
    EXPECT_EQ(a->default_contact->gw_prefix, nullptr);
    EXPECT_EQ(a->forward_type, 2);
    EXPECT_STREQ(a->forward_number, "555");
    // Returns 0 for a match, in the manner of strcmp. The number compared is that of the account's
    // contact, not the number it forwards to.
    EXPECT_EQ(alias_forward_cmp(a, (void *)"3002"), 0);
    EXPECT_EQ(a->real_expires, 120);
    // Zero is not accepted for the subscription and gives the default 3600, unlike the
    // registration expiry, where zero is kept.
    EXPECT_EQ(a->subscribe_expires, 3600);
    EXPECT_EQ(a->call_waiting, 0);
}

// The registration expiry of an account, from the store and from -e: a
// negative number, or one beyond an int, is refused with a log line and the
// default 300 s is used.
struct expiry_row {
    const char *name;
    const char *text;
    int expected;
    // True when a log line is expected as well as the default value.
    bool refused;
};

// The large numbers catch a plain conversion: cut to 32 bits, 99999999999 would become 1215752191,
// a positive value that looks valid. Zero must pass without a log line.
const expiry_row kExpiryRows[] = {
    {"plain", "120", 120, false},
    {"zero_counts_as_registered", "0", 0, false},
    {"negative", "-5", 300, true},
    {"beyond_an_int", "99999999999", 300, true},
    {"far_below_an_int", "-99999999999", 300, true},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test next to the one inherited from the fixture.
class sip_config_expiry : public sip_config_store,
                          public ::testing::WithParamInterface<expiry_row> {};

TEST_P(sip_config_expiry, from_the_store)
{
    const expiry_row &r = GetParam();
    env("SIP_GROUP_NUM", "1");
    env("SIP_REGISTRAR", "10.0.0.1");
    env("SIP_CONTACT0_GROUP", "0");
    env("SIP_CONTACT0_DIAL_DIGITS", "100");
    env("SIP_CONTACT0_EXPIRED", r.text);
    testing::internal::CaptureStderr();
    ASSERT_EQ(phone_set_config_from_syscfg(&phone), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_alias(0)->real_expires, r.expected);
    // Compares both ways: a refused text must be logged, and an accepted one must not be.
    EXPECT_EQ(log.find("is not an expiry") != std::string::npos, r.refused) << log;
}

TEST_P(sip_config_expiry, from_the_command_line)
{
    const expiry_row &r = GetParam();
    // The fixture selected the environment; this test goes through the command line and so needs
    // bound sockets for its line.
    gi_syscfg_type = 0;
    line_sockets(1);
    struct cmd_config c = blank_config();
    c.proxy = "10.0.0.2";
    c.number[0] = "100";
    c.expire = r.text;
    testing::internal::CaptureStderr();
    ASSERT_EQ(phone_set_config(&phone, &c), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(first_alias(0)->real_expires, r.expected);
    EXPECT_EQ(log.find("is not an expiry") != std::string::npos, r.refused) << log;
}

INSTANTIATE_TEST_SUITE_P(table, sip_config_expiry, ::testing::ValuesIn(kExpiryRows),
                         param_name());

TEST_F(sip_config_store, call_wait_key_overrides_nowait)
{
    // Call waiting is off for the whole phone. Account 0 has no key and follows that, while
    // account 1 turns it on for itself.
    gi_is_waiting = 0;
    env("SIP_GROUP_NUM", "1");
    env("SIP_REGISTRAR", "10.0.0.1");
    env("SIP_CONTACT0_GROUP", "0");
    env("SIP_CONTACT0_DIAL_DIGITS", "100");
    env("SIP_CONTACT1_GROUP", "0");
    env("SIP_CONTACT1_DIAL_DIGITS", "101");
    env("SIP_CONTACT1_CALL_WAIT", "1");
    ASSERT_EQ(phone_set_config_from_syscfg(&phone), 0);
    struct group *g = group_at(0);
    struct alias *a0 = (struct alias *)klist_first(&g->aliases);
    struct alias *a1 = (struct alias *)klist_last(&g->aliases);
    EXPECT_EQ(a0->call_waiting, 0);
    EXPECT_EQ(a1->call_waiting, 1);
}

TEST_F(sip_config_store, account_without_servers_needs_both_phone_wide)
{
    env("SIP_GROUP_NUM", "1");
    env("SIP_CONTACT0_GROUP", "0");
    env("SIP_CONTACT0_DIAL_DIGITS", "100");
    testing::internal::CaptureStderr();
    // An account that cannot be used is logged and skipped, but the load as a whole still
    // succeeds.
    ASSERT_EQ(phone_set_config_from_syscfg(&phone), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("alias proxy or server not  set "),
              std::string::npos);
    EXPECT_EQ(phone.groups.count, 0) << "a group without accounts is dropped";
}

TEST_F(sip_config_store, phone_wide_keys)
{
    env("SIP_GROUP_NUM", "1");
    env("SIP_PROXY", "10.0.0.8:5080");
    // 90 lies below the dynamic payload types, which start at 96, and 96 is used in its place.
    env("DTMF_PAYLOAD_TYPE", "90");
    env("INBAND_DTMF", "1");
    env("SIP_OUTBAND_DTMF_TYPE", "1");
    env("SIP_MWI", "1");
    env("SIP_STUN_SERVER", "stun.example.com");
    // NONE wins over the STUN server set in the line above, so the server is not stored at all.
    env("SIP_NAT_TRAVERSAL", "NONE");
    env("SIP_PORTFWD_GW", "1.2.3.4:5070");
    env("SIP_LOCAL_PORT", "5090");
    env("VENID", "acme box");
    env("SIP_CONTACT0_GROUP", "0");
    env("SIP_CONTACT0_DIAL_DIGITS", "100");
    ASSERT_EQ(phone_set_config_from_syscfg(&phone), 0);
    EXPECT_EQ(gi_dtmf_pt, 96);
    EXPECT_EQ(gi_outband_dtmf_type, 0) << "in-band DTMF skips the out-of-band type";
    EXPECT_EQ(phone.mwi, 1);
    EXPECT_EQ(phone.stun_server, nullptr);
    EXPECT_EQ(gi_is_stun, 0);
    // The forwarded address becomes the phone's public address, and the flag checked next records
    // that it came from port forwarding.
    EXPECT_STREQ(phone.public_addr, "1.2.3.4:5070");
    EXPECT_EQ(phone.portfwd, 1);
    EXPECT_EQ(phone.sip_port, 5090);
    // Only a proxy is configured, so phone and account both take it as registrar, with its port.
    // Only the domain loses the port.
    EXPECT_STREQ(phone.registrar, "10.0.0.8:5080");
    EXPECT_STREQ(phone.domain, "10.0.0.8");
    EXPECT_EQ(phone.user_agent, nullptr) << "VENID only with the agent option";
    struct alias *a = first_alias(0);
    EXPECT_STREQ(a->registrar, "10.0.0.8:5080");
}

TEST_F(sip_config_store, a_local_port_that_is_no_port_is_dropped)
{
    // Ports run from 1 to 65535, so these cover zero, a value above the range, a negative one and
    // a text that is no number.
    const char *bad[] = {"0", "70000", "-5", "sip"};
    for (const char *port : bad) {
        env("SIP_LOCAL_PORT", port);
        env("SIP_GROUP_NUM", "1");
        // A new phone for each value, since a load fills the phone and the result of one round
        // must not show in the next.
        struct phone p {};
        ASSERT_EQ(phone_init(&p, nullptr), 0);
        testing::internal::CaptureStderr();
        // A bad port does not fail the load: it is logged and the default 5060 stays. With no
        // account configured the result is still 0.
        EXPECT_EQ(phone_set_config_from_syscfg(&p), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("is not a port"), std::string::npos)
            << port;
        EXPECT_EQ(p.sip_port, 5060) << port;
        osip_t *osip = p.sip_stack;
        phone_destroy(&p);
        osip_release(osip);
    }
}

TEST_F(sip_config_store, stun_and_agent)
{
    // VENID is used only with this option on, and it is then stored in capitals.
    gi_user_agent = 1;
    env("SIP_GROUP_NUM", "1");
    env("SIP_REGISTRAR", "10.0.0.1");
    env("SIP_STUN_SERVER", "10.0.0.7:3478");
    env("SIP_NAT_TRAVERSAL", "STUN");
    env("VENID", "acme box");
    ASSERT_EQ(phone_set_config_from_syscfg(&phone), 0);
    EXPECT_STREQ(phone.stun_server, "10.0.0.7:3478");
    EXPECT_EQ(gi_is_stun, 1);
    EXPECT_STREQ(phone.user_agent, "ACME BOX");
}

TEST_F(sip_config_store, peer_to_peer_account_when_none_configured)
{
    env("SIP_GROUP_NUM", "1");
    env("SIP_P2P_ENABLE", "1");
    // Starts at 1 so that the change to 0 can be seen. Peer-to-peer from the environment turns
    // keepalives on, whereas the command line without a server turns them off.
    gi_no_keepalive = 1;
    ASSERT_EQ(phone_set_config_from_syscfg(&phone), 0);
    EXPECT_EQ(gi_p2p, 2);
    EXPECT_EQ(gi_no_keepalive, 0);
    struct alias *a = first_alias(0);
    ASSERT_NE(a, nullptr);
    // No contact keys are set, so the account is made up from the loopback address, which serves
    // as number, registrar and domain.
    EXPECT_STREQ(a->default_contact->dial_digits, "127.0.0.1");
    EXPECT_STREQ(a->registrar, "127.0.0.1");
    EXPECT_STREQ(a->domain, "127.0.0.1");
    EXPECT_STREQ(a->forward_number, "");
}

TEST_F(sip_config_store, store_mode_reads_the_store)
{
    // Mode 2 reads the file etc/syscfg below GW_ROOT, one KEY=value on each line.
    gi_syscfg_type = 2;
    std::string file = root + "/etc/syscfg";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("SIP_GROUP_NUM=1\nSIP_REGISTRAR=10.0.0.1\nSIP_CONTACT0_GROUP=0\n"
          "SIP_CONTACT0_DIAL_DIGITS=42\n",
          f);
    // Closing writes out the buffered text; before that the load could find an empty file.
    fclose(f);
    // The same key with another value in the environment shows which source was read: the result
    // must be 42 from the file.
    env("SIP_CONTACT0_DIAL_DIGITS", "ignored");
    ASSERT_EQ(phone_set_config_from_syscfg(&phone), 0);
    EXPECT_STREQ(first_alias(0)->default_contact->dial_digits, "42");
}

} // namespace
