// The line-controller link: the reader's word table, the writer's framing
// per dialect, the link kinds over real sockets and the console on a
// pseudo-terminal.
#include "line_fixture.h"

#include "line/line_ui.h"
#include "gw_clock.h"
#include "line/line_int.h"
#include "runtime/ktimer.h"
#include "sip/sip_build_call.h"
#include "shared/param_name.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

using linetest::events;
using linetest::LineTest;
using linetest::test_call;

namespace {

// Zero can't mark the absence of an event: lue_hook_on is itself 0, as the console test shows when
// "hd" comes back as "event 0".
const int NO_EVENT = -1;

// One word and what it must leave behind. The "afterwards" columns are compared with values
// planted before the word is read, so a field that was cleared can be told from one that was left
// alone.
struct word_row {
    const char *name;
    const char *text;
    // Decides whether a call id after the word is kept: "hd abcd-1" stores "abcd-1" with 1 and
    // nothing with 0. Even with 1, the three characters of "hd abc" are too short, while the four
    // of ":retrieve2 abcd" are enough.
    int cs_phone;        // option "console-phone"
    int dispatch;        // option "dispatch"
    int t38;             // the line's t38_enable
    int event;           // the event raised, or NO_EVENT
    // Zero in every row but "dtmf" without a current call, which gives -1. A word that raises no
    // event, such as "DISPATCH 7", still counts as processed.
    int result;          // result of line_ui_process
    // Compared only for words starting with "hf" or ":retrieve"; elsewhere the 0 in the row is
    // ignored and the planted 3 must survive. Digits outside the range select nothing: "hf4" gives
    // 4, "hf5" gives 0.
    int select_id;       // afterwards
    const char *select_callid; // afterwards, null for none
    // Compared only for words starting with "hu". "hu 404" stores 404, while "hu 486" must store
    // 0, which also shows that the planted 486 was overwritten.
    int reject_code;     // afterwards
    // The text as stored by lue_input, after line breaks have become blanks: "0123456#\n" is kept
    // as "0123456# ", with the blank at its end.
    const char *input;   // afterwards, null for none
    // The value without its line break: "RPID 0123\n" leaves "0123". A word with no value leaves
    // null, not an empty string.
    const char *rpid;    // afterwards, null for none
};

// One row per word kind and the cases around each; the order of the table
// in the reader decides where prefixes overlap.
const word_row word_rows[] = {
    // name, text, cs, disp, t38, event, result, select, callid, reject, input, rpid
    // 1 "hd"
    {"hd", "hd", 0, 0, 0, lue_hook_on, 0, 0, nullptr, 0, nullptr, nullptr},
    {"hd_newline", "hd\n", 0, 0, 0, lue_hook_on, 0, 0, nullptr, 0, nullptr, nullptr},
    {"hd_callid_console", "hd abcd-1", 1, 0, 0, lue_hook_on, 0, 0, "abcd-1", 0, nullptr, nullptr},
    {"hd_short_callid", "hd abc", 1, 0, 0, lue_hook_on, 0, 0, nullptr, 0, nullptr, nullptr},
    {"hd_callid_not_console", "hd abcd-1", 0, 0, 0, lue_hook_on, 0, 0, nullptr, 0, nullptr, nullptr},
    {"hd_prefix_of_number", "hd123", 0, 0, 0, lue_hook_on, 0, 0, nullptr, 0, nullptr, nullptr},
    // 2 "hu"
    {"hu", "hu\n", 0, 0, 0, lue_hook_off, 0, 0, nullptr, 0, nullptr, nullptr},
    {"hu_404", "hu 404", 0, 0, 0, lue_hook_off, 0, 0, nullptr, 404, nullptr, nullptr},
    {"hu_486", "hu 486", 0, 0, 0, lue_hook_off, 0, 0, nullptr, 0, nullptr, nullptr},
    // 3 "hf"
    {"hf", "hf", 0, 0, 0, lue_hook_flash, 0, 0, nullptr, 0, nullptr, nullptr},
    {"hf1", "hf1", 0, 0, 0, lue_hook_flash, 0, 1, nullptr, 0, nullptr, nullptr},
    {"hf4", "hf4\n", 0, 0, 0, lue_hook_flash, 0, 4, nullptr, 0, nullptr, nullptr},
    {"hf5", "hf5", 0, 0, 0, lue_hook_flash, 0, 0, nullptr, 0, nullptr, nullptr},
    {"hf2_callid", "hf2 call-77", 1, 0, 0, lue_hook_flash, 0, 2, "call-77", 0, nullptr, nullptr},
    {"hf2_callid_not_console", "hf2 call-77", 0, 0, 0, lue_hook_flash, 0, 2, nullptr, 0, nullptr,
     nullptr},
    // 4 "ssack"
    {"ssack", "ssack", 0, 0, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    // 5-10 the colon commands
    {"hold", ":hold", 0, 0, 0, lue_hold, 0, 0, nullptr, 0, nullptr, nullptr},
    {"transfer", ":transfer", 0, 0, 0, lue_transfer, 0, 0, nullptr, 0, nullptr, nullptr},
    {"transfer_longer", ":transfer 200", 0, 0, 0, lue_transfer, 0, 0, nullptr, 0, nullptr, nullptr},
    {"conf", ":conf", 0, 0, 0, lue_conf, 0, 0, nullptr, 0, nullptr, nullptr},
    {"logout", ":logout", 0, 0, 0, lue_logout, 0, 0, nullptr, 0, nullptr, nullptr},
    {"login", ":login", 0, 0, 0, lue_login, 0, 0, nullptr, 0, nullptr, nullptr},
    {"btransfer", ":btransfer", 0, 0, 0, lue_blind_transfer, 0, 0, nullptr, 0, nullptr, nullptr},
    // 11 ":retrieve"
    {"retrieve", ":retrieve", 0, 0, 0, lue_retrieve, 0, 0, nullptr, 0, nullptr, nullptr},
    {"retrieve3", ":retrieve3", 0, 0, 0, lue_retrieve, 0, 3, nullptr, 0, nullptr, nullptr},
    {"retrieve2_callid", ":retrieve2 abcd", 1, 0, 0, lue_retrieve, 0, 2, "abcd", 0, nullptr,
     nullptr},
    {"retrieve9", ":retrieve9", 0, 0, 0, lue_retrieve, 0, 0, nullptr, 0, nullptr, nullptr},
    // 12 "ced"
    {"ced_t38", "ced", 0, 0, 1, lue_t38, 0, 0, nullptr, 0, nullptr, nullptr},
    {"ced_no_t38", "ced", 0, 0, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    // 13 "DISPATCH"
    {"dispatch1", "DISPATCH 1", 0, 1, 0, lue_keep_hold, 0, 0, nullptr, 0, nullptr, nullptr},
    {"dispatch2", "DISPATCH 2", 0, 1, 0, lue_keep_reject, 0, 0, nullptr, 0, nullptr, nullptr},
    {"dispatch3", "DISPATCH 3", 0, 1, 0, lue_keep_wait, 0, 0, nullptr, 0, nullptr, nullptr},
    {"dispatch4", "DISPATCH 4", 0, 1, 0, lue_drop_answer, 0, 0, nullptr, 0, nullptr, nullptr},
    {"dispatch5", "DISPATCH 5\n", 0, 1, 0, lue_hold_answer, 0, 0, nullptr, 0, nullptr, nullptr},
    {"dispatch3_off", "DISPATCH 3", 0, 0, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    {"dispatch7", "DISPATCH 7", 0, 1, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    {"dispatch_bare", "DISPATCH", 0, 1, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    // 14, 15 account messages (handled by the account side, no line event)
    {"msg", "MSG 200\nhello", 0, 0, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    {"ntf", "NTF 200 17", 0, 0, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    // 16 "DND"
    {"dnd", "DND", 0, 0, 0, lue_dnd, 0, 0, nullptr, 0, nullptr, nullptr},
    // 17 "RPID"
    {"rpid", "RPID 0123\n", 0, 0, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, "0123"},
    {"rpid_empty", "RPID\n", 0, 0, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    {"rpid_bare", "RPID", 0, 0, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    // 18 "HW"
    {"hws", "HWS\n", 0, 0, 0, lue_hw_ok, 0, 0, nullptr, 0, nullptr, nullptr},
    {"hwf", "HWF\n", 0, 0, 0, lue_hw_fail, 0, 0, nullptr, 0, nullptr, nullptr},
    {"hw_alone", "HW", 0, 0, 0, lue_hw_ok, 0, 0, nullptr, 0, nullptr, nullptr},
    // 19 "mdebug"
    {"mdebug", "mdebug 1", 0, 0, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    // 20 "dtmf" without a current call
    {"dtmf_no_call", "dtmf mute", 0, 0, 0, NO_EVENT, -1, 0, nullptr, 0, nullptr, nullptr},
    // 21 "PNUM" (checked separately: it sets a global)
    // 22 empty text
    {"empty", "", 0, 0, 0, NO_EVENT, 0, 0, nullptr, 0, nullptr, nullptr},
    // 23 anything else is input
    {"newline_alone", "\n", 0, 0, 0, lue_input, 0, 0, nullptr, 0, " ", nullptr},
    {"number", "0123456#\n", 0, 0, 0, lue_input, 0, 0, nullptr, 0, "0123456# ", nullptr},
    {"key", "5", 0, 0, 0, lue_input, 0, 0, nullptr, 0, "5", nullptr},
    {"star", "*", 0, 0, 0, lue_input, 0, 0, nullptr, 0, "*", nullptr},
    {"hangup_lookalike", "h", 0, 0, 0, lue_input, 0, 0, nullptr, 0, "h", nullptr},
    {"lowercase_dnd", "dnd", 0, 0, 0, lue_input, 0, 0, nullptr, 0, "dnd", nullptr},
    {"ss_not_ssack", "ss", 0, 0, 0, lue_input, 0, 0, nullptr, 0, "ss", nullptr},
};

// GoogleTest builds a new fixture for each row, but the dialect loop inside the test body reuses
// one line, which is why the body resets the line's fields itself.
class LineWord : public LineTest, public ::testing::WithParamInterface<word_row> {};

} // namespace

TEST_P(LineWord, RaisesItsEventInEveryDialect)
{
    // Each row runs three times, once per dialect, on the same line. A new per-line field that a
    // word can change needs a reset in the loop too, or one dialect's result leaks into the next.
    const word_row &row = GetParam();
    // The reader is the same in the three dialects.
    for (int dialect : {LINE_UI_DEFAULT, LINE_UI_OLDUI, LINE_UI_NEWUI}) {
        // Adds the dialect number to any failure message; without it the three passes of a row
        // would look the same in the output.
        SCOPED_TRACE(dialect);
        gi_old_ui = dialect;
        gi_cs_phone = row.cs_phone;
        gi_dispatch = row.dispatch;
        line_->t38_enable = row.t38;
        // Planted values that a word has to overwrite or leave alone: plain "hf" must turn the 3
        // into 0, while "DND" must leave both the 3 and the 486.
        line_->select_id = 3;
        line_->reject_code = 486;
        // The line owns these strings on the C heap. Each pointer is nulled right after the free
        // so that neither the reader nor the line's clean-up meets a released string.
        free(line_->input);
        line_->input = nullptr;
        free(line_->rpid);
        line_->rpid = nullptr;
        free(line_->select_callid);
        line_->select_callid = nullptr;
        record_events();
        events().clear();
        // The reader takes a writable buffer and may change line breaks in place, so a string
        // literal can't be passed. The copy taken from the std::string has no terminator, hence
        // the NUL pushed after it; "HW" depends on it, because the reader looks at the character
        // behind the word.
        std::string text = row.text;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        EXPECT_EQ(line_ui_process(line_, buf.data()), row.result);
        if (row.event == NO_EVENT)
            EXPECT_TRUE(events().empty());
        else
            EXPECT_EQ(events(), std::vector<int>{row.event});
        // Only the selecting words touch select_id, only "hu" reject_code.
        bool selects = text.rfind("hf", 0) == 0 || text.rfind(":retrieve", 0) == 0;
        // For ":retrieve9" the row's 0 is expected, for "hd" the planted 3.
        EXPECT_EQ(line_->select_id, selects ? row.select_id : 3);
        EXPECT_EQ(line_->reject_code, text.rfind("hu", 0) == 0 ? row.reject_code : 486);
        if (row.select_callid)
            EXPECT_STREQ(line_->select_callid, row.select_callid);
        else
            EXPECT_EQ(line_->select_callid, nullptr);
        if (row.input)
            EXPECT_STREQ(line_->input, row.input);
        else
            EXPECT_EQ(line_->input, nullptr);
        if (row.rpid)
            EXPECT_STREQ(line_->rpid, row.rpid);
        else
            EXPECT_EQ(line_->rpid, nullptr);
    }
}

// Makes one test per table row. The rows are copied, but their text pointers refer to string
// literals and so stay valid for the whole run.
INSTANTIATE_TEST_SUITE_P(line_ui, LineWord, ::testing::ValuesIn(word_rows),
                         param_name());

TEST_F(LineTest, NewlinesBecomeBlanksExceptInMessages)
{
    // The array is checked after the call, not the line: the conversion happens in the caller's
    // buffer, and a message must come through byte for byte because its first line break divides
    // the header from the body.
    char msg[] = "MSG 200\nhello\nthere";
    line_ui_process(line_, msg);
    EXPECT_STREQ(msg, "MSG 200\nhello\nthere");
    // Both line breaks are replaced, the inner one and the last one, so six characters stay six:
    // "12\n34\n" becomes "12 34 ".
    char other[] = "12\n34\n";
    record_events();
    line_ui_process(line_, other);
    EXPECT_STREQ(line_->input, "12 34 ");
}

TEST_F(LineTest, RpidIsReplacedAndCleared)
{
    // Three words in a row on one line: the first sets the value, the shorter second must replace
    // it with no leftover digit ("22", not "221"), and the one without a value must take it back
    // to null.
    char first[] = "RPID 111\n";
    line_ui_process(line_, first);
    EXPECT_STREQ(line_->rpid, "111");
    char second[] = "RPID 22\n";
    line_ui_process(line_, second);
    EXPECT_STREQ(line_->rpid, "22");
    char empty[] = "RPID\n";
    line_ui_process(line_, empty);
    EXPECT_EQ(line_->rpid, nullptr);
}

TEST_F(LineTest, PnumSetsTheDialDigitsOfTheNextInvite)
{
    // The digits go into a global, not into the line. The closing "PNUM" without a value is part
    // of the check and also leaves the global null for whatever runs next.
    char set[] = "PNUM 5551234\n";
    line_ui_process(line_, set);
    ASSERT_NE(gs_dial_digits, nullptr);
    EXPECT_STREQ(gs_dial_digits, "5551234");
    char empty[] = "PNUM\n";
    line_ui_process(line_, empty);
    EXPECT_EQ(gs_dial_digits, nullptr);
}

TEST_F(LineTest, SelectionIsClearedByTheNextPlainFlash)
{
    // Needed for the call id to be kept at all; with 0 the same word would set select_id to 2 and
    // leave select_callid null.
    gi_cs_phone = 1;
    record_events();
    char pick[] = "hf2 abcdefgh";
    line_ui_process(line_, pick);
    EXPECT_EQ(line_->select_id, 2);
    EXPECT_STREQ(line_->select_callid, "abcdefgh");
    // A flash without digit or call id has to write both fields, otherwise an old choice of call
    // would be applied to a later, unrelated flash.
    char plain[] = "hf";
    line_ui_process(line_, plain);
    EXPECT_EQ(line_->select_id, 0);
    EXPECT_EQ(line_->select_callid, nullptr);
}

TEST_F(LineTest, DtmfWordWithACallButNoMediaClientChangesNothing)
{
    // The call lives on the stack of this test body and is lent to the line. It has to be taken
    // off the line before the body ends, since the fixture's TearDown runs after the object is
    // gone.
    test_call c;
    line_->cur_call = &c.call;
    record_events();
    char mute[] = "dtmf mute";
    // With a current call the word succeeds even though there is no media client; the -1 in the
    // word table belongs to the case without a call.
    EXPECT_EQ(line_ui_process(line_, mute), 0);
    char unmute[] = "dtmf";
    EXPECT_EQ(line_ui_process(line_, unmute), 0);
    EXPECT_TRUE(events().empty());
    line_->cur_call = nullptr;
}

TEST_F(LineTest, DispatchTakesTheNumberAtTheStart)
{
    gi_dispatch = 1;
    record_events();
    // Parsing stops at the first character that is not part of the number, so "2 and more" counts
    // as 2. The three calls after it must add nothing: 0 and -1 lie below the valid codes and "x"
    // holds no number.
    process_dispatch(line_, "2 and more");
    process_dispatch(line_, "0");
    process_dispatch(line_, "-1");
    process_dispatch(line_, "x");
    EXPECT_EQ(events(), std::vector<int>{lue_keep_reject});
}

// --- writer and framing ---------------------------------------------------

TEST_F(LineTest, DefaultDialectFirstDatagramIsRsipWithoutNul)
{
    // The greeting is sent while the link is being made and has no terminator, four bytes for
    // "RSIP". Later words carry one, so "dl" arrives as three bytes; the expected strings give
    // their length because a plain literal would stop at the NUL.
    std::string first;
    int peer = link_unix(&first);
    EXPECT_EQ(first, "RSIP");
    EXPECT_EQ(line_->ui_kind, LINE_UI_UNIX);
    line_ui_cmd(line_, "dl");
    line_ui_cmd(line_, "ss");
    // line_ui_cmd only queues a word. It reaches the peer when the socket registry runs, so a read
    // before this call would find nothing.
    pump();
    EXPECT_EQ(recv_word(peer), std::string("dl\0", 3));
    EXPECT_EQ(recv_word(peer), std::string("ss\0", 3));
}

TEST_F(LineTest, NewuiFirstDatagramIsStartInProgress)
{
    // The dialect has to be chosen before linking, because it decides which greeting the link
    // sends.
    gi_old_ui = LINE_UI_NEWUI;
    std::string first;
    link_unix(&first);
    EXPECT_EQ(first, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n");
    // 14 bytes for the first line and 31 for the second, both with their line break, make 45: no
    // NUL follows the message.
    EXPECT_EQ(first.size(), 45u);
}

TEST_F(LineTest, OlduiSendsNoFirstDatagram)
{
    gi_old_ui = LINE_UI_OLDUI;
    int peer = link_unix();
    EXPECT_EQ(recv_word(peer, 100), "<none>");
    line_ui_cmd(line_, "hu");
    pump();
    EXPECT_EQ(recv_word(peer), std::string("hu\0", 3));
}

TEST_F(LineTest, WordsLeaveInOrderOnePerPass)
{
    int peer = link_unix();
    line_ui_cmd(line_, "one");
    line_ui_cmd(line_, "two");
    line_ui_cmd(line_, "three");
    // A single pass must send exactly one datagram even though three are queued. The greeting was
    // already read inside link_unix, so "one" is the next word the peer sees.
    ksock_run(&app_.socks, 0);
    EXPECT_EQ(recv_word(peer), std::string("one\0", 4));
    EXPECT_EQ(recv_word(peer, 50), "<none>");
    pump();
    EXPECT_EQ(recv_word(peer), std::string("two\0", 4));
    EXPECT_EQ(recv_word(peer), std::string("three\0", 6));
}

TEST_F(LineTest, OutgoingWordsCannotCarryASecondWord)
{
    // Received words are split from each other by datagram, so a line break inside a name must not
    // let "hu" pass for a word of its own.
    int peer = link_unix();
    // A caller name from the network with a line break and a NUL-less tail.
    line_ui_cmd(line_, "ci(123,Eve\nhu\r)");
    // 408 characters, more than a word may hold. The text is cut to LINE_UI_WORD_MAX characters
    // and the NUL comes on top of that, so the datagram has one byte more than the limit.
    std::string longword = "MSG 1 2 " + std::string(400, 'a');
    line_ui_cmd(line_, longword.c_str());
    pump();
    EXPECT_EQ(recv_word(peer), std::string("ci(123,Eve hu )\0", 16));
    std::string got = recv_word(peer);
    EXPECT_EQ(got.size(), static_cast<size_t>(LINE_UI_WORD_MAX + 1));
    EXPECT_EQ(got.back(), '\0');
}

TEST_F(LineTest, NewuiMessagesKeepTheirLineBreaks)
{
    // In this dialect line breaks belong to the message format, so the blanking done for the other
    // words must not apply. The eight characters and their NUL make the nine bytes expected below.
    gi_old_ui = LINE_UI_NEWUI;
    int peer = link_unix();
    line_ui_cmd(line_, "CALLEND\n");
    pump();
    EXPECT_EQ(recv_word(peer), std::string("CALLEND\n\0", 9));
}

// A controller that reads nothing for a while: its receive queue fills and
// the words wait on the line, in order, until it reads again.
TEST_F(LineTest, WordsWaitForABusyControllerInOrder)
{
    // The retry of waiting words runs on this timer list, so it has to exist before the first word
    // is held back.
    ASSERT_EQ(ktimer_init(&app_.timers, nullptr), 0);
    int peer = link_unix();
    // Must be larger than the number of datagrams the system queues for a peer that doesn't read;
    // otherwise no word would be left waiting and the backlog check below would fail.
    const int count = 40;
    // The number in each word makes a swap, a loss or a repeat visible when the received list is
    // compared.
    for (int i = 0; i < count; i++)
        ASSERT_EQ(line_ui_cmd(line_, ("RSIP" + std::to_string(i)).c_str()), 0);
    pump(count);
    // The controller's queue is full: the others wait, off the registry's
    // queue, for the retry timer.
    EXPECT_GT(line_->ui_backlog.count, 0);
    EXPECT_EQ(ksock_find(&app_.socks, line_->ui_fd)->send_list.count, 0);
    // A word queued meanwhile waits behind them.
    ASSERT_EQ(line_ui_cmd(line_, "SVRD0"), 0);
    std::vector<std::string> got;
    // Each round empties the peer's queue, sleeps so that the retry can fall due, runs the timers
    // and then the registry. All of these are needed for progress: reading alone makes room but
    // sends nothing. The limit of 100 rounds turns a lost word into a failed size check instead of
    // an endless loop.
    for (int round = 0; round < 100 && got.size() < count + 1; round++) {
        std::string w;
        while ((w = recv_word(peer, 5)) != "<none>")
            got.push_back(w);
        usleep(30000);
        ktimer_run(&app_.timers);
        pump(count);
    }
    ASSERT_EQ(got.size(), static_cast<size_t>(count + 1));
    for (int i = 0; i < count; i++)
        EXPECT_EQ(got[i], "RSIP" + std::to_string(i) + std::string(1, '\0'));
    EXPECT_EQ(got.back(), std::string("SVRD0\0", 6));
    // Once the last waiting word has left, the retry must not be armed again.
    EXPECT_EQ(app_.timers.items.count, 0);
    ktimer_destroy(&app_.timers);
}

// The words that wait are bounded; the overflow is refused (and logged), and
// a line destroyed with words waiting cancels its retry and frees them.
TEST_F(LineTest, WaitingWordsAreBoundedAndFreedWithTheLine)
{
    ASSERT_EQ(ktimer_init(&app_.timers, nullptr), 0);
    // This peer is bound but nothing here reads from it, so its queue fills up and stays full.
    bind_unix("/tmp/.ippui6");
    // The test destroys this line itself, so it can't use the fixture's one. The parent passed is
    // the application record under a group's type; code that read a group's own fields through it
    // would see other data.
    struct line *l = line_create(reinterpret_cast<struct group *>(&app_));
    ASSERT_NE(l, nullptr);
    l->ui_addr = strdup("/tmp/.ippui6");
    l->ui_path = strdup("/tmp/.ippui_cli6");
    ASSERT_EQ(line_connect_ui(l, &app_.socks), 0);
    int refused = 0;
    // No registry pass runs inside the loop, so every accepted word is still waiting: the first
    // 256 are taken and the other 44 return non-zero.
    for (int i = 0; i < 300; i++)
        refused += line_ui_cmd(l, "wt") != 0;
    EXPECT_EQ(refused, 300 - 256);
    pump(300);
    // The passes hand over only what the peer's queue can take, so of the 256 accepted words more
    // than 200 are still held on the line.
    EXPECT_GT(l->ui_backlog.count, 200);
    EXPECT_EQ(line_ui_cmd(l, "bz"), 0); // room again: some left for the controller
    // One timer serves the whole backlog, however many words wait.
    EXPECT_EQ(app_.timers.items.count, 1);
    // The order matters: the line must go while the timer list still exists, because it takes its
    // retry off that list. The pump afterwards lets the registry free the retired socket record,
    // and the list itself goes last.
    line_destroy(l);
    EXPECT_EQ(app_.timers.items.count, 0);
    pump();
    ktimer_destroy(&app_.timers);
}

TEST_F(LineTest, WordsOfAnUnlinkedLineAreDropped)
{
    // Without a link there is nowhere to queue the word, so the caller gets -1 at once.
    EXPECT_EQ(line_ui_cmd(line_, "dl"), -1);
}

// --- reader over the link -------------------------------------------------

TEST_F(LineTest, WordsFromThePeerRaiseEventsAndOthersAreDropped)
{
    // Acceptance depends on who sent the datagram. A "hu" that got through from either of the
    // other sockets would add lue_hook_off to the recorded list.
    int peer = link_unix();
    record_events();
    send_unix(peer, "/tmp/.ippui_cli0", "hd\n");
    pump();
    EXPECT_EQ(events(), std::vector<int>{lue_hook_on});

    // Another local socket, bound elsewhere, is not the line controller.
    int stranger = bind_unix("/tmp/.stranger");
    send_unix(stranger, "/tmp/.ippui_cli0", "hu\n");
    // An unbound sender has no path at all.
    int anon = socket(AF_UNIX, SOCK_DGRAM, 0);
    fds_.push_back(anon);
    send_unix(anon, "/tmp/.ippui_cli0", "hu\n");
    pump();
    EXPECT_EQ(events(), std::vector<int>{lue_hook_on});

    // The same word from the linked peer is accepted, so it was the sender and not the text that
    // made the earlier ones drop.
    send_unix(peer, "/tmp/.ippui_cli0", "hu\n");
    pump();
    EXPECT_EQ(events(), (std::vector<int>{lue_hook_on, lue_hook_off}));
}

// A word is the text of the received length: what an earlier, longer
// datagram or any other user left in the shared buffer after it is not read.
TEST_F(LineTest, AWordEndsAtItsReceivedLengthWhateverTheBufferHeld)
{
    int peer = link_unix();
    record_events();
    send_unix(peer, "/tmp/.ippui_cli0", "0123456789");
    pump();
    ASSERT_NE(line_->input, nullptr);
    EXPECT_STREQ(line_->input, "0123456789");
    // Two characters over the remains of ten: a reader that ignored the received length would see
    // "4223456789".
    send_unix(peer, "/tmp/.ippui_cli0", "42");
    pump();
    EXPECT_STREQ(line_->input, "42");
    // "HW" reads the character after the word: 'F' there would be a failure.
    memset(gs_buffer, 'F', GS_BUFFER_SIZE);
    send_unix(peer, "/tmp/.ippui_cli0", "HW");
    pump();
    EXPECT_EQ(events(), (std::vector<int>{lue_input, lue_input, lue_hw_ok}));
}

TEST_F(LineTest, AnEmptyDatagramDoesNothing)
{
    int peer = link_unix();
    record_events();
    // On a datagram socket a read of zero bytes is a valid empty message and not the end of the
    // connection, so the link has to stay open and raise nothing.
    send_unix(peer, "/tmp/.ippui_cli0", "");
    pump();
    EXPECT_TRUE(events().empty());
}

// --- link set-up ------------------------------------------------------------

TEST_F(LineTest, OwnSocketIsPrivateAndAStaleSocketIsReplaced)
{
    // A stale socket file left by an earlier run.
    int old = bind_unix("/tmp/.ippui_cli0");
    // Closing a Unix socket leaves its file in place, and a later bind to the same path fails
    // while that file exists.
    close(old);
    // The descriptor is closed already; left in the list it could be closed a second time, when
    // its number may belong to another socket.
    fds_.pop_back();
    int peer = link_unix();
    (void)peer;
    struct stat st;
    ASSERT_EQ(lstat(host("/tmp/.ippui_cli0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask picks the permission bits of group and others: mode 0600 gives 0 and passes, 0755
    // gives 055 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(LineTest, AFileThatIsNotASocketIsLeftAlone)
{
    std::string path = host("/tmp/.ippui_cli0");
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep me", f);
    fclose(f);
    // Clearing the way for the bind applies to leftover sockets alone. A regular file at that path
    // makes the call fail, and the check below shows that the file still exists.
    EXPECT_EQ(create_ui_socket("/tmp/.ippui0", SOCK_DGRAM, "/tmp/.ippui_cli0"), -1);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(LineTest, TooLongPathsAreRefused)
{
    // On Linux a Unix socket address has 108 bytes for the path with its terminator, so 107
    // characters is the longest that fits and this one is too long by one. A missing path is
    // refused in the same way.
    std::string path = "/tmp/" + std::string(103, 'p'); // 108 characters
    EXPECT_EQ(create_ui_socket("/tmp/.ippui0", SOCK_DGRAM, path.c_str()), -1);
    EXPECT_EQ(create_ui_socket("/tmp/.ippui0", SOCK_DGRAM, nullptr), -1);
}

TEST_F(LineTest, ALineThatCannotLinkDoesNotStopTheOthers)
{
    struct klist lines;
    klist_init(&lines, KLIST_UNSORTED, nullptr, nullptr);
    struct line *bad = line_;
    struct line *good = make_line();
    bad->ui_addr = strdup("/tmp/.ippui0");
    // The directory doesn't exist, so the line's own socket can't be bound.
    bad->ui_path = strdup("/nonexistent-dir/.ippui_cli0");
    int peer = bind_unix("/tmp/.ippui1");
    good->ui_addr = strdup("/tmp/.ippui1");
    good->ui_path = strdup("/tmp/.ippui_cli1");
    klist_push_back(&lines, bad);
    klist_push_back(&lines, good);
    // The failing line comes first in the list. Its failure has to show in its ui_fd of -1 and not
    // in the result of the walk, so that the second line still gets its link and its greeting.
    EXPECT_EQ(klist_do(&lines, &app_.socks, line_connect_ui), 0);
    EXPECT_EQ(bad->ui_fd, -1);
    EXPECT_GE(good->ui_fd, 0);
    EXPECT_EQ(recv_word(peer), "RSIP");
    EXPECT_EQ(line_ui_cmd(bad, "dl"), -1);
    klist_destroy(&lines);
}

TEST_F(LineTest, UdpLinkIsConnectedToItsPeer)
{
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    fds_.push_back(peer);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    // The port stays 0 from the memset, so the system picks a free one; getsockname then reads it
    // back for the address text given to the line.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(peer, reinterpret_cast<struct sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(peer, reinterpret_cast<struct sockaddr *>(&a), &len);
    char addr[64];
    snprintf(addr, sizeof addr, "127.0.0.1:%d", ntohs(a.sin_port));
    // An address in host:port form selects the UDP kind, where a file path selects the Unix kind.
    // No ui_path is set for it.
    line_->ui_addr = strdup(addr);
    ASSERT_EQ(line_connect_ui(line_, &app_.socks), 0);
    EXPECT_EQ(line_->ui_kind, LINE_UI_UDP);

    struct sockaddr_in from;
    socklen_t from_len = sizeof from;
    char buf[128];
    // A datagram that doesn't come makes the read fail after a second instead of blocking the
    // whole run.
    struct timeval tv = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Besides checking the greeting, this records the line's own address. Its port was not chosen
    // here, so the answer sent further down needs it from this call.
    ssize_t n = recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from),
                         &from_len);
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(buf, 4), "RSIP");

    line_ui_cmd(line_, "bz");
    pump();
    n = recv(peer, buf, sizeof buf, 0);
    // A failed read returns -1, which would become a huge length as size_t; the condition makes it
    // an empty string that merely fails the comparison.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n > 0 ? n : 0)), std::string("bz\0", 3));

    record_events();
    sendto(peer, "hd\n", 3, 0, reinterpret_cast<struct sockaddr *>(&from), from_len);
    pump();
    EXPECT_EQ(events(), std::vector<int>{lue_hook_on});
}

TEST_F(LineTest, DestroyRetiresTheLink)
{
    bind_unix("/tmp/.ippui5");
    struct line *l = line_create(reinterpret_cast<struct group *>(&app_));
    ASSERT_NE(l, nullptr);
    l->ui_addr = strdup("/tmp/.ippui5");
    l->ui_path = strdup("/tmp/.ippui_cli5");
    ASSERT_EQ(line_connect_ui(l, &app_.socks), 0);
    // Copied because the line is freed before the registry is searched for this descriptor.
    int fd = l->ui_fd;
    ASSERT_NE(ksock_find(&app_.socks, fd), nullptr);
    // Not pumped, so the word is still queued when the line goes and the registry has something to
    // free along with the record.
    line_ui_cmd(l, "queued");
    line_destroy(l);
    // The registry no longer reaches the freed line, and its pass frees the
    // retired record with the queued word.
    EXPECT_EQ(ksock_find(&app_.socks, fd), nullptr);
    pump();
    EXPECT_EQ(app_.socks.count, 0);
}

// --- console ----------------------------------------------------------------

namespace {

// The child side of the console test: a line in console mode on a
// pseudo-terminal. Each event it sees is answered with a word naming it, so
// the parent reads the events from the terminal.
template <int E>
int echo_event(void *line)
{
    // A handler receives only the line, not the event that called it. Making the event number a
    // template argument gives each event a function of its own that knows its number.
    char text[32];
    snprintf(text, sizeof text, "event %d", E);
    line_ui_cmd(static_cast<struct line *>(line), text);
    return 0;
}

// The last row ends the table. Its event number 0 is also that of lue_hook_on in the first row, so
// the null handler is what sets it apart.
const struct state_op console_ops[] = {
    {lue_hook_on, echo_event<lue_hook_on>, LS_IDLE_ERROR},
    {lue_hook_off, echo_event<lue_hook_off>, LS_IDLE_ERROR},
    {lue_input, echo_event<lue_input>, LS_IDLE_ERROR},
    {0, nullptr, 0},
};
const struct state_entry console_entries[] = {{LS_IDLE_ERROR, console_ops}, {0, nullptr}};
const struct state_handle console_handle = {console_entries, nullptr};

// Reads from the terminal master until `needle` shows or `ms` pass.
std::string read_until(int master, const std::string &needle, int ms)
{
    // The needle is searched in everything collected so far, so it may be split over several
    // reads. When time runs out the text is returned as it is, and the caller has to check for the
    // needle itself.
    std::string out;
    for (int waited = 0; waited < ms && out.find(needle) == std::string::npos; waited += 20) {
        // Each round counts as 20 ms, even if data makes poll return sooner, so the limit is
        // really a number of rounds. A hang-up also wakes poll; read then adds nothing and the
        // loop runs on to its limit.
        struct pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buf[512];
            ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
        }
    }
    return out;
}

} // namespace

TEST(line_ui, ConsoleReadsLinesAndStopsOnceAtEndOfInput)
{
    int master = -1;
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    // Raw mode turns off echo and output processing, so the parent sees just what the child
    // writes, with "\n" not turned into "\r\n". It also clears ICANON, which is why that flag is
    // set again after this call and not before.
    cfmakeraw(&tio);
    tio.c_lflag |= ICANON; // one word per line, VEOF ends the input
    tio.c_cc[VEOF] = 4;
    // The child starts with the pseudo-terminal as its standard input and output, with these
    // settings already in force, so it has no window in which echo is on.
    pid_t pid = forkpty(&master, nullptr, &tio, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // This test has no fixture, so the child builds the minimum itself: options, the shared
        // buffer, an application record and its socket registry. The changes to globals stay in
        // the child process.
        options_set_defaults();
        gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE));
        static struct app app;
        obj_header_init(&app.hdr, "app", nullptr, nullptr);
        klist_init(&app.socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        struct line *line = line_create(reinterpret_cast<struct group *>(&app));
        line_state_handle = &console_handle;
        // No ui_addr has been set, and that is what makes the line use the console.
        line_connect_ui(line, &app.socks);
        // After the end of input the registry must not spin: count the passes
        // that return at once within a second.
        int fast = 0;
        // Serves the terminal until the line notes the end of input. The limit of 400 passes of up
        // to 50 ms, about 20 seconds, keeps a child from staying behind if that never comes.
        for (int i = 0; i < 400 && !line->ui_eof; i++)
            ksock_run(&app.socks, 50);
        // With nothing left to watch, a pass should last its full 50 ms. A descriptor still
        // watched and reported as ready would end it at once, and such passes under 10 ms are
        // counted.
        for (int i = 0; i < 20; i++) {
            int64_t before = gw_monotonic_ms();
            ksock_run(&app.socks, 50);
            if (gw_monotonic_ms() - before < 10)
                fast++;
        }
        char text[64];
        // An assertion that fails in the child would not reach the parent's results, so the count
        // travels as text over the terminal and is checked there.
        snprintf(text, sizeof text, "after eof fast=%d", fast);
        line_ui_cmd(line, text);
        // _exit skips the flushing of stdio buffers, so the last word must be pushed out first. It
        // also keeps the child from running the exit handlers it inherited from the test program.
        fflush(stdout);
        _exit(0);
    }
    std::string out = read_until(master, "", 200);
    ASSERT_EQ(write(master, "hd\n", 3), 3);
    out += read_until(master, "event 0", 3000);
    // The whole frame is compared: the colour sequence, the word, a line break and the reset
    // sequence.
    EXPECT_NE(out.find("\033[1;36mevent 0\n\033[m"), std::string::npos) << out;
    ASSERT_EQ(write(master, "123\n", 4), 4);
    out += read_until(master, "event 7", 3000);
    EXPECT_NE(out.find("event 7"), std::string::npos) << out;
    // Sent at the start of a line, the VEOF character makes the child's read return zero bytes,
    // which is how it sees the end of input.
    ASSERT_EQ(write(master, "\004", 1), 1);
    out += read_until(master, "after eof", 5000);
    EXPECT_NE(out.find("after eof fast=0"), std::string::npos) << out;
    // Collects the child so that it doesn't remain as a zombie. WIFEXITED is false if a signal
    // ended it, so a crash after the last output is noticed as well.
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    close(master);
}

TEST(line_ui, LogsHideKeysAndDtmfDigits)
{
    struct row {
        const char *text;
        const char *shown;
    };
    // Masking keeps the length, one "x" per digit, so "DTMF 12" shows as "DTMF xx". A lone key is
    // hidden with or without the blank that its line break became, while a longer run of digits is
    // left readable.
    const row rows[] = {
        {"DTMF 5", "DTMF x"},  // a digit sent to the controller
        {"DTMF 12", "DTMF xx"},
        {"7 ", "x "},          // a key from the controller
        {"#", "x"},
        {"0123456 ", "0123456 "}, // a dialled number is not a secret
        {"hd ", "hd "},
        {"ci(1,A\rB)", "ci(1,A B)"},
    };
    for (const row &r : rows) {
        char out[64];
        EXPECT_STREQ(line_ui_log_text(r.text, out, sizeof out), r.shown) << r.text;
    }
    // Four bytes hold three characters and the terminator, so a longer text is cut to fit and
    // still ends properly.
    char small[4];
    EXPECT_STREQ(line_ui_log_text("abcdef", small, sizeof small), "abc");
}
