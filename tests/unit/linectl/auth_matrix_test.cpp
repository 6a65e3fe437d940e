// The FXO machine's idle, authentication and self-test states on a whole
// line (linesim serves the DSP): the authentication matrix over mode,
// password and trust list for PSTN and VoIP callers, the password dialogues
// with their refusals and timers, the self test's steps, and the failed-send
// path during a call.
#include "auth_line.h"

#include "auto_dial.h"
#include "fxo_channel.h"
#include "fxo_idle.h"
#include "ipp.h"
#include "lc_app.h"
#include "state_machine.h"
#include "shared/param_name.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using words_t = std::vector<std::string>;

// The names are compared as text with sm.state_name, so the spelling, "FAILE" included, has to
// stay equal to the machine's own.
const char IDLE[] = "FXO IDLE STATE";
const char DIAL[] = "FXO DIAL STATE";
const char CALLING[] = "FXO CALLING STATE";
const char PSTN_AUTH[] = "PSTN AUTH STATE";
const char VOIP_AUTH[] = "VOIP AUTH STATE";
const char HW_FAIL[] = "FXO HW FAILE STATE";

// Gives the length the timer was set to, not the time left, so a test may run the loop for 20 ms
// and still expect exactly 15000. A stopped timer gives -1, which keeps it apart from a real
// interval.
int timer_ms(struct fxo_channel *ch)
{
    return timer_running(ch->sm.timer) ? timer_interval(ch->sm.timer) : -1;
}

// ---- the state tables ------------------------------------------------------------------

struct table_case {
    const char *name;
    const struct event_entry *table;
    // Exact number of rows before the terminator; 0 leaves the number open and asks only for a
    // table that is not empty.
    int rows;
};

const table_case TABLE_CASES[] = {
    {"idle", fxo_idle_state, 10},       {"hw_fail", fxo_hw_fail_state, 6},
    {"voip_auth", voip_auth_state, 10}, {"pstn_auth", pstn_auth_state, 11},
    {"calling", fxo_calling_state, 0},  {"dial", fxo_dial_state, 0},
    {"dial2", fxo_dial2_state, 0},      {"star_cmd", star_cmd_state, 0},
};

class tables : public ::testing::TestWithParam<table_case> {};

// Checks each table twice: linectl_table_fault has to find no faulty row, which it reports as -1,
// and the row count has to fit the case. A row added to one of the four counted tables therefore
// needs its number changed in TABLE_CASES.
TEST_P(tables, rows_are_sound)
{
    const table_case &c = GetParam();
    EXPECT_EQ(linectl_table_fault(c.table), -1);
    int n = 0;
    // A null event name ends a table, so the count leaves the terminator out.
    while (c.table[n].event)
        n++;
    if (c.rows) {
        EXPECT_EQ(n, c.rows);
    } else {
        EXPECT_GT(n, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(auth, tables, ::testing::ValuesIn(TABLE_CASES),
                         param_name());

TEST(auth, dial2_is_dial_without_idle)
{
    // Looks for an event by name without regard to case and stops at the null event. Only the
    // presence of a row is tested, not its handler or next state.
    auto has = [](const struct event_entry *t, const char *ev) {
        for (; t->event; t++)
            if (strcasecmp(t->event, ev) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(has(fxo_dial_state, "IPPINFO_IDLE"));
    EXPECT_FALSE(has(fxo_dial2_state, "IPPINFO_IDLE"));
    // every state that carries a call ends it on busy tone
    for (const auto *t : {fxo_idle_state, voip_auth_state, pstn_auth_state, fxo_calling_state, fxo_dial_state,
                          fxo_dial2_state, star_cmd_state})
        EXPECT_TRUE(has(t, "BZ_TONE_DETECTED"));
    // The hardware failure state is the counterexample: it carries no call, so it has no row for
    // busy tone.
    EXPECT_FALSE(has(fxo_hw_fail_state, "BZ_TONE_DETECTED"));
}

// ---- PSTN callers ---------------------------------------------------------------------

struct pstn_case {
    const char *name;
    const char *mode;      // "L1_FW2VOIP_AUTH_MODE", null: absent
    const char *passwd;    // "L1_FW_TO_VOIP_PASSWD", null: absent
    // The number goes into slot 3 of the trust list with the other slots left unset, so a match
    // also shows that the search gets past absent entries.
    const char *listed;    // "L1_PSTN_TRUST_NUM_3", null: absent
    const char *caller;    // caller ID, null: none
    const char *predefined; // "L1_FW_NUM_TO_VOIP"
    // State expected 20 ms after the incoming call, before the timer of that state can have run
    // out.
    const char *state;
    // Exact words in their order of arrival, newline included; an extra or missing word fails the
    // case.
    words_t words;
    bool refused;          // on-hook again 250 ms later
};

// The outcome follows from three questions: is the caller listed, is there a password, and is a
// number predefined. With PASSWD_TRUSTLIST, caller 0123 and 0999 in the list, a password of "1234"
// leads to PSTN_AUTH, while no password leads to refusal. In PASSWD mode an absent or empty
// password lets the call through. A predefined number turns DIAL into CALLING and adds the RPID
// word and the number around "hd".
const pstn_case PSTN_CASES[] = {
    // no authentication
    {"none", nullptr, nullptr, nullptr, "0123", nullptr, DIAL, {"hd\n"}, false},
    {"other_text_is_none", "passwd", "1234", nullptr, "0123", nullptr, DIAL, {"hd\n"}, false},
    {"none_predefined", nullptr, nullptr, nullptr, "0123", "5551234", CALLING,
     {"RPID 0123\n", "hd\n", "5551234\n"}, false},
    // password
    {"passwd", "PASSWD", "1234", nullptr, "0123", nullptr, PSTN_AUTH, {"hd\n"}, false},
    {"passwd_empty_lets_through", "PASSWD", "", nullptr, "0123", nullptr, DIAL, {"hd\n"}, false},
    {"passwd_absent_lets_through", "PASSWD", nullptr, nullptr, "0123", "777", CALLING,
     {"RPID 0123\n", "hd\n", "777\n"}, false},
    // trust list
    {"trust_listed", "TRUSTLIST", nullptr, "0123", "0123", nullptr, DIAL, {"hd\n"}, false},
    {"trust_listed_predefined", "TRUSTLIST", "1234", "0123", "0123", "777", CALLING,
     {"RPID 0123\n", "hd\n", "777\n"}, false},
    {"trust_not_listed", "TRUSTLIST", nullptr, "0999", "0123", nullptr, IDLE, {"hd\n"}, true},
    {"trust_no_caller_id", "TRUSTLIST", nullptr, "0123", nullptr, nullptr, IDLE, {"hd\n"}, true},
    {"trust_prefix_is_not_a_match", "TRUSTLIST", nullptr, "012", "0123", nullptr, IDLE, {"hd\n"}, true},
    // both
    {"both_listed", "PASSWD_TRUSTLIST", "1234", "0123", "0123", nullptr, DIAL, {"hd\n"}, false},
    {"both_not_listed_passwd", "PASSWD_TRUSTLIST", "1234", "0999", "0123", nullptr, PSTN_AUTH, {"hd\n"}, false},
    {"both_not_listed_no_passwd", "PASSWD_TRUSTLIST", nullptr, "0999", "0123", nullptr, IDLE, {"hd\n"}, true},
};

class pstn_matrix : public auth_line, public ::testing::WithParamInterface<pstn_case> {};

// Builds the store from the fields that are not null, raises one incoming call and compares state,
// words and timer. Null leaves a key out altogether, which is a different case from an empty value
// such as the one in passwd_empty_lets_through.
TEST_P(pstn_matrix, incoming_call)
{
    const pstn_case &c = GetParam();
    std::map<std::string, std::string> keys;
    if (c.mode)
        keys["L1_FW2VOIP_AUTH_MODE"] = c.mode;
    if (c.passwd)
        keys["L1_FW_TO_VOIP_PASSWD"] = c.passwd;
    if (c.listed)
        keys["L1_PSTN_TRUST_NUM_3"] = c.listed;
    if (c.predefined)
        keys["L1_FW_NUM_TO_VOIP"] = c.predefined;
    make_line(keys);
    if (IsSkipped())
        return;
    // The caller ID has to be set before the event, because the trust list decision and the RPID
    // word depend on it. The channel gets a heap copy, not a pointer into the constant table.
    if (c.caller)
        ch->pstn_caller = strdup(c.caller);
    EXPECT_EQ(linectl_emit_event(ch, "PSTNIncoming", nullptr), 0);
    run_collect(20);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(words(), c.words);
    if (c.refused) {
        // A refused call is already back in the idle state here, yet the line is still answered;
        // the 250 ms timer with HookDown is what will put it on-hook.
        EXPECT_EQ(timer_ms(ch), 250);
        EXPECT_STREQ(ch->sm.timeout_event, "HookDown");
        // 400 ms leaves room for the 250 ms timer, after which "hu" has been sent and in_use is
        // cleared.
        run_collect(400);
        EXPECT_EQ(words(), words_t{"hu\n"});
        EXPECT_EQ(ch->in_use, 0);
        EXPECT_EQ(state(), IDLE);
    } else if (strcmp(c.state, CALLING) == 0) {
        // Waiting for the VoIP side to answer gets 60 s, whereas the states that wait for keys,
        // dialling and password, get 15 s.
        EXPECT_EQ(timer_ms(ch), 60000);
    } else {
        EXPECT_EQ(timer_ms(ch), 15000);
    }
}

INSTANTIATE_TEST_SUITE_P(auth, pstn_matrix, ::testing::ValuesIn(PSTN_CASES),
                         param_name());

// Measures the pause on the peer's side. No caller ID and no list entry are given, so TRUSTLIST
// mode refuses the call.
TEST_F(auth_line, refused_pstn_call_hears_hd_then_hu_250_ms_later)
{
    make_line({{"L1_FW2VOIP_AUTH_MODE", "TRUSTLIST"}});
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "PSTNIncoming", nullptr);
    run_collect(800);
    // Reads peer->got directly because words() would drop the arrival times. The size has to be
    // asserted first, since both entries are indexed below.
    ASSERT_EQ(peer->got.size(), 2u);
    EXPECT_EQ(peer->got[0].second, "hd\n");
    EXPECT_EQ(peer->got[1].second, "hu\n");
    int64_t gap = peer->got[1].first - peer->got[0].first;
    // The nominal pause is 250 ms; the lower bound allows 20 ms of jitter and the upper one a slow
    // test machine.
    EXPECT_GE(gap, 230);
    EXPECT_LE(gap, 700);
}

// Without a login the predefined number must not be used: the same key leads a logged-in line to
// CALLING, but here the state is DIAL and no word goes out.
TEST_F(auth_line, not_logged_in_answers_with_the_login_fail_tone)
{
    make_line({{"L1_FW_NUM_TO_VOIP", "5551234"}}, false);
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "PSTNIncoming", nullptr);
    run_collect(20);
    EXPECT_EQ(state(), DIAL);
    EXPECT_EQ(words(), words_t{}); // seized without "hd", nothing forwarded
    EXPECT_EQ(ch->in_use, 1);
    run_collect(50);
    // The tone sends nothing to the peer, so it is looked for in the records, after another 50 ms
    // of loop time.
    EXPECT_FALSE(records({"\"op\": \"tone\"", "\"value\": 2147483652"}).empty());
}

// ---- PSTN password -------------------------------------------------------------------

class pstn_passwd : public auth_line {
protected:
    // Brings the line to the password state with "1234" as password and takes away the "hd" of the
    // answer. Entries of extra replace the defaults, so a test can set another password. A skip or
    // a failed assertion only leaves this helper, which is why the tests ask IsSkipped() again
    // after the call.
    void enter(const std::map<std::string, std::string> &extra = {})
    {
        std::map<std::string, std::string> keys = {{"L1_FW2VOIP_AUTH_MODE", "PASSWD"},
                                                   {"L1_FW_TO_VOIP_PASSWD", "1234"}};
        for (const auto &kv : extra)
            keys[kv.first] = kv.second;
        make_line(keys);
        if (IsSkipped())
            return;
        linectl_emit_event(ch, "PSTNIncoming", nullptr);
        run_collect(20);
        ASSERT_EQ(state(), PSTN_AUTH);
        ASSERT_EQ(words(), words_t{"hd\n"});
    }

    // Picks the event from the first character: "#" ends the entry, "*" has its own event, and the
    // rest count as digits. The key text itself is passed as the event's argument. Events are
    // handled within the call, so no loop time is needed between keys.
    void press(const char *k)
    {
        const char *ev = k[0] == '#' ? "PoundKeyPress" : k[0] == '*' ? "StarKeyPress" : "DTMFKeyPress";
        linectl_emit_event(ch, ev, (void *)k);
    }
};

// The password prompt comes in two steps. The word "dl" sets a one-second timer whose event is
// PSTNAuth; when it fires, the state stays the same and the 15 s wait for keys begins.
TEST_F(pstn_passwd, dial_tone_then_prompt_after_one_second)
{
    enter();
    if (IsSkipped())
        return;
    say("dl");
    EXPECT_EQ(timer_ms(ch), 1000);
    EXPECT_STREQ(ch->sm.timeout_event, "PSTNAuth");
    run_collect(1100);
    EXPECT_EQ(state(), PSTN_AUTH);
    EXPECT_EQ(timer_ms(ch), 15000);
}

// After the right password the state is DIAL even though a number is predefined, unlike the
// CALLING of a call without a password. The number still goes out, after a second "hd"; the first
// was consumed in enter().
TEST_F(pstn_passwd, right_password_goes_to_the_predefined_number)
{
    enter({{"L1_FW_NUM_TO_VOIP", "5550000"}});
    if (IsSkipped())
        return;
    // Raises the log level so that key handling is traced; the checks below need that trace to
    // show that the keys are masked.
    set_debug_level(4);
    ::testing::internal::CaptureStderr();
    for (const char *k : {"1", "2", "3", "4"})
        press(k);
    EXPECT_EQ(timer_ms(ch), 15000);
    press("#");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state(), DIAL);
    run_collect(20);
    EXPECT_EQ(words(), (words_t{"hd\n", "5550000\n"}));
    // the keys of the password are never in the log
    EXPECT_NE(err.find("key=*"), std::string::npos);
    // Looks for each digit in the form a key trace would have, and for the whole password in case
    // the collected digits were logged at once.
    for (const char *k : {"key=1", "key=2", "key=3", "key=4", "key=#", "1234"})
        EXPECT_EQ(err.find(k), std::string::npos) << k << " in " << err;
}

// A wrong password does not drop the call at once: the state stays PSTN_AUTH with a 2000 ms timer,
// and its AuthFail event then hangs up.
TEST_F(pstn_passwd, wrong_password_ends_the_call_two_seconds_later)
{
    enter();
    if (IsSkipped())
        return;
    press("9");
    press("#");
    EXPECT_EQ(state(), PSTN_AUTH);
    EXPECT_EQ(timer_ms(ch), 2000);
    EXPECT_STREQ(ch->sm.timeout_event, "AuthFail");
    // 200 ms more than the timer, so that AuthFail has fired and its "hu" has been collected.
    run_collect(2200);
    EXPECT_EQ(state(), IDLE);
    EXPECT_EQ(words(), words_t{"hu\n"});
    EXPECT_EQ(ch->in_use, 0);
}

// Star must be collected like a digit although it arrives as a different event; if it were
// ignored, the entry would be "12" and not match "1*2".
TEST_F(pstn_passwd, star_is_part_of_the_password)
{
    enter({{"L1_FW_TO_VOIP_PASSWD", "1*2"}});
    if (IsSkipped())
        return;
    press("1");
    press("*");
    press("2");
    press("#");
    EXPECT_EQ(state(), DIAL);
}

TEST_F(pstn_passwd, time_out_without_keys_hangs_up)
{
    enter();
    if (IsSkipped())
        return;
    // Raises the timeout event directly instead of waiting the 15 s for it.
    linectl_emit_event(ch, "OnTimedOut", nullptr);
    EXPECT_EQ(state(), IDLE);
    run_collect(20);
    EXPECT_EQ(words(), words_t{"hu\n"});
}

// The counterpart of the case without keys: one collected digit is enough for the timeout to keep
// the call. No timer is running afterwards, so the state lasts until another event comes.
TEST_F(pstn_passwd, time_out_with_keys_waits_without_timer)
{
    enter();
    if (IsSkipped())
        return;
    press("1");
    linectl_emit_event(ch, "OnTimedOut", nullptr);
    EXPECT_EQ(state(), PSTN_AUTH);
    EXPECT_EQ(timer_ms(ch), -1);
    run_collect(20);
    EXPECT_EQ(words(), words_t{});
}

// 140 keys are pressed and the first 127 are kept; the other 13 must be discarded without writing
// further into the digit buffer.
TEST_F(pstn_passwd, keys_beyond_127_are_dropped)
{
    enter();
    if (IsSkipped())
        return;
    for (int i = 0; i < 140; i++)
        press("5");
    EXPECT_EQ(strlen(ch->sm.digits), 127u);
}

// The "hu" can be read right after say(), which has already run the loop for 30 ms.
TEST_F(pstn_passwd, idle_from_voip_hangs_up)
{
    enter();
    if (IsSkipped())
        return;
    say("idle");
    EXPECT_EQ(state(), IDLE);
    EXPECT_EQ(words(), words_t{"hu\n"});
}

// ---- VoIP callers ----------------------------------------------------------------------

struct voip_case {
    const char *name;
    const char *mode;     // "L1_FW2PSTN_AUTH_MODE"
    const char *passwd;   // "L1_FW_TO_PSTN_PASSWD"
    // Goes into slot 2 of the list and is compared with 5551, the number in the test's "ci" word.
    const char *listed;   // "L1_VOIP_TRUST_NUM_2"
    // The case with "0" shows that the value counts and not just the presence of the key.
    const char *disable;  // "O_L1_DISABLE_OUT"
    const char *state;
    words_t words;        // right after the call's handling
};

// CALLING rows expect no words because "hd" follows later on this kind of gateway. A refused
// caller gets "hu" without "hd", as the line was not answered; a password row gets "hd" at once,
// since the caller has to be connected to enter keys.
const voip_case VOIP_CASES[] = {
    {"none", nullptr, nullptr, nullptr, nullptr, CALLING, {}},
    {"disabled", nullptr, nullptr, nullptr, "1", IDLE, {"hu\n"}},
    {"disabled_zero", nullptr, nullptr, nullptr, "0", CALLING, {}},
    {"passwd", "PASSWD", "4321", nullptr, nullptr, VOIP_AUTH, {"hd\n"}},
    {"passwd_absent", "PASSWD", nullptr, nullptr, nullptr, CALLING, {}},
    {"trust_listed", "TRUSTLIST", "4321", "5551", nullptr, CALLING, {}},
    {"trust_not_listed", "TRUSTLIST", "4321", "5552", nullptr, IDLE, {"hu\n"}},
    {"both_listed", "PASSWD_TRUSTLIST", "4321", "5551", nullptr, CALLING, {}},
    {"both_not_listed_passwd", "PASSWD_TRUSTLIST", "4321", "5552", nullptr, VOIP_AUTH, {"hd\n"}},
    {"both_not_listed_no_passwd", "PASSWD_TRUSTLIST", nullptr, "5552", nullptr, IDLE, {"hu\n"}},
};

class voip_matrix : public auth_line, public ::testing::WithParamInterface<voip_case> {};

TEST_P(voip_matrix, call_for_the_pstn)
{
    const voip_case &c = GetParam();
    std::map<std::string, std::string> keys;
    if (c.mode)
        keys["L1_FW2PSTN_AUTH_MODE"] = c.mode;
    if (c.passwd)
        keys["L1_FW_TO_PSTN_PASSWD"] = c.passwd;
    if (c.listed)
        keys["L1_VOIP_TRUST_NUM_2"] = c.listed;
    if (c.disable)
        keys["O_L1_DISABLE_OUT"] = c.disable;
    make_line(keys);
    if (IsSkipped())
        return;
    // The 30 ms spent in say() is less than the 100 ms delay before the call is handled, so the
    // caller number is already stored while the state is still idle.
    say("ci(5551,Bob)");
    EXPECT_STREQ(ch->voip_caller, "5551");
    EXPECT_EQ(state(), IDLE); // the call is handled 100 ms after "ci"
    EXPECT_EQ(words(), words_t{});
    // Brings the total to about 180 ms: past the 100 ms delay, but well before the 1.2 s after
    // which "hd" would appear among the words.
    run_collect(150);
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(words(), c.words);
    if (strcmp(c.state, CALLING) == 0) {
        // single-port gateway: seized at once, "hd" 1.2 s later
        EXPECT_EQ(ch->in_use, 1);
        // Runs past the 1.2 s mark, so that exactly one "hd" is there to be read.
        run_collect(1300);
        EXPECT_EQ(words(), words_t{"hd\n"});
    }
}

INSTANTIATE_TEST_SUITE_P(auth, voip_matrix, ::testing::ValuesIn(VOIP_CASES),
                         param_name());

struct dialout_case {
    const char *name;
    bool multi_port;   // "ENDPOINT_TYPE" "SIP" with two lines
    bool early_media;  // "EARLY_MEDIA" "1"
    words_t words;     // at once
    int timer;         // state timer [ms], -1 none
    int first_delay;   // of the dial-out job [ms]
};

// The two settings act separately. The gateway kind fixes the delay before dialling, 1400 ms or
// 500 ms. Early media takes away the "hd", and on a single port the 1200 ms timer that would have
// sent it, but leaves the dialling delay unchanged.
const dialout_case DIALOUT_CASES[] = {
    {"single_port", false, false, {}, 1200, 1400},
    {"single_port_early_media", false, true, {}, -1, 1400},
    {"multi_port", true, false, {"hd\n"}, -1, 500},
    {"multi_port_early_media", true, true, {}, -1, 500},
};

class dial_out : public auth_line, public ::testing::WithParamInterface<dialout_case> {};

// Uses "fw 123", which is handled at once, so that the timers can be read before they fire: after
// the 30 ms of say() the shortest of them, 500 ms, is still pending.
TEST_P(dial_out, answer_word_by_gateway_kind)
{
    const dialout_case &c = GetParam();
    std::map<std::string, std::string> keys;
    if (c.multi_port) {
        keys["ENDPOINT_TYPE"] = "SIP";
        // Two ports in the store make the gateway a multi-port one; make_line still starts linesim
        // with one line and creates channel 0 only.
        keys["TELPORT"] = "2";
    }
    if (c.early_media)
        keys["EARLY_MEDIA"] = "1";
    make_line(keys);
    if (IsSkipped())
        return;
    say("fw 123");
    EXPECT_EQ(state(), CALLING);
    EXPECT_EQ(words(), c.words);
    EXPECT_EQ(timer_ms(ch), c.timer);
    // When a timer is expected, its event has to be SWHookUp, the step that sends the delayed
    // "hd".
    if (c.timer > 0) {
        EXPECT_STREQ(ch->sm.timeout_event, "SWHookUP");
    }
    ASSERT_NE(ch->dialout, nullptr);
    EXPECT_EQ(timer_interval(ch->dialout->timer), c.first_delay);
    EXPECT_EQ(ch->in_use, 1);
}

INSTANTIATE_TEST_SUITE_P(auth, dial_out, ::testing::ValuesIn(DIALOUT_CASES),
                         param_name());

// A "ci" without parentheses has to clear the caller of an earlier call, hence the "old" put in
// first. The call is not dropped for it: the SWOutCall timer is set as for a full word.
TEST_F(auth_line, bare_ci_reads_nothing_past_its_end)
{
    make_line({});
    if (IsSkipped())
        return;
    strcpy(ch->voip_caller, "old");
    say("ci");
    EXPECT_STREQ(ch->voip_caller, "");
    EXPECT_STREQ(ch->sm.timeout_event, "SWOutCall");
}

// The number in the word wins over the stored "999", and the run of spaces before it is not taken
// as part of it. pstn_num is empty afterwards because the dial-out job holds the digits now.
TEST_F(auth_line, forward_word_dials_the_number_out)
{
    make_line({{"L1_FW_NUM_TO_PSTN", "999"}});
    if (IsSkipped())
        return;
    say("fw   5551234");
    EXPECT_EQ(state(), CALLING);
    ASSERT_NE(ch->dialout, nullptr);
    EXPECT_STREQ(ch->dialout->digits, "5551234");
    EXPECT_STREQ(ch->pstn_num, "");
}

// "ci" names a caller but no number to dial, so the stored one is used once the 100 ms delay has
// passed.
TEST_F(auth_line, without_a_number_the_line_number_to_pstn_is_dialled)
{
    make_line({{"L1_FW_NUM_TO_PSTN", "999"}});
    if (IsSkipped())
        return;
    say("ci(1,A)");
    run_collect(150);
    ASSERT_NE(ch->dialout, nullptr);
    EXPECT_STREQ(ch->dialout->digits, "999");
}

// Only the exact own number is dropped: "800" leaves the line idle with no dial-out job, while
// "801" on the same line is dialled.
TEST_F(auth_line, pdial_of_the_own_h323_number_is_ignored)
{
    make_line({{"ENDPOINT_TYPE", "H323"}, {"H323_CONFIG_MODE", "SINGLE_MODE"}, {"H323_PHONE_NUM", "800"}});
    if (IsSkipped())
        return;
    say("PDIAL 800");
    EXPECT_EQ(state(), IDLE);
    EXPECT_EQ(ch->dialout, nullptr);
    say("PDIAL 801");
    EXPECT_EQ(state(), CALLING);
}

// ---- VoIP password ---------------------------------------------------------------------

class voip_passwd : public auth_line {
protected:
    // Leaves the line waiting for keys with 5551234 held back until the password is accepted. The
    // timer goes through two stages: 1000 ms before the authentication tone, then 15000 ms for the
    // keys.
    void enter()
    {
        make_line({{"L1_FW2PSTN_AUTH_MODE", "PASSWD"}, {"L1_FW_TO_PSTN_PASSWD", "4321"}});
        if (IsSkipped())
            return;
        say("fw 5551234");
        ASSERT_EQ(state(), VOIP_AUTH);
        ASSERT_EQ(words(), words_t{"hd\n"});
        EXPECT_EQ(ch->voip_auth, 1);
        EXPECT_EQ(timer_ms(ch), 1000);
        run_collect(1100); // the authentication tone starts
        EXPECT_EQ(timer_ms(ch), 15000);
    }
};

// The keys come as words over the link here, not as direct events, so the test also covers the log
// of received words. The held number is dialled only after "#".
TEST_F(voip_passwd, right_password_dials_the_number_out)
{
    enter();
    if (IsSkipped())
        return;
    set_debug_level(4);
    ::testing::internal::CaptureStderr();
    for (const char *k : {"DTMF 4", "DTMF 3", "DTMF 2", "DTMF 1"})
        say(k);
    EXPECT_EQ(state(), VOIP_AUTH);
    // net_key is set while the VoIP side enters keys and has to be cleared once the password is
    // accepted, together with voip_auth.
    EXPECT_EQ(ch->net_key, 1);
    say("DTMF #");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state(), CALLING);
    EXPECT_EQ(ch->voip_auth, 0);
    EXPECT_EQ(ch->net_key, 0);
    ASSERT_NE(ch->dialout, nullptr);
    EXPECT_STREQ(ch->dialout->digits, "5551234");
    // Covers both forms in which a key could show up, the received word and the key trace, and the
    // password as a whole.
    for (const char *k : {"DTMF 4", "DTMF 3", "key=4", "key=1", "4321"})
        EXPECT_EQ(err.find(k), std::string::npos) << k << " in " << err;
}

// Unlike a PSTN caller, a VoIP caller is hung up at once, with no two-second wait. The number held
// back must be forgotten too, or it could be dialled for a later call.
TEST_F(voip_passwd, wrong_password_hangs_up)
{
    enter();
    if (IsSkipped())
        return;
    say("DTMF 4");
    say("DTMF #");
    EXPECT_EQ(state(), IDLE);
    EXPECT_EQ(words(), words_t{"hu\n"});
    EXPECT_EQ(ch->voip_auth, 0);
    EXPECT_STREQ(ch->pstn_num, "");
    EXPECT_EQ(ch->dialout, nullptr);
}

TEST_F(voip_passwd, each_key_restarts_the_15_s_timer_and_its_end_hangs_up)
{
    enter();
    if (IsSkipped())
        return;
    // Lets part of the 15 s pass before the key, so that the key arrives while the timer is
    // already running.
    run_collect(300);
    say("DTMF 4");
    EXPECT_EQ(timer_ms(ch), 15000);
    EXPECT_STREQ(ch->sm.timeout_event, "OnTimedOut");
    linectl_emit_event(ch, "OnTimedOut", nullptr);
    EXPECT_EQ(state(), IDLE);
    run_collect(20);
    EXPECT_EQ(words(), words_t{"hu\n"});
    EXPECT_EQ(ch->voip_auth, 0);
}

// "DTMF A" is a well-formed word but must not enter the password; the "4" after it shows that the
// entry goes on undisturbed.
TEST_F(voip_passwd, letters_raise_nothing)
{
    enter();
    if (IsSkipped())
        return;
    say("DTMF A");
    EXPECT_STREQ(ch->sm.digits, "");
    say("DTMF 4");
    EXPECT_STREQ(ch->sm.digits, "4");
}

// "bz" from the VoIP side ends the dialogue just as "idle" does for a PSTN caller: back to idle,
// with "hu".
TEST_F(voip_passwd, busy_from_voip_hangs_up)
{
    enter();
    if (IsSkipped())
        return;
    say("bz");
    EXPECT_EQ(state(), IDLE);
    EXPECT_EQ(words(), words_t{"hu\n"});
}

// ---- the hardware self test --------------------------------------------------------------

class self_test : public auth_line {
protected:
    // Starts the self test with the word "SVRD" on a gateway set up for SIP with two ports, and
    // stops before its first step, due after 1000 ms.
    void enter()
    {
        make_line({{"ENDPOINT_TYPE", "SIP"}, {"TELPORT", "2"}});
        if (IsSkipped())
            return;
        say("SVRD");
        ASSERT_EQ(state(), HW_FAIL);
        EXPECT_EQ(timer_ms(ch), 1000);
        EXPECT_STREQ(ch->sm.timeout_event, "SelfDet");
        EXPECT_EQ(ch->self_test, 1);
    }
};

// Raises the steps by hand, in the order in which the timers would. LineCnt is the timeout event
// of the 3000 ms wait after seizing, so a line counts as present when nothing has reported its
// loss by then.
TEST_F(self_test, seizes_then_reports_the_line_present)
{
    enter();
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "SelfDet", nullptr);
    EXPECT_EQ(ch->in_use, 1);
    EXPECT_EQ(timer_ms(ch), 3000);
    EXPECT_STREQ(ch->sm.timeout_event, "LineCnt");
    run_collect(20);
    EXPECT_EQ(words(), words_t{}); // seizing sends no word
    linectl_emit_event(ch, "LineCnt", nullptr);
    EXPECT_EQ(state(), IDLE);
    EXPECT_EQ(ch->in_use, 0);
    run_collect(20);
    EXPECT_EQ(words(), words_t{"HWS\n"});
}

// LineDiscnt during the wait means that no line is there. The channel is released and SelfDet is
// set again after 300000 ms, so the test repeats by itself until the line is found.
TEST_F(self_test, missing_line_is_tested_again_in_five_minutes)
{
    enter();
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "SelfDet", nullptr);
    linectl_emit_event(ch, "LineDiscnt", nullptr);
    EXPECT_EQ(state(), HW_FAIL);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(timer_ms(ch), 300000);
    EXPECT_STREQ(ch->sm.timeout_event, "SelfDet");
    run_collect(20);
    EXPECT_EQ(words(), words_t{"HWF\n"});
}

// While the test is waiting for LineCnt, another "SVRD" word must leave that timer event alone;
// going back to SelfDet would start the test over. "RSIP" then clears the flag and marks the line
// as logged out.
TEST_F(self_test, second_svrd_does_not_restart_it_and_rsip_clears_the_flag)
{
    enter();
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "SelfDet", nullptr);
    say("SVRD2");
    EXPECT_STREQ(ch->sm.timeout_event, "LineCnt");
    say("RSIP");
    EXPECT_EQ(ch->self_test, 0);
    EXPECT_EQ(key("STATUS_LINE0"), "LOGOUT");
}

// A ringing line proves that it is present, so HWS is reported before the call is answered. The
// order of the two words matters: the report first, then "hd".
TEST_F(self_test, ringing_ends_it_with_hws_and_the_normal_answer)
{
    enter();
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "PSTNIncoming", nullptr);
    run_collect(20);
    EXPECT_EQ(words(), (words_t{"HWS\n", "hd\n"}));
    EXPECT_EQ(state(), DIAL);
}

TEST_F(self_test, line_loss_in_a_call_reports_hwf_and_tests_in_a_minute)
{
    enter();
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "PSTNIncoming", nullptr);
    run_collect(20);
    // Takes away the words of the answer, so that only those of the line loss are compared below.
    words();
    linectl_emit_event(ch, "LineDiscnt", nullptr);
    EXPECT_EQ(state(), HW_FAIL);
    EXPECT_EQ(timer_ms(ch), 60000);
    run_collect(20);
    // The call is ended towards the peer before the failure is reported. The next test follows
    // after 60 s instead of the 300 s used when the self test itself finds no line.
    EXPECT_EQ(words(), (words_t{"hu\n", "HWF\n"}));
}

// ---- forward failures --------------------------------------------------------------------

struct forward_case {
    const char *name;
    const char *fw_fail; // "PSTN_FW_FAIL"
    const char *state;
    int timer;           // [ms], -1 none
    // The event that the state's timer will raise, which tells a pending hang-up from a wait for
    // digits where the state name alone does not.
    const char *event;
};

// An absent key acts like "0": the line is dropped after 250 ms. "1" stretches that to 3500 ms,
// leaving time for a prompt, and "2" puts the caller back to dialling with the usual 15 s.
const forward_case FORWARD_CASES[] = {
    {"absent_drops", nullptr, IDLE, 250, "HookDown"},
    {"zero_drops", "0", IDLE, 250, "HookDown"},
    {"one_prompts", "1", IDLE, 3500, "HookDown"},
    {"two_dials_again", "2", DIAL, 15000, "OnTimedOut"},
};

class forward_fail : public auth_line, public ::testing::WithParamInterface<forward_case> {};

// Forwards a PSTN call to the predefined number and lets the peer answer "bz". The asserts before
// it make sure that the line is really in a forwarded call, as the setting is tested for that
// case.
TEST_P(forward_fail, busy_on_a_forwarded_call)
{
    const forward_case &c = GetParam();
    std::map<std::string, std::string> keys = {{"L1_FW_NUM_TO_VOIP", "5551234"}};
    if (c.fw_fail)
        keys["PSTN_FW_FAIL"] = c.fw_fail;
    make_line(keys);
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "PSTNIncoming", nullptr);
    ASSERT_EQ(state(), CALLING);
    ASSERT_EQ(ch->forward, 1);
    run_collect(20);
    words();
    say("bz");
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(timer_ms(ch), c.timer);
    EXPECT_STREQ(ch->sm.timeout_event, c.event);
    EXPECT_EQ(ch->vacant, 0);
    words_t w = words();
    ASSERT_FALSE(w.empty());
    // "hu" towards the peer comes first for each setting; words after it depend on the setting and
    // are left open.
    EXPECT_EQ(w[0], "hu\n");
    if (strcmp(c.state, DIAL) == 0) {
        // Both dial states carry the same name, so only the table pointer shows that the second
        // one is active, the one that does not react to IPPINFO_IDLE.
        EXPECT_EQ(ch->sm.table, fxo_dial2_state);
    }
}

INSTANTIATE_TEST_SUITE_P(auth, forward_fail, ::testing::ValuesIn(FORWARD_CASES),
                         param_name());

struct prompt_case {
    const char *name;
    const char *ivr;      // "IVR_ENABLE"
    bool vacant;          // "display VACANT NUMBER" before the busy answer
    // Path of the recording that should be waiting on its timer; "" means that no prompt was
    // chosen and the timer is not running.
    const char *prompt;   // scheduled prompt, "" none
};

const prompt_case PROMPT_CASES[] = {
    {"vacant_number", "1", true, "/usr/au/not_found"},
    {"busy", "1", false, "/usr/au/busy"},
    {"prompts_off", "0", true, ""},
};

class forward_prompt : public auth_line, public ::testing::WithParamInterface<prompt_case> {};

// The display word has to come before "bz", since it sets the reason that selects the recording.
// With IVR_ENABLE "0" no prompt is scheduled, yet the 3500 ms before the hang-up stay the same.
// The vacant mark is cleared in all three cases, so it cannot affect the next call.
TEST_P(forward_prompt, busy_forward_with_prompt_setting_one)
{
    const prompt_case &c = GetParam();
    make_line({{"L1_FW_NUM_TO_VOIP", "5551234"}, {"PSTN_FW_FAIL", "1"}, {"IVR_ENABLE", c.ivr}});
    if (IsSkipped())
        return;
    linectl_emit_event(ch, "PSTNIncoming", nullptr);
    if (c.vacant)
        say("display VACANT NUMBER");
    say("bz");
    EXPECT_STREQ(ch->audio.ivr_path, c.prompt);
    EXPECT_EQ(timer_running(ch->audio.ivr_timer), c.prompt[0] ? 1 : 0);
    EXPECT_EQ(timer_ms(ch), 3500);
    EXPECT_EQ(ch->vacant, 0);
}

INSTANTIATE_TEST_SUITE_P(auth, forward_prompt, ::testing::ValuesIn(PROMPT_CASES),
                         param_name());

// ---- a failed send during a call ----------------------------------------------------------

TEST_F(auth_line, failed_send_in_a_call_ends_it_once)
{
    make_line({});
    if (IsSkipped())
        return;
    say("SVRD");
    say("fw 5551234");
    ASSERT_EQ(state(), CALLING);
    ASSERT_EQ(ch->in_use, 1);
    // Closing the peer makes the next write fail. That single write has to end the call, stop the
    // dial-out job and log the line out before it returns, as no loop time follows.
    peer->close_now();
    set_debug_level(4);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(unix_write(ch, "5", 1), -1);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state(), IDLE);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(ch->login, 0);
    EXPECT_EQ(ch->dialout, nullptr);
    EXPECT_EQ(key("STATUS_LINE0"), "LOGOUT");
    EXPECT_EQ(key("WD_TIMER"), "100");
    // the failure of the hang-up's own "hu" does not start the path again
    size_t n = 0;
    // Counts the log lines of failed sends by their "sock " text. Two are expected, one for the
    // "5" and one for the "hu" of the hang-up it causes; a third would mean that the failure path
    // had entered itself.
    for (size_t p = err.find("sock "); p != std::string::npos; p = err.find("sock ", p + 1))
        n++;
    EXPECT_EQ(n, 2u) << err;
    // the link works again once the peer is back
    peer.reset(new ipp_peer(root, 0));
    // Two letters are written and 3 comes back, as the newline seen in the received words is
    // counted.
    EXPECT_EQ(unix_write(ch, "hu", 2), 3);
}

TEST_F(auth_line, busy_socket_six_times_is_a_failed_send)
{
    make_line({});
    if (IsSkipped())
        return;
    say("SVRD");
    // the peer does not read: its queue fills until sends give EAGAIN
    set_debug_level(4);
    ::testing::internal::CaptureStderr();
    int r = 0, sent = 0;
    // Nothing calls collect() in this loop, so the queue can only fill up. The limit of 1000 ends
    // the loop if sends never fail, in which case the check for -1 reports it.
    while (sent < 1000 && (r = unix_write(ch, "1", 1)) > 0)
        sent++;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, -1);
    // The system's text for EAGAIN shows that the send failed on a full queue and not on a closed
    // peer.
    EXPECT_NE(err.find("Resource temporarily unavailable"), std::string::npos) << err;
    EXPECT_EQ(key("STATUS_LINE0"), "LOGOUT");
    EXPECT_EQ(ch->login, 0);
}

} // namespace
