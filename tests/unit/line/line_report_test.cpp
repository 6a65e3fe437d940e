// CCP/1.0 messages, call-detail records, account and pending-call reports
// and the caller names that go into the words.
#include "line_fixture.h"

#include "line/line_report.h"
#include "line/line_ui.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "shared/param_name.h"

using linetest::LineTest;
using linetest::test_call;

// --- CCP/1.0 ------------------------------------------------------------------

TEST(line_report, CcpMessagesByteForByte)
{
    char buf[LINE_UI_CCP_SIZE];
    int n = build_state_message(buf, "RINGING", "number: 200\nname: Bob\n");
    EXPECT_STREQ(buf, "STATE CCP/1.0\nphone-state: RINGING\nnumber: 200\nname: Bob\n\n\n");
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));

    n = build_cdr(buf, "IN", "200", "Bob", 1700000000L, 42L);
    EXPECT_STREQ(buf, "INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 200\nname: Bob\n"
                      "start: 1700000000\nduration: 42\n\n");
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));

    n = build_register_state(buf, "LOGIN");
    EXPECT_STREQ(buf, "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n");
    EXPECT_EQ(n, static_cast<int>(strlen(buf)));

    n = build_ccp_message(buf, "CALLEND", "");
    EXPECT_STREQ(buf, "CALLEND CCP/1.0\n\n");
}

TEST(line_report, BoundsAreKeptAndTheLengthIsWhatWasWritten)
{
    char buf[LINE_UI_CCP_SIZE + 16];
    memset(buf, 'z', sizeof buf);
    std::string big(2000, 'b');
    int n = build_ccp_message(buf, "STATE", big.c_str());
    EXPECT_EQ(n, LINE_UI_CCP_SIZE - 1);
    EXPECT_EQ(strlen(buf), static_cast<size_t>(n));
    EXPECT_EQ(buf[LINE_UI_CCP_SIZE], 'z'); // nothing written past the bound

    // A far-end name longer than the INFO body is cut, never overrun.
    n = build_cdr(buf, "OUT", "1", big.c_str(), 0, 0);
    EXPECT_EQ(strlen(buf), static_cast<size_t>(n));
    EXPECT_LT(n, LINE_UI_INFO_BODY + 20);
}

TEST(line_report, CdrFieldsFromTheNetworkCannotAddLines)
{
    char buf[LINE_UI_CCP_SIZE];
    build_cdr(buf, "IN", "200\nstart: 1", "Eve\r\nduration: 9", 5, 6);
    EXPECT_STREQ(buf, "INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 200 start: 1\n"
                      "name: Eve  duration: 9\nstart: 5\nduration: 6\n\n");
}

// --- default-dialect records ------------------------------------------------

struct cdr_row {
    const char *name;
    int mul_svr;
    int mul_num;
    int alias_id;   // the line's account i_id, 0 for none
    int contact_id; // the current call's contact id, -1 for none
    const char *want;
};

class LineCdr : public LineTest, public ::testing::WithParamInterface<cdr_row> {};

TEST_P(LineCdr, Formats)
{
    const cdr_row &row = GetParam();
    gi_mul_svr = row.mul_svr;
    gi_mul_num = row.mul_num;
    struct alias alias;
    memset(&alias, 0, sizeof alias);
    alias.i_id = row.alias_id;
    struct contact contact;
    memset(&contact, 0, sizeof contact);
    contact.id = row.contact_id;
    test_call c;
    if (row.alias_id)
        line_->cur_alias = &alias;
    if (row.contact_id >= 0) {
        c.call.contact = &contact;
        line_->cur_call = &c.call;
    }
    int n = build_cdr_1(line_, "I", "123", "Ann", 1700000000L, 65L);
    EXPECT_STREQ(gs_buffer, row.want);
    EXPECT_EQ(n, static_cast<int>(strlen(gs_buffer)));
    line_->cur_call = nullptr;
    line_->cur_alias = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    line_report, LineCdr,
    ::testing::Values(
        cdr_row{"plain", 0, 0, 0, -1, "CDR I 123 \"Ann\" 1700000000 65"},
        cdr_row{"mul_svr_account2", 1, 0, 2, -1, "CDR I #1123 \"Ann\" 1700000000 65"},
        cdr_row{"mul_svr_no_account", 1, 0, 0, -1, "CDR I 123 \"Ann\" 1700000000 65"},
        cdr_row{"mul_num_contact0", 0, 1, 0, 0, "CDR I #1123 \"Ann\" 1700000000 65"},
        cdr_row{"mul_num_no_call", 0, 1, 0, -1, "CDR I 123 \"Ann\" 1700000000 65"},
        cdr_row{"account_without_option", 0, 0, 2, 1, "CDR I 123 \"Ann\" 1700000000 65"}),
    param_name());

TEST_F(LineTest, CdrIsSentFramedLikeAnyWord)
{
    int peer = link_unix();
    build_cdr_1(line_, "O", "200", "Bob", 0, 0);
    line_ui_cmd(line_, gs_buffer);
    pump();
    std::string want = "CDR O 200 \"Bob\" 0 0";
    EXPECT_EQ(recv_word(peer), want + '\0');
}

// --- account and pending-call reports ---------------------------------------

TEST_F(LineTest, UsedAliasStateNeedsAnAccountOfTheCurrentCall)
{
    int peer = link_unix();
    struct alias alias;
    memset(&alias, 0, sizeof alias);
    alias.i_id = 3;
    test_call c("<sip:200@h>", "cid-9");
    line_->cur_call = &c.call;

    report_used_alias_state(line_, "USED", "200"); // neither option: nothing
    gi_mul_svr = 1;
    report_used_alias_state(line_, "USED", "200"); // call without account: nothing
    c.call.alias = &alias;
    report_used_alias_state(line_, "USED", "200");
    gi_cs_phone = 1;
    report_used_alias_state(line_, "INCOMING", "200");
    pump();
    EXPECT_EQ(recv_word(peer), std::string("LINE2 USED 200") + '\0');
    EXPECT_EQ(recv_word(peer), std::string("LINE2 INCOMING 200,cid-9") + '\0');
    EXPECT_EQ(recv_word(peer, 50), "<none>");
    line_->cur_call = nullptr;
}

TEST_F(LineTest, PendingCallsWithPendingLbc)
{
    int peer = link_unix();
    gi_pending_lbc = 1;
    gi_mul_svr = 1;
    struct alias a1, a2;
    memset(&a1, 0, sizeof a1);
    memset(&a2, 0, sizeof a2);
    a1.i_id = 1;
    a2.i_id = 2;
    test_call waiting("<sip:201@h>", "w");
    waiting.call.flags = CALL_FLAG_WAITING;
    waiting.call.alias = &a1;
    test_call held("<sip:202@h>", "h");
    held.call.flags = CALL_FLAG_HELD;
    held.call.alias = &a2;
    test_call no_account("<sip:203@h>", "n");
    klist_push_back(&line_->pending_calls, &waiting.call);
    klist_push_back(&line_->pending_calls, &held.call);
    klist_push_back(&line_->pending_calls, &no_account.call);
    line_show_pending_call(line_);
    pump();
    EXPECT_EQ(recv_word(peer), std::string("LINEX NOPEND") + '\0');
    EXPECT_EQ(recv_word(peer), std::string("LINE0 INCOMING 201") + '\0');
    EXPECT_EQ(recv_word(peer), std::string("LINE1 PENDING 202") + '\0');
    EXPECT_EQ(recv_word(peer, 50), "<none>");
    while (klist_pop(&line_->pending_calls)) {
    }
}

TEST_F(LineTest, PeerToPeerPendingCall)
{
    int peer = link_unix();
    gi_pending_lbc = 1;
    gi_p2p = 1;
    test_call waiting("<sip:201@h>", "w");
    waiting.call.flags = CALL_FLAG_WAITING;
    EXPECT_EQ(show_pending_call(&waiting.call, line_), 0);
    pump();
    EXPECT_EQ(recv_word(peer), std::string("LINE1 INCOMING P2P") + '\0');
}

TEST_F(LineTest, PendingIndicationPerDialect)
{
    int peer = link_unix();
    test_call waiting("\"Ann\" <sip:201@h>", "w");
    klist_push_back(&line_->pending_calls, &waiting.call);
    line_show_pending_call(line_);
    pump();
    EXPECT_EQ(recv_word(peer), std::string("SCRI 201 pending") + '\0');
    EXPECT_EQ(recv_word(peer), std::string("LED:ON") + '\0');
    EXPECT_EQ(klist_first(&line_->pending_calls), &waiting.call); // stays first

    klist_pop(&line_->pending_calls);
    gi_mul_num = 1;
    line_show_pending_call(line_);
    pump();
    EXPECT_EQ(recv_word(peer), std::string("SCRI") + '\0');
    EXPECT_EQ(recv_word(peer), std::string("LED:OFF") + '\0');
    EXPECT_EQ(recv_word(peer), std::string("LINEX NOPEND") + '\0');

    gi_mul_num = 0;
    gi_old_ui = LINE_UI_NEWUI;
    snprintf(line_->ui_detail, sizeof line_->ui_detail, "number: 5\n");
    klist_push_back(&line_->pending_calls, &waiting.call);
    line_show_pending_call(line_);
    EXPECT_STREQ(line_->ui_detail, "number: 5\npending: 201\n");
    klist_pop(&line_->pending_calls);
    line_show_pending_call(line_);
    EXPECT_STREQ(line_->ui_detail, "number: 5\npending: 201\npending: \n");

    gi_old_ui = LINE_UI_OLDUI;
    line_show_pending_call(line_);
    pump();
    EXPECT_EQ(recv_word(peer, 50), "<none>");
}

TEST_F(LineTest, PendingLineNeverOverrunsTheDetail)
{
    gi_old_ui = LINE_UI_NEWUI;
    memset(line_->ui_detail, 'x', sizeof line_->ui_detail - 1);
    line_->ui_detail[sizeof line_->ui_detail - 1] = '\0';
    line_show_pending_call(line_);
    EXPECT_EQ(strlen(line_->ui_detail), sizeof line_->ui_detail - 1);
}

// --- caller names ---------------------------------------------------------------

struct name_row {
    const char *name;
    const char *to; // remote URI of the dialog, null for a call without one
    const char *display;
    const char *user;
};

class LineCallName : public ::testing::TestWithParam<name_row> {};

TEST_P(LineCallName, FromTheRemoteUri)
{
    const name_row &row = GetParam();
    test_call c(row.to);
    EXPECT_STREQ(call_get_display_name(&c.call), row.display);
    EXPECT_STREQ(call_get_user_name(&c.call), row.user);
}

INSTANTIATE_TEST_SUITE_P(
    line_report, LineCallName,
    ::testing::Values(name_row{"quoted", "\"Ann Lee\" <sip:123@host>", "Ann Lee", "123"},
                      name_row{"bare", "Bob <sip:456@host>", "Bob", "456"},
                      name_row{"none", "<sip:789@host>", "", "789"},
                      name_row{"no_user", "<sip:host>", "", ""},
                      name_row{"no_dialog", nullptr, "", ""}),
    param_name());

TEST(line_report, NamesWithoutACall)
{
    EXPECT_STREQ(call_get_display_name(nullptr), "");
    EXPECT_STREQ(call_get_user_name(nullptr), "");
}

TEST(line_report, DisplayNameWithOneQuoteRunsToTheEnd)
{
    test_call c("<sip:1@h>");
    free(c.dialog->remote_uri->displayname);
    c.dialog->remote_uri->displayname = strdup("\"Ann Lee");
    EXPECT_STREQ(call_get_display_name(&c.call), "Ann Lee");
}

TEST(line_report, LongAndControlNamesAreMadeSafe)
{
    test_call c("<sip:1@h>");
    free(c.dialog->remote_uri->displayname);
    std::string longname(400, 'n');
    longname[3] = '\n';
    longname[5] = '\r';
    c.dialog->remote_uri->displayname = strdup(longname.c_str());
    std::string got = call_get_display_name(&c.call);
    EXPECT_EQ(got.size(), 255u);
    EXPECT_EQ(got.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(got.substr(0, 7), "nnn n n");
}

TEST(line_report, TwoNamesInOneWordDoNotOverwriteEachOther)
{
    test_call a("<sip:111@h>");
    test_call b("<sip:222@h>");
    char word[64];
    snprintf(word, sizeof word, "CONF(%s,%s)", call_get_user_name(&a.call),
             call_get_user_name(&b.call));
    EXPECT_STREQ(word, "CONF(111,222)");
}

TEST_F(LineTest, LineNamesPreferTheAssertedIdentity)
{
    EXPECT_STREQ(line_get_display_name(line_), "");
    EXPECT_STREQ(line_get_user_name(line_), "");
    line_->dial_number = strdup("5550");
    EXPECT_STREQ(line_get_user_name(line_), "5550"); // no current call

    test_call nodialog;
    line_->cur_call = &nodialog.call;
    EXPECT_STREQ(line_get_user_name(line_), "5550"); // a call without dialog
    EXPECT_STREQ(line_get_display_name(line_), "");

    test_call c("\"Remote\" <sip:300@h>");
    line_->cur_call = &c.call;
    EXPECT_STREQ(line_get_user_name(line_), "300");
    EXPECT_STREQ(line_get_display_name(line_), "Remote");
    c.call.rpid_display = strdup("RPID-User");
    EXPECT_STREQ(line_get_user_name(line_), "RPID-User");
    c.call.pai_user = strdup("PAI-User");
    c.call.pai_display = strdup("PAI Name\nx");
    EXPECT_STREQ(line_get_user_name(line_), "PAI-User");
    EXPECT_STREQ(line_get_display_name(line_), "PAI Name x");
    free(c.call.rpid_display);
    free(c.call.pai_user);
    free(c.call.pai_display);
    line_->cur_call = nullptr;
}

TEST(line_report, SafeTextBlanksControlsAndCuts)
{
    char out[8];
    EXPECT_STREQ(line_ui_safe_text(out, sizeof out, "a\tb\x7f" "cdefghij"), "a b cde");
    EXPECT_STREQ(line_ui_safe_text(out, sizeof out, nullptr), "");
}
