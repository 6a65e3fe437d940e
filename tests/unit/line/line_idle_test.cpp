// The idle, off-hook and dialling states: what each row sends per dialect
// and where it leads, dialling, the incoming call, registration words,
// logout and login, and taking a held or waiting call back.
#include "line_state_fixture.h"

#include "runtime/options.h"
#include "shared/param_name.h"

using statetest::fake;
using statetest::LineStateTest;
using statetest::NOW;
using statetest::state;

namespace {

using words_t = std::vector<std::string>;

// One table case: the line's starting state, one stimulus, and the exact words and state that must
// follow. `word` wins over `event`, so rows with a word leave `event` at 0, where it is not read.
struct step_row {
    const char *name;
    int dialect;
    int state;
    const char *word; // from the controller; null: `event` is raised
    int event;
    // Compared in full and in order; an empty list means the step must send nothing at all, which
    // is a check of its own and not a gap in the table.
    words_t words;
    int next;
    // Has a default so that rows can leave it out; idle_error_hd_p2p is the one row that sets it,
    // and it expects the words of a normal lift instead of the "idle", "bz" of
    // idle_error_hd_default.
    int p2p = 0;
};

// These go into `gi_old_ui` and choose the words a step sends.
const int D = LINE_UI_DEFAULT, O = LINE_UI_OLDUI, N = LINE_UI_NEWUI;

// Rows that differ only in the suffix _default, _oldui or _newui stage the same step: the words
// vary with the dialect, the next state does not. For idle_hd they are "dial" and "dl", then "dl"
// alone, then the DIAL state text, with LS_DIAL as the outcome in all three.
std::vector<step_row> step_rows()
{
    return {
        // lifting the handset
        {"idle_hd_default", D, LS_IDLE, "hd", 0, {"dial", "dl"}, LS_DIAL},
        {"idle_hd_oldui", O, LS_IDLE, "hd", 0, {"dl"}, LS_DIAL},
        {"idle_hd_newui", N, LS_IDLE, "hd", 0, {state("DIAL")}, LS_DIAL},
        {"idle_error_hd_default", D, LS_IDLE_ERROR, "hd", 0, {"idle", "bz"}, LS_DIAL_ERROR},
        {"idle_error_hd_oldui", O, LS_IDLE_ERROR, "hd", 0, {"hu"}, LS_DIAL_ERROR},
        {"idle_error_hd_newui", N, LS_IDLE_ERROR, "hd", 0,
         {state("DIAL-ERROR", "reason: NOT LOGIN\n")}, LS_DIAL_ERROR},
        {"idle_error_hd_p2p", D, LS_IDLE_ERROR, "hd", 0, {"dial", "dl"}, LS_DIAL_ERROR, 1},
        {"hw_fail_hd", D, LS_HW_FAIL, "hd", 0, {"idle", "bz"}, LS_DIAL_ERROR},
        // hanging up
        {"dial_hu_default", D, LS_DIAL, "hu", 0, {"ss", "idle", "SCRI", "LED:OFF"}, LS_IDLE},
        {"dial_hu_oldui", O, LS_DIAL, "hu", 0, {}, LS_IDLE},
        {"dial_hu_newui", N, LS_DIAL, "hu", 0, {state("IDLE", "pending: \n")}, LS_IDLE},
        {"dial_error_hu", D, LS_DIAL_ERROR, "hu", 0, {"ss", "idle", "SCRI", "LED:OFF"},
         LS_IDLE_ERROR},
        // the PSTN line
        {"idle_hwf", D, LS_IDLE, "HWF", 0, {}, LS_HW_FAIL},
        {"idle_error_hwf", D, LS_IDLE_ERROR, "HWF", 0, {}, LS_HW_FAIL},
        {"hw_fail_hws", D, LS_HW_FAIL, "HWS", 0, {}, LS_IDLE},
        // registration
        {"idle_disconnect_default", D, LS_IDLE, nullptr, lne_disconnect, {"RSIP"}, LS_IDLE_ERROR},
        {"idle_disconnect_oldui", O, LS_IDLE, nullptr, lne_disconnect, {"FAIL"}, LS_IDLE_ERROR},
        {"idle_disconnect_newui", N, LS_IDLE, nullptr, lne_disconnect, {state("IDLE-ERROR")},
         LS_IDLE_ERROR},
        {"dial_disconnect_default", D, LS_DIAL, nullptr, lne_disconnect, {"RSIP", "idle", "bz"},
         LS_DIAL_ERROR},
        {"dial_disconnect_oldui", O, LS_DIAL, nullptr, lne_disconnect, {"FAIL"}, LS_DIAL_ERROR},
        {"dial_disconnect_newui", N, LS_DIAL, nullptr, lne_disconnect,
         {state("DIAL-ERROR", "reason: NOT LOGIN\n")}, LS_DIAL_ERROR},
        {"dial_error_connect_default", D, LS_DIAL_ERROR, nullptr, lne_connect,
         {"SVRD", "dial", "dl"}, LS_DIAL},
        {"dial_error_connect_oldui", O, LS_DIAL_ERROR, nullptr, lne_connect, {"LOGIN"}, LS_DIAL},
        {"dial_error_connect_newui", N, LS_DIAL_ERROR, nullptr, lne_connect, {state("DIAL")},
         LS_DIAL},
        {"idle_error_connect_oldui", O, LS_IDLE_ERROR, nullptr, lne_connect, {"LOGIN"}, LS_IDLE},
        {"idle_error_connect_newui", N, LS_IDLE_ERROR, nullptr, lne_connect, {state("IDLE")},
         LS_IDLE},
        {"auth", D, LS_IDLE_ERROR, nullptr, lne_auth, {"AUTH"}, LS_IDLE_ERROR},
        {"reauth", D, LS_IDLE_ERROR, nullptr, lne_reauth, {"REAUTH"}, LS_IDLE_ERROR},
        {"errid", D, LS_IDLE_ERROR, nullptr, lne_errid, {"ERRID"}, LS_IDLE_ERROR},
        {"errid_oldui", O, LS_IDLE_ERROR, nullptr, lne_errid, {}, LS_IDLE_ERROR},
        {"idle_registry_fail", D, LS_IDLE, nullptr, lne_registry_fail, {}, LS_REGISTRY_FAIL},
        // refused: LOGOUT waits for ":login" only; nothing to take back
        {"logout_hd", D, LS_LOGOUT, "hd", 0, {}, LS_LOGOUT},
        {"logout_connect", D, LS_LOGOUT, nullptr, lne_connect, {}, LS_LOGOUT},
        {"idle_retrieve_nothing_pending", D, LS_IDLE, ":retrieve", 0, {"dial"}, LS_IDLE},
        {"dial_transfer_nothing_pending", D, LS_DIAL, ":transfer", 0, {}, LS_DIAL},
        {"dial_hold_nothing_pending", D, LS_DIAL, ":hold", 0, {}, LS_DIAL},
        // the line rings back after a failed transfer; pending calls change
        {"idle_local_ring", D, LS_IDLE, nullptr, lne_local_ring,
         {"rg1", "display TRANSFER FAILED"}, LS_CT_FAILED},
        {"idle_local_ring_oldui", O, LS_IDLE, nullptr, lne_local_ring, {}, LS_CT_FAILED},
        {"idle_refresh", D, LS_IDLE, nullptr, lne_refresh, {"SCRI", "LED:OFF"}, LS_IDLE},
        {"dial_refresh_newui", N, LS_DIAL, nullptr, lne_refresh, {state("DIAL", "pending: \n")},
         LS_DIAL},
    };
}

// GoogleTest builds a new fixture object for each row, so a row does not depend on the line state
// that an earlier row ended in.
class IdleSteps : public LineStateTest, public ::testing::WithParamInterface<step_row> {};

// Runs a single step per row. For idle_hd_oldui the line is put in LS_IDLE with the OLDUI dialect,
// "hd" is fed in, and the test expects {"dl"} and LS_DIAL.
TEST_P(IdleSteps, SendTheirWordsAndLeadToTheirState)
{
    const step_row &row = GetParam();
    // The dialect and the peer-to-peer switch must be in place before the stimulus, because the
    // words are produced while it is handled.
    gi_old_ui = row.dialect;
    gi_p2p = row.p2p;
    // The state is written directly and not reached by events, so no words from an earlier
    // transition mix with those of the step, and the line has no call unless the step makes one.
    l_->nm_state = row.state;
    if (row.word)
        word(row.word);
    else
        raise(row.event);
    EXPECT_EQ(words(), row.words);
    EXPECT_EQ(l_->nm_state, row.next);
}

INSTANTIATE_TEST_SUITE_P(line_idle, IdleSteps, ::testing::ValuesIn(step_rows()),
                         param_name());

// --- registration words -------------------------------------------------------

TEST_F(LineStateTest, ConnectNamesTheFirstRegisteredAccount)
{
    // Account 2 is there but not registered, 3 and 4 are. The expected "SVRD3" shows that 2 is
    // skipped and that the search stops at the first hit, so 4 is not named.
    account(2, 0);
    account(3, 1);
    account(4, 1);
    l_->nm_state = LS_IDLE_ERROR;
    raise(lne_connect);
    // Reading with words() also empties the record: the same single word is expected again after
    // the second event, where an uncleared record would hold it twice.
    EXPECT_EQ(words(), words_t({"SVRD3"}));
    EXPECT_EQ(l_->nm_state, LS_IDLE);
    raise(lne_connect); // IDLE stays IDLE and says it again
    EXPECT_EQ(words(), words_t({"SVRD3"}));
    EXPECT_EQ(l_->nm_state, LS_IDLE);
}

TEST_F(LineStateTest, ConnectWithoutRegisteredAccountSaysSvrd)
{
    // An account that exists without being registered counts like none: the word carries no
    // number, as in the row dial_error_connect_default, which sets up no account.
    account(2, 0);
    l_->nm_state = LS_IDLE_ERROR;
    raise(lne_connect);
    EXPECT_EQ(words(), words_t({"SVRD"}));
}

TEST_F(LineStateTest, LogoutUnregistersEveryAccountAndLoginRegistersThem)
{
    // Two accounts are needed to see that both words go through the whole list, and in list order:
    // 2 before 3 for logout and for login.
    account(2, 1);
    account(3, 1);
    l_->nm_state = LS_IDLE;
    word(":logout");
    EXPECT_EQ(fake().calls, words_t({"unregister 2", "unregister 3"}));
    EXPECT_EQ(l_->nm_state, LS_LOGOUT);
    // Unlike words(), reading `calls` does not empty it. Without this clear the comparison after
    // ":login" would still find the two unregister entries in front.
    fake().calls.clear();
    word(":login");
    EXPECT_EQ(fake().calls, words_t({"register 2", "register 3"}));
    // This is the first reading of the words in this test, so the single "login" also proves that
    // ":logout" sent none.
    EXPECT_EQ(words(), words_t({"login"}));
    // Login only asks for registration. The line therefore waits in IDLE-ERROR, and it takes a
    // later lne_connect to bring it to IDLE.
    EXPECT_EQ(l_->nm_state, LS_IDLE_ERROR);
}

// --- dialling -------------------------------------------------------------------

struct dial_row {
    const char *name;
    const char *typed; // as linectl sends it, without its newline
    // Copied to `gi_pound_key_as_digit`; with 1 a closing "#" belongs to the number and is
    // dialled.
    int pkey;
    const char *dialled;
};

class Dialling : public LineStateTest, public ::testing::WithParamInterface<dial_row> {};

// Checks the cut number in two places, the INVITE and the line's `dial_number`, since later words
// and records are built from the stored one.
TEST_P(Dialling, CutsTheNumberAtItsLastPound)
{
    const dial_row &row = GetParam();
    gi_pound_key_as_digit = row.pkey;
    l_->nm_state = LS_DIAL;
    word(row.typed);
    EXPECT_EQ(fake().calls, words_t({std::string("invite ") + row.dialled}));
    EXPECT_STREQ(l_->dial_number, row.dialled);
    EXPECT_EQ(l_->nm_state, LS_DIALING);
}

// With the pound key as terminator "1#2#" loses only its final "#" and becomes "1#2". A lone "#"
// is kept, as cutting it would leave nothing to dial. With pkey 1 "12#" goes out whole.
INSTANTIATE_TEST_SUITE_P(
    line_idle, Dialling,
    ::testing::Values(dial_row{"pound_ends", "12#", 0, "12"},
                      dial_row{"last_pound_only", "1#2#", 0, "1#2"},
                      dial_row{"lone_pound", "#", 0, "#"},
                      dial_row{"pkey_keeps_pound", "12#", 1, "12#"},
                      dial_row{"no_pound", "200", 0, "200"}),
    param_name());

TEST_F(LineStateTest, DiallingWordsPerDialect)
{
    l_->nm_state = LS_DIAL;
    // The new call's record says its DTMF mode first.
    word("12#");
    EXPECT_EQ(words(), words_t({"T_OB_DTMF 0", "ss", "display CONNECTING 12"}));

    // Adds "wt" after the display text in the default dialect. It stays on for the rest of the
    // test, so the NEWUI and OLDUI parts also show that those dialects do not send it.
    gi_virtual_rb_tone = 1;
    // The number dialled before left a current call on the line. It has to go before the state is
    // set back by hand, so that the next number starts from a DIAL without a call.
    line_drop_call(l_);
    l_->nm_state = LS_DIAL;
    word("13#");
    EXPECT_EQ(words(), words_t({"T_OB_DTMF 0", "ss", "display CONNECTING 13", "wt"}));

    gi_old_ui = LINE_UI_NEWUI;
    line_drop_call(l_);
    l_->nm_state = LS_DIAL;
    word("14#");
    EXPECT_EQ(words(), words_t({"T_OB_DTMF 0", state("DIALING", "number: 14\n")}));

    gi_old_ui = LINE_UI_OLDUI;
    line_drop_call(l_);
    l_->nm_state = LS_DIAL;
    word("15#");
    EXPECT_EQ(words(), words_t({"T_OB_DTMF 0"}));
    EXPECT_EQ(l_->nm_state, LS_DIALING);
}

TEST_F(LineStateTest, ACallThatCannotBePlacedKeepsTheLineDialling)
{
    // The result of the INVITE selects the text: -2 gives NOT REGISTERED, -1 gives LINE ERROR. No
    // "T_OB_DTMF 0" is expected in either case, as no call record is set up.
    fake().invite_rc = -2;
    l_->nm_state = LS_DIAL;
    word("12#");
    EXPECT_EQ(words(), words_t({"ss", "display NOT REGISTERED", "bz"}));
    // Staying in DIAL is what lets the second "12#" below be dialled without setting the state
    // again. Modes 2 and 5 differ here: they go on to DIALING even when the call fails.
    EXPECT_EQ(l_->nm_state, LS_DIAL);
    fake().invite_rc = -1;
    word("12#");
    EXPECT_EQ(words(), words_t({"ss", "display LINE ERROR", "bz"}));
    EXPECT_EQ(l_->nm_state, LS_DIAL);
    EXPECT_EQ(l_->cur_call, nullptr);
}

TEST_F(LineStateTest, PeerToPeerDialErrorStillPlacesTheCall)
{
    // Peer-to-peer does not change the states: with no registration the lifted handset still leads
    // to DIAL-ERROR. What it allows is that a number typed there is called.
    gi_p2p = 1;
    l_->nm_state = LS_IDLE_ERROR;
    word("hd");
    EXPECT_EQ(l_->nm_state, LS_DIAL_ERROR);
    word("12#");
    EXPECT_EQ(fake().calls, words_t({"invite 12"}));
    EXPECT_EQ(l_->nm_state, LS_DIALING);
}

TEST_F(LineStateTest, HangingUpInDialForgetsThePresentedNumber)
{
    l_->nm_state = LS_DIAL;
    word("RPID 555");
    // An ASSERT, because the null check at the end would prove nothing if the number had never
    // been stored.
    ASSERT_STREQ(l_->rpid, "555");
    word("hu");
    EXPECT_EQ(l_->rpid, nullptr);
}

// --- incoming calls -------------------------------------------------------------

TEST_F(LineStateTest, IncomingCallShowsCallerThenRingsAndArmsTheNoAnswerTimer)
{
    // Puts a call from Alice on the line as the current one and sets the state. It leaves no words
    // behind, so the list below holds only what the event sent.
    current(LS_IDLE);
    raise(lne_call_in);
    EXPECT_EQ(words(), words_t({"ci(1001,Alice)", "rg1"}));
    EXPECT_EQ(l_->nm_state, LS_RINGING);
    // armed() gives the timer's delay in milliseconds, here 180000 / 1000 = 180 s or three
    // minutes, and -1 for a timer that is not running.
    EXPECT_EQ(armed(line_incoming_call_noresponse_timeout), 180000);
    EXPECT_EQ(armed(line_incoming_call_noanswer_forward), -1);
}

TEST_F(LineStateTest, IncomingCallRingWordPerCase)
{
    // The cadence of Alert-Info, every dialect.
    gi_old_ui = LINE_UI_NEWUI;
    // Starts from IDLE-ERROR on purpose: a line that is not registered rings for an incoming call
    // too.
    current(LS_IDLE_ERROR);
    l_->ring_type = 2;
    raise(lne_call_in);
    EXPECT_EQ(words(), words_t({"ci(1001,Alice)", "rg2", state("RINGING")}));

    // Console phone: the Call-ID follows the cadence.
    gi_old_ui = LINE_UI_DEFAULT;
    gi_cs_phone = 1;
    line_drop_call(l_);
    current(LS_IDLE);
    // The digit after "rg" is this value: 2 gave "rg2" above, 1 gives "rg1", here followed by a
    // space and the Call-ID cid-1.
    l_->ring_type = 1;
    raise(lne_call_in);
    EXPECT_EQ(words(), words_t({"ci(1001,Alice)", "rg1 cid-1"}));
}

TEST_F(LineStateTest, GatewayForwardsTheCalledNumberInsteadOfRinging)
{
    gi_gateway = 1;
    struct call *call = current(LS_IDLE);
    // Allocated with strdup because the call owns the string. The handler sends it as "fw2002" in
    // place of the ring word and leaves the field null, so the number is used once.
    call->called_number = strdup("2002");
    raise(lne_call_in);
    EXPECT_EQ(words(), words_t({"ci(1001,Alice)", "fw2002"}));
    EXPECT_EQ(call->called_number, nullptr);
}

TEST_F(LineStateTest, ForwardingAccountArmsTheForwardTimerInstead)
{
    struct alias *alias = account(2, 1);
    alias->forward_type = 3;
    alias->forward_number = strdup("3003");
    // The forwarding settings belong to the account, so the line must be tied to it before the
    // event. Just one of the two timers may then run: forwarding after 30 s replaces the
    // three-minute limit.
    l_->cur_alias = alias;
    current(LS_IDLE);
    raise(lne_call_in);
    EXPECT_EQ(armed(line_incoming_call_noanswer_forward), 30000);
    EXPECT_EQ(armed(line_incoming_call_noresponse_timeout), -1);
}

TEST_F(LineStateTest, MultiAccountCallerIdCarriesTheAccountIndex)
{
    gi_mul_svr = 1;
    // Account 3 appears as "#2" directly in front of the caller's number, with no separator: "#2"
    // and "1001" make "#21001", which must not be read as the number 21001.
    l_->cur_alias = account(3, 1);
    current(LS_IDLE);
    raise(lne_call_in);
    EXPECT_EQ(words(), words_t({"ci(#21001,Alice)", "rg1"}));
}

TEST_F(LineStateTest, CallInWhileDiallingPerDialect)
{
    current(LS_DIAL);
    raise(lne_call_in);
    // The leading "idle" is the difference from a call that arrives in IDLE: the dialling is ended
    // for the controller before the caller ID and the ring.
    EXPECT_EQ(words(), words_t({"idle", "ci(1001,Alice)", "rg1"}));
    EXPECT_EQ(l_->nm_state, LS_RINGING);
    EXPECT_EQ(armed(line_incoming_call_noresponse_timeout), 180000);

    gi_old_ui = LINE_UI_OLDUI;
    // The same call is still current; only the state is set back. OLDUI gets no words at all, yet
    // the line must move to RINGING just the same.
    l_->nm_state = LS_DIAL;
    raise(lne_call_in);
    EXPECT_EQ(words(), words_t());
    EXPECT_EQ(l_->nm_state, LS_RINGING);
}

// --- taking a call back -----------------------------------------------------------

TEST_F(LineStateTest, HoldInDialTakesTheHeldCallBack)
{
    struct call *held = make_call();
    held->flags = CALL_FLAG_HELD;
    // The call's age is the current time minus this value, so the word after the take-back ends in
    // 42. Holding and taking back must not restart the count.
    held->start_time = NOW - 42;
    klist_push_back(&l_->pending_calls, held);
    l_->nm_state = LS_DIAL;
    // Throws away the "T_OB_DTMF 0" that make_call() caused, which would otherwise head the list
    // compared below.
    words();
    word(":hold");
    // "reinvite 1" resumes the media; putting a call on hold shows up as "reinvite 0" in the mode
    // tests.
    EXPECT_EQ(fake().calls, words_t({"reinvite 1"}));
    EXPECT_EQ(words(), words_t({"ss", "callstate 1001,Alice,42", "SCRI", "LED:OFF"}));
    EXPECT_EQ(l_->cur_call, held);
    // The call is moved and not shared: once it is current it may no longer be in the pending
    // list.
    EXPECT_EQ(l_->pending_calls.count, 0);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

TEST_F(LineStateTest, FlashInDialAnswersAWaitingCall)
{
    struct call *waiting = make_call("\"Bob\" <sip:1003@far.example>", "cid-3");
    // A waiting call has not been answered yet, so the flash must send "connect" where a held call
    // would get a re-INVITE.
    waiting->flags = CALL_FLAG_WAITING;
    klist_push_back(&l_->pending_calls, waiting);
    gi_old_ui = LINE_UI_NEWUI;
    l_->nm_state = LS_DIAL;
    words();
    word("hf");
    EXPECT_EQ(fake().calls, words_t({"connect"}));
    // The conversation begins with the answer, hence the start time of now and the "duration: 0"
    // in the text below.
    EXPECT_EQ(waiting->start_time, NOW);
    EXPECT_EQ(words(), words_t({state("CONNECTED",
                                      "number: 1003\nname: Bob\nduration: 0\npending: \n")}));
}

TEST_F(LineStateTest, FailedRetrieveKeepsTheCallPendingAtTheHead)
{
    struct call *first = make_call("<sip:1@h>", "cid-a");
    struct call *second = make_call("<sip:2@h>", "cid-b");
    first->flags = second->flags = CALL_FLAG_HELD;
    klist_push_back(&l_->pending_calls, first);
    klist_push_back(&l_->pending_calls, second);
    // Makes the re-INVITE fail after a call has been chosen, the case in which it must go back to
    // where it was.
    fake().reinvite_rc = -1;
    l_->nm_state = LS_DIAL;
    word(":retrieve");
    EXPECT_EQ(l_->nm_state, LS_DIAL);
    EXPECT_EQ(l_->cur_call, nullptr);
    // Two calls are needed to see the position: put back at the tail, the order would be second,
    // first, and the next ":retrieve" would pick the wrong one.
    EXPECT_EQ(klist_first(&l_->pending_calls), first);
    EXPECT_EQ(l_->pending_calls.count, 2);
}

TEST_F(LineStateTest, OlduiNeverTakesACallBack)
{
    struct call *held = make_call();
    held->flags = CALL_FLAG_HELD;
    klist_push_back(&l_->pending_calls, held);
    // Apart from the dialect this is the setup of HoldInDialTakesTheHeldCallBack, so the refusal
    // comes from OLDUI and not from a missing call.
    gi_old_ui = LINE_UI_OLDUI;
    l_->nm_state = LS_DIAL;
    word(":hold");
    EXPECT_EQ(l_->nm_state, LS_DIAL);
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(LineStateTest, RetrieveInIdleSaysDialThenTakesTheCallBack)
{
    struct call *held = make_call();
    held->flags = CALL_FLAG_HELD;
    held->start_time = NOW - 5;
    klist_push_back(&l_->pending_calls, held);
    l_->nm_state = LS_IDLE;
    words();
    word(":retrieve");
    // "dial" is sent before the line looks for a call, as the row idle_retrieve_nothing_pending
    // shows, where it is sent although nothing can be taken back.
    EXPECT_EQ(words(), words_t({"dial", "ss", "callstate 1001,Alice,5", "SCRI", "LED:OFF"}));
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

TEST_F(LineStateTest, PendingLbcFlashTakesBackTheCallOfTheChosenNumber)
{
    gi_pending_lbc = 1;
    struct alias *alias = account(2, 1);
    struct contact *numbers[2];
    for (int i = 0; i < 2; i++) {
        numbers[i] = contact_create(alias);
        // Ids count from 0 while the digit typed after "hf" counts from 1, so "hf2" means id 2 - 1
        // = 1, the contact of on_second.
        numbers[i]->id = i;
        alias_add_contact(alias, numbers[i]);
    }
    l_->cur_alias = alias;
    struct call *on_first = make_call("<sip:1@h>", "cid-a");
    struct call *on_second = make_call("<sip:2@h>", "cid-b");
    on_first->flags = on_second->flags = CALL_FLAG_HELD;
    call_set_contact(on_first, numbers[0]);
    call_set_contact(on_second, numbers[1]);
    klist_push_back(&l_->pending_calls, on_first);
    klist_push_back(&l_->pending_calls, on_second);
    l_->nm_state = LS_DIAL;
    word("hf2"); // number id 1
    EXPECT_EQ(l_->cur_call, on_second);
    // The choice holds for one flash only; a value left here would steer a later one to the same
    // number.
    EXPECT_EQ(l_->select_id, 0);
    // The chosen call is taken from behind another: on_first is older and at the head but must
    // stay pending.
    EXPECT_EQ(klist_first(&l_->pending_calls), on_first);
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
}

TEST_F(LineStateTest, TransferInDialNeedsAHeldCall)
{
    struct call *held = make_call();
    // The held call is what makes ":transfer" acceptable; without one the row
    // dial_transfer_nothing_pending expects the line to stay in DIAL.
    held->flags = CALL_FLAG_HELD;
    klist_push_back(&l_->pending_calls, held);
    l_->nm_state = LS_DIAL;
    word(":transfer");
    EXPECT_EQ(l_->nm_state, LS_CT_DIAL);
    EXPECT_EQ(l_->transfer_mode, 1);
}

// --- a held call came back ---------------------------------------------------------

TEST_F(LineStateTest, HeldCallComingBackWhileOffHook)
{
    struct call *call = current(LS_DIAL);
    call->start_time = NOW - 7;
    // The event comes from the network side and concerns the line's current call, not one from the
    // pending list. The words match those of a take-back by the user, with the age 7 taken from
    // start_time.
    raise(lne_retrieve);
    EXPECT_EQ(words(), words_t({"ss", "callstate 1001,Alice,7", "SCRI", "LED:OFF"}));
    EXPECT_EQ(l_->nm_state, LS_CONNECTED);
    EXPECT_EQ(armed(lne_indication_tone_timer), 500);
}

TEST_F(LineStateTest, CallOfferedBackToTheOnHookPhone)
{
    current(LS_IDLE);
    raise(lne_retrieve);
    EXPECT_EQ(words(), words_t({"SCRI PICK UP TO RECONNECT 1001", "lchold"}));
    EXPECT_EQ(l_->nm_state, LS_RETRIEVING);
    // The offer is limited by the same three-minute timer as a ringing call, so the line does not
    // wait in RETRIEVING without end when nobody picks up.
    EXPECT_EQ(armed(line_incoming_call_noresponse_timeout), 180000);
}

} // namespace
