// Ringing and call progress: the outgoing call's answers, failures and
// time-outs per dialect, early media, the caller-drop and call-end timers,
// the flash and the way back to a held call, the blind transfer on hang-up,
// the ringing call's answer, rejections and no-answer time-outs, a call
// offered back, and the ends of a call held before it was connected.
#include "line_state_fixture.h"

#include "runtime/options.h"
#include "sip/ct_session.h"
#include "shared/param_name.h"

#include <filesystem>
#include <fstream>

using statetest::fake;
using statetest::LineStateTest;
using statetest::NOW;
using statetest::state;
using statetest::wall;

namespace {

using words_t = std::vector<std::string>;

// These short names keep the rows readable. Each row's dialect is written to gi_old_ui before the
// event is raised, because the expected words depend on it.
const int D = LINE_UI_DEFAULT, O = LINE_UI_OLDUI, N = LINE_UI_NEWUI;
const char *const CALLEE = "<sip:1002@far.example>";
// The two closing zeros are the start time and the duration. A call that was never answered has
// neither, so most failure, time-out and cancel tests in the default dialect share this record.
const char *const OUT_CDR = "CDR O 1002 \"\" 0 0";
const char *const ALICE_CDR = "CDR I 1001 \"Alice\" 0 0";

// Builds the expected newui record with build_cdr instead of a literal, so a change in what
// build_cdr writes moves these expectations along with it. The default dialect's records are
// literal text and would fail on such a change.
std::string info(const char *direction, const char *number, const char *name, long start = 0,
                 long duration = 0)
{
    char buf[LINE_UI_CCP_SIZE];
    build_cdr(buf, direction, number, name, start, duration);
    return buf;
}

class Progress : public LineStateTest {
protected:
    // An outgoing call to 1002 in `s`.
    struct call *outgoing(int s) { return current(s, CALLEE, false); }

    // A held call on the pending list, held since 42 s ago.
    struct call *held_call()
    {
        // The caller is 1001 "Alice" and the hold began at NOW - 42, so taking this call back at
        // NOW reports "callstate 1001,Alice,42". The call is only on the pending list; cur_call is
        // untouched.
        struct call *held = make_call("\"Alice\" <sip:1001@far.example>", "cid-h");
        held->flags = CALL_FLAG_HELD;
        held->start_time = NOW - 42;
        klist_push_back(&l_->pending_calls, held);
        return held;
    }

    // Writes the settings file under the test's host directory and reloads the options from it, so
    // a test goes through the real parsing and its limits instead of setting the globals itself.
    void store(const std::string &text)
    {
        std::filesystem::create_directories(host("/etc"));
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before the next line reads it.
        std::ofstream(host("/etc/syscfg")) << text;
        set_osip_default_value();
    }
};

// --- final failures -------------------------------------------------------------

struct busy_row {
    // One failed attempt: the state the failure arrives in, the dialect, the SIP status put in
    // fail_status, and the exact words expected in order.
    const char *name;
    int state;
    int dialect;
    int status;
    words_t words;
};

std::vector<busy_row> busy_rows()
{
    // Order matters in these lists. In the default dialect DIALING shows the text before the busy
    // tone "bz", while REMOTE_RINGING and REMOTE_IN_PROG send "bz" first. The newui text also
    // depends on the state, down to the "reason: " prefix and the closing newline, and is compared
    // exactly. A status without a text of its own, such as 503, shows LINE BUSY like 486.
    return {
        {"dialing_486", LS_DIALING, D, 486, {"display LINE BUSY", "bz", OUT_CDR}},
        {"dialing_404", LS_DIALING, D, 404, {"display VACANT NUMBER", "bz", OUT_CDR}},
        {"dialing_408", LS_DIALING, D, 408, {"display NO ANSWER", "bz", OUT_CDR}},
        {"dialing_484", LS_DIALING, D, 484, {"display PARTIAL DIAL", "bz", OUT_CDR}},
        {"dialing_503", LS_DIALING, D, 503, {"display LINE BUSY", "bz", OUT_CDR}},
        {"dialing_oldui", LS_DIALING, O, 486, {"REASON LINEBUSY", "hu"}},
        {"dialing_newui", LS_DIALING, N, 404,
         {info("OUT", "1002", ""), state("REMOTE-BUSY", "VACANT NUMBER\n")}},
        {"ringing_486", LS_REMOTE_RINGING, D, 486, {"bz", "display LINE BUSY", OUT_CDR}},
        {"ringing_404", LS_REMOTE_RINGING, D, 404, {"bz", "display VACANT NUMBER", OUT_CDR}},
        {"ringing_408", LS_REMOTE_RINGING, D, 408, {"bz", "display NO ANSWER", OUT_CDR}},
        {"ringing_484", LS_REMOTE_RINGING, D, 484, {"bz", "display PARTIAL DIAL", OUT_CDR}},
        {"ringing_oldui", LS_REMOTE_RINGING, O, 486, {"REASON LINEBUSY", "hu"}},
        {"ringing_newui", LS_REMOTE_RINGING, N, 486,
         {info("OUT", "1002", ""), state("REMOTE-BUSY", "reason: LINE BUSY")}},
        {"in_prog_486", LS_REMOTE_IN_PROG, D, 486, {"bz", "display LINE BUSY", OUT_CDR}},
        {"in_prog_newui", LS_REMOTE_IN_PROG, N, 486,
         {info("OUT", "1002", ""), state("REMOTE-BUSY", "reason: LINE BUSY\n")}},
    };
}

class Busy : public Progress, public ::testing::WithParamInterface<busy_row> {};

// Puts a call in the row's state, raises the failure and checks the words, then follows the
// call-end timer to its end. The 29000 ms and 1000 ms steps add up to the 30000 ms armed, which
// shows that the line neither leaves REMOTE_BUSY early nor stays in it.
TEST_P(Busy, ShowsTheFailureAndReturnsToIdleAfter30s)
{
    const busy_row &row = GetParam();
    gi_old_ui = row.dialect;
    outgoing(row.state);
    l_->fail_status = row.status;
    raise(lne_remote_busy);
    // words() returns what was sent since the last call and empties the list, which is why the
    // check after the timer sees only the idle words.
    EXPECT_EQ(words(), row.words);
    EXPECT_EQ(l_->nm_state, LS_REMOTE_BUSY);
    EXPECT_EQ(armed(line_call_end_timeout_timer), 30000);
    // armed() gives -1 for a timer that is not running. The failure must not leave a caller-drop
    // timer behind, since the attempt it would end is already over.
    EXPECT_EQ(armed(lne_caller_drop_call_timer), -1);
    // The SIP side releases the failed call.
    line_drop_call(l_);
    advance(29000);
    EXPECT_EQ(l_->nm_state, LS_REMOTE_BUSY);
    advance(1000);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    if (row.dialect == D) {
        EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF"}));
    }
}

INSTANTIATE_TEST_SUITE_P(line_progress, Busy, ::testing::ValuesIn(busy_rows()),
                         param_name());

// With neither a dialog nor a dialled number there is nothing to name in a record, so the CDR word
// is left out while the text and the tone are still sent.
TEST_F(Progress, BusyWithoutNumberSendsNoRecordInDialing)
{
    l_->cur_call = call_create(l_); // no dialog, no dial_number
    l_->nm_state = LS_DIALING;
    l_->fail_status = 486;
    // Discards the words sent during the set-up, so that the check sees only those of the failure.
    words();
    raise(lne_remote_busy);
    EXPECT_EQ(words(), words_t({"display LINE BUSY", "bz"}));
}

// Hanging up goes to idle at once instead of waiting out the 30 s. The timer has to be cancelled
// on that way, or it would fire later into whatever state the line is in by then.
TEST_F(Progress, HangingUpAfterAFailureCancelsTheCallEndTimer)
{
    outgoing(LS_DIALING);
    l_->fail_status = 486;
    raise(lne_remote_busy);
    line_drop_call(l_);
    words();
    word("hu");
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF"}));
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(armed(line_call_end_timeout_timer), -1);
}

// --- time-outs and the caller-drop timer -----------------------------------------

struct timeout_row {
    const char *name;
    int state;
    int dialect;
    int event;
    words_t words;
};

// lne_timeout and lne_caller_drop end an attempt in the same way, and newui reports both as
// "reason: TIME OUT". REMOTE_RINGING shows the text before "bz" here, the reverse of its order for
// a busy answer.
std::vector<timeout_row> timeout_rows()
{
    return {
        {"dialing", LS_DIALING, D, lne_timeout, {"display CALL END", "bz", OUT_CDR}},
        {"dialing_oldui", LS_DIALING, O, lne_timeout, {"REASON CALLEND", "hu"}},
        {"dialing_newui", LS_DIALING, N, lne_timeout,
         {info("OUT", "1002", ""), state("CALL-END", "reason: TIME OUT\n")}},
        {"ringing", LS_REMOTE_RINGING, D, lne_timeout, {"display CALL END", "bz", OUT_CDR}},
        {"ringing_drop", LS_REMOTE_RINGING, D, lne_caller_drop,
         {"display CALL END", "bz", OUT_CDR}},
        {"in_prog", LS_REMOTE_IN_PROG, D, lne_timeout, {"bz", "display CALL END", OUT_CDR}},
        {"in_prog_drop_newui", LS_REMOTE_IN_PROG, N, lne_caller_drop,
         {info("OUT", "1002", ""), state("CALL-END", "reason: TIME OUT\n")}},
    };
}

class Timeout : public Progress, public ::testing::WithParamInterface<timeout_row> {};

// Unlike a busy answer, a time-out is decided on this side: the line sends the CANCEL and lets go
// of the call itself, so cur_call is already null while the state waits in CALL_END for the 30 s
// timer.
TEST_P(Timeout, CancelsTheCallAndWaitsForTheCallEndTimer)
{
    const timeout_row &row = GetParam();
    gi_old_ui = row.dialect;
    outgoing(row.state);
    raise(row.event);
    EXPECT_EQ(words(), row.words);
    EXPECT_EQ(fake().calls, words_t({"cancel"}));
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(l_->nm_state, LS_CALL_END);
    EXPECT_EQ(armed(line_call_end_timeout_timer), 30000);
}

INSTANTIATE_TEST_SUITE_P(line_progress, Timeout, ::testing::ValuesIn(timeout_rows()),
                         param_name());

// Follows two timers in a row. CALLEE_UNANSWER_EXP=20 is read in seconds and kept as 20000 ms; the
// far end's ringing arms the caller-drop timer with it. When that fires after 19000 + 1000 ms the
// call is cancelled, and the call-end timer then takes another 30000 ms to reach idle.
TEST_F(Progress, CallerDropAfterCalleeUnanswerExpThenIdle30sLater)
{
    store("CALLEE_UNANSWER_EXP=20\n");
    ASSERT_EQ(gi_caller_drop_call_exp, 20000);
    outgoing(LS_DIALING);
    raise(lne_remote_ringing);
    EXPECT_EQ(words(), words_t({"wt"}));
    EXPECT_EQ(armed(lne_caller_drop_call_timer), 20000);
    advance(19000);
    EXPECT_EQ(l_->nm_state, LS_REMOTE_RINGING);
    advance(1000);
    EXPECT_EQ(words(), words_t({"display CALL END", "bz", OUT_CDR}));
    EXPECT_EQ(fake().calls, words_t({"cancel"}));
    EXPECT_EQ(l_->nm_state, LS_CALL_END);
    advance(30000);
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF"}));
    EXPECT_EQ(l_->nm_state, LS_IDLE);
}

// A setting of 15 is stored as 0, and 0 means that ringing arms no caller-drop timer at all,
// rather than one that fires at once.
TEST_F(Progress, CalleeUnanswerExpBelow16sArmsNoCallerDrop)
{
    store("CALLEE_UNANSWER_EXP=15\n");
    EXPECT_EQ(gi_caller_drop_call_exp, 0);
    outgoing(LS_DIALING);
    raise(lne_remote_ringing);
    EXPECT_EQ(armed(lne_caller_drop_call_timer), -1);
}

// --- provisional answers, answer, early media --------------------------------------

TEST_F(Progress, RingingFarEndGivesRingBackPerDialect)
{
    for (int dialect : {D, O}) {
        gi_old_ui = dialect;
        outgoing(LS_DIALING);
        raise(lne_remote_ringing);
        EXPECT_EQ(words(), words_t({"wt"}));
        EXPECT_EQ(l_->nm_state, LS_REMOTE_RINGING);
        // Releases this round's call, so the next dialect starts with a line that has none.
        line_drop_call(l_);
    }
    gi_old_ui = N;
    outgoing(LS_DIALING);
    raise(lne_remote_ringing);
    EXPECT_EQ(words(), words_t({state("REMOTE-RINGING")}));
}

// The ACK goes out before the media is started. start_time is set at the answer, which is why
// "callstate" reports a duration of 0.
TEST_F(Progress, AnswerAcksStartsMediaAndConnects)
{
    struct call *call = outgoing(LS_DIALING);
    raise(lne_remote_answer);
    EXPECT_EQ(fake().calls, words_t({"ack", "init_media"}));
    EXPECT_EQ(words(), words_t({"ss", "callstate 1002,,0", "SCRI", "LED:OFF", "CONNECTED"}));
    EXPECT_EQ(call->start_time, NOW);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

// Newui packs number, name, duration and pending calls into one CONNECTED state message; the name
// is empty because the callee's address has no display name. Oldui sends no word for an answer, so
// there only the state shows it.
TEST_F(Progress, AnswerWordsInNewuiAndOldui)
{
    gi_old_ui = N;
    outgoing(LS_REMOTE_RINGING);
    raise(lne_remote_answer);
    EXPECT_EQ(words(), words_t({state("CONNECTED",
                                      "number: 1002\nname: \nduration: 0\npending: \n")}));
    line_drop_call(l_);
    gi_old_ui = O;
    outgoing(LS_DIALING);
    raise(lne_remote_answer);
    EXPECT_EQ(words(), words_t());
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

// `early` says whether early media is already running and `t38` whether the call is a T.38 one;
// `calls` is the expected sequence of SIP and media calls.
struct media_row {
    const char *name;
    int state;
    int early;
    int t38;
    words_t calls;
};

class AnswerMedia : public Progress, public ::testing::WithParamInterface<media_row> {};

// Without early media the answer opens a new channel with init_media or init_t38_media. With it
// the channel already exists, so it is disabled, given the answered parameters and enabled again.
// In both cases early_media_started must be back at 0 afterwards.
TEST_P(AnswerMedia, StartsOrReconfiguresTheChannel)
{
    const media_row &row = GetParam();
    struct call *call = outgoing(row.state);
    call->early_media_started = row.early;
    // The row's single t38 value sets both the line's option and the call's own flag, so the two
    // agree in each row.
    l_->t38_enable = row.t38;
    call->t38_flag = row.t38;
    raise(lne_remote_answer);
    EXPECT_EQ(fake().calls, row.calls);
    EXPECT_EQ(call->early_media_started, 0);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(
    line_progress, AnswerMedia,
    ::testing::Values(
        media_row{"ringing", LS_REMOTE_RINGING, 0, 0, {"ack", "init_media"}},
        media_row{"ringing_t38", LS_REMOTE_RINGING, 0, 1, {"ack", "init_t38_media"}},
        media_row{"ringing_early",
                  LS_REMOTE_RINGING,
                  1,
                  0,
                  {"ack", "disable_media", "set_channel_info", "enable_media"}},
        media_row{"in_prog",
                  LS_REMOTE_IN_PROG,
                  1,
                  0,
                  {"ack", "disable_media", "set_channel_info", "enable_media"}},
        media_row{"in_prog_t38",
                  LS_REMOTE_IN_PROG,
                  1,
                  1,
                  {"ack", "disable_media", "set_t38_channel_info", "enable_media"}}),
    param_name());

// Early media carries the far end's own tones, so the local ring-back is stopped with "ss" as the
// channel starts. early_media_started records this for the answer, which then has a running
// channel to deal with.
TEST_F(Progress, EarlyMediaStopsTheToneAndStartsTheChannel)
{
    struct call *call = outgoing(LS_DIALING);
    raise(lne_remote_in_prog);
    EXPECT_EQ(words(), words_t({"ss"}));
    EXPECT_EQ(fake().calls, words_t({"init_media"}));
    EXPECT_EQ(call->early_media_started, 1);
    EXPECT_EQ(l_->nm_state, LS_REMOTE_IN_PROG);
    // A key pressed during early media goes out as DTMF.
    word("5");
    EXPECT_EQ(fake().calls.back(), "dtmf 5 ");
    EXPECT_EQ(l_->nm_state, LS_REMOTE_IN_PROG);
}

// With the virtual ring-back option on, early media is not played: no word stops the local tone
// and no channel is opened. The state still moves to REMOTE_IN_PROG, so the event itself is not
// ignored.
TEST_F(Progress, VirtualRingBackKeepsTheToneOnEarlyMedia)
{
    gi_virtual_rb_tone = 1;
    struct call *call = outgoing(LS_REMOTE_RINGING);
    raise(lne_remote_in_prog);
    EXPECT_EQ(words(), words_t());
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_EQ(call->early_media_started, 0);
    EXPECT_EQ(l_->nm_state, LS_REMOTE_IN_PROG);
    raise(lne_remote_answer);
    EXPECT_EQ(fake().calls, words_t({"ack", "disable_media", "set_channel_info", "enable_media"}));
}

// --- hanging up, flash ------------------------------------------------------------

TEST_F(Progress, HangingUpBeforeTheAnswerCancelsPerDialect)
{
    outgoing(LS_DIALING);
    word("hu");
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF", OUT_CDR}));
    EXPECT_EQ(fake().calls, words_t({"cancel"}));
    EXPECT_EQ(l_->nm_state, LS_IDLE);

    gi_old_ui = N;
    outgoing(LS_DIALING);
    word("hu");
    EXPECT_EQ(words(), words_t({info("OUT", "1002", ""), state("IDLE")}));

    outgoing(LS_REMOTE_RINGING);
    word("hu");
    EXPECT_EQ(words(), words_t({info("OUT", "1002", ""), state("IDLE", "pending: \n")}));
}

// When the CANCEL fails, the line closes the media itself and still drops the call. In the
// successful case above "cancel" is the only call recorded, so close_media appears here because of
// the failure.
TEST_F(Progress, ACancelThatCannotBeSentStillReleasesTheCall)
{
    fake().cancel_rc = -1;
    outgoing(LS_REMOTE_IN_PROG);
    word("hu");
    EXPECT_EQ(fake().calls, words_t({"cancel", "close_media"}));
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
}

// The flash is deferred: "hf" changes nothing until run_due() runs the work that is due. The
// attempt then ends as if hung up, with the idle words and the record, and the line goes straight
// on to dial tone.
TEST_F(Progress, FlashDuringRingingEndsTheAttemptAndGivesDialToneAgain)
{
    outgoing(LS_REMOTE_RINGING);
    word("hf");
    EXPECT_EQ(l_->nm_state, LS_REMOTE_RINGING);
    EXPECT_TRUE(fake().calls.empty());
    run_due();
    EXPECT_EQ(fake().calls, words_t({"cancel"}));
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF", OUT_CDR, "dial", "dl"}));
    EXPECT_EQ(l_->nm_state, LS_DIAL);
}

// --- back to the held call, blind transfer ------------------------------------------

TEST_F(Progress, TransferDuringTheConsultationCallGoesBackToTheHeldCall)
{
    struct call *held = held_call();
    outgoing(LS_REMOTE_RINGING);
    l_->transfer_mode = 1;
    word(":transfer");
    EXPECT_EQ(fake().calls, words_t({"cancel", "reinvite 1"}));
    EXPECT_EQ(words(), words_t({"ss", "callstate 1001,Alice,42", "SCRI", "LED:OFF"}));
    EXPECT_EQ(l_->cur_call, held);
    EXPECT_EQ(l_->transfer_mode, 0);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

TEST_F(Progress, TransferBackNeedsTransferModeAndAHeldCall)
{
    outgoing(LS_DIALING);
    word(":transfer");
    EXPECT_EQ(l_->nm_state, LS_DIALING); // no held call
    held_call();
    word(":transfer");
    EXPECT_EQ(l_->nm_state, LS_DIALING); // transfer_mode 0
    EXPECT_TRUE(fake().calls.empty());
}

// By the time the re-INVITE fails the consultation call is already gone, so the line stays in
// REMOTE_RINGING with no current call. The held call must remain on the pending list, so that it
// is not lost, and the caller-drop timer must be cancelled, since it was armed for a call that no
// longer exists.
TEST_F(Progress, FailedTransferBackLeavesNoCallAndNoStaleTimer)
{
    store("CALLEE_UNANSWER_EXP=20\n");
    struct call *held = held_call();
    outgoing(LS_DIALING);
    raise(lne_remote_ringing);
    ASSERT_EQ(armed(lne_caller_drop_call_timer), 20000);
    l_->transfer_mode = 1;
    fake().reinvite_rc = -1;
    word(":transfer");
    EXPECT_EQ(l_->nm_state, LS_REMOTE_RINGING);
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(klist_first(&l_->pending_calls), held);
    EXPECT_EQ(armed(lne_caller_drop_call_timer), -1);
    // The line without a call still hangs up cleanly.
    words();
    word("hu");
    EXPECT_EQ(l_->nm_state, LS_IDLE);
}

// Hanging up in transfer mode sends the held caller to the number just dialled. The line cancels
// its own attempt first, then sends a REFER to 3003, taken from dial_number.
TEST_F(Progress, HangingUpDuringTheConsultationCallTransfersTheHeldCallBlind)
{
    struct call *held = held_call();
    l_->cur_call = call_create(l_); // the consultation call, no answer yet
    l_->dial_number = strdup("3003");
    l_->transfer_mode = 1;
    l_->nm_state = LS_DIALING;
    words();
    word("hu");
    EXPECT_EQ(fake().calls, words_t({"cancel", "refer 3003"}));
    // The words show the order of the steps. The line goes idle while Alice is still pending,
    // hence "SCRI 1001 pending" and "LED:ON"; once the REFER is sent she leaves the pending list,
    // so SCRI is sent again without her and the LED goes off.
    EXPECT_EQ(words(), words_t({"idle", "SCRI 1001 pending", "LED:ON", "CDR O 3003 \"\" 0 0",
                                "SCRI", "LED:OFF"}));
    EXPECT_EQ(l_->pending_calls.count, 0);
    ASSERT_EQ(l_->ct_sessions.count, 1);
    // The held call moves from the pending list to a new transfer session as first_call.
    // second_call stays null because a blind transfer has no answered consultation call, and the
    // session waits for the response to the REFER.
    auto *session = static_cast<struct ct_session *>(klist_first(&l_->ct_sessions));
    EXPECT_EQ(session->role, 0);
    EXPECT_EQ(session->first_call, held);
    EXPECT_EQ(session->second_call, nullptr);
    EXPECT_EQ(session->state, ct_waiting_refer_response);
    EXPECT_EQ(l_->transfer_mode, 0);
    // The phone must be able to find the session from the held call, now that the call is no
    // longer on the line's lists.
    EXPECT_EQ(phone_search_ct_session_by_call(&app_.phone, held), session);
}

// When the REFER cannot be sent, no session is made and the held call stays pending, so the user
// can still take it back. transfer_mode is cleared all the same, so a later hang-up does not try
// the transfer again.
TEST_F(Progress, ARejectedReferKeepsTheHeldCall)
{
    struct call *held = held_call();
    l_->cur_call = call_create(l_);
    l_->dial_number = strdup("3003");
    l_->transfer_mode = 1;
    l_->nm_state = LS_REMOTE_IN_PROG;
    fake().refer_rc = -1;
    word("hu");
    EXPECT_EQ(klist_first(&l_->pending_calls), held);
    EXPECT_EQ(l_->ct_sessions.count, 0);
    EXPECT_EQ(l_->transfer_mode, 0);
}

// In REMOTE_BUSY ":transfer" takes the held call back only in transfer mode, and unlike in
// REMOTE_RINGING it leaves transfer_mode at 1. ":retrieve" is a second way to the same result.
TEST_F(Progress, RemoteBusyTakesTheHeldCallBack)
{
    held_call();
    l_->nm_state = LS_REMOTE_BUSY;
    word(":transfer");
    EXPECT_EQ(l_->nm_state, LS_REMOTE_BUSY); // only while transferring
    l_->transfer_mode = 1;
    word(":transfer");
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(l_->transfer_mode, 1);
    line_drop_call(l_);
    held_call();
    l_->nm_state = LS_REMOTE_BUSY;
    word(":retrieve");
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

// With no held call the flash is deferred until run_due() and then gives dial tone. With a held
// call it acts at once, so the second half needs no run_due().
TEST_F(Progress, FlashInCallEndTakesBackOrGivesDialTone)
{
    l_->nm_state = LS_CALL_END;
    word("hf");
    EXPECT_EQ(l_->nm_state, LS_CALL_END);
    run_due();
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF", "dial", "dl"}));
    EXPECT_EQ(l_->nm_state, LS_DIAL);

    struct call *held = held_call();
    l_->nm_state = LS_CALL_END;
    word("hf");
    EXPECT_EQ(l_->cur_call, held);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

// --- the stale call-end timer --------------------------------------------------------

TEST_F(Progress, ACallEndedByAFlashTakeBackLeavesNoTimerForTheNextCaller)
{
    // A failed call waits in CALL-END with its 30 s timer; a flash takes
    // the held call back.
    held_call();
    outgoing(LS_DIALING);
    raise(lne_timeout);
    ASSERT_EQ(armed(line_call_end_timeout_timer), 30000);
    word("hf");
    ASSERT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(armed(line_call_end_timeout_timer), -1);
    // That call ends and the line is idle again; a new call rings.
    line_drop_call(l_);
    // Dropping the call does not raise an event, so the test sets the idle state itself before the
    // next call arrives.
    l_->nm_state = LS_IDLE;
    current(LS_IDLE);
    raise(lne_call_in);
    fake().calls.clear();
    // Exactly the time the old timer would have needed. Had it survived the flash, it would fire
    // now and disturb the new call; the new call's own no-answer timer is still far from due.
    advance(30000);
    EXPECT_EQ(l_->nm_state, LS_RINGING);
    EXPECT_TRUE(fake().calls.empty());
}

// A disconnect leaves REMOTE_BUSY by another way than a hang-up or the timer itself, and the
// call-end timer must be cancelled on this way too.
TEST_F(Progress, LeavingAStateCancelsTheTimersItWaitedFor)
{
    outgoing(LS_DIALING);
    l_->fail_status = 486;
    raise(lne_remote_busy);
    line_drop_call(l_);
    raise(lne_disconnect);
    EXPECT_EQ(l_->nm_state, LS_DIAL_ERROR);
    EXPECT_EQ(armed(line_call_end_timeout_timer), -1);
}

TEST_F(Progress, DestroyingTheLineCancelsItsTimers)
{
    current(LS_IDLE);
    raise(lne_call_in);
    word("hf"); // refused in RINGING; arms nothing
    ASSERT_EQ(armed(line_incoming_call_noresponse_timeout), 180000);
    // Takes the line off its group's list before destroying it, so that the list is not left with
    // a pointer to a destroyed line. The comparison returns 0 for a match.
    klist_remove_get(&group_.lines, l_, [](void *a, void *b) { return a == b ? 0 : 1; });
    line_destroy(l_);
    // Counts the timers of the whole app, so one left behind by the line would be seen whatever
    // its handler is.
    EXPECT_EQ(app_.timers.items.count, 0);
    // The pointer is dangling after line_destroy() and must not be used again.
    l_ = nullptr;
}

// --- the ringing call -------------------------------------------------------------

TEST_F(Progress, AnsweringSendsTheSameWordsInEveryDialect)
{
    const words_t connected = {"ss", "CONNECTED", "callstate 1001,Alice,0"};
    for (int dialect : {D, O, N}) {
        SCOPED_TRACE(dialect);
        gi_old_ui = dialect;
        struct call *call = current(LS_IDLE);
        raise(lne_call_in);
        words();
        // Unlike words(), fake().calls keeps growing until it is cleared, so each round has to
        // start with an empty list.
        fake().calls.clear();
        word("hd");
        words_t want = connected;
        if (dialect == D) {
            want.push_back("SCRI");
            want.push_back("LED:OFF");
        } else if (dialect == N) {
            want.push_back(state("CONNECTED", "pending: \n"));
        }
        EXPECT_EQ(words(), want);
        EXPECT_EQ(fake().calls, words_t({"connect"}));
        EXPECT_EQ(call->start_time, NOW);
        EXPECT_EQ(l_->nm_state, LS_CONNECTED);
        EXPECT_EQ(armed(line_incoming_call_noresponse_timeout), -1);
        line_drop_call(l_);
    }
}

// `word` is what the phone sends, `gateway` the value of gi_gateway, and `status` the SIP status
// the caller must get.
struct reject_row {
    const char *name;
    const char *word;
    int gateway;
    const char *status;
};

class Reject : public Progress, public ::testing::WithParamInterface<reject_row> {};

// A rejected call gets its status, its media is closed and it leaves the line in one step, with no
// CALL_END wait. reject_code must be back at 0 so that it cannot affect the next call.
TEST_P(Reject, AnswersTheStatusAndReleasesTheCall)
{
    const reject_row &row = GetParam();
    gi_gateway = row.gateway;
    current(LS_RINGING);
    word(row.word);
    EXPECT_EQ(fake().calls, words_t({std::string("unanswer ") + row.status, "close_media"}));
    EXPECT_EQ(words(), words_t({"ss", "idle", "SCRI", "LED:OFF", ALICE_CDR}));
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(l_->reject_code, 0);
}

// A plain "hu" answers 486, or 503 in gateway mode. A number after "hu" replaces that status, and
// DND gives 480.
INSTANTIATE_TEST_SUITE_P(line_progress, Reject,
                         ::testing::Values(reject_row{"busy", "hu", 0, "486"},
                                           reject_row{"vacant", "hu 404", 0, "404"},
                                           reject_row{"gateway", "hu", 1, "503"},
                                           reject_row{"dnd", "DND", 0, "480"}),
                         param_name());

// The second call is hung up without a code and must get 486. A 404 there would mean that the
// first call's reject_code had been kept.
TEST_F(Progress, RejectCodeIsUsedOnce)
{
    current(LS_RINGING);
    word("hu 404");
    current(LS_RINGING);
    word("hu");
    EXPECT_EQ(fake().calls,
              words_t({"unanswer 404", "close_media", "unanswer 486", "close_media"}));
}

TEST_F(Progress, RejectionAndCancelWordsPerDialect)
{
    gi_old_ui = O;
    current(LS_RINGING);
    word("hu");
    EXPECT_EQ(words(), words_t({"hu"}));
    gi_old_ui = N;
    current(LS_RINGING);
    raise(lne_call_end);
    EXPECT_EQ(words(), words_t({info("IN", "1001", "Alice"), state("IDLE", "pending: \n")}));
    // The list covers both calls. The first two entries belong to the oldui rejection; the last is
    // the cancelled call, which only has its media closed because the far end has already ended
    // it.
    EXPECT_EQ(fake().calls, words_t({"unanswer 486", "close_media", "close_media"}));
}

// The caller gave up, so no rejection status is sent, but the call still gets a record. The
// no-answer timer must be stopped as well, or it would later fire for a call that is gone.
TEST_F(Progress, CancelWhileRingingEndsTheCallWithItsRecord)
{
    current(LS_IDLE);
    raise(lne_call_in);
    words();
    raise(lne_call_end);
    EXPECT_EQ(words(), words_t({"ss", "idle", "SCRI", "LED:OFF", ALICE_CDR}));
    EXPECT_EQ(fake().calls, words_t({"close_media"}));
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(armed(line_incoming_call_noresponse_timeout), -1);
}

// UNANSWER_EXP=40 becomes 40000 ms. The call still rings after 39000 ms and is answered with 408
// one second later.
TEST_F(Progress, UnansweredCallGets408AtUnanswerExp)
{
    store("UNANSWER_EXP=40\n");
    ASSERT_EQ(unanswer_exp, 40000);
    current(LS_IDLE);
    raise(lne_call_in);
    words();
    advance(39000);
    EXPECT_EQ(l_->nm_state, LS_RINGING);
    advance(1000);
    EXPECT_EQ(fake().calls, words_t({"unanswer 408", "close_media"}));
    EXPECT_EQ(words(), words_t({"ss", "idle", "SCRI", "LED:OFF", ALICE_CDR}));
    EXPECT_EQ(l_->nm_state, LS_IDLE);
}

TEST_F(Progress, UnansweredCallInMode5Gets180Then408)
{
    gi_omode = 5;
    current(LS_IDLE);
    raise(lne_call_in);
    advance(180000);
    // The list was not cleared after the call came in, so it holds the 180 sent on the way as well
    // as the final 408 at the end of the 180000 ms.
    EXPECT_EQ(fake().calls, words_t({"unanswer 180", "unanswer 408", "close_media"}));
}

// With this forwarding set on the line's account, the wait is 30000 ms instead of the usual 180000
// ms, and the caller is sent on to 3003 instead of getting a 408.
TEST_F(Progress, NoAnswerForwardSends302ToTheForwardNumber)
{
    struct alias *alias = account(2, 1);
    alias->forward_type = 4;
    alias->forward_number = strdup("3003");
    l_->cur_alias = alias;
    // A zeroed transaction gives the call a non-null inv_trans to answer on. It lives on the
    // stack, which works because the call is released by the advance() below, before the test
    // returns.
    osip_transaction_t tr;
    memset(&tr, 0, sizeof tr);
    struct call *call = current(LS_IDLE);
    call->inv_trans = &tr;
    raise(lne_call_in);
    words();
    advance(30000);
    EXPECT_EQ(fake().calls, words_t({"forward 3003", "close_media"}));
    EXPECT_EQ(words(), words_t({"ss", "idle", "SCRI", "LED:OFF", ALICE_CDR}));
    EXPECT_EQ(l_->nm_state, LS_IDLE);
}

// The refresh only reports the pending calls and does not change the state. With gi_cs_phone at 0
// the same event sends nothing.
TEST_F(Progress, ConsolePhoneRefreshWhileRinging)
{
    gi_cs_phone = 1;
    current(LS_RINGING);
    raise(lne_refresh);
    EXPECT_EQ(words(), words_t({"LINEX NOPEND"}));
    EXPECT_EQ(l_->nm_state, LS_RINGING);
    gi_cs_phone = 0;
    raise(lne_refresh);
    EXPECT_EQ(words(), words_t());
}

// "hd" with a call id answers that waiting call instead of the ringing one. The two change places:
// the ringing call goes to the pending list with the waiting flag, so it is kept and can be
// answered later.
TEST_F(Progress, ConsoleSelectionAnswersTheChosenWaitingCall)
{
    gi_cs_phone = 1;
    struct call *ringing = current(LS_RINGING);
    struct call *waiting = make_call("\"Bob\" <sip:1003@far.example>", "cid-w");
    waiting->flags = CALL_FLAG_WAITING;
    klist_push_back(&l_->pending_calls, waiting);
    word("hd cid-w");
    EXPECT_EQ(l_->cur_call, waiting);
    EXPECT_EQ(waiting->start_time, NOW);
    EXPECT_EQ(klist_first(&l_->pending_calls), ringing);
    EXPECT_EQ(ringing->flags, CALL_FLAG_WAITING);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

// --- a call offered back -------------------------------------------------------------

TEST_F(Progress, PickingUpACallOfferedBack)
{
    struct call *call = current(LS_IDLE);
    call->start_time = NOW - 42;
    raise(lne_retrieve);
    words();
    word("hd");
    EXPECT_EQ(words(), words_t({"dial", "ss", "callstate 1001,Alice,42", "SCRI", "LED:OFF"}));
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(armed(line_incoming_call_noresponse_timeout), -1);
    EXPECT_EQ(armed(lne_indication_tone_timer), 500);
    EXPECT_TRUE(fake().calls.empty());
}

// A call offered back is already established, so it is ended with a BYE rather than a rejection
// status. The 404 after "hu" therefore has no use here and must not stay in reject_code for the
// next call.
TEST_F(Progress, HangingUpInRetrievingEndsTheCallWithBye)
{
    current(LS_RETRIEVING);
    word("hu 404");
    EXPECT_EQ(fake().calls, words_t({"bye"}));
    EXPECT_EQ(words(), words_t({"ss", "idle", "SCRI", "LED:OFF", ALICE_CDR}));
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(l_->reject_code, 0);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
}

// An offered call waits the same 180000 ms as a ringing one, but ends with a BYE instead of a 408.
TEST_F(Progress, CallOfferedBackAndNotTakenEndsWithBye)
{
    current(LS_IDLE);
    raise(lne_retrieve);
    words();
    advance(180000);
    EXPECT_EQ(fake().calls, words_t({"bye"}));
    EXPECT_EQ(words(), words_t({"ss", "idle", "SCRI", "LED:OFF"}));
    EXPECT_EQ(l_->nm_state, LS_IDLE);
}

// As with a failed CANCEL, a failed BYE makes the line close the media and drop the call itself.
TEST_F(Progress, AByeThatCannotBeSentStillReleasesTheCall)
{
    fake().bye_rc = -1;
    current(LS_RETRIEVING);
    word("hu");
    EXPECT_EQ(fake().calls, words_t({"bye", "close_media"}));
    EXPECT_EQ(l_->cur_call, nullptr);
}

// --- held before the answer ----------------------------------------------------------

TEST_F(Progress, HoldAnswerStartsTheCallAndItsRecordCountsFromThere)
{
    struct call *call = outgoing(LS_DIALING);
    raise(lne_held);
    EXPECT_EQ(fake().calls, words_t({"ack"}));
    EXPECT_EQ(call->start_time, NOW);
    EXPECT_EQ(l_->nm_state, LS_HELD_ON_DIALING);
    // Sets the clock that durations are worked out from, without running any timers.
    wall() = NOW + 65;
    word("hu");
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF", "CDR O 1002 \"\" 1700000000 65"}));
    EXPECT_EQ(fake().calls, words_t({"ack", "bye"}));
    EXPECT_EQ(l_->nm_state, LS_IDLE);
}

// Retrieving sends a second ACK and only now starts the media. start_time stays at NOW although
// the clock reads NOW + 10, so the time spent on hold is part of the call's duration.
TEST_F(Progress, HoldAnswerWhileRingingThenRetrieveConnects)
{
    struct call *call = outgoing(LS_REMOTE_RINGING);
    raise(lne_held);
    EXPECT_EQ(l_->nm_state, LS_HELD_ON_REMOTE_RINGING);
    wall() = NOW + 10;
    raise(lne_retrieve);
    EXPECT_EQ(fake().calls, words_t({"ack", "ack", "init_media"}));
    EXPECT_EQ(call->start_time, NOW); // answered at the held 2xx
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

// The far end has ended the call, so no BYE is sent and only the media is closed. The record
// carries the real start and the 3 s, and the line waits in CALL_END with the 30 s timer.
TEST_F(Progress, FarEndByeWhileHeldBeforeAnswer)
{
    gi_old_ui = N;
    outgoing(LS_DIALING);
    raise(lne_held);
    words();
    wall() = NOW + 3;
    raise(lne_call_end);
    EXPECT_EQ(words(), words_t({info("OUT", "1002", "", NOW, 3), state("CALL-END")}));
    EXPECT_EQ(fake().calls, words_t({"ack", "close_media"}));
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(l_->nm_state, LS_CALL_END);
    EXPECT_EQ(armed(line_call_end_timeout_timer), 30000);
}

// A start_time of 0 means never started. Without a special case the duration would be NOW + 100 -
// 0, that is 1700000100 s; the record must show 0 and 0 instead.
TEST_F(Progress, HeldCallNeverStartedHasARecordOfZeroAndZero)
{
    outgoing(LS_HELD_ON_DIALING); // start_time 0
    wall() = NOW + 100;
    raise(lne_call_end);
    EXPECT_EQ(words(), words_t({"bz", "display CALL END", OUT_CDR}));
}

// The same call is both the line's current call and the session's first call. Hanging up must only
// make the line let go of it, because the session still uses it.
TEST_F(Progress, HangingUpOnTheFirstCallOfATransferLeavesItToTheSession)
{
    struct call *call = outgoing(LS_HELD_ON_DIALING);
    struct ct_session *session = ct_session_create(l_);
    session->role = 1;
    session->first_call = call; // also the current call
    klist_push_back(&l_->ct_sessions, session);
    word("hu");
    EXPECT_TRUE(fake().calls.empty()); // no BYE: the session ends it
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(l_->cur_call, nullptr); // the session alone holds the record now
}

// --- every row without a current call ---------------------------------------------

TEST_F(Progress, EveryRowRunsWithoutACurrentCall)
{
    // The states whose rows are run. Rows of a state not listed here are skipped, so a new state
    // has to be added by hand to be covered.
    const int states[] = {LS_IDLE,     LS_IDLE_ERROR,     LS_DIAL,           LS_DIAL_ERROR,
                          LS_LOGOUT,   LS_HW_FAIL,        LS_DIALING,        LS_REMOTE_BUSY,
                          LS_REMOTE_RINGING, LS_REMOTE_IN_PROG, LS_CALL_END, LS_RINGING,
                          LS_RETRIEVING, LS_HELD_ON_DIALING, LS_HELD_ON_REMOTE_RINGING};
    // Makes each INVITE fail, so that rows which dial the "5" in the input also end without a
    // current call, as the check in the loop expects.
    fake().invite_rc = -1;
    for (int dialect : {D, O, N}) {
        gi_old_ui = dialect;
        for (int s : states) {
            // Walks the line's real state table, so new rows for a listed state are covered
            // without a change here. The table ends at an entry with null ops, and each row list
            // at a null handler.
            for (const state_entry *e = default_line_state_handle.entries; e->ops; e++) {
                if (e->state != s)
                    continue;
                for (const state_op *op = e->ops; op->handler; op++) {
                    // A failure is reported with the dialect, state and event numbers, which are
                    // enough to find the row.
                    SCOPED_TRACE(std::to_string(dialect) + "/" + std::to_string(s) + "/" +
                                 std::to_string(op->event));
                    // An earlier handler may have changed the input or the state, so both are set
                    // afresh for each row. The input is released with free(), so it has to come
                    // from strdup() and not be a literal.
                    free(l_->input);
                    l_->input = strdup("5");
                    l_->nm_state = s;
                    raise(op->event);
                    EXPECT_EQ(l_->cur_call, nullptr);
                    // Timers armed by one row must not carry over into the next.
                    line_cancel_timers(l_);
                }
            }
        }
    }
}

} // namespace
