/*
 * Runs the helpers of utils.h against a settings file and small shell programs kept in a throwaway
 * directory. The fixture creates the directory, names it in GW_ROOT and writes KEY=value lines to
 * etc/syscfg, and the helpers read settings, start programs and form paths from there. Tables of
 * cases drive the parameterized tests, which write the store before they call the helper. Programs
 * the helpers start are observed through the file they append to, which is polled because the
 * helper may return before the program has run.
 */
#include "utils.h"

#include "fxo_channel.h"
#include "syscfg.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Keys are unique and sorted, so a test cannot write one setting twice, and the order of entries
// in a table has no effect on the file.
typedef std::map<std::string, std::string> store;

// A private root with etc/ and usr/bin/, and a store written per test.
class utils_root : public ::testing::Test {
protected:
    // Absolute and without a trailing slash, so whatever is appended to it has to start with one.
    std::string root;
    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so this has to be a writable array and not a
        // pointer to a literal. The unique name keeps parallel runs apart.
        char tmpl[] = "/tmp/gwu.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // mkdir makes one level at a time, so "/usr" has to come before "/usr/bin".
        for (const char *d : {"/etc", "/tmp", "/usr", "/usr/bin"})
            mkdir((root + d).c_str(), 0755);
        setenv("GW_ROOT", root.c_str(), 1);
        // Leaves an empty settings file, so a test that writes nothing sees absent keys and not a
        // missing file.
        write_store({});
    }
    void TearDown() override
    {
        unsetenv("GW_ROOT");
        // The path reaches the shell unquoted, which works because the template has no blanks or
        // shell characters. The negated result below counts as a use of the value, which a bare
        // cast to void does not for gcc.
        std::string rm = "rm -rf " + root;
        (void)!system(rm.c_str());
    }
    void write_store(const store &keys)
    {
        // Opening truncates the file, so a second call replaces the earlier keys and adds nothing
        // to them. The stream closes on return, which flushes the text before a helper reads it.
        std::ofstream f(root + "/etc/syscfg");
        for (auto &kv : keys)
            f << kv.first << "=" << kv.second << "\n";
    }
    // A program under the root that appends its arguments to `out`.
    void recording_program(const char *name, const char *out)
    {
        // The script prints $0, the path it was started by, and then its arguments. A line
        // therefore ends like "/usr/bin/set_gain 2 cnt", and tests look for that tail because the
        // root differs from run to run. The temporary stream closes at the end of its statement,
        // before the script can be started.
        std::string path = root + "/usr/bin/" + name;
        std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> " << root << "/" << out << "\n";
        chmod(path.c_str(), 0755);
    }
    // The lines of a file once it has `n` of them (waits up to 3 s).
    std::string wait_lines(const char *file, int n)
    {
        std::string text;
        // 150 rounds of 20 ms give the 3 s. When the time runs out the text read so far is
        // returned, so the caller's expectation fails with what there was. With n = 0 the loop
        // ends after one read.
        for (int i = 0; i < 150; i++) {
            // Opened anew in each round; a file that does not exist yet gives empty text, which
            // counts as zero lines.
            std::ifstream f(root + "/" + file);
            std::stringstream ss;
            ss << f.rdbuf();
            text = ss.str();
            int lines = 0;
            for (char c : text)
                lines += c == '\n';
            if (lines >= n)
                break;
            usleep(20000);
        }
        return text;
    }
};

// ---- numbers from the store ---------------------------------------------------

struct number_case {
    const char *name;
    const char *value; // null: key absent
    int result;
};

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in next to the one from utils_root.
class reload_count_case : public utils_root, public ::testing::WithParamInterface<number_case> {};

// Zero, empty and unreadable text give 0, and 1 to 29 are raised to 30: "5" becomes 30, "45" stays
// 45. A negative count passes through, so "-3" gives -3 and is not raised.
const number_case reload_cases[] = {
    {"absent", nullptr, 0},  {"empty", "", 0},        {"zero", "0", 0},     {"one_becomes_30", "1", 30},
    {"five_becomes_30", "5", 30}, {"29_becomes_30", "29", 30}, {"thirty", "30", 30}, {"45_unchanged", "45", 45},
    {"negative_unchanged", "-3", -3}, {"not_a_number", "abc", 0},
};

TEST_P(reload_count_case, reads_auto_reload_count)
{
    // A null value leaves the empty store of SetUp, while "" writes the line "AUTO_RELOAD_COUNT=".
    // The two rows thus test a missing key and a key without text.
    if (GetParam().value)
        write_store({{"AUTO_RELOAD_COUNT", GetParam().value}});
    EXPECT_EQ(reload_count(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(values, reload_count_case, ::testing::ValuesIn(reload_cases),
                         param_name());

class reversal_delay_case : public utils_root, public ::testing::WithParamInterface<number_case> {};

// The delay is held to 0..60: "-3" gives 0, "90" gives 60 and "12" stays. Leading digits count, so
// "7s" is 7, while "abc" is 0.
const number_case reversal_cases[] = {
    {"absent", nullptr, 0}, {"empty", "", 0},      {"negative_is_0", "-3", 0}, {"twelve", "12", 12},
    {"sixty", "60", 60},    {"ninety_is_60", "90", 60}, {"digits_then_text", "7s", 7}, {"text", "abc", 0},
};

TEST_P(reversal_delay_case, reads_lrvs_delay)
{
    if (GetParam().value)
        write_store({{"LRVS_DELAY", GetParam().value}});
    EXPECT_EQ(line_reversal_delay(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(values, reversal_delay_case, ::testing::ValuesIn(reversal_cases),
                         param_name());

// ---- predicates ---------------------------------------------------------------------

struct predicate_case {
    const char *name;
    store keys;
    // A plain function pointer lets one test body serve different helpers. The result is compared
    // exactly, so a helper that answered "true" with a value other than 1 would fail.
    int (*fn)(void);
    int result;
};

class predicate : public utils_root, public ::testing::WithParamInterface<predicate_case> {};

// Multi-port needs ENDPOINT_TYPE to be SIP and TELPORT to be something other than 1, and an absent
// TELPORT passes too. For DTMF, SIP selects INBAND_DTMF; H323 and an absent type both read
// H323_INBAND_DTMF. Each "ignores" row sets the other key, so reading the wrong one would return
// 1.
const predicate_case predicate_cases[] = {
    // multi-port SIP gateway
    {"one_port_sip_is_not_multi_port", {{"TELPORT", "1"}, {"ENDPOINT_TYPE", "SIP"}}, hw_fail_report, 0},
    {"telport_absent_sip_is_multi_port", {{"ENDPOINT_TYPE", "SIP"}}, hw_fail_report, 1},
    {"four_ports_sip", {{"TELPORT", "4"}, {"ENDPOINT_TYPE", "SIP"}}, hw_fail_report, 1},
    {"h323_is_not_multi_port_sip", {{"ENDPOINT_TYPE", "H323"}}, hw_fail_report, 0},
    {"nothing_set", {}, hw_fail_report, 0},
    // in-band DTMF
    {"sip_inband", {{"ENDPOINT_TYPE", "SIP"}, {"INBAND_DTMF", "1"}}, inband_dtmf, 1},
    {"sip_ignores_h323_key", {{"ENDPOINT_TYPE", "SIP"}, {"H323_INBAND_DTMF", "1"}}, inband_dtmf, 0},
    {"h323_inband", {{"ENDPOINT_TYPE", "H323"}, {"H323_INBAND_DTMF", "1"}}, inband_dtmf, 1},
    {"h323_ignores_sip_key", {{"ENDPOINT_TYPE", "H323"}, {"INBAND_DTMF", "1"}}, inband_dtmf, 0},
    {"no_type_reads_h323_key", {{"H323_INBAND_DTMF", "1"}}, inband_dtmf, 1},
    // flags that are "1" or the model
    {"ivr_on", {{"IVR_ENABLE", "1"}}, ivr_enable, 1},
    {"ivr_other_value", {{"IVR_ENABLE", "yes"}}, ivr_enable, 0},
    {"four_lines_two_dsps", {{"SMODEL", "4O2DSP"}}, is_4o2dsp, 1},
    {"other_model", {{"SMODEL", "8O2DSP"}}, is_4o2dsp, 0},
    {"h323", {{"ENDPOINT_TYPE", "H323"}}, is_h323, 1},
    {"lower_case_h323", {{"ENDPOINT_TYPE", "h323"}}, is_h323, 0},
};

TEST_P(predicate, reads_the_store)
{
    write_store(GetParam().keys);
    EXPECT_EQ(GetParam().fn(), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(keys, predicate, ::testing::ValuesIn(predicate_cases),
                         param_name());

TEST_F(utils_root, per_line_flags_use_the_line_number)
{
    // The functions take a line index from 0 and the keys count from 1, so disable_in(0) reads
    // O_L1_DISABLE_IN. As with the delay, "7x" reads as 7 and "abc" as 0.
    write_store({{"O_L1_DISABLE_IN", "1"}, {"O_L2_DISABLE_OUT", "7x"}, {"O_L3_DISABLE_IN", "abc"}});
    EXPECT_EQ(disable_in(0), 1);
    EXPECT_EQ(disable_out(0), 0);
    EXPECT_EQ(disable_out(1), 7);
    EXPECT_EQ(disable_in(1), 0);
    EXPECT_EQ(disable_in(2), 0);
}

TEST_F(utils_root, settings_are_read_at_each_use)
{
    // This first read finds no key. A helper that remembered its first answer would still return 0
    // after the store is rewritten below.
    EXPECT_EQ(ivr_enable(), 0);
    write_store({{"IVR_ENABLE", "1"}});
    EXPECT_EQ(ivr_enable(), 1);
}

TEST_F(utils_root, formatted_key_longer_than_254_is_not_read)
{
    std::string k254(254, 'K'), k255(255, 'K');
    // Both entries spell the same 254-character key, so the map keeps one. It is exactly the key
    // that a 255-character name would turn into if it were cut, which is why the null result
    // further down proves the long name is refused and not shortened.
    write_store({{k254, "yes"}, {k255.substr(0, 254), "yes"}});
    EXPECT_STREQ(get_syscfg("%s", k254.c_str()), "yes");
    EXPECT_EQ(get_syscfg("%s", k255.c_str()), nullptr) << "a cut key must not read another setting";
    write_store({{"L3_FW_NUM_TO_VOIP", "100"}});
    EXPECT_STREQ(get_syscfg("L%d_FW_NUM_TO_VOIP", 3), "100");
    EXPECT_EQ(get_syscfg("L%d_FW_NUM_TO_VOIP", 4), nullptr);
}

// ---- authentication modes ---------------------------------------------------------

struct mode_case {
    const char *name;
    const char *value;
    int mode;
};

// The text has to match in full: a lower-case letter or a trailing blank gives AUTH_NONE, the same
// as an empty or absent key. The blank also has to survive the reading of the store for that row
// to hold.
const mode_case mode_cases[] = {
    {"passwd", "PASSWD", AUTH_PASSWD},
    {"trustlist", "TRUSTLIST", AUTH_TRUSTLIST},
    {"both", "PASSWD_TRUSTLIST", AUTH_PASSWD_TRUSTLIST},
    {"lower_case_is_none", "passwd", AUTH_NONE},
    {"trailing_blank_is_none", "PASSWD ", AUTH_NONE},
    {"empty_is_none", "", AUTH_NONE},
    {"absent_is_none", nullptr, AUTH_NONE},
};

class auth_mode : public utils_root, public ::testing::WithParamInterface<mode_case> {};

TEST_P(auth_mode, reads_both_directions_of_the_line)
{
    struct fxo_channel ch;
    memset(&ch, 0, sizeof(ch));
    ch.index = 1;
    store keys;
    if (GetParam().value) {
        keys["L2_FW2VOIP_AUTH_MODE"] = GetParam().value;
        keys["L2_FW2PSTN_AUTH_MODE"] = GetParam().value;
    }
    // In the rows that expect AUTH_NONE, a lookup that used the wrong line would find this key and
    // return AUTH_PASSWD.
    keys["L1_FW2VOIP_AUTH_MODE"] = "PASSWD"; // another line's key
    write_store(keys);
    EXPECT_EQ(fw2voip_auth_mode(&ch), GetParam().mode);
    EXPECT_EQ(fw2pstn_auth_mode(&ch), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(values, auth_mode, ::testing::ValuesIn(mode_cases),
                         param_name());

// ---- trust lists ----------------------------------------------------------------------

class trust_list : public utils_root {
protected:
    // Zeroed in SetUp because loading a list releases what the slots held before, so they have to
    // start out null. The loaded numbers are heap copies that the channel owns.
    struct fxo_channel ch;
    void SetUp() override
    {
        utils_root::SetUp();
        memset(&ch, 0, sizeof(ch));
        ch.index = 0;
    }
    void TearDown() override
    {
        // Slots that were not filled are null, which free() accepts, so the loop needs no test.
        for (char *&t : ch.trust_num)
            free(t);
        utils_root::TearDown();
    }
};

struct trust_case {
    const char *name;
    const char *pstn_caller; // null: no caller
    const char *voip_caller;
    int pstn;
    int voip;
};

const trust_case trust_cases[] = {
    {"first_pstn_number", "123", "", 1, 0},
    {"fifteenth_pstn_number", "999", "", 1, 0},
    {"sixteenth_is_not_read", "555", "", 0, 0},
    {"prefix_is_not_a_match", "12", "", 0, 0},
    {"longer_is_not_a_match", "1234", "", 0, 0},
    {"no_pstn_caller", nullptr, "", 0, 0},
    {"voip_number", nullptr, "0123", 0, 1},
    {"pstn_number_is_not_a_voip_number", nullptr, "123", 0, 0},
    {"voip_number_is_not_a_pstn_number", "0123", "", 0, 0},
    {"other_lines_number", "777", "777", 0, 0},
    {"empty_caller_matches_no_empty_slot", "", "", 0, 0},
};

class trust_match : public trust_list, public ::testing::WithParamInterface<trust_case> {};

TEST_P(trust_match, compares_whole_numbers_of_the_right_list)
{
    write_store({{"L1_PSTN_TRUST_NUM_1", "123"},
                 {"L1_PSTN_TRUST_NUM_2", ""},
                 {"L1_PSTN_TRUST_NUM_15", "999"},
                 {"L1_PSTN_TRUST_NUM_16", "555"},
                 {"L1_VOIP_TRUST_NUM_3", "0123"},
                 {"L2_PSTN_TRUST_NUM_1", "777"},
                 {"L2_VOIP_TRUST_NUM_1", "777"}});
    // Both lists have to be loaded before the comparisons, which work on the copies in the
    // channel.
    pstn_trust_list_init(&ch);
    voip_trust_list_init(&ch);
    char caller[32];
    if (GetParam().pstn_caller) {
        snprintf(caller, sizeof(caller), "%s", GetParam().pstn_caller);
        // pstn_caller is a pointer to the local buffer, while voip_caller is an array inside the
        // channel and is filled directly. A null pointer means that no caller is known.
        ch.pstn_caller = caller;
    }
    snprintf(ch.voip_caller, sizeof(ch.voip_caller), "%s", GetParam().voip_caller);
    EXPECT_EQ(pstn_trust_list_cmp(&ch), GetParam().pstn);
    EXPECT_EQ(voip_trust_list_cmp(&ch), GetParam().voip);
    // The channel belongs to the fixture and outlives the local buffer, so the pointer is taken
    // back before the buffer goes away.
    ch.pstn_caller = nullptr;
}

INSTANTIATE_TEST_SUITE_P(numbers, trust_match, ::testing::ValuesIn(trust_cases),
                         param_name());

TEST_F(trust_list, keeps_owned_copies_and_logs_each_number)
{
    write_store({{"L1_PSTN_TRUST_NUM_4", "4444"}, {"L1_VOIP_TRUST_NUM_1", "5555"}});
    // Capturing has to start before the lists are loaded, because the numbers are logged to stderr
    // while they are read. The log counts channels from 0, so the L1 keys appear as "channel0".
    testing::internal::CaptureStderr();
    pstn_trust_list_init(&ch);
    voip_trust_list_init(&ch);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("channel0 trust num 4444"), std::string::npos) << log;
    EXPECT_NE(log.find("channel0 trust num 5555"), std::string::npos);
    // PSTN number n is kept in slot n - 1, so number 4 is in slot 3.
    ASSERT_NE(ch.trust_num[3], nullptr);
    EXPECT_STREQ(ch.trust_num[3], "4444");
    // VoIP numbers follow the 15 PSTN slots in the same array, so VoIP number 1 is in slot 15.
    ASSERT_NE(ch.trust_num[15], nullptr);
    EXPECT_STREQ(ch.trust_num[15], "5555");
    write_store({});
    EXPECT_STREQ(ch.trust_num[3], "4444") << "the copy outlives the store's text";
    // reading again releases what was kept (no leak, no stale number)
    pstn_trust_list_init(&ch);
    // The key is gone from the store by now, so the slot has to be null again and not hold the
    // released copy.
    EXPECT_EQ(ch.trust_num[3], nullptr);
}

// ---- caller of a "ci" word -----------------------------------------------------------

struct cid_case {
    const char *name;
    const char *text;
    const char *number;
    const char *caller_name;
};

// Text up to the first comma is the number, and a closing parenthesis or the end of the text stops
// the parse. A further comma drops the name collected so far: "1,Bob,Al)" gives the number "1" and
// the name "Al".
const cid_case cid_cases[] = {
    {"number_and_name", "0123,Ann)", "0123", "Ann"},
    {"number_only", "0123)", "0123", ""},
    {"no_closing_parenthesis", "0123,Ann", "0123", "Ann"},
    {"name_only", ",Ann)", "", "Ann"},
    {"each_comma_restarts_the_name", "1,Bob,Al)", "1", "Al"},
    {"text_after_parenthesis_ignored", "55)66,Zed", "55", ""},
    {"empty", "", "", ""},
};

class parse_cid_case : public ::testing::TestWithParam<cid_case> {};

TEST_P(parse_cid_case, splits_number_and_name)
{
    // Filled beforehand so that an output left untouched shows up: empty input has to turn both
    // buffers into empty strings.
    char number[128] = "junk", name[128] = "junk";
    EXPECT_EQ(parse_cid(GetParam().text, number, sizeof(number), name, sizeof(name)), 0);
    EXPECT_STREQ(number, GetParam().number);
    EXPECT_STREQ(name, GetParam().caller_name);
}

INSTANTIATE_TEST_SUITE_P(texts, parse_cid_case, ::testing::ValuesIn(cid_cases),
                         param_name());

TEST(parse_cid, cuts_to_the_buffers)
{
    // Of the 300 digits 127 fit beside the terminator, and the rest are skipped up to the comma,
    // so the name is still found. "Annabel" is cut to "Ann" in its 4 bytes.
    std::string longnum(300, '9');
    char number[128], name[4];
    parse_cid((longnum + ",Annabel)").c_str(), number, sizeof(number), name, sizeof(name));
    EXPECT_EQ(strlen(number), 127u);
    EXPECT_STREQ(name, "Ann");
}

// ---- H.323 number -------------------------------------------------------------------

struct h323_case {
    const char *name;
    store keys;
    int index;
    const char *number;
};

// The index counts from 0, so index 1 reads H323_LINE2_NUMBER. An absent or unknown mode means
// group mode: of the groups with "1" in their H323_L1_IN_G key, the highest one with a number
// wins. Groups 2 and 5 give "500", but "200" when the number of group 5 is empty.
const h323_case h323_cases[] = {
    {"not_h323", {{"ENDPOINT_TYPE", "SIP"}, {"H323_CONFIG_MODE", "SINGLE_MODE"}, {"H323_PHONE_NUM", "100"}}, 0, ""},
    {"single_mode", {{"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "SINGLE_MODE"}, {"H323_PHONE_NUM", "100"}}, 0,
     "100"},
    {"line_mode", {{"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "LINE_MODE"}, {"H323_LINE2_NUMBER", "202"}}, 1,
     "202"},
    {"line_mode_other_line", {{"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "LINE_MODE"}, {"H323_LINE2_NUMBER", "202"}},
     0, ""},
    {"group_mode_last_group_wins",
     {{"ENDPOINT_TYPE", "H323"},
      {"H323_L1_IN_G2", "1"},
      {"H323_GROUP2_NUMBER", "200"},
      {"H323_L1_IN_G5", "1"},
      {"H323_GROUP5_NUMBER", "500"}},
     0,
     "500"},
    {"group_mode_empty_number_skipped",
     {{"ENDPOINT_TYPE", "H323"},
      {"H323_CONFIG_MODE", "OTHER"},
      {"H323_L1_IN_G2", "1"},
      {"H323_GROUP2_NUMBER", "200"},
      {"H323_L1_IN_G5", "1"},
      {"H323_GROUP5_NUMBER", ""}},
     0,
     "200"},
    {"group_not_joined", {{"ENDPOINT_TYPE", "H323"}, {"H323_L1_IN_G2", "0"}, {"H323_GROUP2_NUMBER", "200"}}, 0, ""},
};

class h323_num : public utils_root, public ::testing::WithParamInterface<h323_case> {};

TEST_P(h323_num, follows_the_config_mode)
{
    write_store(GetParam().keys);
    // A line without a number gives an empty string and not null; EXPECT_STREQ tells the two
    // apart.
    EXPECT_STREQ(get_h323_num(GetParam().index), GetParam().number);
}

INSTANTIATE_TEST_SUITE_P(modes, h323_num, ::testing::ValuesIn(h323_cases),
                         param_name());

// ---- auxiliary programs ------------------------------------------------------------------

TEST_F(utils_root, set_gain_starts_the_program_once_per_state_change)
{
    recording_program("set_gain", "gain.out");
    struct fxo_channel ch;
    memset(&ch, 0, sizeof(ch));
    ch.index = 2;
    // gain_state starts out empty, so the first call differs from it and starts the program. The
    // second call finds "cnt" already recorded and starts nothing.
    set_gain(&ch, "cnt");
    set_gain(&ch, "cnt");
    EXPECT_STREQ(ch.gain_state, "cnt");
    set_gain(&ch, "ecfilter");
    std::string out = wait_lines("gain.out", 2);
    // Two lines are what a correct run leaves, so waiting for them cannot reveal a third. The
    // pause gives a surplus start time to write before the file is read again.
    usleep(100000);
    out = wait_lines("gain.out", 2);
    EXPECT_NE(out.find("set_gain 2 cnt\n"), std::string::npos) << out;
    EXPECT_NE(out.find("set_gain 2 ecfilter\n"), std::string::npos) << out;
    // The first and the last occurrence coincide when "cnt" was written once.
    EXPECT_EQ(out.find("cnt"), out.rfind("cnt")) << "started twice for the same state: " << out;
}

TEST_F(utils_root, reset_gain_leaves_the_gain_state)
{
    recording_program("reset_gain", "reset.out");
    struct fxo_channel ch;
    memset(&ch, 0, sizeof(ch));
    ch.index = 5;
    strcpy(ch.gain_state, "idle");
    reset_gain(&ch);
    EXPECT_NE(wait_lines("reset.out", 1).find("reset_gain 5\n"), std::string::npos);
    EXPECT_STREQ(ch.gain_state, "idle");
}

TEST_F(utils_root, reload_dsp_runs_only_when_reloads_are_enabled)
{
    recording_program("reload_dsp", "reload.out");
    reload_dsp(1);
    // That nothing happens cannot be polled for, so the test waits a fixed time and then reads the
    // file once.
    usleep(200000);
    EXPECT_EQ(wait_lines("reload.out", 0), "");
    // reload_count() turns this into 30; what matters here is that it is no longer 0. The argument
    // 2 in the next call tells its line from one left by the first call.
    write_store({{"AUTO_RELOAD_COUNT", "5"}});
    reload_dsp(2);
    EXPECT_NE(wait_lines("reload.out", 1).find("reload_dsp 2\n"), std::string::npos);
}

TEST_F(utils_root, killall_finds_the_daemon_started_by_its_path)
{
    std::string mg = root + "/usr/bin/mg";
    // A copy of sleep under the name mg gives the process the name that killall looks for.
    ASSERT_EQ(system(("cp /bin/sleep " + mg).c_str()), 0);
    pid_t pid = fork();
    if (pid == 0) {
        execl(mg.c_str(), mg.c_str(), "30", (char *)nullptr);
        // Reached if execl fails. _exit keeps the child from going on with the tests and from
        // flushing the parent's buffered output a second time.
        _exit(127);
    }
    // Until the child has reached execl it still runs as the test program and could not be found
    // as mg.
    usleep(200000);
    killall("mg", SIGTERM);
    int status = 0;
    // If the signal missed, sleep would end by itself after 30 s. The wait is therefore bounded,
    // and WIFSIGNALED then reports the failure.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(utils_root, default_peer_path_is_the_lines_client_socket)
{
    struct sockaddr_un peer;
    socklen_t len = 0;
    // The line number goes into the path as it is, with no shift to counting from 1: 3 gives
    // ".ippui_cli3".
    set_default_path(&peer, &len, 3);
    EXPECT_EQ(peer.sun_family, AF_UNIX);
    EXPECT_EQ(std::string(peer.sun_path), root + "/tmp/.ippui_cli3");
    EXPECT_EQ(len, sizeof(struct sockaddr_un)) << "a length above the record is refused by the kernel";
}

TEST_F(utils_root, watchdog_state_goes_to_the_store)
{
    set_watchdog_state("1000");
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "1000");
    set_watchdog_state("100");
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "100");
}

TEST_F(utils_root, time_zone_sign_is_turned_and_times_formatted)
{
    // POSIX counts the offset in TZ westward, so "CST+8" taken literally would be eight hours
    // behind UTC. 86400 is midnight UTC on 2 January, hence 08:00 once the sign is turned.
    write_store({{"TZ", "CST+8"}});
    char buf[32];
    // "CST+8" becomes "CST-8": eight hours east of UTC
    EXPECT_STREQ(format_time(86400, buf, sizeof(buf)), "1970-01-02 08:00:00");
    // The turned value is left in the environment of the process, where the C library's time
    // functions look for it.
    EXPECT_STREQ(getenv("TZ"), "CST-8");
    // Time 0 stands for the present moment. Its text changes from run to run, so the length is
    // checked: four fields of two digits.
    EXPECT_EQ(strlen(format_time(0, buf, sizeof(buf))), 8u) << "month, day, hour, minute of now";
}

} // namespace
