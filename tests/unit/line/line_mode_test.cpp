// The handlers of the five modes, through their tables, against the fake of
// the phone's operations: mode 1's transfer at once; mode 2's start, its
// blind-transfer window, attended transfer and conference REFER; mode 3's
// ":transfer" through the 0 ms timer; mode 4's flash INFO, take-back and
// the auto-answer that only the account's servers or the call taken back
// get; mode 5's held-call limit, raw newui texts, ":btransfer" and the
// refused hold. Also the faults mended in them.
#include "line_state_fixture.h"

#include "runtime/options.h"
#include "sip/ct_session.h"
#include "sip/phone_call.h"
#include "shared/param_name.h"

using statetest::fake;
using statetest::LineStateTest;
using statetest::NOW;
using statetest::state;

namespace {

using words_t = std::vector<std::string>;

const int D = LINE_UI_DEFAULT, O = LINE_UI_OLDUI, N = LINE_UI_NEWUI;
const char *const ALICE = "\"Alice\" <sip:1001@far.example>";
const char *const BOB = "\"Bob\" <sip:1003@far.example>";

class Modes : public LineStateTest {
protected:
    struct line_phone_ops ops_; // the fixture's fake, for a test to change

    void SetUp() override
    {
        LineStateTest::SetUp();
        ops_ = statetest::fake_ops;
        line_set_phone_ops(&ops_);
    }

    void mode(int n)
    {
        static const struct state_handle *const handles[] = {
            &mode1_line_state_handle, &mode2_line_state_handle, &mode3_line_state_handle,
            &mode4_line_state_handle, &mode5_line_state_handle,
        };
        gi_omode = n;
        line_state_handle = handles[n - 1];
    }

    // The line CONNECTED with Alice, answered 10 s ago, with dialog tags.
    struct call *connected(const char *who = ALICE)
    {
        struct call *call = current(LS_CONNECTED, who);
        call->start_time = NOW - 10;
        call->dialog->local_tag = strdup("ours");
        call->dialog->remote_tag = strdup("theirs");
        return call;
    }

    // A pending call of Bob with `flags`, started 42 s ago.
    struct call *pending(int flags = CALL_FLAG_HELD, const char *call_id = "cid-p")
    {
        struct call *call = make_call(BOB, call_id);
        call->flags = flags;
        call->start_time = NOW - 42;
        klist_push_back(&l_->pending_calls, call);
        words(); // its "T_OB_DTMF 0"
        return call;
    }

    struct ct_session *session()
    {
        return static_cast<struct ct_session *>(klist_first(&l_->ct_sessions));
    }

    void dialled(const char *number)
    {
        free(l_->dial_number);
        l_->dial_number = strdup(number);
    }
};

// --- mode 1 ---------------------------------------------------------------------

TEST_F(Modes, Mode1TargetIsReferredAtOnceAndTheLineIsIdle)
{
    mode(1);
    struct call *held = pending();
    l_->nm_state = LS_CT_DIAL;
    l_->transfer_mode = 1;
    word("12#");
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"refer 12#"})); // no "#" is cut
    EXPECT_EQ(fake().refer_call, held);
    EXPECT_EQ(fake().refer_replaces, "-");
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(session()->first_call, held);
    EXPECT_EQ(l_->pending_calls.count, 0);
    EXPECT_EQ(l_->transfer_mode, 0);
    EXPECT_EQ(armed(line_ct_waiting_timeout), -1); // no 2 s window
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF"}));
}

TEST_F(Modes, Mode1HangUpInCtDialKeepsTheHeldCall)
{
    mode(1);
    pending();
    l_->nm_state = LS_CT_DIAL;
    l_->transfer_mode = 1;
    word("hu");
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_EQ(l_->pending_calls.count, 1);
    EXPECT_EQ(l_->transfer_mode, 0);
}

// --- mode 2: the start and registration ------------------------------------------

struct start_row {
    const char *name;
    int from;
    int event;
    int next;
    words_t newui; // the words in the newui dialect
};

class Mode2Start : public Modes, public ::testing::WithParamInterface<start_row> {};

TEST_P(Mode2Start, RegistrationResultsLeaveTheStart)
{
    const start_row &row = GetParam();
    mode(2);
    gi_old_ui = N;
    l_->nm_state = row.from;
    raise(row.event);
    EXPECT_EQ(l_->nm_state, row.next);
    EXPECT_EQ(words(), row.newui);
}

const start_row START_ROWS[] = {
    {"registered", LS_START_IN_PROGRESS, lne_connect, LS_IDLE, {state("IDLE")}},
    {"lost", LS_START_IN_PROGRESS, lne_disconnect, LS_IDLE_ERROR, {state("IDLE-ERROR")}},
    {"challenged", LS_START_IN_PROGRESS, lne_auth, LS_REGISTRY_FAIL, {state("REGISTRY-FAIL")}},
    {"refused", LS_START_IN_PROGRESS, lne_errid, LS_REGISTRY_FAIL, {state("REGISTRY-FAIL")}},
    {"failed", LS_START_IN_PROGRESS, lne_registry_fail, LS_REGISTRY_FAIL,
     {state("REGISTRY-FAIL")}},
    {"off_hook", LS_START_IN_PROGRESS, lue_hook_on, LS_START_IN_PROGRESS,
     {state("START-IN-PROGRESS", "reason: NOT LOGIN\n")}},
    {"no_pstn_line", LS_START_IN_PROGRESS, lue_hw_fail, LS_HW_FAIL, {state("UNKNOWN")}},
    {"call_in", LS_START_IN_PROGRESS, lne_call_in, LS_RINGING,
     {"ci(,)", "rg1", state("RINGING")}},
    {"registered_after_failure", LS_REGISTRY_FAIL, lne_connect, LS_IDLE, {state("IDLE")}},
    {"off_hook_after_failure", LS_REGISTRY_FAIL, lue_hook_on, LS_REGISTRY_FAIL,
     {state("REGISTRY-FAIL", "reason: NOT LOGIN\n")}},
    {"lost_after_failure", LS_REGISTRY_FAIL, lne_disconnect, LS_IDLE_ERROR,
     {state("IDLE-ERROR")}},
};

INSTANTIATE_TEST_SUITE_P(line, Mode2Start, ::testing::ValuesIn(START_ROWS),
                         param_name());

TEST_F(Modes, Mode2IdleRefusesWhatItHasNoRowFor)
{
    mode(2);
    l_->nm_state = LS_IDLE;
    for (int event : {lne_connect, lue_retrieve, lue_hw_fail}) {
        raise(event);
        EXPECT_EQ(l_->nm_state, LS_IDLE) << event;
    }
    EXPECT_TRUE(words().empty());
}

// --- mode 2: dialling with a held call --------------------------------------------

TEST_F(Modes, Mode2NumberWithHeldCallWaitsTwoSecondsThenCalls)
{
    mode(2);
    pending();
    l_->nm_state = LS_DIAL;
    word("1002#");
    EXPECT_EQ(l_->nm_state, LS_DIALING);
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_EQ(words(), words_t({"ss", "display HANGUP FOR BLNDXFR"}));
    EXPECT_EQ(armed(line_ct_waiting_timeout), 2000);
    advance(2000);
    EXPECT_EQ(fake().calls, words_t({"invite 1002"}));
    EXPECT_EQ(l_->nm_state, LS_DIALING);
    EXPECT_EQ(words(), words_t({"T_OB_DTMF 0", "ss", "display CONNECTING 1002"}));
}

TEST_F(Modes, Mode2NewuiNumberWithHeldCallAsksForTheHangUp)
{
    mode(2);
    gi_old_ui = N;
    pending();
    l_->nm_state = LS_DIAL;
    word("1002");
    EXPECT_EQ(words(),
              words_t({state("DIALING", "message: HANGUP FOR BLIND TRANSFER\n")}));
}

// Hanging up in the window REFERs the held call and ends the window: a new
// call dialled within the 2 s is the only INVITE that follows.
TEST_F(Modes, Mode2HangUpInTheWindowTransfersAndNoLaterInviteFollows)
{
    mode(2);
    struct call *held = pending();
    l_->nm_state = LS_DIAL;
    word("1002");
    word("hu");
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"refer 1002"}));
    EXPECT_EQ(fake().refer_call, held);
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(session()->first_call, held);
    EXPECT_EQ(l_->pending_calls.count, 0);
    EXPECT_EQ(armed(line_ct_waiting_timeout), -1);
    word("hd");
    word("1005");
    advance(2000);
    EXPECT_EQ(fake().calls, words_t({"refer 1002", "invite 1005"}));
    EXPECT_EQ(l_->nm_state, LS_DIALING);
}

// The window's own handler cancels its timer, whatever the state rule does
// later: the flash of DIALING goes through the same hang-up.
TEST_F(Modes, Mode2HangUpCancelsTheWindowInItsHandler)
{
    mode(2);
    pending();
    l_->nm_state = LS_DIAL;
    word("1002");
    ASSERT_EQ(armed(line_ct_waiting_timeout), 2000);
    EXPECT_EQ(on_mode2_dialing_lue_hook_off(l_), 0);
    EXPECT_EQ(armed(line_ct_waiting_timeout), -1);
}

// After the window the consultation call rings; a hang-up then transfers
// the held call and cancels the consultation call, which would otherwise
// ring on with the line idle.
TEST_F(Modes, Mode2HangUpDuringTheConsultationCallCancelsIt)
{
    mode(2);
    pending();
    l_->nm_state = LS_DIAL;
    word("1002");
    advance(2000);
    ASSERT_NE(l_->cur_call, nullptr);
    word("hu");
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"invite 1002", "cancel", "refer 1002"}));
    EXPECT_EQ(l_->cur_call, nullptr);
}

TEST_F(Modes, Mode2NumberWithoutHeldCallIsCalled)
{
    mode(2);
    l_->nm_state = LS_DIAL;
    word("1002#");
    EXPECT_EQ(l_->nm_state, LS_DIALING);
    EXPECT_EQ(fake().calls, words_t({"invite 1002"}));
    EXPECT_EQ(words(), words_t({"T_OB_DTMF 0", "ss", "display CONNECTING 1002"}));
    EXPECT_EQ(armed(line_ct_waiting_timeout), -1);
}

struct failure_row {
    const char *name;
    int mode;
    int dialect;
    int rc;
    words_t words;
};

class InviteFailure : public Modes, public ::testing::WithParamInterface<failure_row> {};

// Modes 2 and 5 go to DIALING whatever phone_invite says, but show why the
// call was not placed, never "CONNECTING".
TEST_P(InviteFailure, ShowsWhyAndStillGoesToDialing)
{
    const failure_row &row = GetParam();
    mode(row.mode);
    gi_old_ui = row.dialect;
    fake().invite_rc = row.rc;
    l_->nm_state = LS_DIAL;
    word("1002");
    EXPECT_EQ(l_->nm_state, LS_DIALING);
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(words(), row.words);
}

const failure_row FAILURE_ROWS[] = {
    {"mode2_unregistered", 2, D, -2, {"ss", "display NOT REGISTERED", "bz"}},
    {"mode2_error", 2, D, -1, {"ss", "display LINE ERROR", "bz"}},
    {"mode2_newui", 2, N, -1, {state("DIALING", "reason: LINE ERROR\n")}},
    {"mode5_unregistered", 5, D, -2, {"ss", "display NOT REGISTERED", "bz"}},
    {"mode5_error", 5, D, -1, {"ss", "display LINE ERROR", "bz"}},
    {"mode5_newui", 5, N, -2, {state("DIALING", "reason: NOT REGISTERED\n")}},
};

INSTANTIATE_TEST_SUITE_P(line, InviteFailure, ::testing::ValuesIn(FAILURE_ROWS),
                         param_name());

// DIALING without a current call (the call was not placed): the hang-up
// ends nothing on the SIP side and the line is idle.
TEST_F(Modes, Mode2DialingWithoutCallHangsUpCleanly)
{
    mode(2);
    fake().invite_rc = -1;
    l_->nm_state = LS_DIAL;
    word("1002");
    words();
    word("hu");
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"invite 1002"}));
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF", "CDR O 1002 \"\" 0 0"}));
}

// --- mode 2: transfer and conference in CONNECTED ------------------------------------

TEST_F(Modes, Mode2TransferIsAttendedAtOnce)
{
    mode(2);
    struct call *consult = connected();
    struct call *held = pending();
    dialled("1003");
    word(":transfer");
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"refer 1003"}));
    EXPECT_EQ(fake().refer_call, held);
    EXPECT_EQ(fake().refer_replaces, "cid-1;to-tag=theirs;from-tag=ours");
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(session()->first_call, held);
    EXPECT_EQ(session()->second_call, consult);
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(l_->pending_calls.count, 0);
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF"}));
}

TEST_F(Modes, Mode2TransferWithoutHeldCallIsRefused)
{
    mode(2);
    connected();
    word(":transfer");
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(Modes, Mode2ConferenceIsReferredToTheFarEnd)
{
    mode(2);
    struct call *call = connected();
    struct call *other = pending();
    osip_from_init(&other->dialog->local_uri);
    osip_from_parse(other->dialog->local_uri, "<sip:100@gw.example>");
    other->dialog->local_tag = strdup("L");
    other->dialog->remote_tag = strdup("R");
    word(":conf");
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(fake().calls, words_t({"refer conf_100"}));
    EXPECT_EQ(fake().refer_call, call);
    EXPECT_EQ(fake().refer_replaces, "cid-p;to-tag=R;from-tag=L");
    EXPECT_EQ(fake().refer_uri, "-");
    EXPECT_EQ(l_->transfer_mode, 2);
    EXPECT_EQ(l_->pending_calls.count, 1); // the other call stays
    raise(lne_conf_success);               // CONNECTED has no row for it
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

TEST_F(Modes, Mode2ConferenceThatCannotBeReferredIsRefused)
{
    mode(2);
    connected();
    struct call *other = pending();
    osip_from_init(&other->dialog->local_uri);
    osip_from_parse(other->dialog->local_uri, "<sip:100@gw.example>");
    fake().refer_rc = -1;
    EXPECT_EQ(on_mode2_connected_lue_conf(l_), -1);
    EXPECT_EQ(l_->transfer_mode, 0);
    klist_pop(&l_->pending_calls);
    call_destroy(other);
    EXPECT_EQ(on_mode2_connected_lue_conf(l_), -1); // no pending call
}

TEST_F(Modes, Mode2FailedTargetWhileHeldIsBusy)
{
    mode(2);
    current(LS_HELD, ALICE);
    raise(lne_remote_busy);
    EXPECT_EQ(l_->nm_state, LS_REMOTE_BUSY);
    EXPECT_EQ(words(), words_t({"ss", "display LINE BUSY", "bz", "CDR O 1001 \"Alice\" 0 0"}));
    EXPECT_EQ(armed(line_call_end_timeout_timer), 30000);
}

// --- mode 3 ------------------------------------------------------------------------

// The first transition is refused; the 0 ms timer's event then sets the
// transfer up as the default ":transfer" does.
TEST_F(Modes, Mode3TransferWithoutHeldCallGoesToCtDialThroughTheTimer)
{
    mode(3);
    connected();
    word(":transfer");
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_EQ(armed(line_transfer_ex_timer), 0);
    run_due();
    EXPECT_EQ(l_->nm_state, LS_CT_DIAL);
    EXPECT_EQ(fake().calls, words_t({"reinvite 0"}));
    EXPECT_EQ(l_->transfer_mode, 1);
    EXPECT_EQ(l_->pending_calls.count, 1);
    EXPECT_EQ(words(), words_t({"LED:ON", "dial", "dl"}));
}

TEST_F(Modes, Mode3TransferWithHeldCallIsAttended)
{
    mode(3);
    connected();
    pending();
    dialled("1003");
    word(":transfer");
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"refer 1003"}));
    EXPECT_EQ(armed(line_transfer_ex_timer), -1);
}

// --- mode 4 ------------------------------------------------------------------------

TEST_F(Modes, Mode4FlashGoesToTheFarEndAndTheLineStaysConnected)
{
    mode(4);
    gi_old_ui = N;
    connected();
    word("hf");
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(fake().calls, words_t({"flashhook"}));
    EXPECT_EQ(words(), words_t({state("CONNECTED")}));
    fake().flashhook_rc = -1;
    word("hf");
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_TRUE(words().empty()); // refused: no transition announced
}

TEST_F(Modes, Mode4TakeBackEndsTheCallAndWaitsInIdleInHeld)
{
    mode(4);
    connected();
    raise(lne_retrieve);
    EXPECT_EQ(l_->nm_state, LS_IDLE_IN_HELD);
    EXPECT_EQ(fake().calls, words_t({"bye"}));
    EXPECT_EQ(l_->cur_call, nullptr);
    ASSERT_NE(l_->taken_back, nullptr);
    word("hd");
    EXPECT_EQ(l_->nm_state, LS_DIAL);
}

TEST_F(Modes, Mode4TakeBackWithoutCallIsRefused)
{
    mode(4);
    l_->nm_state = LS_CONNECTED;
    raise(lne_retrieve);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(Modes, Mode4TakeBackDuringATransferIsTheAttendedTransfer)
{
    mode(4);
    connected();
    struct call *held = pending();
    l_->transfer_mode = 1;
    dialled("1003");
    raise(lne_retrieve);
    EXPECT_EQ(l_->nm_state, LS_IDLE_IN_HELD);
    EXPECT_EQ(fake().calls, words_t({"refer 1003"}));
    EXPECT_EQ(fake().refer_call, held);
    EXPECT_EQ(fake().refer_replaces, "cid-1;to-tag=theirs;from-tag=ours");
}

// The call after a take-back, with the INVITE the SIP side admitted and the
// sender of the last datagram.
class Mode4Answer : public Modes {
protected:
    osip_transaction_t tr_;
    osip_message_t *invite_ = nullptr;
    struct alias *alias_ = nullptr;

    void SetUp() override
    {
        Modes::SetUp();
        parser_init();
        mode(4);
        alias_ = account(2, 1);
        alias_->proxy = strdup("127.0.0.9:5060");
        alias_->registrar = strdup("127.0.0.8");
        alias_->s_outbound_proxy = strdup("127.0.0.7:5070");
        l_->cur_alias = alias_;
        memset(&tr_, 0, sizeof tr_);
    }

    void TearDown() override
    {
        Modes::TearDown();
        if (invite_)
            osip_message_free(invite_);
    }

    // The take-back of Alice's call (Call-ID cid-1, tags ours/theirs).
    void take_back()
    {
        connected();
        raise(lne_retrieve);
        ASSERT_EQ(l_->nm_state, LS_IDLE_IN_HELD);
        fake().calls.clear();
        words();
    }

    // A new incoming call from `source` whose INVITE carries `headers`.
    void call_in(const char *source, const std::string &headers = "")
    {
        std::string text = "INVITE sip:100@gw.example SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.5:5060;branch=z9hG4bK77\r\n"
                           "From: \"Carol\" <sip:1004@far.example>;tag=c1\r\n"
                           "To: <sip:100@gw.example>\r\n"
                           "Call-ID: new-1\r\n"
                           "CSeq: 1 INVITE\r\n" +
                           headers + "Content-Length: 0\r\n\r\n";
        ASSERT_EQ(osip_message_init(&invite_), 0);
        ASSERT_EQ(osip_message_parse(invite_, text.c_str(), text.size()), 0);
        tr_.orig_request = invite_;
        struct call *call = make_call("\"Carol\" <sip:1004@far.example>", "new-1");
        call->inv_trans = &tr_;
        call->alias = alias_;
        l_->cur_call = call;
        words(); // its "T_OB_DTMF 0"
        snprintf(app_.last_source, sizeof app_.last_source, "%s", source);
        raise(lne_call_in);
    }

    void expect_answered()
    {
        EXPECT_EQ(l_->nm_state, LS_CONNECTED);
        EXPECT_EQ(fake().calls, words_t({"connect"}));
        EXPECT_TRUE(words().empty()); // no caller ID, no ring
        EXPECT_EQ(l_->taken_back, nullptr);
    }

    void expect_rung()
    {
        EXPECT_EQ(l_->nm_state, LS_IDLE_IN_HELD);
        EXPECT_TRUE(fake().calls.empty());
        run_due();
        EXPECT_EQ(l_->nm_state, LS_RINGING);
        EXPECT_TRUE(fake().calls.empty());
        EXPECT_EQ(words(), words_t({"ci(1004,Carol)", "rg1"}));
        EXPECT_EQ(armed(line_incoming_call_noresponse_timeout), unanswer_exp);
        EXPECT_EQ(l_->taken_back, nullptr);
    }
};

struct source_row {
    const char *name;
    const char *source;
    bool answered;
};

class Mode4Source : public Mode4Answer, public ::testing::WithParamInterface<source_row> {};

TEST_P(Mode4Source, OnlyTheAccountsServersAreAnsweredAtOnce)
{
    const source_row &row = GetParam();
    take_back();
    call_in(row.source);
    if (row.answered)
        expect_answered();
    else
        expect_rung();
}

const source_row SOURCE_ROWS[] = {
    {"proxy", "127.0.0.9:5060", true},
    {"registrar_any_port", "127.0.0.8:5999", true},
    {"outbound_proxy", "127.0.0.7:5070", true},
    {"proxy_other_port", "127.0.0.9:5061", false},
    {"outbound_proxy_other_port", "127.0.0.7:5060", false},
    {"stranger", "127.0.0.5:5060", false},
    {"address_sharing_a_prefix", "127.0.0.90:5060", false},
};

INSTANTIATE_TEST_SUITE_P(line, Mode4Source, ::testing::ValuesIn(SOURCE_ROWS),
                         param_name());

struct naming_row {
    const char *name;
    const char *headers;
    bool answered;
};

class Mode4Naming : public Mode4Answer, public ::testing::WithParamInterface<naming_row> {};

TEST_P(Mode4Naming, AStrangerIsAnsweredOnlyWhenItNamesTheCallTakenBack)
{
    const naming_row &row = GetParam();
    take_back();
    call_in("127.0.0.5:5060", row.headers);
    if (row.answered)
        expect_answered();
    else
        expect_rung();
}

const naming_row NAMING_ROWS[] = {
    {"replaces", "Replaces: cid-1;to-tag=ours;from-tag=theirs\r\n", true},
    {"replaces_wrong_tag", "Replaces: cid-1;to-tag=ours;from-tag=other\r\n", false},
    {"replaces_other_call", "Replaces: cid-10;to-tag=ours;from-tag=theirs\r\n", false},
    {"referred_by", "Referred-By: <sip:1001@far.example>\r\n", true},
    {"referred_by_other", "Referred-By: <sip:1009@far.example>\r\n", false},
    {"referred_by_other_host", "Referred-By: <sip:1001@elsewhere.example>\r\n", false},
};

INSTANTIATE_TEST_SUITE_P(line, Mode4Naming, ::testing::ValuesIn(NAMING_ROWS),
                         param_name());

// Only the next call gets the answer at once: what names the call taken
// back is forgotten once a call came.
TEST_F(Mode4Answer, OnlyTheFirstCallAfterTheTakeBackCounts)
{
    take_back();
    call_in("127.0.0.5:5060");
    expect_rung();
    EXPECT_EQ(l_->taken_back, nullptr);
}

TEST_F(Modes, Mode4ReferringTakesANumberForTheCurrentCall)
{
    mode(4);
    struct call *call = current(LS_REFERRING, ALICE);
    app_.phone.proxy = strdup("proxy.example");
    word("1003#");
    EXPECT_EQ(l_->nm_state, LS_REFERRING);
    EXPECT_EQ(fake().calls, words_t({"refer 1003"}));
    EXPECT_EQ(fake().refer_call, call);
    EXPECT_EQ(fake().refer_uri, "proxy.example");
    EXPECT_EQ(words(), words_t({"ss", "display REFERING"}));
    free(app_.phone.proxy);
    app_.phone.proxy = nullptr;
}

// --- mode 5: hold and flash ----------------------------------------------------------

struct hold_row {
    const char *name;
    int event;
    int dialect;
    int next;
    words_t words;
};

class Mode5Hold : public Modes, public ::testing::WithParamInterface<hold_row> {};

TEST_P(Mode5Hold, HoldsTheCallWithItsWords)
{
    const hold_row &row = GetParam();
    mode(5);
    gi_old_ui = row.dialect;
    struct call *call = connected();
    raise(row.event);
    EXPECT_EQ(l_->nm_state, row.next);
    EXPECT_EQ(fake().calls, words_t({"reinvite 0"}));
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(klist_last(&l_->pending_calls), call);
    EXPECT_EQ(call->flags, CALL_FLAG_HELD);
    EXPECT_EQ(words(), row.words);
}

const hold_row HOLD_ROWS[] = {
    {"flash", lue_hook_flash, D, LS_DIAL, {"LED:ON", "dial", "dl"}},
    {"flash_newui", lue_hook_flash, N, LS_DIAL,
     {"DIAL\nreason: hold\n", state("DIAL")}},
    {"flash_oldui", lue_hook_flash, O, LS_DIAL, {}},
    {"hold", lue_hold, D, LS_HOLDING, {"LED:ON", "display HOLDING", "ss"}},
    {"hold_newui", lue_hold, N, LS_HOLDING, {"IDLE\nreason: hold\n", state("HOLDING")}},
};

INSTANTIATE_TEST_SUITE_P(line, Mode5Hold, ::testing::ValuesIn(HOLD_ROWS),
                         param_name());

struct limit_row {
    const char *name;
    int event;
    int max_pending;
    int pending;
};

class Mode5Limit : public Modes, public ::testing::WithParamInterface<limit_row> {};

// With "max-pending-call" 2 one held call is the most; a line that has more
// pending calls than the limit allows (a call held by ":transfer") cannot
// hold another one either.
TEST_P(Mode5Limit, ASecondCallCannotBeHeld)
{
    const limit_row &row = GetParam();
    mode(5);
    gi_max_pending_call = row.max_pending;
    connected();
    for (int i = 0; i < row.pending; i++)
        pending(CALL_FLAG_HELD, i ? "cid-q" : "cid-p");
    raise(row.event);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_NE(l_->cur_call, nullptr);
    EXPECT_EQ(l_->pending_calls.count, row.pending);
}

const limit_row LIMIT_ROWS[] = {
    {"flash_one_held", lue_hook_flash, 2, 1},
    {"hold_one_held", lue_hold, 2, 1},
    {"flash_beyond_the_limit", lue_hook_flash, 2, 2},
    {"hold_beyond_the_limit", lue_hold, 2, 2},
    {"flash_limit_three", lue_hook_flash, 3, 2},
};

INSTANTIATE_TEST_SUITE_P(line, Mode5Limit, ::testing::ValuesIn(LIMIT_ROWS),
                         param_name());

TEST_F(Modes, Mode5HoldThatCannotBeSentLeavesTheCall)
{
    mode(5);
    connected();
    fake().reinvite_rc = -1;
    raise(lue_hold);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_NE(l_->cur_call, nullptr);
    EXPECT_EQ(l_->pending_calls.count, 0);
}

// A 488 to the hold re-INVITE gives the call back.
TEST_F(Modes, Mode5RefusedHoldGivesTheCallBack)
{
    mode(5);
    for (int from : {LS_DIAL, LS_HOLDING}) {
        SCOPED_TRACE(from);
        struct call *held = pending();
        l_->nm_state = from;
        raise(lne_invite_fail);
        EXPECT_EQ(l_->nm_state, LS_CONNECTED);
        EXPECT_EQ(l_->cur_call, held);
        EXPECT_EQ(fake().calls, words_t({"enable_media"}));
        EXPECT_EQ(words(), words_t({"callstate 1003,Bob,42"}));
        line_drop_call(l_);
        fake().calls.clear();
    }
    l_->nm_state = LS_HOLDING;
    raise(lne_invite_fail); // nothing held
    EXPECT_EQ(l_->nm_state, LS_HOLDING);
}

// A 488 that comes while the line has a current call again (a new call was
// dialled after the hold) leaves both calls where they are: the held one
// must not take the current call's place.
TEST_F(Modes, Mode5RefusedHoldWithACurrentCallChangesNothing)
{
    mode(5);
    struct call *held = pending();
    struct call *call = current(LS_DIAL, "<sip:1002@far.example>", false);
    raise(lne_invite_fail);
    EXPECT_EQ(l_->nm_state, LS_DIAL);
    EXPECT_EQ(l_->cur_call, call);
    EXPECT_EQ(klist_first(&l_->pending_calls), held);
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(Modes, Mode5FarEndRetrieveInHoldingLeavesTheMedia)
{
    mode(5);
    gi_old_ui = N;
    struct call *call = current(LS_HOLDING, ALICE);
    call->start_time = NOW - 10;
    raise(lne_retrieve);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_TRUE(fake().calls.empty()); // no enable_media
    EXPECT_EQ(words(), words_t({"ss",
                                "CONNECTED\nreason: retrieve\nnumber: 1001\nname: Alice\n"
                                "duration: 10\n",
                                state("CONNECTED")}));
}

TEST_F(Modes, Mode5HeldCallEndedByTheFarEndEndsHolding)
{
    mode(5);
    gi_old_ui = N;
    l_->nm_state = LS_HOLDING;
    struct call *held = pending();
    held->dialog->type = CALLER;
    held->remote_ended = 1;
    statetest::wall() = NOW + 8;
    raise(lne_refresh);
    EXPECT_EQ(l_->nm_state, LS_CALL_END);
    EXPECT_EQ(l_->pending_calls.count, 0);
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(fake().calls, words_t({"close_media"}));
    EXPECT_EQ(words(), words_t({"CALLEND\n",
                                "CDR\ndirection: OUT\nnumber: 1003\nname: Bob\nstart: " +
                                    std::to_string(NOW - 42) + "\nduration: 50\n",
                                state("CALL-END")}));
    EXPECT_EQ(armed(line_call_end_timeout_timer), 30000);
}

// A change of the pending calls that is not the held call's end (a waiting
// call arrived) must not end the held call unannounced.
TEST_F(Modes, Mode5WaitingCallArrivingWhileHoldingKeepsTheHeldCall)
{
    mode(5);
    l_->nm_state = LS_HOLDING;
    struct call *held = pending();
    pending(CALL_FLAG_WAITING, "cid-w");
    raise(lne_refresh);
    EXPECT_EQ(l_->nm_state, LS_HOLDING);
    EXPECT_EQ(klist_first(&l_->pending_calls), held);
    EXPECT_EQ(l_->pending_calls.count, 2);
    EXPECT_TRUE(fake().calls.empty());
}

// --- mode 5: dialling, transfer and ":btransfer" -------------------------------------

struct dial_row {
    const char *name;
    int dialect;
    bool held;
    words_t words;
};

class Mode5Dial : public Modes, public ::testing::WithParamInterface<dial_row> {};

TEST_P(Mode5Dial, NumberIsCalledAtOnce)
{
    const dial_row &row = GetParam();
    mode(5);
    gi_old_ui = row.dialect;
    if (row.held)
        pending();
    l_->nm_state = LS_DIAL;
    word("1002#");
    EXPECT_EQ(l_->nm_state, LS_DIALING);
    EXPECT_EQ(fake().calls, words_t({"invite 1002"}));
    EXPECT_EQ(words(), row.words);
}

const dial_row DIAL_ROWS[] = {
    {"default", D, false, {"T_OB_DTMF 0", "ss", "display CONNECTING 1002"}},
    {"newui", N, false, {"T_OB_DTMF 0", "CONNECTING\nreason: call\n", state("DIALING")}},
    {"oldui", O, false, {"T_OB_DTMF 0"}},
    {"held", D, true,
     {"T_OB_DTMF 0", "ss", "display PRESS 'Esc' FOR UNATTENDED TRANSFER"}},
    {"held_newui", N, true,
     {"T_OB_DTMF 0", "ss", "display PRESS 'Esc' FOR UNATTENDED TRANSFER",
      state("DIALING")}},
};

INSTANTIATE_TEST_SUITE_P(line, Mode5Dial, ::testing::ValuesIn(DIAL_ROWS),
                         param_name());

struct end_both_row {
    const char *name;
    int from;
    int event;
};

class Mode5EndBoth : public Modes, public ::testing::WithParamInterface<end_both_row> {};

// With a held call both calls end: BYE for the held one, CANCEL for the
// attempt; the line is idle.
TEST_P(Mode5EndBoth, EndsTheHeldCallAndTheAttempt)
{
    const end_both_row &row = GetParam();
    mode(5);
    pending();
    current(row.from, "<sip:1002@far.example>", false);
    l_->transfer_mode = 1;
    raise(row.event);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"bye", "cancel"}));
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(l_->pending_calls.count, 0);
    EXPECT_EQ(l_->transfer_mode, 0);
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF"}));
}

const end_both_row END_BOTH_ROWS[] = {
    {"btransfer_dialing", LS_DIALING, lue_blind_transfer},
    {"btransfer_remote_ringing", LS_REMOTE_RINGING, lue_blind_transfer},
    {"btransfer_remote_in_prog", LS_REMOTE_IN_PROG, lue_blind_transfer},
    {"btransfer_ct_waiting", LS_CT_WAITING, lue_blind_transfer},
    {"hang_up_ct_waiting", LS_CT_WAITING, lue_hook_off},
    {"hold_ct_waiting", LS_CT_WAITING, lue_hold},
};

INSTANTIATE_TEST_SUITE_P(line, Mode5EndBoth, ::testing::ValuesIn(END_BOTH_ROWS),
                         param_name());

// A consultation call that could not be placed leaves CT-WAITING (or
// DIALING) without a current call: the hang-up sends no CANCEL for a call
// that is not there.
TEST_F(Modes, Mode5EndWithoutCurrentCallCancelsNothing)
{
    mode(5);
    for (int from : {LS_CT_WAITING, LS_DIALING}) {
        SCOPED_TRACE(from);
        pending();
        l_->nm_state = from;
        raise(lue_blind_transfer);
        EXPECT_EQ(l_->nm_state, LS_IDLE);
        EXPECT_EQ(fake().calls, words_t({"bye"}));
        fake().calls.clear();
        words();
    }
    l_->nm_state = LS_CT_WAITING;
    dialled("1002");
    raise(lue_hook_off); // nothing held either
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_EQ(words(), words_t({"ss", "idle", "SCRI", "LED:OFF", "CDR O 1002 \"\" 0 0"}));
}

TEST_F(Modes, Mode5AttemptWithoutHeldCallIsCancelledWithItsRecord)
{
    mode(5);
    gi_old_ui = N;
    current(LS_REMOTE_RINGING, "<sip:1002@far.example>", false);
    raise(lue_blind_transfer);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"cancel"}));
    EXPECT_EQ(words(), words_t({"ss", "idle", "CDR O 1002 \"\" 0 0", state("IDLE", "pending: \n")}));
}

// A held call whose BYE cannot be sent is released here all the same.
TEST_F(Modes, Mode5HeldCallWhoseByeFailsIsReleased)
{
    mode(5);
    fake().bye_rc = -1;
    pending();
    current(LS_DIALING, "<sip:1002@far.example>", false);
    raise(lue_blind_transfer);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"bye", "close_media", "cancel"}));
    EXPECT_EQ(l_->pending_calls.count, 0);
}

TEST_F(Modes, Mode5TransferTargetIsCalledAtOnce)
{
    mode(5);
    for (int dialect : {D, N}) {
        SCOPED_TRACE(dialect);
        gi_old_ui = dialect;
        pending();
        l_->nm_state = LS_CT_DIAL;
        l_->transfer_mode = 1;
        word("1002#");
        EXPECT_EQ(l_->nm_state, LS_CT_WAITING);
        EXPECT_EQ(fake().calls, words_t({"invite 1002"}));
        if (dialect == D)
            EXPECT_EQ(words(), words_t({"T_OB_DTMF 0", "ss", "display CONNECTING 1002", "ss",
                                        "display HANGUP FOR BLNDXFR"}));
        else
            EXPECT_EQ(words(), words_t({"T_OB_DTMF 0",
                                        "TRANSFERING\nmessage: HANGUP FOR BLIND TRANSFER\n",
                                        state("CT-WAITING", "number: 1002\n")}));
        EXPECT_EQ(armed(line_ct_waiting_timeout), -1); // no window
        raise(lne_remote_ringing);
        EXPECT_EQ(l_->nm_state, LS_CT_WAITING);
        raise(lne_remote_answer);
        EXPECT_EQ(l_->nm_state, LS_CONNECTED);
        EXPECT_EQ(l_->transfer_mode, 1);
        // Tidy for the next dialect.
        line_drop_call(l_);
        klist_empty(&l_->pending_calls);
        fake().calls.clear();
        words();
    }
}

TEST_F(Modes, Mode5FailedTargetInCtWaitingIsBusy)
{
    mode(5);
    pending();
    current(LS_CT_WAITING, "<sip:1002@far.example>", false);
    raise(lne_remote_busy);
    EXPECT_EQ(l_->nm_state, LS_REMOTE_BUSY);
    for (int from : {LS_CONNECTED, LS_HOLDING}) {
        l_->nm_state = from;
        raise(lne_remote_busy);
        EXPECT_EQ(l_->nm_state, LS_REMOTE_BUSY) << from;
    }
}

// --- every row of the modes' own arrays without a current call ----------------------

// The phone's own BYE and CANCEL refuse a call that is not there.
TEST_F(Modes, PhoneByeAndCancelRefuseANullCall)
{
    EXPECT_EQ(line_phone_calls.bye(&app_.phone, nullptr), -1);
    EXPECT_EQ(line_phone_calls.cancel(&app_.phone, nullptr), -1);
}

int f_bye_checked(struct phone *phone, struct call *call)
{
    if (!call) {
        ADD_FAILURE() << "BYE for no call";
        return -1;
    }
    return statetest::f_bye(phone, call);
}

int f_cancel_checked(struct phone *phone, struct call *call)
{
    if (!call) {
        ADD_FAILURE() << "CANCEL for no call";
        return -1;
    }
    return statetest::f_cancel(phone, call);
}

struct no_call_row {
    const char *name;
    int mode;
    bool held;
};

class ModeRowsWithoutCall : public Modes, public ::testing::WithParamInterface<no_call_row> {};

// A call attempt that could not be placed leaves modes 2 and 5 in DIALING
// (mode 5 also in CT-WAITING) without a current call. Every row of every
// mode's own arrays runs without one, with and without a held call, in the
// three dialects, and never asks for a BYE or CANCEL of no call.
TEST_P(ModeRowsWithoutCall, EveryOwnRowRuns)
{
    const no_call_row &row = GetParam();
    mode(row.mode);
    ops_.bye = f_bye_checked;
    ops_.cancel = f_cancel_checked;
    fake().invite_rc = -1;
    for (int dialect : {D, O, N}) {
        gi_old_ui = dialect;
        for (const state_entry *e = line_state_handle->entries; e->ops; e++) {
            const state_entry *d = default_line_state_handle.entries;
            while (d->ops && d->state != e->state)
                d++;
            if (d->ops == e->ops)
                continue; // a default array: the default tables' tests run it
            for (const state_op *op = e->ops; op->handler; op++) {
                SCOPED_TRACE(std::to_string(dialect) + "/" + std::to_string(e->state) + "/" +
                             std::to_string(op->event));
                if (row.held && l_->pending_calls.count == 0)
                    pending();
                free(l_->input);
                l_->input = strdup("5");
                dialled("5");
                l_->nm_state = e->state;
                raise(op->event);
                run_due(); // the 0 ms follow-up events
                line_drop_call(l_); // a call the row took back from the held ones
                line_cancel_timers(l_);
                words();
            }
        }
    }
}

const no_call_row NO_CALL_ROWS[] = {
    {"mode1", 1, false}, {"mode1_held", 1, true}, {"mode2", 2, false}, {"mode2_held", 2, true},
    {"mode3", 3, false}, {"mode3_held", 3, true}, {"mode4", 4, false}, {"mode4_held", 4, true},
    {"mode5", 5, false}, {"mode5_held", 5, true},
};

INSTANTIATE_TEST_SUITE_P(line, ModeRowsWithoutCall, ::testing::ValuesIn(NO_CALL_ROWS),
                         param_name());

} // namespace
