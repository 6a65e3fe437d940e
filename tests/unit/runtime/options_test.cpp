#include "runtime/options.h"

#include "line/line.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <getopt.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// A writable argument vector, as main receives it.
struct args {
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    explicit args(std::vector<std::string> words)
    {
        words.insert(words.begin(), "sip-agent");
        for (const std::string &w : words)
            storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
        for (auto &s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(argv.size()) - 1; }
};

// The texts of a parsed record point into its argument vector, so every
// vector parsed in a test is kept until the test ends.
std::deque<args> kept_args;

cmd_config parse(std::vector<std::string> words)
{
    kept_args.emplace_back(std::move(words));
    args &a = kept_args.back();
    cmd_config config;
    EXPECT_EQ(parse_cmd(a.argc(), a.argv.data(), &config), 0);
    return config;
}

class options_fixture : public ::testing::Test {
protected:
    void SetUp() override { options_set_defaults(); }
    void TearDown() override
    {
        options_set_defaults();
        kept_args.clear();
    }
};

// --- options without an argument that set a global to 1 ----------------------
struct flag_case {
    const char *option;
    int *global;
};

const flag_case flags[] = {
    {"spam", &gi_spam_filter},          {"pkey", &gi_pound_key_as_digit},
    {"noalive", &gi_no_keepalive},      {"update-systime", &gi_update_system_time},
    {"p2p", &gi_p2p},                   {"vrb", &gi_virtual_rb_tone},
    {"rc4-crypt", &gi_rc4_crypt},       {"no-ui", &gi_no_ui},
    {"backup_svr", &gi_backup_svr},     {"ignore_contact", &gi_ignore_contact},
    {"fast-crypt", &gi_fast_crypt},     {"mul-svr", &gi_mul_svr},
    {"t38", &gi_t38},                   {"dispatch", &gi_dispatch},
    {"reg_409_ignore", &gi_ignore_reg_409}, {"mul-num", &gi_mul_num},
    {"alias-codec", &gi_alias_codec},   {"pending-lbc", &gi_pending_lbc},
    {"login-logout", &gi_login_logout}, {"link-test", &gi_link_test},
    {"et263-crypt", &gi_et263_crypt},   {"vos-crypt", &gi_vos_crypt},
    {"avs-crypt", &gi_avs_crypt},       {"early-media", &gi_early_media},
    {"n2c-crypt", &gi_n2c_crypt},       {"ecm-crypt", &gi_ecm_crypt},
    {"non-domain", &gi_non_domain},     {"console-phone", &gi_cs_phone},
    {"dnssrv-enable", &gi_srv},
};

class option_flag : public ::testing::TestWithParam<flag_case> {
protected:
    void SetUp() override { options_set_defaults(); }
    void TearDown() override
    {
        options_set_defaults();
        kept_args.clear();
    }
};

TEST_P(option_flag, sets_its_global_only)
{
    const flag_case &c = GetParam();
    EXPECT_EQ(*c.global, 0);
    parse({std::string("--") + c.option});
    EXPECT_EQ(*c.global, 1);
    for (const flag_case &other : flags) {
        if (other.global != c.global) {
            EXPECT_EQ(*other.global, 0) << other.option;
        }
    }
}

std::string option_name(const char *option)
{
    std::string name(option);
    for (char &ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(options, option_flag, ::testing::ValuesIn(flags),
                         [](const ::testing::TestParamInfo<flag_case> &info) {
                             return option_name(info.param.option);
                         });

// --- options whose decimal argument goes into a global ------------------------
struct number_case {
    const char *option;
    int *global;
    int fallback; // default before parsing
};

const number_case numbers[] = {
    {"obddtmf", &gi_outband_dtmf_type, 0}, {"ptime", &gi_ptime, -1},
    {"music-on-hold", &gi_lc_music_on_hold, 1}, {"df-line", &gi_default_line, 0},
    {"user-type", &gi_user_type, 0},       {"reg-mode", &gi_reg_mode, 0},
    {"exp-mode", &gi_exp_mode, 0},         {"et263-crypt-type", &gi_et263_crypt_t, 1},
    {"et263-crypt-dep", &gi_et263_crypt_l, 40}, {"dial-on-hold", &gi_dial_on_hold, 1},
    {"auto-idle", &gi_auto_idle, 0},       {"cid-fw-mode", &gi_cid_fw_mode, 0},
    {"auth-mode", &gi_auth_mode, 1},       {"max-pending-call", &gi_max_pending_call, 2},
};

class option_number : public ::testing::TestWithParam<number_case> {
protected:
    void SetUp() override { options_set_defaults(); }
    void TearDown() override
    {
        options_set_defaults();
        kept_args.clear();
    }
};

TEST_P(option_number, reads_decimal_and_requires_its_argument)
{
    const number_case &c = GetParam();
    EXPECT_EQ(*c.global, c.fallback);
    parse({std::string("--") + c.option, "42"});
    EXPECT_EQ(*c.global, 42);
    parse({std::string("--") + c.option + "=0x10"}); // atoi stops at the x
    EXPECT_EQ(*c.global, 0);
    options_set_defaults();
    parse({std::string("--") + c.option}); // argument missing: skipped
    EXPECT_EQ(*c.global, c.fallback);
}

INSTANTIATE_TEST_SUITE_P(options, option_number, ::testing::ValuesIn(numbers),
                         [](const ::testing::TestParamInfo<number_case> &info) {
                             return option_name(info.param.option);
                         });

// --- options whose text goes into the start-up record --------------------------
struct text_case {
    const char *option; // long name, or "-x" for a short option
    std::function<const char *(const cmd_config &)> field;
};

const text_case texts[] = {
    {"ui", [](const cmd_config &c) { return c.ui; }},
    {"mg", [](const cmd_config &c) { return c.mg; }},
    {"lport", [](const cmd_config &c) { return c.lport; }},
    {"proxy", [](const cmd_config &c) { return c.proxy; }},
    {"domain", [](const cmd_config &c) { return c.domain; }},
    {"obdproxy", [](const cmd_config &c) { return c.outbound_proxy; }},
    {"mwi", [](const cmd_config &c) { return c.mwi; }},
    {"portfwd", [](const cmd_config &c) { return c.portfwd; }},
    {"relay-server", [](const cmd_config &c) { return c.relay_server; }},
    {"relay-user", [](const cmd_config &c) { return c.relay_user; }},
    {"relay-passwd", [](const cmd_config &c) { return c.relay_passwd; }},
    {"subscribe-expiry", [](const cmd_config &c) { return c.subscribe_expire; }},
    {"agent", [](const cmd_config &c) { return c.user_agent; }},
    {"trunk-gw", [](const cmd_config &c) { return c.trunk_gw; }},
    {"u1", [](const cmd_config &c) { return c.number[0]; }},
    {"u2", [](const cmd_config &c) { return c.number[1]; }},
    {"u3", [](const cmd_config &c) { return c.number[2]; }},
    {"u4", [](const cmd_config &c) { return c.number[3]; }},
    {"l1", [](const cmd_config &c) { return c.login[0]; }},
    {"l2", [](const cmd_config &c) { return c.login[1]; }},
    {"l3", [](const cmd_config &c) { return c.login[2]; }},
    {"l4", [](const cmd_config &c) { return c.login[3]; }},
    {"p1", [](const cmd_config &c) { return c.password[0]; }},
    {"p2", [](const cmd_config &c) { return c.password[1]; }},
    {"p3", [](const cmd_config &c) { return c.password[2]; }},
    {"p4", [](const cmd_config &c) { return c.password[3]; }},
    {"n1", [](const cmd_config &c) { return c.display[0]; }},
    {"n2", [](const cmd_config &c) { return c.display[1]; }},
    {"n3", [](const cmd_config &c) { return c.display[2]; }},
    {"n4", [](const cmd_config &c) { return c.display[3]; }},
    {"gw-prefix", [](const cmd_config &c) { return c.gw_prefix[0]; }},
    {"gw-prefix2", [](const cmd_config &c) { return c.gw_prefix[1]; }},
    {"gw-prefix3", [](const cmd_config &c) { return c.gw_prefix[2]; }},
    {"gw-prefix4", [](const cmd_config &c) { return c.gw_prefix[3]; }},
    {"-s", [](const cmd_config &c) { return c.server; }},
    {"-x", [](const cmd_config &c) { return c.stun_server; }},
    {"-u", [](const cmd_config &c) { return c.number[0]; }},
    {"-n", [](const cmd_config &c) { return c.display[0]; }},
    {"-l", [](const cmd_config &c) { return c.login[0]; }},
    {"-p", [](const cmd_config &c) { return c.password[0]; }},
    {"-f", [](const cmd_config &c) { return c.forward_number; }},
    {"-t", [](const cmd_config &c) { return c.forward_type; }},
    {"-e", [](const cmd_config &c) { return c.expire; }},
};

class option_text : public ::testing::TestWithParam<text_case> {
protected:
    void SetUp() override { options_set_defaults(); }
    void TearDown() override
    {
        options_set_defaults();
        kept_args.clear();
    }
};

TEST_P(option_text, stores_its_argument_and_requires_it)
{
    const text_case &c = GetParam();
    std::string opt = c.option[0] == '-' ? c.option : std::string("--") + c.option;
    cmd_config config = parse({opt, "value-1"});
    ASSERT_NE(c.field(config), nullptr);
    EXPECT_STREQ(c.field(config), "value-1");

    config = parse({"--nowait", opt}); // argument missing: skipped
    const char *v = c.field(config);
    EXPECT_TRUE(v == nullptr || *v == '\0') << v;
    EXPECT_EQ(gi_is_waiting, 0); // the options before it still count
}

INSTANTIATE_TEST_SUITE_P(options, option_text, ::testing::ValuesIn(texts),
                         [](const ::testing::TestParamInfo<text_case> &info) {
                             std::string n = option_name(info.param.option);
                             return info.param.option[0] == '-' ? "short" + n : n;
                         });

// --- options with their own handling, as one table of command lines -------------
struct line_case {
    const char *name;
    std::vector<std::string> words;
    std::function<void(const cmd_config &)> check;
};

// The line tables the start-up picks from the parsed "mode" (app_init hands
// gi_mode_tables to line_use_mode_tables); the default tables are back after.
const struct state_handle *start_up_tables()
{
    line_use_mode_tables(gi_mode_tables);
    const struct state_handle *picked = line_state_handle;
    line_use_mode_tables(0);
    return picked;
}

const line_case lines[] = {
    {"oldui", {"--oldui"}, [](const cmd_config &) { EXPECT_EQ(gi_old_ui, 1); }},
    {"newui", {"--newui"}, [](const cmd_config &) { EXPECT_EQ(gi_old_ui, 2); }},
    {"envcfg", {"--envcfg"}, [](const cmd_config &) { EXPECT_EQ(gi_syscfg_type, 1); }},
    {"syscfg", {"--syscfg"}, [](const cmd_config &) { EXPECT_EQ(gi_syscfg_type, 2); }},
    {"later_config_source_wins", {"--syscfg", "--envcfg"},
     [](const cmd_config &) { EXPECT_EQ(gi_syscfg_type, 1); }},
    {"dtmf_96_kept", {"--dtmf", "96"}, [](const cmd_config &) { EXPECT_EQ(gi_dtmf_pt, 96); }},
    {"dtmf_95_is_101", {"--dtmf", "95"}, [](const cmd_config &) { EXPECT_EQ(gi_dtmf_pt, 101); }},
    {"dtmf_not_a_number_is_101", {"--dtmf", "x"},
     [](const cmd_config &) { EXPECT_EQ(gi_dtmf_pt, 101); }},
    {"nowait", {"--nowait"}, [](const cmd_config &) { EXPECT_EQ(gi_is_waiting, 0); }},
    {"mode_3_picks_its_tables", {"--mode", "3"},
     [](const cmd_config &) {
         EXPECT_EQ(gi_omode, 3);
         EXPECT_EQ(start_up_tables(), &mode3_line_state_handle);
     }},
    {"mode_1_and_5", {"--mode", "5", "--mode", "1"},
     [](const cmd_config &) { EXPECT_EQ(start_up_tables(), &mode1_line_state_handle); }},
    {"mode_6_after_3_keeps_the_tables_of_3", {"--mode", "3", "--mode", "6"},
     [](const cmd_config &) {
         EXPECT_EQ(gi_omode, 6);
         EXPECT_EQ(start_up_tables(), &mode3_line_state_handle);
     }},
    {"mode_6_keeps_default_tables", {"--mode", "6"},
     [](const cmd_config &) {
         EXPECT_EQ(gi_omode, 6);
         EXPECT_EQ(start_up_tables(), &default_line_state_handle);
     }},
    {"pmode_1_sends_star", {"--pmode", "1"},
     [](const cmd_config &) {
         EXPECT_EQ(gi_pmode, 1);
         EXPECT_EQ(gi_reg_send_star, 1);
     }},
    {"pmode_2", {"--pmode", "2"},
     [](const cmd_config &) {
         EXPECT_EQ(gi_pmode, 2);
         EXPECT_EQ(gi_reg_send_star, 0);
     }},
    {"agent_sets_user_agent_flag", {"--agent", "Box/1"},
     [](const cmd_config &c) {
         EXPECT_STREQ(c.user_agent, "Box/1");
         EXPECT_EQ(gi_user_agent, 1);
     }},
    {"empty_agent_keeps_flag_off", {"--agent", ""},
     [](const cmd_config &c) {
         EXPECT_STREQ(c.user_agent, "");
         EXPECT_EQ(gi_user_agent, 0);
     }},
    {"tos_hex", {"--tos", "0xb8"}, [](const cmd_config &) { EXPECT_EQ(gi_tos, 0xb8); }},
    {"tos_octal", {"--tos", "010"}, [](const cmd_config &) { EXPECT_EQ(gi_tos, 8); }},
    {"tos_decimal", {"--tos", "46"}, [](const cmd_config &) { EXPECT_EQ(gi_tos, 46); }},
    {"rereg_inval", {"--rereg-inval", "30"},
     [](const cmd_config &) { EXPECT_EQ(gi_register_retry_interval, 30); }},
    {"rereg_inval_below_1_is_10", {"--rereg-inval", "0"},
     [](const cmd_config &) { EXPECT_EQ(gi_register_retry_interval, 10); }},
    {"rc4_key", {"--rc4-key", "k3y"}, [](const cmd_config &) { EXPECT_STREQ(gs_rc4_key, "k3y"); }},
    {"gateway_1_is_p2p", {"--gateway", "1"},
     [](const cmd_config &) {
         EXPECT_EQ(gi_gateway, 1);
         EXPECT_EQ(gi_p2p, 1);
     }},
    {"gateway_2", {"--gateway", "2"},
     [](const cmd_config &) {
         EXPECT_EQ(gi_gateway, 2);
         EXPECT_EQ(gi_p2p, 0);
     }},
    {"retrieve_disable_has_no_effect", {"--retrieve-disable", "--ui", "u"},
     [](const cmd_config &c) { EXPECT_STREQ(c.ui, "u"); }},
    {"relay_port", {"--relay-port", "6000"}, [](const cmd_config &c) { EXPECT_EQ(c.relay_port, 6000); }},
    {"relay_flags", {"--relay-encrypt", "--relay-udp-ext1", "--relay-bind-ext1"},
     [](const cmd_config &c) {
         EXPECT_EQ(c.relay_encrypt, 1);
         EXPECT_EQ(c.relay_udp_ext1, 1);
         EXPECT_EQ(c.relay_bind_ext1, 1);
     }},
    {"no_relay_flags", {},
     [](const cmd_config &c) {
         EXPECT_EQ(c.relay_encrypt, 0);
         EXPECT_EQ(c.relay_port, 0);
         EXPECT_EQ(c.relay_server, nullptr);
     }},
    {"route_field_hex", {"-r", "0x1"}, [](const cmd_config &) { EXPECT_EQ(gi_disable_route_field, 1); }},
    {"route_field_decimal", {"-r", "2"}, [](const cmd_config &) { EXPECT_EQ(gi_disable_route_field, 2); }},
    // the later of -u and --u1 wins
    {"short_then_long", {"-u", "100", "--u1", "200"},
     [](const cmd_config &c) { EXPECT_STREQ(c.number[0], "200"); }},
    {"long_then_short", {"--u1", "200", "-u", "100"},
     [](const cmd_config &c) { EXPECT_STREQ(c.number[0], "100"); }},
    // texts not given: names, logins and passwords "", numbers null
    {"absent_texts",
     {},
     [](const cmd_config &c) {
         for (int i = 0; i < 4; i++) {
             EXPECT_STREQ(c.display[i], "");
             EXPECT_STREQ(c.login[i], "");
             EXPECT_STREQ(c.password[i], "");
             EXPECT_EQ(c.number[i], nullptr);
             EXPECT_EQ(c.gw_prefix[i], nullptr);
         }
         EXPECT_EQ(c.server, nullptr);
     }},
    // unknown options and stray words are skipped, the rest still counts
    {"unknown_options_skipped", {"--bogus", "-z", "--ui=a", "stray", "-q", "1", "--mg", "m"},
     [](const cmd_config &c) {
         EXPECT_STREQ(c.ui, "a");
         EXPECT_STREQ(c.mg, "m");
     }},
    {"equals_form", {"--domain=example.org", "--dtmf=100"},
     [](const cmd_config &c) {
         EXPECT_STREQ(c.domain, "example.org");
         EXPECT_EQ(gi_dtmf_pt, 100);
     }},
    {"short_attached_argument", {"-s127.0.0.1", "-e600"},
     [](const cmd_config &c) {
         EXPECT_STREQ(c.server, "127.0.0.1");
         EXPECT_STREQ(c.expire, "600");
     }},
    {"flag_given_an_argument_is_skipped", {"--spam=1", "--ui", "u"},
     [](const cmd_config &c) {
         EXPECT_EQ(gi_spam_filter, 0);
         EXPECT_STREQ(c.ui, "u");
     }},
};

class option_line : public ::testing::TestWithParam<line_case> {
protected:
    void SetUp() override { options_set_defaults(); }
    void TearDown() override
    {
        options_set_defaults();
        kept_args.clear();
    }
};

TEST_P(option_line, table_case)
{
    cmd_config config = parse(GetParam().words);
    GetParam().check(config);
}

INSTANTIATE_TEST_SUITE_P(options, option_line, ::testing::ValuesIn(lines),
                         param_name());

// --- secrets ---------------------------------------------------------------------

TEST_F(options_fixture, secrets_are_copied_and_blanked_in_argv)
{
    args a({"-p", "pw0", "--p2=pw2", "--p3", "pw3", "--p4", "pw4", "--relay-passwd", "rpw",
            "--rc4-key", "rk", "--ui", "keep"});
    cmd_config config;
    parse_cmd(a.argc(), a.argv.data(), &config);
    EXPECT_STREQ(config.password[0], "pw0");
    EXPECT_STREQ(config.password[1], "pw2");
    EXPECT_STREQ(config.password[2], "pw3");
    EXPECT_STREQ(config.password[3], "pw4");
    EXPECT_STREQ(config.relay_passwd, "rpw");
    EXPECT_STREQ(gs_rc4_key, "rk");
    EXPECT_STREQ(config.ui, "keep"); // ordinary texts stay in argv
    // No argument string holds a secret any more.
    for (const auto &s : a.storage) {
        std::string word(s.data(), s.size());
        for (const char *secret : {"pw0", "pw2", "pw3", "pw4", "rpw", "rk"})
            EXPECT_EQ(word.find(secret), std::string::npos) << secret;
    }
    EXPECT_STREQ(a.argv[a.argc() - 1], "keep");
}

TEST_F(options_fixture, repeated_secret_keeps_the_later_one)
{
    cmd_config config = parse({"--p1", "first", "-p", "second"});
    EXPECT_STREQ(config.password[0], "second");
}

TEST_F(options_fixture, mistyped_option_is_not_echoed)
{
    ::testing::internal::CaptureStderr();
    parse({"--p1x=secret", "--dtmf"});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    EXPECT_EQ(err.find("unrecognized"), std::string::npos) << err;
    EXPECT_EQ(opterr, 0);
}

TEST_F(options_fixture, tables_above_cover_every_long_option)
{
    const char *all[] = {
        "ui", "mg", "oldui", "lport", "envcfg", "syscfg", "proxy", "domain", "newui", "dtmf",
        "nowait", "obdproxy", "spam", "mwi", "mode", "obddtmf", "portfwd", "pkey", "noalive",
        "ptime", "pmode", "agent", "tos", "relay-server", "relay-port", "relay-user",
        "relay-passwd", "relay-encrypt", "retrieve-disable", "update-systime", "rereg-inval",
        "p2p", "vrb", "rc4-crypt", "rc4-key", "no-ui", "backup_svr", "ignore_contact",
        "fast-crypt", "mul-svr", "t38", "subscribe-expiry", "dnssrv-enable", "music-on-hold",
        "dispatch", "reg_409_ignore", "u1", "u2", "u3", "u4", "l1", "l2", "l3", "l4", "p1", "p2",
        "p3", "p4", "n1", "n2", "n3", "n4", "mul-num", "alias-codec", "pending-lbc", "df-line",
        "user-type", "login-logout", "reg-mode", "exp-mode", "link-test", "et263-crypt",
        "et263-crypt-type", "et263-crypt-dep", "vos-crypt", "avs-crypt", "dial-on-hold",
        "early-media", "n2c-crypt", "auto-idle", "cid-fw-mode", "gateway", "auth-mode",
        "ecm-crypt", "non-domain", "relay-bind-ext1", "relay-udp-ext1", "max-pending-call",
        "console-phone", "gw-prefix", "gw-prefix2", "gw-prefix3", "gw-prefix4", "trunk-gw",
    };
    ASSERT_EQ(sizeof(all) / sizeof(all[0]), 94u);
    std::set<std::string> want(std::begin(all), std::end(all));
    ASSERT_EQ(want.size(), 94u);

    std::set<std::string> covered;
    for (const flag_case &c : flags)
        covered.insert(c.option);
    for (const number_case &c : numbers)
        covered.insert(c.option);
    for (const text_case &c : texts) {
        if (c.option[0] != '-')
            covered.insert(c.option);
    }
    for (const line_case &c : lines) {
        for (const std::string &w : c.words) {
            if (w.rfind("--", 0) == 0)
                covered.insert(w.substr(2, w.find('=') - 2));
        }
    }
    for (const std::string &name : want)
        EXPECT_TRUE(covered.count(name)) << name << " has no test row";
    covered.erase("bogus");
    for (const std::string &name : covered)
        EXPECT_TRUE(want.count(name)) << name << " is not an option";
}

// --- start-up store keys -------------------------------------------------------

class store_fixture : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        options_set_defaults();
        char tmpl[] = "/tmp/gwo.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/etc").c_str(), 0755);
        setenv("GW_ROOT", root.c_str(), 1);
        store("");
    }
    void TearDown() override
    {
        options_set_defaults();
        unsetenv("GW_ROOT");
        std::string cmd = "rm -rf " + root;
        (void)system(cmd.c_str());
    }
    void store(const std::string &text) { std::ofstream(root + "/etc/syscfg") << text; }
};

struct store_case {
    const char *name;
    const char *line; // one KEY=VALUE line, or "" for none
    std::function<int()> setting;
    int want;
};

int t1() { return options_stack_values.t1; }
int t2() { return options_stack_values.t2; }
int non_invite() { return options_stack_values.non_invite_exp; }
int invite() { return options_stack_values.invite_exp; }
int pound() { return options_stack_values.pound_as_alphanum; }

const store_case store_cases[] = {
    // T1 in ms, 200..2000, else 500; absent leaves the stack's own (-1)
    {"t1_199", "RETRANSMIT_T1=199", t1, 500},
    {"t1_200", "RETRANSMIT_T1=200", t1, 200},
    {"t1_2000", "RETRANSMIT_T1=2000", t1, 2000},
    {"t1_2001", "RETRANSMIT_T1=2001", t1, 500},
    {"t1_empty", "RETRANSMIT_T1=", t1, -1},
    {"t1_absent", "", t1, -1},
    {"t1_hex", "RETRANSMIT_T1=0x12c", t1, 300},
    {"t1_octal", "RETRANSMIT_T1=0400", t1, 256},
    {"t1_negative", "RETRANSMIT_T1=-5", t1, 500},
    {"t2_8000", "RETRANSMIT_T2=8000", t2, 8000},
    {"t2_1999", "RETRANSMIT_T2=1999", t2, 4000},
    // seconds turned into ms before the range test
    {"non_invite_1", "NON_INVITE_TS_EXP=1", non_invite, 32000},
    {"non_invite_2", "NON_INVITE_TS_EXP=2", non_invite, 2000},
    {"non_invite_absent", "", non_invite, -1},
    {"invite_4", "INVITE_TS_EXP=4", invite, 180000},
    {"invite_360", "INVITE_TS_EXP=360", invite, 360000},
    {"invite_361", "INVITE_TS_EXP=361", invite, 180000},
    {"invite_huge", "INVITE_TS_EXP=4294967", invite, 180000},
    {"unanswer_31", "UNANSWER_EXP=31", [] { return unanswer_exp; }, 32000},
    {"unanswer_601", "UNANSWER_EXP=601", [] { return unanswer_exp; }, 32000},
    {"unanswer_600", "UNANSWER_EXP=600", [] { return unanswer_exp; }, 600000},
    {"unanswer_absent", "", [] { return unanswer_exp; }, 180000},
    {"unanswer_fw_4", "UNANSWER_FW_EXP=4", [] { return unanswer_fw_exp; }, 30000},
    {"unanswer_fw_5", "UNANSWER_FW_EXP=5", [] { return unanswer_fw_exp; }, 5000},
    {"unanswer_fw_absent", "", [] { return unanswer_fw_exp; }, 30000},
    {"caller_drop_15", "CALLEE_UNANSWER_EXP=15", [] { return gi_caller_drop_call_exp; }, 0},
    {"caller_drop_16", "CALLEE_UNANSWER_EXP=16", [] { return gi_caller_drop_call_exp; }, 16000},
    {"caller_drop_hex", "CALLEE_UNANSWER_EXP=0x20", [] { return gi_caller_drop_call_exp; }, 32000},
    {"caller_drop_overflow", "CALLEE_UNANSWER_EXP=3000000",
     [] { return gi_caller_drop_call_exp; }, 0},
    {"keepalive_0", "SIP_KEEPALIVE_INTERVAL=0", [] { return keepalive_exp; }, 10},
    {"keepalive_600", "SIP_KEEPALIVE_INTERVAL=600", [] { return keepalive_exp; }, 600},
    {"keepalive_601", "SIP_KEEPALIVE_INTERVAL=601", [] { return keepalive_exp; }, 10},
    {"keepalive_absent", "", [] { return keepalive_exp; }, 10},
    {"pound_1", "SIP_MSG_POUND_AS_POUND=1", pound, 1},
    {"pound_yes", "SIP_MSG_POUND_AS_POUND=yes", pound, 0},
    {"pound_01", "SIP_MSG_POUND_AS_POUND=01", pound, 0},
};

class store_key : public store_fixture, public ::testing::WithParamInterface<store_case> {};

TEST_P(store_key, table_case)
{
    store(std::string(GetParam().line) + "\n");
    set_osip_default_value();
    EXPECT_EQ(GetParam().setting(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(options, store_key, ::testing::ValuesIn(store_cases),
                         param_name());

TEST_F(store_fixture, summary_line_names_the_values)
{
    store("RETRANSMIT_T1=300\nINVITE_TS_EXP=60\nUNANSWER_EXP=100\n");
    ::testing::internal::CaptureStderr();
    set_osip_default_value();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("t1=300 t2=-1 iv_ts=60000 non_iv_ts=-1 unanswer_exp=100000"),
              std::string::npos)
        << err;
}

TEST_F(store_fixture, getcfg_follows_the_chosen_source)
{
    store("SIP_PROXY=from-store\n");
    setenv("SIP_PROXY", "from-env", 1);
    gi_syscfg_type = 0;
    EXPECT_EQ(getcfg("SIP_PROXY"), nullptr);
    parse({"--envcfg"});
    EXPECT_STREQ(getcfg("SIP_PROXY"), "from-env");
    parse({"--syscfg"});
    EXPECT_STREQ(getcfg("SIP_PROXY"), "from-store");
    EXPECT_EQ(getcfg("SIP_NOT_THERE"), nullptr);
    unsetenv("SIP_PROXY");
}

} // namespace
