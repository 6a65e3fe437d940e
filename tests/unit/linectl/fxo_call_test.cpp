// The call states of the FXO machine on a whole line (linesim serves the
// DSP, a peer stands for sip-agent): dialling toward VoIP with the plan's
// completeness test, "#" and the time-outs; the call in progress with its
// keys, answer, reversals and hang-ups; "PDIAL"; the star commands.
#include "auth_line.h"

#include "auto_dial.h"
#include "dial_plan.h"
#include "fxo_call.h"
#include "fxo_channel.h"
#include "fxo_idle.h"
#include "ipp.h"
#include "lc_app.h"
#include "state_machine.h"
#include "shared/param_name.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using words_t = std::vector<std::string>;
using keys_t = std::map<std::string, std::string>;

const char IDLE[] = "FXO IDLE STATE";
const char DIAL[] = "FXO DIAL STATE";
const char CALLING[] = "FXO CALLING STATE";
const char STAR[] = "STAR CMD STATE";
const char VOIP_AUTH[] = "VOIP AUTH STATE";

int timer_ms(struct fxo_channel *ch)
{
    return timer_running(ch->sm.timer) ? timer_interval(ch->sm.timer) : -1;
}

int rows(const struct event_entry *t)
{
    int n = 0;
    while (t[n].event)
        n++;
    return n;
}

// ---- the tables --------------------------------------------------------------------------

TEST(fxo_call, tables_hold_every_row_once)
{
    EXPECT_EQ(rows(fxo_calling_state), 19);
    EXPECT_EQ(rows(fxo_dial_state), 11);
    EXPECT_EQ(rows(star_cmd_state), 4);
    for (const auto *t : {fxo_calling_state, fxo_dial_state, fxo_dial2_state, star_cmd_state})
        EXPECT_EQ(linectl_table_fault(t), -1);
    // the second dial table is the first without "IPPINFO_IDLE", row by row
    std::vector<std::pair<std::string, event_handler>> want;
    for (const auto *r = fxo_dial_state; r->event; r++)
        if (strcasecmp(r->event, "IPPINFO_IDLE") != 0)
            want.emplace_back(r->event, r->handler);
    std::vector<std::pair<std::string, event_handler>> got;
    for (const auto *r = fxo_dial2_state; r->event; r++)
        got.emplace_back(r->event, r->handler);
    EXPECT_EQ(got, want);
}

// ---- a line in a call state --------------------------------------------------------------

class call_line : public auth_line {
protected:
    void press(const char *k)
    {
        const char *ev = k[0] == '#' ? "PoundKeyPress" : k[0] == '*' ? "StarKeyPress" : "DTMFKeyPress";
        linectl_emit_event(ch, ev, (void *)k);
    }

    void press_all(const std::string &keys)
    {
        for (char c : keys) {
            char k[2] = {c, '\0'};
            press(k);
        }
    }

    // A PSTN caller is answered and dials: "hd", "FXO DIAL STATE".
    void enter_dial(const keys_t &keys)
    {
        make_line(keys);
        if (IsSkipped())
            return;
        linectl_emit_event(ch, "PSTNIncoming", nullptr);
        run_collect(20);
        ASSERT_EQ(state(), DIAL);
        ASSERT_EQ(words(), words_t{"hd\n"});
    }

    // A VoIP call dialled out on the line: "FXO CALLING STATE", seized.
    void enter_voip_call(const keys_t &keys)
    {
        make_line(keys);
        if (IsSkipped())
            return;
        say("fw 5551234");
        ASSERT_EQ(state(), CALLING);
        ASSERT_EQ(ch->in_use, 1);
        words();
    }

    // A PSTN call forwarded to the predefined number, not yet answered.
    void enter_forward(const keys_t &keys = {})
    {
        keys_t all = keys;
        all["L1_FW_NUM_TO_VOIP"] = "5550000";
        make_line(all);
        if (IsSkipped())
            return;
        linectl_emit_event(ch, "PSTNIncoming", nullptr);
        ASSERT_EQ(state(), CALLING);
        ASSERT_EQ(ch->in_use, 2);
        run_collect(20);
        words();
    }

    int echo_words(unsigned value)
    {
        return (int)records({"\"op\": \"echo\"", "\"value\": " + std::to_string(value) + "}"}).size();
    }
};

// ---- FXO DIAL STATE ----------------------------------------------------------------------

struct dial_case {
    const char *name;
    const char *plan;   // "L1_V_DIGIT_MAP"
    const char *keys;   // pressed in turn
    bool time_out;      // the state timer then expires
    words_t words;
    const char *state;
    int timer;          // [ms], -1 none
};

const dial_case DIAL_CASES[] = {
    {"first_key_waits_15_s", "9xxx", "", false, {}, DIAL, 15000},
    {"next_key_waits_5_s", "9xxx", "912", false, {}, DIAL, 5000},
    {"complete_number_goes_at_once", "9xxx", "9123", false, {"9123\n"}, CALLING, -1},
    {"completed_number_is_rewritten", "9xxx:-9", "9123", false, {"123\n"}, CALLING, -1},
    {"incomplete_number_goes_on_the_time_out", "9xxx", "56", true, {"56\n"}, CALLING, -1},
    {"pound_ends_the_number", "9xxx", "12#", false, {"12#\n"}, CALLING, 60000},
    {"star_waits_for_a_digit", "9xxx", "*", false, {}, DIAL, 5000},
    {"unknown_star_code_is_dialled", "9xxx", "*05", false, {"*05\n"}, CALLING, -1},
    {"star_command_sends_nothing", "9xxx", "*01", false, {}, STAR, -1},
    {"no_key_hangs_up", "9xxx", "", true, {"hu\n"}, IDLE, -1},
};

class dial_table : public call_line, public ::testing::WithParamInterface<dial_case> {};

TEST_P(dial_table, keys_in_the_dial_state)
{
    const dial_case &c = GetParam();
    enter_dial({{"L1_V_DIGIT_MAP", c.plan}});
    if (IsSkipped())
        return;
    press_all(c.keys);
    if (c.time_out)
        linectl_emit_event(ch, "OnTimedOut", nullptr);
    run_collect(20);
    EXPECT_EQ(words(), c.words);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(timer_ms(ch), c.timer);
}

INSTANTIATE_TEST_SUITE_P(fxo_call, dial_table, ::testing::ValuesIn(DIAL_CASES),
                         param_name());

TEST_F(call_line, pound_sets_the_echo_canceller_and_completion_clears_the_rules)
{
    enter_dial({{"L1_V_DIGIT_MAP", "9xxx"}});
    if (IsSkipped())
        return;
    press_all("12#");
    run_collect(20);
    EXPECT_EQ(echo_words(32), 1); // tail setting 16
    EXPECT_STREQ(ch->sm.digits, "");
    EXPECT_STREQ(ch->override_rule, "");
    EXPECT_EQ(ch->exact_match, 0);
}

TEST_F(call_line, keys_beyond_127_are_dropped)
{
    enter_dial({});
    if (IsSkipped())
        return;
    for (int i = 0; i < 130; i++)
        press("5");
    EXPECT_EQ(strlen(ch->sm.digits), 127u);
    linectl_emit_event(ch, "OnTimedOut", nullptr);
    run_collect(20);
    EXPECT_EQ(words(), words_t{std::string(127, '5') + "\n"});
}

TEST_F(call_line, second_dial_table_is_kept_and_ignores_idle)
{
    enter_dial({});
    if (IsSkipped())
        return;
    fxo_load(ch, FXO_DIAL_STATE_NAME, fxo_dial2_state, FXO_DIAL_FIRST_KEY, 1, nullptr);
    press("4");
    EXPECT_EQ(ch->sm.table, fxo_dial2_state);
    say("idle");
    EXPECT_EQ(state(), DIAL);
    EXPECT_STREQ(ch->sm.digits, "4");
}

TEST_F(call_line, dial_tone_of_sip_agent_plays_tone_or_prompt)
{
    enter_dial({});
    if (IsSkipped())
        return;
    say("dl");
    EXPECT_FALSE(records({"\"op\": \"tone\"", "\"value\": 1}"}).empty());
    store({{"TELPORT", "1"}, {"IVR_ENABLE", "1"}});
    say("dl");
    EXPECT_STREQ(ch->audio.ivr_path, "/usr/au/enter");
    EXPECT_EQ(ch->audio.ivr_repeat, 0);
}

// The number cannot be sent: the send's failure path hangs the line up once
// (its own "hu" fails too without starting it again) and the line waits.
TEST_F(call_line, failed_send_of_the_number_ends_once_and_waits)
{
    enter_dial({{"L1_V_DIGIT_MAP", "9xxx"}});
    if (IsSkipped())
        return;
    peer->close_now();
    set_debug_level(4);
    ::testing::internal::CaptureStderr();
    press_all("9123");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state(), STAR);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(ch->login, 0);
    EXPECT_EQ(key("STATUS_LINE0"), "LOGOUT");
    size_t n = 0;
    for (size_t p = err.find("): sock "); p != std::string::npos; p = err.find("): sock ", p + 1))
        n++;
    EXPECT_EQ(n, 2u) << err;
    // sip-agent is back and its link ends the wait
    peer.reset(new ipp_peer(root, 0));
    say("RSIP");
    EXPECT_EQ(state(), IDLE);
}

// ---- FXO CALLING STATE -------------------------------------------------------------------

struct key_case {
    const char *name;
    keys_t keys;
    words_t words;
};

const key_case KEY_CASES[] = {
    {"keys_go_to_sip_agent", {}, {"5\n", "*\n", "#\n"}},
    {"in_band_on_a_sip_gateway", {{"ENDPOINT_TYPE", "SIP"}, {"INBAND_DTMF", "1"}}, {}},
    {"in_band_on_an_h323_gateway", {{"H323_INBAND_DTMF", "1"}}, {}},
    {"h323_key_ignored_on_sip", {{"ENDPOINT_TYPE", "SIP"}, {"H323_INBAND_DTMF", "1"}}, {"5\n", "*\n", "#\n"}},
};

class key_table : public call_line, public ::testing::WithParamInterface<key_case> {};

TEST_P(key_table, keys_during_a_call)
{
    enter_voip_call(GetParam().keys);
    if (IsSkipped())
        return;
    press_all("5*#");
    run_collect(20);
    EXPECT_EQ(words(), GetParam().words);
    EXPECT_EQ(state(), CALLING);
}

INSTANTIATE_TEST_SUITE_P(fxo_call, key_table, ::testing::ValuesIn(KEY_CASES),
                         param_name());

TEST_F(call_line, answer_seizes_reports_and_sets_the_echo_canceller_later)
{
    enter_forward();
    if (IsSkipped())
        return;
    put_file("/usr/bin/set_gain", "#!/bin/sh\necho \"$@\" >> \"$GW_ROOT/tmp/gain.log\"\n");
    chmod((root + "/usr/bin/set_gain").c_str(), 0755);
    ASSERT_STRNE(ch->gain_state, "cnt");
    say("CONNECTED");
    EXPECT_EQ(words(), words_t{"hd\n"});
    EXPECT_EQ(ch->in_use, 1);
    EXPECT_STREQ(ch->gain_state, "cnt");
    EXPECT_EQ(timer_ms(ch), 2000);
    EXPECT_STREQ(ch->sm.timeout_event, "OnSetEC");
    EXPECT_EQ(timer_running(ch->ecfilter_timer), 1);
    EXPECT_EQ(echo_words(64), 0);
    run_collect(2100);
    EXPECT_EQ(echo_words(64), 1); // tail setting 32
    EXPECT_EQ(state(), CALLING);
    // once answered, ringing that stops changes nothing
    linectl_emit_event(ch, "PSTNReleaseCall", nullptr);
    EXPECT_EQ(state(), CALLING);
    EXPECT_EQ(words(), words_t{});
    // the gain program was started for the answered line
    std::string gains;
    for (int i = 0; i < 150 && gains.find("0 cnt\n") == std::string::npos; i++, usleep(20000))
        gains = read_file("/tmp/gain.log");
    EXPECT_NE(gains.find("0 cnt\n"), std::string::npos) << gains;
}

TEST_F(call_line, ringing_that_stops_before_the_answer_ends_a_forward)
{
    enter_forward();
    if (IsSkipped())
        return;
    EXPECT_EQ(timer_ms(ch), 60000);
    linectl_emit_event(ch, "PSTNReleaseCall", nullptr);
    run_collect(20);
    EXPECT_EQ(words(), words_t{"hu\n"});
    EXPECT_EQ(state(), IDLE);
    EXPECT_EQ(ch->in_use, 0);
}

struct reversal_case {
    const char *name;
    keys_t keys;
    words_t words; // at once
    int timer;     // [ms] then, -1 none
    const char *event;
};

const reversal_case REVERSAL_CASES[] = {
    {"early_media_with_delay", {{"EARLY_MEDIA", "1"}, {"LRVS_DELAY", "3"}}, {}, 3000, "SWLineRvs"},
    {"early_media_at_once", {{"EARLY_MEDIA", "1"}, {"LRVS_DELAY", "0"}}, {"hd\n"}, -1, "OnTimedOut"},
    {"delay_above_60_is_60", {{"EARLY_MEDIA", "1"}, {"LRVS_DELAY", "90"}}, {}, 60000, "SWLineRvs"},
    // without early media the answer was reported 1.2 s after seizing
    {"no_early_media", {}, {}, 1200, "SWHookUP"},
};

class reversal_table : public call_line, public ::testing::WithParamInterface<reversal_case> {};

TEST_P(reversal_table, first_reversal_reports_the_answer)
{
    const reversal_case &c = GetParam();
    enter_voip_call(c.keys);
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "LineRvs", nullptr);
    run_collect(20);
    EXPECT_EQ(words(), c.words);
    EXPECT_EQ(timer_ms(ch), c.timer);
    EXPECT_STREQ(ch->sm.timeout_event, c.event);
    EXPECT_EQ(state(), CALLING);
}

INSTANTIATE_TEST_SUITE_P(fxo_call, reversal_table, ::testing::ValuesIn(REVERSAL_CASES),
                         param_name());

TEST_F(call_line, second_reversal_hangs_up_with_two_hu)
{
    enter_voip_call({{"EARLY_MEDIA", "1"}});
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "PSTNCallDrop", nullptr);
    run_collect(20);
    EXPECT_EQ(words(), (words_t{"hu\n", "hu\n"}));
    EXPECT_EQ(state(), IDLE);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(ch->dialout, nullptr);
}

struct end_case {
    const char *event;  // raised on the line, or a word of sip-agent
    bool word;
};

const end_case END_CASES[] = {
    {"idle", true}, {"bz", true}, {"BZ_TONE_DETECTED", false}, {"LineDiscnt", false}, {"OnTimedOut", false},
};

class end_table : public call_line, public ::testing::WithParamInterface<end_case> {};

TEST_P(end_table, call_ends_on_hook)
{
    enter_voip_call({});
    if (IsSkipped())
        return;
    if (GetParam().word)
        say(GetParam().event);
    else
        linectl_emit_event(ch, GetParam().event, nullptr);
    run_collect(20);
    EXPECT_EQ(state(), IDLE);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(words(), words_t{"hu\n"});
}

INSTANTIATE_TEST_SUITE_P(fxo_call, end_table, ::testing::ValuesIn(END_CASES),
                         [](const auto &i) { return std::string(i.param.event); });

TEST_F(call_line, ring_back_music_and_stop)
{
    enter_voip_call({});
    if (IsSkipped())
        return;
    say("wt");
    EXPECT_FALSE(records({"\"op\": \"tone\"", "\"value\": 2}"}).empty());
    say("music");
    EXPECT_STREQ(ch->audio.ivr_path, "/usr/au/music");
    EXPECT_EQ(ch->audio.ivr_repeat, 1);
    EXPECT_EQ(timer_interval(ch->audio.ivr_timer), 500);
    say("ss");
    EXPECT_EQ(timer_running(ch->audio.ivr_timer), 0);
}

// ---- PDIAL -------------------------------------------------------------------------------

struct pdial_case {
    const char *name;
    keys_t keys;
    const char *word;
    const char *job; // digits of the dial-out job, null none
};

const pdial_case PDIAL_CASES[] = {
    {"number_dialled", {}, "PDIAL  5551234", "5551234"},
    {"rewritten_by_the_pstn_plan", {{"L1_P_DIGIT_MAP", "9xx:-9"}}, "PDIAL 912", "12"},
    {"plan_defaults", {{"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "SINGLE_MODE"}, {"H323_PHONE_NUM", "800"}},
     "PDIAL 800123", "123"},
    {"map_rules_first", {{"L1_P_DIGIT_MAP", "9xx:-9"}, {"USE_LOADED_DIGIT_MAP", "1"}}, "PDIAL 912", "912"},
    {"emptied_number_dials_nothing", {{"L1_P_DIGIT_MAP", "9xx:x"}}, "PDIAL 912", nullptr},
    {"blank_number_dials_nothing", {}, "PDIAL   ", nullptr},
};

class pdial_table : public call_line, public ::testing::WithParamInterface<pdial_case> {};

TEST_P(pdial_table, pdial_during_a_call)
{
    const pdial_case &c = GetParam();
    put_file("/tmp/digit_map", "9xx:|");
    load_digit_map();
    enter_forward(c.keys);
    if (IsSkipped())
        return;
    say(c.word);
    if (c.job) {
        ASSERT_NE(ch->dialout, nullptr);
        EXPECT_STREQ(ch->dialout->digits, c.job);
        EXPECT_EQ(ch->in_use, 1);
        EXPECT_EQ(timer_ms(ch), -1); // the forward's 60 s are over
    } else {
        EXPECT_EQ(ch->dialout, nullptr);
        EXPECT_EQ(timer_ms(ch), 60000);
    }
    EXPECT_EQ(state(), CALLING);
    EXPECT_STREQ(ch->override_rule, "");
    unlink((root + "/tmp/digit_map").c_str());
    load_digit_map();
}

INSTANTIATE_TEST_SUITE_P(fxo_call, pdial_table, ::testing::ValuesIn(PDIAL_CASES),
                         param_name());

// Dialled from the password dialogue of a VoIP caller: the keys of sip-agent
// are played on the line again instead of being taken as the password.
TEST_F(call_line, pdial_in_voip_authentication_ends_the_key_capture)
{
    make_line({{"L1_FW2PSTN_AUTH_MODE", "PASSWD"}, {"L1_FW_TO_PSTN_PASSWD", "42"}});
    if (IsSkipped())
        return;
    say("fw 777");
    ASSERT_EQ(state(), VOIP_AUTH);
    say("DTMF 4");
    ASSERT_EQ(ch->net_key, 1);
    say("PDIAL 5551234");
    EXPECT_EQ(state(), CALLING);
    ASSERT_NE(ch->dialout, nullptr);
    EXPECT_EQ(ch->voip_auth, 0);
    EXPECT_EQ(ch->net_key, 0);
    words();
    say("DTMF 7");
    EXPECT_EQ(words(), words_t{}); // not echoed back as a key
    EXPECT_STREQ(ch->audio.dtmf_q, "7");
}

// ---- star commands -----------------------------------------------------------------------

struct star_case {
    const char *name;
    keys_t keys;
    const char *number;
    int result;
    const char *spoken; // "" nothing
    const char *lang;
};

const star_case STAR_CASES[] = {
    {"ppp_address_in_english", {{"@ppp0_ip", "10.0.0.9"}, {"@eth0_ip", "1.1.1.1"}}, "*01", 2, "10.0.0.9", "en_US"},
    {"lan_device_when_no_ppp", {{"LAN_PORT_DEV", "eth1"}, {"@eth1_ip", "1.2"}}, "*01", 2, "1.2", "en_US"},
    {"no_address_speaks_zero", {}, "*00", 2, "0", "zh_CN"},
    {"second_port_in_chinese", {{"@eth1_ip", "5.6"}}, "*02", 2, "5.6", "zh_CN"},
    {"other_code_is_not_a_command", {{"@ppp0_ip", "10.0.0.9"}}, "*03", 0, "", ""},
};

class star_table : public call_line, public ::testing::WithParamInterface<star_case> {};

TEST_P(star_table, star_command_speaks_an_address)
{
    const star_case &c = GetParam();
    make_line(c.keys);
    if (IsSkipped())
        return;
    char number[DIAL_NUMBER_LEN];
    snprintf(number, sizeof(number), "%s", c.number);
    EXPECT_EQ(handle_star_cmd(ch, number), c.result);
    EXPECT_STREQ(ch->audio.text, c.spoken);
    EXPECT_STREQ(ch->audio.lang, c.lang);
}

INSTANTIATE_TEST_SUITE_P(fxo_call, star_table, ::testing::ValuesIn(STAR_CASES),
                         param_name());

} // namespace
