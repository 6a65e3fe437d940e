// Requests other than INVITE through the real stack: the answers of out of
// dialog requests as one table, CANCEL and BYE on ringing, waiting and held
// calls, INFO bodies and the telephone-event counter, message-summary
// NOTIFYs and whom they are taken from, MESSAGE words, and REFER targets.
#include "incoming_fixture.h"

#include "line/line_ui.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/ct_session.h"
#include "sip/group.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>

using namespace inworld;

namespace {

// --- answers outside a dialog --------------------------------------------------

struct plain_row {
    const char *name;
    // Each setup replaces the whole request with method(), so a row's own field changes must
    // follow that assignment. The world argument lets a row add state, such as a group, before the
    // request is delivered.
    std::function<void(sipworld::world *, request *)> setup;
    // Compared as a whole and in order with the answers' status codes. An empty list means that
    // the request must stay unanswered.
    std::vector<int> statuses;
    // Compared in both directions: false demands that the To tag is missing, not merely that it is
    // ignored. It has no effect in rows that expect no answer.
    bool to_tag;                               // the answer carries a To tag
    std::map<std::string, std::string> headers; // expected header values
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of its type. Without it a failing case would print the bytes of the struct instead of the row's
// name.
void PrintTo(const plain_row &r, std::ostream *os)
{
    *os << r.name;
}

struct plain : incoming, ::testing::WithParamInterface<plain_row> {};

// Builds the branch from the method name, so OPTIONS gets z9hG4bKOPTIONS; the prefix is the one
// SIP requires of a unique branch. Two requests of one method therefore share a branch unless the
// caller changes it. The other fields keep the defaults of the request type.
request method(const char *m)
{
    request r;
    r.method = m;
    r.branch = std::string("z9hG4bK") + m;
    return r;
}

// Matched as an exact string, so the order of the methods and the blank after each comma count
// too. The OPTIONS and REGISTER rows share it.
#define ALLOW_TEXT "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE"

const plain_row plain_rows[] = {
    {"options", [](sipworld::world *, request *r) { *r = method("OPTIONS"); }, {200}, true,
     {{"Allow", ALLOW_TEXT}, {"Contact", "<sip:1001@192.0.2.10:5060>"}, {"Content-Length", "0"}}},
    {"options_unknown_user",
     [](sipworld::world *, request *r) {
         *r = method("OPTIONS");
         r->uri = "sip:999@192.0.2.10";
     },
     {404}, true, {}},
    {"options_without_user",
     [](sipworld::world *, request *r) {
         *r = method("OPTIONS");
         // No user part at all is a malformed address here and expects 400, while the unknown user
         // 999 in the row above expects 404.
         r->uri = "sip:192.0.2.10";
     },
     {400}, true, {}},
    {"options_group_without_line",
     [](sipworld::world *w, request *r) {
         // Builds the chain by hand: the group goes into the phone's list, the alias into the
         // group, and the contact with number 3001 into the alias. The number is thus configured,
         // yet 404 is still expected because no line is attached to the group.
         struct group *g = group_create(&w->app.phone);
         klist_push_back(&w->app.phone.groups, g);
         struct alias *a = alias_create(g);
         klist_push_back(&g->aliases, a);
         struct contact *c = contact_create(a);
         c->dial_digits = strdup("3001");
         alias_add_contact(a, c);
         *r = method("OPTIONS");
         r->uri = "sip:3001@192.0.2.10";
     },
     {404}, true, {}},
    {"register", [](sipworld::world *, request *r) { *r = method("REGISTER"); }, {200}, false,
     {{"Expires", "300"}, {"Allow", ALLOW_TEXT}}},
    {"bye_unknown_call", [](sipworld::world *, request *r) { *r = method("BYE"); }, {481}, false,
     {}},
    {"bye_unknown_call_pmode_1",
     [](sipworld::world *, request *r) {
         // The same BYE as in the row above, with this global as the one difference: the expected
         // answer moves from 481 to 200.
         gi_pmode = 1;
         *r = method("BYE");
     },
     {200}, false, {}},
    {"cancel_unknown_call", [](sipworld::world *, request *r) { *r = method("CANCEL"); }, {481},
     false, {}},
    {"info_unknown_call", [](sipworld::world *, request *r) { *r = method("INFO"); }, {481},
     false, {}},
    {"notify_presence_gets_no_answer",
     [](sipworld::world *, request *r) {
         *r = method("NOTIFY");
         r->extra = "Event: presence\r\n";
     },
     {}, false, {}},
    {"notify_without_event_gets_no_answer", [](sipworld::world *, request *r) { *r = method("NOTIFY"); },
     {}, false, {}},
    {"notify_refer", [](sipworld::world *, request *r) {
         *r = method("NOTIFY");
         // The id parameter after the semicolon must not keep the event from being recognised as
         // refer. This is the one NOTIFY row in the table that expects an answer.
         r->extra = "Event: refer;id=7\r\n";
         r->content_type = "message/sipfrag";
         r->body = "SIP/2.0 200 OK\r\n";
     },
     {200}, true, {}},
    {"subscribe_gets_no_answer",
     [](sipworld::world *, request *r) {
         *r = method("SUBSCRIBE");
         r->extra = "Event: presence\r\n";
     },
     {}, false, {}},
    {"other_method_gets_no_answer", [](sipworld::world *, request *r) { *r = method("PUBLISH"); },
     {}, false, {}},
    {"message_to_unknown_user",
     [](sipworld::world *, request *r) {
         *r = method("MESSAGE");
         r->uri = "sip:999@192.0.2.10";
         r->content_type = "text/plain";
         r->body = "hello";
     },
     {400}, true, {{"Content-Length", "0"}}},
    {"message_without_body", [](sipworld::world *, request *r) { *r = method("MESSAGE"); }, {400},
     true, {}},
    {"message", [](sipworld::world *, request *r) {
         *r = method("MESSAGE");
         r->content_type = "text/plain";
         r->body = "hello";
     },
     {200}, true, {{"Content-Length", "0"}}},
    {"refer_outside_a_dialog",
     [](sipworld::world *, request *r) {
         *r = method("REFER");
         // The header is well formed, so the expected 400 comes from the missing dialog and not
         // from a missing target.
         r->extra = "Refer-To: <sip:300@192.0.2.10>\r\n";
     },
     {400}, true, {}},
};

// The codes are compared with ASSERT before anything looks into the first answer, so the checks
// below never index an empty list. Header values are looked up in the first answer.
TEST_P(plain, answers)
{
    const plain_row &row = GetParam();
    request r;
    row.setup(w.get(), &r);
    deliver(r);
    std::vector<answer> got = answers();
    std::vector<int> codes;
    for (const answer &a : got)
        codes.push_back(a.status);
    ASSERT_EQ(codes, row.statuses);
    // Reached with an empty list just when the row expects silence too, and then there is no
    // answer whose tag or headers could be checked.
    if (got.empty())
        return;
    EXPECT_EQ(!got[0].to_tag().empty(), row.to_tag) << got[0].text;
    for (const auto &h : row.headers)
        EXPECT_EQ(got[0].header(h.first), h.second) << h.first;
}

INSTANTIATE_TEST_SUITE_P(table, plain, ::testing::ValuesIn(plain_rows),
                         param_name());

using incoming_request = incoming;

// A request in the dialog of `call` (the far end's side).
request in_dialog(struct call *call, const char *m, int cseq = 2)
{
    // Puts our local tag in To, as the far end would, and leaves Call-ID and From tag at their
    // defaults. That fits the call made by ring(request()); for a second call the caller must
    // overwrite both fields.
    request r = method(m);
    r.to_tag = call->dialog->local_tag;
    r.cseq = cseq;
    // Adds the sequence number to the branch, so a BYE with cseq 2 gets z9hG4bKBYE2. Several
    // requests of one method in a dialog then count as new transactions and not as repeats of the
    // first.
    r.branch += std::to_string(cseq);
    return r;
}

// --- CANCEL ------------------------------------------------------------------------

TEST_F(incoming_request, cancel_while_ringing_answers_200_and_487_and_ends_the_call)
{
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    // Copied before the CANCEL is delivered, because the call is released by it and its dialog
    // can't be read afterwards.
    std::string tag = call->dialog->local_tag;
    request cancel = method("CANCEL");
    // A CANCEL names its INVITE by the branch. The branch that method() sets would belong to no
    // INVITE, and no call would be found to end.
    cancel.branch = "z9hG4bKb1"; // the INVITE's
    deliver(cancel);
    std::vector<answer> got = answers();
    ASSERT_EQ(got.size(), 2u);
    // Two transactions are answered: the CANCEL itself with 200, then the INVITE with 487. The
    // method in CSeq tells which answer belongs to which.
    EXPECT_EQ(got[0].status, 200);
    EXPECT_NE(got[0].header("CSeq").find("CANCEL"), std::string::npos);
    EXPECT_EQ(got[1].status, 487);
    EXPECT_NE(got[1].header("CSeq").find("INVITE"), std::string::npos);
    EXPECT_EQ(got[1].to_tag(), tag);
    // The events were not cleared after ringing, so the incoming call is still in the list ahead
    // of its end.
    EXPECT_EQ(raised_on(line()), (std::vector<int>{lne_call_in, lne_call_end}));
    // Nothing released it on the line's side here, so the handler did.
    EXPECT_EQ(line()->cur_call, nullptr);
    EXPECT_EQ(w->contact->calls, 0);
    std::vector<std::string> mg = mg_requests();
    EXPECT_EQ(mg.back(), "close");
}

struct missed_row {
    const char *name;
    // Goes into gi_old_ui and selects the form of the record: a single CDR line, a block of named
    // fields, or nothing at all.
    int dialect;
    int mul_svr;
    const char *word; // null: no record
};

void PrintTo(const missed_row &r, std::ostream *os)
{
    *os << r.name;
}

struct missed_call : incoming, ::testing::WithParamInterface<missed_row> {};

// All rows describe the same cancelled call from 2002, with start and duration 0. With gi_mul_svr
// set, "#2" is put straight before the number, which makes #22002. The newui block closes with an
// empty line, which belongs to the expected text.
const missed_row missed_rows[] = {
    {"default", LINE_UI_DEFAULT, 0, "CDR I 2002 \"Far End\" 0 0"},
    {"default_mul_svr", LINE_UI_DEFAULT, 1, "CDR I #22002 \"Far End\" 0 0"},
    {"newui", LINE_UI_NEWUI, 0,
     "INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 2002\nname: Far End\nstart: 0\n"
     "duration: 0\n\n"},
    {"oldui", LINE_UI_OLDUI, 0, nullptr},
};

TEST_P(missed_call, cancel_of_a_waiting_call)
{
    const missed_row &row = GetParam();
    w->alias->i_id = 3;
    struct call *first = ring(request());
    ASSERT_NE(first, nullptr);
    // With the line in this state the second INVITE is put on the pending list beside the current
    // call, which the ASSERT on the count below confirms.
    line()->nm_state = LS_RINGING;
    request second = second_call();
    deliver(second);
    // Reading the answers and words here empties them, so that the checks at the end see just what
    // the CANCEL caused.
    answers();
    words();
    ASSERT_EQ(line()->pending_calls.count, 1);
    events().clear();
    // Set after both INVITEs have been handled, so the row's settings bear on the CANCEL alone.
    gi_old_ui = row.dialect;
    gi_mul_svr = row.mul_svr;

    request cancel = method("CANCEL");
    // Call-ID, From tag and branch are all taken from the second INVITE. With the defaults the
    // CANCEL would point at the first call, which has to survive.
    cancel.call_id = second.call_id;
    cancel.from_tag = second.from_tag;
    cancel.branch = second.branch;
    deliver(cancel);
    EXPECT_EQ(statuses(), (std::vector<int>{200, 487}));
    std::vector<std::string> got = words();
    if (row.word)
        EXPECT_EQ(got, std::vector<std::string>{row.word});
    else
        EXPECT_TRUE(got.empty());
    EXPECT_EQ(line()->pending_calls.count, 0);
    EXPECT_EQ(line()->cur_call, first);
    // A waiting call that goes away raises a refresh and no call end, since the line still has its
    // current call. The contact's call count below drops to 1 for the same reason.
    EXPECT_EQ(raised_on(line()), std::vector<int>{lne_refresh});
    EXPECT_EQ(w->contact->calls, 1);
}

INSTANTIATE_TEST_SUITE_P(table, missed_call, ::testing::ValuesIn(missed_rows),
                         param_name());

// --- BYE ----------------------------------------------------------------------------

TEST_F(incoming_request, bye_on_the_current_call_raises_the_call_end)
{
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    // Drops the event of the incoming call, so the comparison below holds just what the BYE
    // raised.
    events().clear();
    deliver(in_dialog(call, "BYE"));
    EXPECT_EQ(statuses(), std::vector<int>{200});
    EXPECT_EQ(raised_on(line()), std::vector<int>{lne_call_end});
    // The line's handler releases it.
    EXPECT_EQ(line()->cur_call, call);
}

TEST_F(incoming_request, bye_on_a_current_call_also_listed_takes_it_off_the_list_first)
{
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    // Puts the current call on the pending list as well, a double membership that ringing alone
    // does not create. The BYE must remove the list entry and still treat the call as the current
    // one, raising the call end and no refresh.
    klist_push_back(&line()->pending_calls, call);
    events().clear();
    deliver(in_dialog(call, "BYE"));
    EXPECT_EQ(line()->pending_calls.count, 0);
    EXPECT_EQ(raised_on(line()), std::vector<int>{lne_call_end});
}

struct held_row {
    const char *name;
    int state;
    int left; // pending calls after the BYE
};

void PrintTo(const held_row &r, std::ostream *os)
{
    *os << r.name;
}

struct bye_pending : incoming, ::testing::WithParamInterface<held_row> {};

// The same BYE gives a different list by line state: connected removes the call at once and leaves
// 0, holding keeps it listed and leaves 1. Both rows expect the refresh event.
const held_row held_rows[] = {
    {"connected", LS_CONNECTED, 0},
    {"holding_leaves_it_to_the_refresh", LS_HOLDING, 1},
};

TEST_P(bye_pending, bye_on_a_pending_call)
{
    ring(request());
    line()->nm_state = LS_RINGING;
    request second = second_call();
    struct call *waiting = deliver_waiting(second);
    ASSERT_NE(waiting, nullptr);
    // Changed after the second call was queued, because the queueing relies on the ringing state
    // set above.
    line()->nm_state = GetParam().state;
    events().clear();
    request bye = in_dialog(waiting, "BYE");
    // in_dialog() has filled in the waiting call's local tag, but its Call-ID and From tag
    // defaults are those of the first call.
    bye.call_id = second.call_id;
    bye.from_tag = second.from_tag;
    deliver(bye);
    EXPECT_EQ(statuses(), std::vector<int>{200});
    EXPECT_EQ(line()->pending_calls.count, GetParam().left);
    EXPECT_EQ(raised_on(line()), std::vector<int>{lne_refresh});
    // Holds for both rows: the media side is closed even when the call itself stays on the pending
    // list.
    EXPECT_EQ(mg_requests().back(), "close");
}

INSTANTIATE_TEST_SUITE_P(table, bye_pending, ::testing::ValuesIn(held_rows),
                         param_name());

TEST_F(incoming_request, in_dialog_requests_from_an_untrusted_sender_are_forbidden)
{
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    // The gateway entry and the sender share the host and differ in the port, 5070 against 5071,
    // and that is enough for a refusal. Both are set after the call rings, so the INVITE is not
    // subject to them.
    klist_push_back(&w->alias->trunk_gws, strdup("127.0.0.1:5070"));
    snprintf(w->app.last_source, sizeof(w->app.last_source), "127.0.0.1:5071");
    events().clear();
    int cseq = 2;
    for (const char *m : {"BYE", "INFO", "REFER"}) {
        request r = in_dialog(call, m, cseq++);
        // Sent with all three methods. Without it the REFER could be refused with 400 for its
        // missing target, and the 403 would not be shown.
        r.extra = "Refer-To: <sip:300@192.0.2.10>\r\n";
        deliver(r);
        EXPECT_EQ(statuses(), std::vector<int>{403}) << m;
    }
    // The refused requests must leave no trace: the BYE in particular neither raises an event nor
    // takes the call off the line.
    EXPECT_TRUE(raised_on(line()).empty());
    EXPECT_EQ(line()->cur_call, call);
}

// --- INFO -----------------------------------------------------------------------------

TEST_F(incoming_request, info_dtmf_relay_sends_the_key)
{
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    request info = in_dialog(call, "INFO");
    info.content_type = "application/dtmf-relay";
    info.body = "Signal=5\r\nDuration=160\r\n";
    deliver(info);
    EXPECT_EQ(statuses(), std::vector<int>{200});
    // The key alone is passed on; the duration from the body does not appear in the word.
    EXPECT_EQ(words(), std::vector<std::string>{"DTMF 5"});
}

TEST_F(incoming_request, bodiless_telephone_events_count_0_to_9_and_again)
{
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    // The counter runs over the whole program: find where it stands.
    request info = in_dialog(call, "INFO", 2);
    info.content_type = "audio/telephone-event";
    deliver(info);
    std::vector<std::string> got = words();
    ASSERT_EQ(got.size(), 1u);
    // Skips the five characters of "DTMF " to reach the digit.
    int start = atoi(got[0].c_str() + 5);
    std::vector<std::string> want;
    // Eleven events are one more than the ten digits, so the count must wrap and come back to its
    // first value. From start 7 the words run 8, 9, 0 and on, and the last, with i = 10, is (7 + 1
    // + 10) % 10 = 8 again.
    for (int i = 0; i < 11; i++) {
        request next = in_dialog(call, "INFO", 3 + i);
        next.content_type = "audio/telephone-event";
        deliver(next);
        want.push_back("DTMF " + std::to_string((start + 1 + i) % 10));
    }
    EXPECT_EQ(words(), want);
}

struct body_row {
    const char *name;
    // In the row with control characters the literal is split after \x01, because a hex escape
    // takes in all hex digits that follow and would swallow the 5.
    const char *body;
    // Also decides the expected return value: 0 with a word, -1 without one.
    const char *word; // null: nothing sent
};

void PrintTo(const body_row &r, std::ostream *os)
{
    *os << r.name;
}

struct info_body : incoming, ::testing::WithParamInterface<body_row> {};

// Carriage returns delimit the lines. Text after the last one is not read, so
// "Duration=160\r\nSignal=5" gives nothing, while a body with no carriage return at all is read as
// one line. After a carriage return one character of white space beyond the line feed may be
// skipped; with three blanks the line no longer matches. A control character in a value becomes a
// blank, so 55\x01 5 reads "55 5". A line without a usable value is passed over, and the first
// match ends the reading.
const body_row body_rows[] = {
    {"signal", "Signal=5\r\nDuration=160\r\n", "DTMF 5"},
    {"signal_case_and_blanks", "sIGNAL=   #\r\n", "DTMF #"},
    {"signal_letter_d", "Signal=D\r\n", "DTMF D"},
    {"signal_on_the_unread_last_line", "Duration=160\r\nSignal=5", nullptr},
    {"signal_without_any_carriage_return", "Signal=7", "DTMF 7"},
    {"signal_with_line_feeds_only", "Signal=7\nDuration=160\n", nullptr},
    {"signal_of_two_keys", "Signal=57\r\n", nullptr},
    {"signal_lowercase_letter", "Signal=a\r\n", nullptr},
    {"signal_carrying_a_second_word", "Signal=5\rRSIP\r\n", "DTMF 5"},
    {"signal_without_separator_passed_over", "Signal 5\r\nSignal=6\r\n", "DTMF 6"},
    {"signal_without_value_passed_over", "Signal=\r\nSignal=6\r\n", "DTMF 6"},
    {"one_blank_before_the_next_line_is_skipped", "x\r\n Signal=1\r\n", "DTMF 1"},
    {"of_several_blanks_one_stays", "x\r\n   Signal=1\r\n", nullptr},
    {"calling_number", "Calling-Number: 5551234\r\n", "SCRI 5551234 pending"},
    {"calling_number_with_control_characters", "Calling-Number: 55\x01" "5\x1b[2J\r\n",
     "SCRI 55 5 [2J pending"},
    {"stop_call_waiting_tone", "stop CallWaitingTone\r\n", "SCRI"},
    {"first_match_ends", "Signal=1\r\nSignal=2\r\n", "DTMF 1"},
    {"nothing_known", "Foo=1\r\n", nullptr},
};

TEST_P(info_body, parse_sip_body)
{
    // Calls the parser directly with the line, so no call, dialog or content type is involved and
    // no answer is sent.
    EXPECT_EQ(parse_sip_body(GetParam().body, line()), GetParam().word ? 0 : -1);
    std::vector<std::string> got = words();
    if (GetParam().word)
        EXPECT_EQ(got, std::vector<std::string>{GetParam().word});
    else
        EXPECT_TRUE(got.empty());
}

INSTANTIATE_TEST_SUITE_P(table, info_body, ::testing::ValuesIn(body_rows),
                         param_name());

// --- NOTIFY message-summary ----------------------------------------------------------

struct summary_row {
    const char *name;
    const char *body;
    // Decides whether a count above zero is passed on: 2/8 gives MWI2 when it is set and nothing
    // when it is not.
    int mwi;     // the phone's message-waiting setting
    int mul_svr;
    const char *word; // null: nothing sent
};

void PrintTo(const summary_row &r, std::ostream *os)
{
    *os << r.name;
}

struct summary : incoming, ::testing::WithParamInterface<summary_row> {};

// A line with a count outranks Messages-Waiting: with the setting off, "yes" followed by 2/8 sends
// nothing, not MWI1. A count of 0/0 gives the bare MWI even with the setting off. Once a count is
// read, later lines are ignored, so the "no" after 2/8 changes nothing. A line needs its line
// feed, and a count its slash, to be used.
const summary_row summary_rows[] = {
    {"waiting", "Messages-Waiting: yes\r\n", 0, 0, "MWI1"},
    {"not_waiting", "Messages-Waiting: no\r\n", 0, 0, "MWI"},
    {"count_with_mwi_on", "Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n", 1, 0, "MWI2"},
    {"count_with_mwi_off", "Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n", 0, 0, nullptr},
    {"count_first_ends_the_reading", "Voice-Message: 2/8\r\nMessages-Waiting: no\r\n", 1, 0,
     "MWI2"},
    {"count_zero", "Messages-Waiting: yes\r\nVoicemail: 0/0\r\n", 0, 0, "MWI"},
    {"count_without_slash", "Voice-Message: 2\r\n", 1, 0, nullptr},
    {"without_line_feed", "Messages-Waiting: yes", 0, 0, nullptr},
    {"leading_white_space", "\r\n  Messages-Waiting: yes\r\n", 0, 0, "MWI1"},
    {"mul_svr", "Messages-Waiting: yes\r\n", 0, 1, "LINE2 MWI1"},
};

TEST_P(summary, words)
{
    const summary_row &row = GetParam();
    w->app.phone.mwi = row.mwi;
    gi_mul_svr = row.mul_svr;
    w->alias->i_id = 3;
    // Makes the local sender the alias's registrar, so the NOTIFY is accepted and the rows test
    // the body alone. A sender on another host gets 403 in the test for a stranger below.
    sipworld::set_text(&w->alias->registrar, "127.0.0.1");
    request r = method("NOTIFY");
    r.extra = "Event: message-summary\r\n";
    r.content_type = "application/simple-message-summary";
    r.body = row.body;
    deliver(r);
    std::vector<answer> got = answers();
    ASSERT_EQ(got.size(), 1u);
    // Expected of all rows, including those whose body leads to no word: the answer does not
    // depend on what the body says.
    EXPECT_EQ(got[0].status, 200);
    // The time itself varies, so only the form is matched. The parts of the date are separated by
    // two blanks, and the blank before GMT is a single one.
    EXPECT_TRUE(std::regex_match(got[0].header("Date"),
                                 std::regex("[A-Z][a-z]{2},  [0-9]{2}  [A-Z][a-z]{2}  [0-9]{4}  "
                                            "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
        << got[0].header("Date");
    std::vector<std::string> sent = words();
    if (row.word)
        EXPECT_EQ(sent, std::vector<std::string>{row.word});
    else
        EXPECT_TRUE(sent.empty());
}

INSTANTIATE_TEST_SUITE_P(table, summary, ::testing::ValuesIn(summary_rows),
                         param_name());

TEST_F(incoming_request, summary_from_a_stranger_is_refused)
{
    sipworld::set_text(&w->alias->registrar, "127.0.0.1");
    // The host differs from the registrar's, and no To tag ties the NOTIFY to a subscription, so
    // neither ground for taking it applies.
    snprintf(w->app.last_source, sizeof(w->app.last_source), "127.0.0.9:5060");
    request r = method("NOTIFY");
    r.extra = "Event: message-summary\r\n";
    r.content_type = "application/simple-message-summary";
    r.body = "Messages-Waiting: yes\r\n";
    deliver(r);
    EXPECT_EQ(statuses(), std::vector<int>{403});
    EXPECT_TRUE(words().empty());
}

TEST_F(incoming_request, summary_in_our_subscription_dialog_is_taken_from_anywhere)
{
    snprintf(w->app.last_source, sizeof(w->app.last_source), "127.0.0.9:5060");
    // The same tag is put in the request's To below. That match alone must be enough, since the
    // sender is the address refused in the test above.
    sipworld::set_text(&w->alias->mwi_from_tag, "4242");
    request r = method("NOTIFY");
    r.to_tag = "4242";
    r.extra = "Event: message-summary\r\n";
    r.content_type = "application/simple-message-summary";
    r.body = "Messages-Waiting: yes\r\n";
    deliver(r);
    EXPECT_EQ(statuses(), std::vector<int>{200});
    EXPECT_EQ(words(), std::vector<std::string>{"MWI1"});
}

// --- MESSAGE --------------------------------------------------------------------------

struct message_row {
    const char *name;
    const char *extra;
    // A std::string and not a plain pointer, because one row carries a NUL inside the body; its
    // length of 3 is given so that the text does not end at the "a".
    std::string body;
    int mul_svr, mul_num;
    const char *word;
};

void PrintTo(const message_row &r, std::ostream *os)
{
    *os << r.name;
}

struct message : incoming, ::testing::WithParamInterface<message_row> {};

// Each control character becomes one blank, so \r\n leaves two and a lone \n one: "one  RSIP
// three". The body thus stays within a single word line and RSIP can't start a line of its own.
// The number after the sender is the Message-ID, or 0 when the header is missing.
const message_row message_rows[] = {
    {"plain", "", "hello", 0, 0, "MSG 2002 0 hello"},
    {"message_id", "Message-ID: 77\r\n", "hello", 0, 0, "MSG 2002 77 hello"},
    {"lines_become_blanks", "", "one\r\nRSIP\nthree", 0, 0, "MSG 2002 0 one  RSIP three"},
    {"nul_in_the_body", "", std::string("a\0b", 3), 0, 0, "MSG 2002 0 a b"},
    {"mul_svr", "", "hi", 1, 0, "MSG#2 2002 0 hi"},
    {"mul_num_second_number", "", "hi", 0, 1, "MSG#2 2002 0 hi"},
};

TEST_P(message, word)
{
    const message_row &row = GetParam();
    w->alias->i_id = 3;
    gi_mul_svr = row.mul_svr;
    gi_mul_num = row.mul_num;
    request r = method("MESSAGE");
    // Addresses the second number in both the request URI and To; the expected MSG#2 then comes
    // from the number called and not from gi_mul_svr, which is 0 in that row.
    if (row.mul_num)
        r.uri = r.to = "sip:1002@192.0.2.10";
    r.extra = row.extra;
    r.content_type = "text/plain";
    r.body = row.body;
    deliver(r);
    EXPECT_EQ(statuses(), std::vector<int>{200});
    EXPECT_EQ(words(), std::vector<std::string>{row.word});
}

INSTANTIATE_TEST_SUITE_P(table, message, ::testing::ValuesIn(message_rows),
                         param_name());

// --- REFER ---------------------------------------------------------------------------

struct refer_row {
    const char *name;
    const char *refer_to; // null: no Refer-To header
    // Written to the store as SIP_REFER_ANY_TARGET=1; when false the store file is left empty.
    bool any;             // the store allows any target
    bool forbidden;       // 403 expected
};

void PrintTo(const refer_row &r, std::ostream *os)
{
    *os << r.name;
}

struct refer : incoming, ::testing::WithParamInterface<refer_row> {};

// Allowed hosts are the account's domain, its proxy and the peer of the dialog, as well as a
// target with no host. The host is compared whole: example.com.evil.net begins with the account's
// domain and is still refused. The two rows with evil.example.net differ in the store setting
// alone.
const refer_row refer_rows[] = {
    {"account_domain", "<sip:300@example.com>", false, false},
    {"account_proxy", "<sip:300@proxy.example.com>", false, false},
    {"dialog_peer", "<sip:300@127.0.0.1>", false, false},
    {"number_without_host", "<sip:300>", false, false},
    {"elsewhere", "<sip:300@evil.example.net>", false, true},
    {"elsewhere_allowed_by_the_store", "<sip:300@evil.example.net>", true, false},
    {"domain_suffix_is_not_the_domain", "<sip:300@example.com.evil.net>", false, true},
};

TEST_P(refer, target)
{
    const refer_row &row = GetParam();
    std::string store = root + "/etc/syscfg";
    // Opened for writing in all rows, which truncates the file, so a row without the setting does
    // not depend on what the store held before.
    FILE *f = fopen(store.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%s", row.any ? "SIP_REFER_ANY_TARGET=1\n" : "");
    fclose(f);
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    request r = in_dialog(call, "REFER");
    r.extra = std::string("Refer-To: ") + row.refer_to + "\r\n";
    deliver(r);
    // The answers only: an accepted REFER's INVITE to a dotted target is
    // queued on the same socket.
    std::vector<int> got;
    // Status 0 marks a datagram that is a request and not an answer. Without this filter an
    // accepted target could add a 0 and break the size check below.
    for (int status : statuses())
        if (status != 0)
            got.push_back(status);
    ASSERT_EQ(got.size(), 1u);
    if (row.forbidden)
        EXPECT_EQ(got[0], 403);
    else
        EXPECT_NE(got[0], 403);
    EXPECT_EQ(line()->cur_call, call);
}

INSTANTIATE_TEST_SUITE_P(table, refer, ::testing::ValuesIn(refer_rows),
                         param_name());

TEST_F(incoming_request, refer_without_refer_to_is_a_bad_request)
{
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    // in_dialog() sets no Refer-To, so this is a valid in-dialog REFER except for its target.
    deliver(in_dialog(call, "REFER"));
    EXPECT_EQ(statuses(), std::vector<int>{400});
}

TEST_F(incoming_request, refer_on_a_waiting_call_is_a_bad_request)
{
    ring(request());
    line()->nm_state = LS_RINGING;
    request second = second_call();
    struct call *waiting = deliver_waiting(second);
    ASSERT_NE(waiting, nullptr);
    request r = in_dialog(waiting, "REFER");
    r.call_id = second.call_id;
    r.from_tag = second.from_tag;
    // The target is in the account's domain, which the table above accepts on a current call; the
    // 400 here is due to the call still waiting.
    r.extra = "Refer-To: <sip:300@example.com>\r\n";
    deliver(r);
    EXPECT_EQ(statuses(), std::vector<int>{400});
}

// --- a REFER accepted, and the calls of a transfer -----------------------------

// The datagrams sent since the last read that are requests (not answers) of
// this method.
std::vector<answer> requests_sent(const std::vector<answer> &sent, const std::string &m)
{
    std::vector<answer> out;
    // rfind from position 0 tests the start of the text only. The blank after the method keeps a
    // longer word with the same beginning from matching.
    for (const answer &a : sent)
        if (a.status == 0 && a.text.rfind(m + " ", 0) == 0)
            out.push_back(a);
    return out;
}

// The counterpart of requests_sent(). Both work on a list already read, because reading the
// answers again would not return the same datagrams.
std::vector<int> answer_statuses(const std::vector<answer> &sent)
{
    std::vector<int> out;
    for (const answer &a : sent)
        if (a.status != 0)
            out.push_back(a.status);
    return out;
}

// Gives null for none and for several alike, so comparing the result with a known session also
// proves that no second one was added.
struct ct_session *only_session(struct line *l)
{
    return l->ct_sessions.count == 1 ? static_cast<struct ct_session *>(klist_first(&l->ct_sessions))
                                     : nullptr;
}

class refer_accepted : public incoming {
protected:
    struct call *call = nullptr;
    struct ct_session *session = nullptr;

    // A ringing call on which the far end REFERs us to 300 at its own host.
    void SetUp() override
    {
        incoming::SetUp();
        call = ring(request());
        ASSERT_NE(call, nullptr);
        request r = in_dialog(call, "REFER");
        r.extra = "Refer-To: <sip:300@127.0.0.1:5070>\r\n";
        deliver(r);
        // May be null if the REFER was refused; the tests check it before use. The answers are
        // deliberately still unread here, so that the first test can inspect the 202 and the
        // INVITE.
        session = only_session(line());
    }
};

TEST_F(refer_accepted, answers_202_and_calls_the_target_in_a_session)
{
    // Read once and split afterwards, since the 202 and the INVITE to the target arrive in the
    // same batch.
    std::vector<answer> sent = answers();
    std::vector<int> got = answer_statuses(sent);
    ASSERT_EQ(got, std::vector<int>{202});
    for (const answer &a : sent) {
        if (a.status == 202) {
            EXPECT_FALSE(a.to_tag().empty());
        }
    }
    std::vector<answer> invites = requests_sent(sent, "INVITE");
    ASSERT_EQ(invites.size(), 1u);
    EXPECT_EQ(invites[0].text.rfind("INVITE sip:300@127.0.0.1:5070", 0), 0u)
        << invites[0].text;
    EXPECT_EQ(invites[0].header("Content-Type"), "application/sdp");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->role, 1);
    EXPECT_EQ(session->state, ct_connecting);
    EXPECT_EQ(session->first_call, call);
    ASSERT_NE(session->second_call, nullptr);
    // The second call already has its INVITE transaction while the session is still connecting.
    EXPECT_NE(session->second_call->inv_trans, nullptr);
    // The line keeps the call the REFER came on meanwhile.
    EXPECT_EQ(line()->cur_call, call);
}

// One transfer at a time: a second REFER while the first one's target is
// called would give the call to two sessions.
TEST_F(refer_accepted, second_refer_during_the_transfer_is_refused)
{
    ASSERT_NE(session, nullptr);
    // Discards the 202 and the INVITE from SetUp; otherwise the check for no new INVITE below
    // would find the first one.
    answers();
    // SetUp used cseq 2 for the first REFER, so this one needs a higher number and thereby also
    // gets a branch of its own.
    request r = in_dialog(call, "REFER", 3);
    r.extra = "Refer-To: <sip:301@127.0.0.1:5070>\r\n";
    deliver(r);
    std::vector<answer> sent = answers();
    EXPECT_EQ(answer_statuses(sent), std::vector<int>{400});
    EXPECT_TRUE(requests_sent(sent, "INVITE").empty());
    // The refusal must leave the first session in place and add no other.
    EXPECT_EQ(only_session(line()), session);
    EXPECT_EQ(line()->cur_call, call);
}

// The call being transferred belongs to its session: an INVITE that
// would replace it is refused and the transfer goes on.
TEST_F(refer_accepted, replaces_of_the_call_being_transferred_is_refused)
{
    ASSERT_NE(session, nullptr);
    answers();
    request r;
    // Own Call-ID, From tag and branch make this a new INVITE from outside the dialog; only the
    // Replaces header points at the existing call.
    r.call_id = "c9@127.0.0.1";
    r.from_tag = "far9";
    r.branch = "z9hG4bKb9";
    // Tags are given as seen from our side of the call: to-tag is our local tag and from-tag is
    // the far end's. With a wrong tag the header would name no call, and the refusal would prove
    // nothing about the transfer.
    r.extra = "Replaces: c1@127.0.0.1;to-tag=" + std::string(call->dialog->local_tag) +
              ";from-tag=far\r\n";
    deliver(r);
    std::vector<answer> sent = answers();
    EXPECT_EQ(answer_statuses(sent), std::vector<int>{486});
    EXPECT_TRUE(requests_sent(sent, "BYE").empty());
    EXPECT_EQ(session->first_call, call);
    EXPECT_EQ(line()->cur_call, call);
}

// The far end hangs up the call it REFERred while the target is called:
// the line hears the call end and no longer holds the call, and the call to
// the target is given up.
TEST_F(refer_accepted, bye_on_the_referring_call_ends_the_line_call)
{
    ASSERT_NE(session, nullptr);
    answers();
    events().clear();
    deliver(in_dialog(call, "BYE", 3));
    std::vector<answer> sent = answers();
    EXPECT_EQ(answer_statuses(sent), std::vector<int>{200});
    EXPECT_EQ(raised_on(line()), std::vector<int>{lne_call_end});
    // Unlike a BYE on a call without a session, where the line keeps the call for its handler to
    // release, here the line has already let go of it when the BYE has been handled.
    EXPECT_EQ(line()->cur_call, nullptr);
    EXPECT_EQ(session->first_call, nullptr);
    EXPECT_EQ(session->second_call, nullptr);
    EXPECT_EQ(session->state, ct_finished);
    // The target has not answered yet, so its call is given up with a CANCEL and not with a BYE.
    EXPECT_EQ(requests_sent(sent, "CANCEL").size(), 1u);
}

// An attended transfer the line made: our REFER was accepted and the
// session holds the transferred call and the consultation call.
class attended : public incoming {
protected:
    struct call *first = nullptr;
    struct call *second = nullptr;
    struct ct_session *session = nullptr;
    // Kept for the whole test because later requests in the second call need its Call-ID and From
    // tag.
    request second_invite;

    void SetUp() override
    {
        incoming::SetUp();
        first = ring(request());
        ASSERT_NE(first, nullptr);
        line()->nm_state = LS_RINGING;
        second_invite.call_id = "c2@127.0.0.1";
        second_invite.from_tag = "far2";
        second_invite.branch = "z9hG4bKb2";
        deliver(second_invite);
        answers();
        // Takes the second call off the pending list, so that the session alone holds it. Clearing
        // cur_call below does the same for the first call.
        second = static_cast<struct call *>(klist_pop(&line()->pending_calls));
        ASSERT_NE(second, nullptr);
        line()->cur_call = nullptr;
        first->flags = CALL_FLAG_HELD;
        second->flags = 0;
        line()->nm_state = LS_IDLE;
        // Starts the session directly and reports the REFER as accepted, so no REFER is exchanged.
        // The order matters: only a session that has passed ct_session_refer_success() is in the
        // state of waiting for the NOTIFY, which the tests start from.
        session = ct_session_start(line(), 0, first, second);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(ct_session_refer_success(session), 0);
        ASSERT_EQ(session->state, ct_waiting_notify);
        events().clear();
        words();
    }

    // in_dialog() takes the To tag from the second call, and the other two identifiers come from
    // its INVITE. All three are needed for the request to reach this call and not the first.
    request in_second(const char *m, int cseq)
    {
        request r = in_dialog(second, m, cseq);
        r.call_id = second_invite.call_id;
        r.from_tag = second_invite.from_tag;
        return r;
    }

    // The report travels in the dialog of the first call, the one being transferred. The fragment
    // is a SIP status line whose code tells how the transfer went.
    request refer_notify(const std::string &fragment, int cseq)
    {
        request r = in_dialog(first, "NOTIFY", cseq);
        r.extra = "Event: refer\r\nSubscription-State: terminated\r\n";
        r.content_type = "message/sipfrag";
        r.body = fragment;
        return r;
    }
};

TEST_F(attended, bye_on_the_consultation_call_releases_it_and_the_session_waits)
{
    // Counted first, so that the "close" checked below is shown to come from this BYE and not from
    // setting up the calls.
    size_t mg_before = mg_requests().size();
    deliver(in_second("BYE", 2));
    EXPECT_EQ(statuses(), std::vector<int>{200});
    EXPECT_EQ(session->second_call, nullptr);
    EXPECT_EQ(session->first_call, first);
    EXPECT_EQ(session->state, ct_waiting_notify);
    std::vector<std::string> mg = mg_requests();
    ASSERT_GT(mg.size(), mg_before);
    EXPECT_EQ(mg.back(), "close");
    // Neither call is the line's current one any more, so the end of the consultation call is no
    // event for the line.
    EXPECT_TRUE(raised_on(line()).empty());
}

// The far end reports that the transfer succeeded: the transferred call
// ends with our BYE in its dialog.
TEST_F(attended, notify_of_success_ends_the_transferred_call)
{
    // Copied while the call exists; the success report releases it before the tag is compared.
    std::string first_tag = first->dialog->local_tag;
    deliver(refer_notify("SIP/2.0 200 OK\r\n", 2));
    std::vector<answer> sent = answers();
    EXPECT_EQ(answer_statuses(sent), std::vector<int>{200});
    std::vector<answer> byes = requests_sent(sent, "BYE");
    ASSERT_EQ(byes.size(), 1u);
    EXPECT_EQ(byes[0].header("Call-ID"), "c1@127.0.0.1");
    // In our own BYE the roles are turned round: the far end's tag is in To and our local tag in
    // From. A request built by in_dialog() has them the other way.
    EXPECT_EQ(byes[0].to_tag(), "far");
    EXPECT_NE(byes[0].header("From").find(";tag=" + first_tag), std::string::npos);
    EXPECT_EQ(session->first_call, nullptr);
    EXPECT_EQ(session->state, ct_finished);
    EXPECT_EQ(line()->cur_call, nullptr);
}

} // namespace
