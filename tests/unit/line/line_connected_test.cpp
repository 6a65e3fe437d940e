// Connected calls: hang-up and the far end's end (auto-idle), hold and
// retrieve, the flash that swaps two calls, far-end hold with music,
// ":transfer" with its 2000 ms window (blind transfer on hang-up, the
// consultation call after it, the attended transfer with Replaces), the
// local conference, the call-waiting dispatch, T.38, the ring-back of a
// failed transfer, and the faults mended in these handlers.
#include "line_state_fixture.h"

#include "runtime/options.h"
#include "sip/ct_session.h"
#include "sip/phone_call.h"
#include "shared/param_name.h"

using statetest::fake;
using statetest::LineStateTest;
using statetest::NOW;
using statetest::state;
using statetest::wall;

namespace {

using words_t = std::vector<std::string>;

const int D = LINE_UI_DEFAULT, N = LINE_UI_NEWUI;
// The number and the display name come out separately in the expected words: this value gives 1001
// and Alice in both the "CDR" and the "callstate" words.
const char *const ALICE = "\"Alice\" <sip:1001@far.example>";
const char *const BOB = "\"Bob\" <sip:1003@far.example>";

class Connected : public LineStateTest {
protected:
    // The line CONNECTED with Alice, answered 10 s ago.
    struct call *connected()
    {
        // The start lies 10 s before the fixed NOW, so a duration taken at NOW is NOW - (NOW - 10)
        // = 10. That is the 10 at the end of the "CDR" and "callstate" words below. A test that
        // moves the clock before the call ends gets a larger number.
        struct call *call = current(LS_CONNECTED, ALICE);
        call->start_time = NOW - 10;
        return call;
    }

    // A pending call of Bob with `flags`, started 42 s ago.
    struct call *pending(int flags, const char *call_id = "cid-p", const char *who = BOB)
    {
        // Calls join the list at the tail, so the first one a test makes is the head that
        // klist_first() returns. Several tests depend on that order, and those with more than one
        // pending call give each its own Call-ID.
        struct call *call = make_call(who, call_id);
        call->flags = flags;
        call->start_time = NOW - 42;
        klist_push_back(&l_->pending_calls, call);
        return call;
    }

    // The head of the session list. The callers assert that it is not null before they read it,
    // since a transfer whose REFER fails leaves the list empty.
    struct ct_session *session() { return static_cast<struct ct_session *>(klist_first(&l_->ct_sessions)); }

    // Fills in the two dialog tags that the Replaces value of an attended transfer is built from,
    // as heap copies.
    void tags(struct call *call, const char *local, const char *remote)
    {
        call->dialog->local_tag = strdup(local);
        call->dialog->remote_tag = strdup(remote);
    }
};

// --- hang-up and the far end's end ----------------------------------------------

TEST_F(Connected, HangUpEndsTheCallWithItsRecord)
{
    connected();
    // lue_hook_off is the hang-up in these tests and lue_hook_on the pick-up: the first takes
    // CONNECTED to IDLE here, the second answers the ring-back of a failed transfer further down.
    // Reading them the other way round turns the expectations upside down.
    raise(lue_hook_off);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"bye"}));
    // The CDR word carries the number, the quoted name, the start time and the length in seconds,
    // here NOW - 10 and 10.
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF", "CDR I 1001 \"Alice\" " +
                                                              std::to_string(NOW - 10) + " 10"}));
    EXPECT_EQ(l_->cur_call, nullptr);
}

// A BYE that cannot be sent still ends the call here: nothing of it is left
// on the line for the next call to overwrite.
TEST_F(Connected, HangUpWhoseByeFailsReleasesTheCall)
{
    connected();
    // The fake still records the BYE but reports failure. The line then closes the media itself,
    // which is why "close_media" follows "bye" here and is absent when the BYE succeeds.
    fake().bye_rc = -1;
    raise(lue_hook_off);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"bye", "close_media"}));
    EXPECT_EQ(l_->cur_call, nullptr);
}

struct call_end_row {
    const char *name;
    int auto_idle;       // "auto-idle" [ms]
    int64_t armed_ms;    // the call-end timer, -1 none
};

// Runs the far end's hang-up once without auto-idle and once with 3000 ms, to compare the timer
// and the state the line ends in.
class FarEndBye : public Connected, public ::testing::WithParamInterface<call_end_row> {};

TEST_P(FarEndBye, CallEndWaitsForHangUpOrAutoIdle)
{
    const call_end_row &row = GetParam();
    // Must be set before lne_call_end is raised, because the timer is armed while that event is
    // handled.
    gi_auto_idle = row.auto_idle;
    connected();
    raise(lne_call_end);
    EXPECT_EQ(l_->nm_state, LS_CALL_END);
    EXPECT_EQ(words(), words_t({"bz", "display CALL END",
                                "CDR I 1001 \"Alice\" " + std::to_string(NOW - 10) + " 10"}));
    // No "bye" is expected: the far end has already ended the dialog, so the line just closes its
    // media.
    EXPECT_EQ(fake().calls, words_t({"close_media"}));
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(armed(line_call_end_timeout_timer), row.armed_ms);
    // With 3000 the clock moves exactly to the expiry, which is enough to run the timer and reach
    // IDLE. With 0 there is no timer, and a whole minute passes with the line still in CALL_END,
    // waiting for the hang-up.
    advance(row.auto_idle > 0 ? row.auto_idle : 60000);
    EXPECT_EQ(l_->nm_state, row.auto_idle > 0 ? LS_IDLE : LS_CALL_END);
}

INSTANTIATE_TEST_SUITE_P(line_connected, FarEndBye,
                         ::testing::Values(call_end_row{"auto_idle_0", 0, -1},
                                           call_end_row{"auto_idle_3000", 3000, 3000}),
                         param_name());

TEST_F(Connected, FarEndByeInOldUiSaysReasonAndHangsUp)
{
    gi_old_ui = LINE_UI_OLDUI;
    connected();
    raise(lne_call_end);
    // The old dialect replaces the tone, the display text and the CDR word by a reason and a
    // hang-up word.
    EXPECT_EQ(words(), words_t({"REASON CALLEND", "hu"}));
}

TEST_F(Connected, FailedRetrieveEndsTheCallWithBye)
{
    connected();
    raise(lne_retrieve_fail);
    EXPECT_EQ(l_->nm_state, LS_CALL_END);
    // The far end has not hung up in this case, so a BYE goes out after the media is closed,
    // unlike at lne_call_end.
    EXPECT_EQ(fake().calls, words_t({"close_media", "bye"}));
    EXPECT_EQ(words(), words_t({"display CALL END",
                                "CDR I 1001 \"Alice\" " + std::to_string(NOW - 10) + " 10", "bz"}));
}

// --- hold and retrieve -----------------------------------------------------------

TEST_F(Connected, HoldPutsTheCallOnThePendingListPerDialect)
{
    struct call *call = connected();
    raise(lue_hold);
    EXPECT_EQ(l_->nm_state, LS_HOLDING);
    // The digit after "reinvite" tells what the re-INVITE is for: 0 holds the call, 1 takes it
    // back, 2 brings it into the conference and 3 switches to fax.
    EXPECT_EQ(fake().calls, words_t({"reinvite 0"}));
    EXPECT_EQ(words(), words_t({"LED:ON", "display HOLDING", "ss"}));
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(klist_first(&l_->pending_calls), call);
    EXPECT_EQ(call->flags, CALL_FLAG_HELD);

    // ":hold" again takes it back.
    raise(lue_hold);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(l_->cur_call, call);
    // fake().calls keeps growing through the test, so the first re-INVITE is listed again, while
    // words() returns just what was said since it was last called.
    EXPECT_EQ(fake().calls, words_t({"reinvite 0", "reinvite 1"}));
    // The duration is still 10: holding does not restart start_time, and the clock has not moved.
    EXPECT_EQ(words(), words_t({"ss", "callstate 1001,Alice,10", "SCRI", "LED:OFF"}));
}

TEST_F(Connected, HoldInNewUiIsTheStateMessageWithTheNumber)
{
    gi_old_ui = N;
    connected();
    l_->dial_number = strdup("1001");
    raise(lue_hold);
    // In the new dialect one state message stands in for the LED, display and tone words of the
    // default one.
    EXPECT_EQ(words(), words_t({state("HOLDING", "number: 1001")}));
}

TEST_F(Connected, HoldWhoseReinviteFailsKeepsTheCall)
{
    struct call *call = connected();
    // The call leaves cur_call only once the re-INVITE is out. On failure it is still current and
    // the pending list is empty, so the call is never lost between the two places.
    fake().reinvite_rc = -1;
    raise(lue_hold);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(l_->cur_call, call);
    EXPECT_EQ(l_->pending_calls.count, 0);
}

TEST_F(Connected, SecondHoldInHoldingTakesBackTheCallHeldLast)
{
    struct call *first = pending(CALL_FLAG_HELD, "cid-first");
    struct call *last = pending(CALL_FLAG_HELD, "cid-last", ALICE);
    // The state is set by hand because no event led here; there are two held calls and no current
    // one. The hold event takes the call from the tail and leaves "cid-first" at the head.
    l_->nm_state = LS_HOLDING;
    raise(lue_hold);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(l_->cur_call, last);
    EXPECT_EQ(klist_first(&l_->pending_calls), first);
}

TEST_F(Connected, FarEndRetrieveInHoldingEnablesTheMedia)
{
    connected();
    // Overwriting the state keeps Alice's call in cur_call, whereas ":hold" would have moved it to
    // the pending list. The far end does the retrieving, so the line enables its media and sends
    // no re-INVITE.
    l_->nm_state = LS_HOLDING;
    raise(lne_retrieve);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(words(), words_t({"ss", "callstate 1001,Alice,10"}));
    EXPECT_EQ(fake().calls, words_t({"enable_media"}));
}

TEST_F(Connected, FarEndRetrieveInHoldingNewUiSendsTheRawText)
{
    gi_old_ui = N;
    connected();
    l_->nm_state = LS_HOLDING;
    raise(lne_retrieve);
    EXPECT_EQ(words(), words_t({"ss",
                                "CONNECTED\nreason: retrieve\nnumber: 1001\nname: Alice\nduration: 10\n",
                                state("CONNECTED")}));
}

// With "max-pending-call" 2 and one call held, a flash holds the current
// call too and the 0 ms flash in DIAL takes back the first: they swap.
TEST_F(Connected, FlashAtThePendingLimitSwapsTheCalls)
{
    struct call *held = pending(CALL_FLAG_HELD);
    struct call *call = connected();
    raise(lue_hook_flash);
    EXPECT_EQ(l_->nm_state, LS_DIAL);
    // A delay of 0 does not run the timer inside raise(): the line is first seen in DIAL, and the
    // swap happens in run_due().
    EXPECT_EQ(armed(line_hook_flash_timer), 0);
    run_due();
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(l_->cur_call, held);
    EXPECT_EQ(klist_first(&l_->pending_calls), call);
    EXPECT_EQ(fake().calls, words_t({"reinvite 0", "reinvite 1"}));
}

TEST_F(Connected, FlashBelowTheLimitGivesDialTone)
{
    connected();
    raise(lue_hook_flash);
    EXPECT_EQ(l_->nm_state, LS_DIAL);
    EXPECT_EQ(words(), words_t({"LED:ON", "dial", "dl"}));
    // With no other call pending, the held call alone stays below the limit, so no flash timer is
    // armed and the line remains in DIAL with its tone.
    EXPECT_EQ(armed(line_hook_flash_timer), -1);
}

// --- the far end holds -------------------------------------------------------------

struct held_row {
    const char *name;
    // The value given to gi_old_ui for the row.
    int dialect;
    int music;
    words_t words;
};

// Checks the words per dialect and music setting; the state and the disabled media are the same in
// all rows.
class FarEndHold : public Connected, public ::testing::WithParamInterface<held_row> {};

TEST_P(FarEndHold, DisablesTheChannelAndPlaysMusic)
{
    const held_row &row = GetParam();
    gi_old_ui = row.dialect;
    gi_lc_music_on_hold = row.music;
    connected();
    raise(lne_held);
    EXPECT_EQ(l_->nm_state, LS_HELD);
    EXPECT_EQ(words(), row.words);
    EXPECT_EQ(fake().calls, words_t({"disable_media"}));
}

// The "music" word needs both the default dialect and the setting: the old and new dialect rows
// have music on as well and still do not say it.
INSTANTIATE_TEST_SUITE_P(
    line_connected, FarEndHold,
    ::testing::Values(held_row{"default_music", D, 1, {"music", "held"}},
                      held_row{"default_no_music", D, 0, {"held"}},
                      held_row{"oldui", LINE_UI_OLDUI, 1, {"held"}},
                      held_row{"newui", N, 1, {"held", state("HELD")}}),
    param_name());

TEST_F(Connected, FarEndRetrieveInHeldEnablesAndSaysRetrieved)
{
    connected();
    l_->nm_state = LS_HELD;
    raise(lne_retrieve);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    // From HELD the line says "retrieved"; the same event in HOLDING gives a "callstate" word
    // instead.
    EXPECT_EQ(words(), words_t({"ss", "retrieved", "SCRI", "LED:OFF"}));
    EXPECT_EQ(fake().calls, words_t({"enable_media"}));
}

TEST_F(Connected, FlashInHeldHangsUpThenGivesDialTone)
{
    connected();
    l_->nm_state = LS_HELD;
    raise(lue_hook_flash);
    // The flash has no visible effect on the state until the due timer runs; that run sends the
    // BYE and goes on to DIAL.
    EXPECT_EQ(l_->nm_state, LS_HELD);
    run_due();
    EXPECT_EQ(l_->nm_state, LS_DIAL);
    EXPECT_EQ(fake().calls, words_t({"bye"}));
}

// --- transfer --------------------------------------------------------------------------

TEST_F(Connected, TransferHoldsTheCallAtTheHeadAndAsksForTheTarget)
{
    // The waiting call is queued first, so the order shows where the transferred call goes:
    // appended it would be last, but it is expected at the head.
    struct call *waiting = pending(CALL_FLAG_WAITING);
    struct call *call = connected();
    raise(lue_transfer);
    EXPECT_EQ(l_->nm_state, LS_CT_DIAL);
    EXPECT_EQ(l_->transfer_mode, 1);
    EXPECT_EQ(klist_first(&l_->pending_calls), call);
    EXPECT_EQ(klist_last(&l_->pending_calls), waiting);
    EXPECT_EQ(words(), words_t({"LED:ON", "dial", "dl"}));
}

TEST_F(Connected, TargetOpensTheTwoSecondWindow)
{
    connected();
    raise(lue_transfer);
    // Drops the words of ":transfer" itself, so the comparison below sees those of the target
    // alone.
    words();
    l_->input = strdup("2003#");
    raise(lue_input);
    EXPECT_EQ(l_->nm_state, LS_CT_WAITING);
    // The closing "#" is cut from dial_number but stays in transfer_target: input "2003#" gives
    // "2003" and "2003#".
    EXPECT_STREQ(l_->dial_number, "2003");
    EXPECT_STREQ(l_->transfer_target, "2003#");
    EXPECT_EQ(words(), words_t({"ss", "display HANGUP FOR BLNDXFR"}));
    EXPECT_EQ(armed(line_ct_waiting_timeout), 2000);
}

TEST_F(Connected, HangUpWithinTheWindowIsABlindTransfer)
{
    struct call *call = connected();
    raise(lue_transfer);
    l_->input = strdup("2003");
    raise(lue_input);
    words();
    // At 1500 ms the 2000 ms window is still open, with 500 ms left, so the hang-up counts as a
    // blind transfer.
    advance(1500);
    raise(lue_hook_off);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"reinvite 0", "refer 2003"}));
    // "-" stands for a REFER without Replaces, as there is no consultation dialog to replace.
    EXPECT_EQ(fake().refer_replaces, "-");
    struct ct_session *s = session();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->role, 0);
    EXPECT_EQ(s->state, ct_waiting_refer_response);
    // The call has moved from the pending list to the session, which holds it while the REFER is
    // unanswered. It is in one place at a time, hence the pending count of 0 below.
    EXPECT_EQ(s->first_call, call);
    EXPECT_EQ(s->second_call, nullptr);
    EXPECT_EQ(l_->pending_calls.count, 0);
    EXPECT_EQ(l_->transfer_mode, 0);
    EXPECT_EQ(armed(line_ct_waiting_timeout), -1);
    // This brings the clock to 2500 ms after the target was given, past the 2000 ms expiry. A
    // window timer left armed would add an "invite" to the list.
    advance(1000);
    EXPECT_EQ(fake().calls.size(), 2u); // no consultation call
}

TEST_F(Connected, BlindTransferWhoseReferFailsKeepsTheCallPending)
{
    struct call *call = connected();
    raise(lue_transfer);
    l_->input = strdup("2003");
    raise(lue_input);
    // Set after ":transfer" so that just the REFER fails; the hold before it has gone through.
    fake().refer_rc = -1;
    raise(lue_hook_off);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(l_->ct_sessions.count, 0);
    EXPECT_EQ(klist_first(&l_->pending_calls), call);
}

TEST_F(Connected, AfterTheWindowTheTargetIsCalled)
{
    connected();
    raise(lue_transfer);
    l_->input = strdup("2003");
    raise(lue_input);
    words();
    advance(2000);
    EXPECT_EQ(l_->nm_state, LS_DIALING);
    EXPECT_EQ(fake().calls, words_t({"reinvite 0", "invite 2003"}));
    // The fake phone makes the consultation call, which says "T_OB_DTMF 0".
    EXPECT_EQ(words(), words_t({"T_OB_DTMF 0", "ss", "display CONNECTING 2003"}));
    // The mode must outlast the dialing: it makes a later hang-up on the answered target a
    // transfer and not a plain end of the call.
    EXPECT_EQ(l_->transfer_mode, 1);
}

TEST_F(Connected, TransferAgainInCtDialReturnsToTheHeldCall)
{
    struct call *call = connected();
    raise(lue_transfer);
    // A second ":transfer" before a target is given cancels the first: the mode is cleared and the
    // call is taken back by re-INVITE.
    raise(lue_transfer);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(l_->cur_call, call);
    EXPECT_EQ(l_->transfer_mode, 0);
    EXPECT_EQ(fake().calls, words_t({"reinvite 0", "reinvite 1"}));
}

// Hanging up on an answered consultation call REFERs the held party to the
// target with a Replaces of the consultation dialog.
TEST_F(Connected, HangUpAfterConsultationIsAnAttendedTransfer)
{
    struct call *held = pending(CALL_FLAG_HELD);
    struct call *consult = current(LS_CONNECTED, "<sip:2003@far.example>", false);
    // The Call-ID that came with the call is freed before the known one replaces it, since the
    // expected Replaces value begins with it.
    free(consult->dialog->call_id);
    consult->dialog->call_id = strdup("c0nsult@10.0.0.1");
    tags(consult, "ours-1", "theirs.2");
    // These three fields stand for what ":transfer", the target input and the expired window would
    // have left behind.
    l_->transfer_mode = 1;
    l_->dial_number = strdup("2003");
    l_->transfer_target = strdup("2003#");
    raise(lue_hook_off);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(fake().calls, words_t({"refer 2003#"}));
    EXPECT_EQ(fake().refer_call, held);
    // The tags are written as the target sees the dialog: its own tag, our remote one, is the
    // to-tag, and our local tag is the from-tag.
    EXPECT_EQ(fake().refer_replaces, "c0nsult@10.0.0.1;to-tag=theirs.2;from-tag=ours-1");
    EXPECT_EQ(words(), words_t({"idle", "SCRI", "LED:OFF"}));
    struct ct_session *s = session();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->first_call, held);
    // The session takes the consultation call too, so no BYE is sent for it yet and cur_call is
    // empty.
    EXPECT_EQ(s->second_call, consult);
    EXPECT_EQ(s->state, ct_waiting_refer_response);
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(l_->transfer_mode, 0);
}

// A REFER that cannot be sent makes no session: the held call is pending
// again and the consultation call ends.
TEST_F(Connected, AttendedTransferWhoseReferFailsEndsTheConsultation)
{
    struct call *held = pending(CALL_FLAG_HELD);
    struct call *consult = current(LS_CONNECTED, "<sip:2003@far.example>", false);
    tags(consult, "a", "b");
    l_->transfer_mode = 1;
    l_->dial_number = strdup("2003");
    fake().refer_rc = -1;
    raise(lue_hook_off);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(l_->ct_sessions.count, 0);
    EXPECT_EQ(klist_first(&l_->pending_calls), held);
    // No transfer_target was set here, so the REFER names dial_number. The single BYE is for the
    // consultation call; the held one stays up.
    EXPECT_EQ(fake().calls, words_t({"refer 2003", "bye"}));
    EXPECT_EQ(l_->cur_call, nullptr);
}

TEST_F(Connected, RingBackAfterAFailedTransferTakesTheCallBack)
{
    // An idle line that still has a held call in cur_call is the starting point. Its start time is
    // set by hand, as connected() is not used.
    struct call *call = current(LS_IDLE, ALICE);
    call->flags = CALL_FLAG_HELD;
    call->start_time = NOW - 10;
    raise(lne_local_ring);
    EXPECT_EQ(l_->nm_state, LS_CT_FAILED);
    EXPECT_EQ(words(), words_t({"rg1", "display TRANSFER FAILED"}));
    raise(lue_hook_on);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(fake().calls, words_t({"reinvite 1"}));
    EXPECT_EQ(words(), words_t({"ss", "dial", "callstate 1001,Alice,10", "SCRI", "LED:OFF"}));
}

// --- local conference ----------------------------------------------------------------------

TEST_F(Connected, ConfJoinsTheHeldCall)
{
    struct call *other = pending(CALL_FLAG_HELD);
    struct call *call = connected();
    raise(lue_conf);
    EXPECT_EQ(l_->nm_state, LS_LOCAL_CONF);
    EXPECT_EQ(fake().calls, words_t({"enable_media_conf", "reinvite 2"}));
    // The re-INVITE goes to the held party; the current one is already talking and needs none.
    EXPECT_EQ(fake().reinvite_call, other);
    EXPECT_EQ(l_->cur_call, call);
    EXPECT_EQ(call->flags, CALL_FLAG_CONF);
    EXPECT_EQ(other->flags, CALL_FLAG_CONF);
    // A conference is one current and one pending call, both flagged CONF. The tests below that
    // remove a member depend on this split.
    EXPECT_EQ(klist_first(&l_->pending_calls), other);
    EXPECT_EQ(words(), words_t({"CONF(1001,1003)"}));
}

struct conf_refusal_row {
    const char *name;
    int pending_flags; // -1: no pending call
    int current_flags;
};

class ConfRefused : public Connected, public ::testing::WithParamInterface<conf_refusal_row> {};

TEST_P(ConfRefused, LeavesTheCallsAsTheyAre)
{
    const conf_refusal_row &row = GetParam();
    if (row.pending_flags >= 0)
        pending(row.pending_flags);
    // The current call's flags are replaced after it is made, which is how the last row puts it in
    // a conference already.
    connected()->flags = row.current_flags;
    raise(lue_conf);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_TRUE(fake().calls.empty());
}

// Joining needs a pending call that is held and a current call outside a conference. Each row
// breaks one of these conditions.
INSTANTIATE_TEST_SUITE_P(
    line_connected, ConfRefused,
    ::testing::Values(conf_refusal_row{"no_pending_call", -1, 0},
                      conf_refusal_row{"waiting_call", CALL_FLAG_WAITING, 0},
                      conf_refusal_row{"already_in_conference", CALL_FLAG_HELD, CALL_FLAG_CONF}),
    param_name());

TEST_F(Connected, ConfMemberPendingLeavesTheOtherCallConnected)
{
    pending(CALL_FLAG_HELD);
    connected();
    raise(lue_conf);
    words();
    // The pending member's BYE took it off the list.
    struct call *other = static_cast<struct call *>(klist_pop(&l_->pending_calls));
    // The test plays the part of the BYE handling: it takes the member off the list and frees it.
    // The refresh then makes the line look at the list again, find nobody left to confer with and
    // clear the CONF flag.
    call_destroy(other);
    raise(lne_refresh);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(l_->cur_call->flags, CALL_FLAG_NONE);
    EXPECT_EQ(words(), words_t({"callstate 1001,,10"}));
}

TEST_F(Connected, ConfCurrentMemberLeavingMakesTheOtherCurrent)
{
    struct call *other = pending(CALL_FLAG_HELD);
    connected();
    raise(lue_conf);
    words();
    raise(lne_call_end);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    // The remaining member moves from the pending list to cur_call. The CDR is for the one who
    // left, and the 42 s shown next count from the other call's own start.
    EXPECT_EQ(l_->cur_call, other);
    EXPECT_EQ(other->flags, CALL_FLAG_NONE);
    EXPECT_EQ(l_->pending_calls.count, 0);
    EXPECT_EQ(words(), words_t({"CDR I 1001 \"Alice\" " + std::to_string(NOW - 10) + " 10",
                                "callstate 1003,,42"}));
}

TEST_F(Connected, ConfHangUpEndsBothMembers)
{
    pending(CALL_FLAG_HELD);
    connected();
    raise(lue_conf);
    words();
    raise(lue_hook_off);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    // The first two entries come from joining, since words() does not clear this list; the two
    // BYEs are one for each member.
    EXPECT_EQ(fake().calls, words_t({"enable_media_conf", "reinvite 2", "bye", "bye"}));
    EXPECT_EQ(l_->cur_call, nullptr);
    EXPECT_EQ(l_->pending_calls.count, 0);
}

// --- call waiting --------------------------------------------------------------------------

TEST_F(Connected, DispatchRejectAnswers486AndReleasesTheWaitingCall)
{
    pending(CALL_FLAG_WAITING);
    struct call *call = connected();
    raise(lue_keep_reject);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    // 486 is SIP's "Busy Here". The waiting call was never answered, so it is refused by a
    // response and not ended by a BYE.
    EXPECT_EQ(fake().calls, words_t({"unanswer 486", "close_media"}));
    EXPECT_EQ(l_->pending_calls.count, 0);
    EXPECT_EQ(l_->cur_call, call);
}

TEST_F(Connected, DispatchWithAHeldCallFirstChangesNothing)
{
    pending(CALL_FLAG_HELD);
    connected();
    // The dispatch events act on the head of the list only if it is a waiting call. A held call
    // there makes all four do nothing, and the trace names the event that failed.
    for (int event : {lue_keep_hold, lue_keep_reject, lue_drop_answer, lue_hold_answer}) {
        SCOPED_TRACE(event);
        raise(event);
        EXPECT_EQ(l_->pending_calls.count, 1);
    }
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(Connected, DispatchKeepHoldAnswersThenHoldsTheWaitingCall)
{
    struct call *waiting = pending(CALL_FLAG_WAITING);
    struct call *call = connected();
    raise(lue_keep_hold);
    EXPECT_EQ(fake().calls, words_t({"connect"}));
    // The answer goes out at once and the hold 100 ms later. Until the timer runs, the call keeps
    // its WAITING flag.
    EXPECT_EQ(armed(dispatching_holding), 100);
    advance(100);
    EXPECT_EQ(fake().calls, words_t({"connect", "reinvite 0"}));
    EXPECT_EQ(fake().reinvite_call, waiting);
    EXPECT_EQ(waiting->flags, CALL_FLAG_HELD);
    EXPECT_EQ(l_->cur_call, call);
    EXPECT_EQ(klist_first(&l_->pending_calls), waiting);
}

// The 100 ms hold of the answered call does nothing once the line has left
// the conversation.
TEST_F(Connected, DispatchHoldingAfterHangUpDoesNothing)
{
    struct call *waiting = pending(CALL_FLAG_WAITING);
    connected();
    raise(lue_keep_hold);
    // The hang-up comes inside the 100 ms, so it must both cancel the timer and leave the handler
    // harmless if it is called anyway.
    raise(lue_hook_off);
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    EXPECT_EQ(armed(dispatching_holding), -1);
    // Called by a timer left over, it still does nothing.
    EXPECT_EQ(dispatching_holding(l_), 0);
    advance(200);
    EXPECT_EQ(fake().calls, words_t({"connect", "bye"}));
    // The one BYE went to the current call; the answered one was not held, so its flag is
    // unchanged.
    EXPECT_EQ(waiting->flags, CALL_FLAG_WAITING);
}

TEST_F(Connected, DispatchDropAnswerEndsTheCallAndAnswersTheWaitingOne)
{
    struct call *waiting = pending(CALL_FLAG_WAITING);
    connected();
    raise(lue_drop_answer);
    // The old call is ended before the new one is answered.
    EXPECT_EQ(fake().calls, words_t({"bye", "connect"}));
    EXPECT_EQ(l_->cur_call, waiting);
    // The time of answering replaces the start 42 s ago, so the waiting time does not count as
    // conversation.
    EXPECT_EQ(waiting->start_time, NOW);
    EXPECT_EQ(l_->pending_calls.count, 0);
}

TEST_F(Connected, DispatchHoldAnswerHoldsTheCallAndAnswersTheWaitingOne)
{
    struct call *waiting = pending(CALL_FLAG_WAITING);
    struct call *call = connected();
    raise(lue_hold_answer);
    // The current call is put on hold first and the waiting one answered after it.
    EXPECT_EQ(fake().calls, words_t({"reinvite 0", "connect"}));
    EXPECT_EQ(l_->cur_call, waiting);
    EXPECT_EQ(klist_first(&l_->pending_calls), call);
    EXPECT_EQ(call->flags, CALL_FLAG_HELD);
}

TEST_F(Connected, DispatchWaitShowsTheCallState)
{
    pending(CALL_FLAG_WAITING);
    connected();
    raise(lue_keep_wait);
    EXPECT_EQ(words(), words_t({"callstate 1001,Alice,10", "SCRI 1003 pending", "LED:ON"}));
}

// --- the far end of a held call hangs up while the line holds ---------------------------------

// Only the call whose far end sent BYE ends; another refresh of the pending
// calls (a waiting call arriving) keeps the line holding.
TEST_F(Connected, HoldingRefreshEndsOnlyTheCallThatEnded)
{
    struct call *first = pending(CALL_FLAG_HELD, "cid-first", ALICE);
    struct call *second = pending(CALL_FLAG_HELD, "cid-second");
    l_->nm_state = LS_HOLDING;
    pending(CALL_FLAG_WAITING, "cid-waiting");
    words();
    raise(lne_refresh);
    EXPECT_EQ(l_->nm_state, LS_HOLDING);
    EXPECT_EQ(l_->pending_calls.count, 3);
    // The word names the head of the list, Alice's 1001, and not the waiting call that has just
    // arrived.
    EXPECT_EQ(words(), words_t({"SCRI 1001 pending", "LED:ON"}));

    // The same event now ends a call: the mark on the record decides, not the refresh. Of the
    // three pending calls this one is removed, which leaves 2 with the head unchanged.
    second->remote_ended = 1; // its BYE
    raise(lne_refresh);
    EXPECT_EQ(l_->nm_state, LS_CALL_END);
    EXPECT_EQ(l_->pending_calls.count, 2);
    EXPECT_EQ(klist_first(&l_->pending_calls), first);
    EXPECT_EQ(words(), words_t({"bz", "display CALL END",
                                "CDR I 1003 \"Bob\" " + std::to_string(NOW - 42) + " 42"}));
    // gi_auto_idle is not set in this test, so 30000 ms is the delay in force without a change to
    // the option.
    EXPECT_EQ(armed(line_call_end_timeout_timer), 30000);
}

// --- T.38 ---------------------------------------------------------------------------------------

TEST_F(Connected, FaxToneWithoutT38OnlyTakesTheRow)
{
    gi_old_ui = N;
    connected();
    raise(lue_t38);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    // The event is accepted and the state reported again, but with t38_enable left off no
    // re-INVITE goes out.
    EXPECT_EQ(words(), words_t({state("CONNECTED")}));
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(Connected, FaxToneWithT38ReinvitesForFax)
{
    connected();
    l_->t38_enable = 1;
    raise(lue_t38);
    EXPECT_EQ(fake().calls, words_t({"reinvite 3"}));
}

} // namespace
