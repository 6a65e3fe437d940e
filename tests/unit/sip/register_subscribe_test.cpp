// Tests of the message-waiting SUBSCRIBE (refresh and failure intervals),
// the OPTIONS probe and the line controller's MESSAGE and NTF requests,
// sent through the real stack.
#include "register_fixture.h"

#include "runtime/options.h"
#include "sip/sip_int.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace regworld;

namespace {

// The registration world made ready for SUBSCRIBE. The account is marked registered by hand,
// without a REGISTER exchange, because alias_subscriber_timer sends nothing while state is 0.
struct subtest : regtest {
    subtest()
    {
        app.phone.mwi = 1;
        alias->state = 1;
        // A dotted registrar: the requests are queued on the SIP socket
        // without a name lookup.
        free(alias->registrar);
        alias->registrar = strdup("192.0.2.50:5060");
    }

    // Calls the timer's callback directly, so no time has to pass, and returns the transaction the
    // account now remembers in sub_trans.
    osip_transaction_t *send_subscribe()
    {
        EXPECT_EQ(alias_subscriber_timer(alias), 0);
        return alias->sub_trans;
    }

    // The CSeq has to name SUBSCRIBE instead of answer_text's default REGISTER, since the
    // callbacks choose the handling side by that method.
    osip_message_t *sub_answer(osip_transaction_t *tr, int status, const char *reason,
                               const std::string &extra = "")
    {
        return answer(tr, answer_text(status, reason, extra, "SUBSCRIBE"));
    }
};

TEST(subscribe, first_subscribe_after_two_seconds_and_only_when_registered)
{
    subtest w;
    alias_subscriber(w.alias, &w.app.timers);
    EXPECT_EQ(w.armed(alias_subscriber_timer, w.alias), 2000);
    // Cleared because armed returns the first match: the 2000 timer would otherwise hide the 5000
    // one expected below.
    w.clear_timers();
    w.alias->state = 0;
    // While the account is not registered the callback sends nothing, answers -1 and looks again
    // after 5 seconds.
    EXPECT_EQ(alias_subscriber_timer(w.alias), -1);
    EXPECT_EQ(w.alias->sub_trans, nullptr);
    EXPECT_EQ(w.armed(alias_subscriber_timer, w.alias), 5000);
}

TEST(subscribe, request_asks_for_message_summary)
{
    subtest w;
    osip_transaction_t *tr = w.send_subscribe();
    ASSERT_NE(tr, nullptr);
    std::string text = w.request_text(tr);
    EXPECT_TRUE(has_header(text, "Event: message-summary")) << text;
    // rfind with position 0 can match at the very start, so this is a test for a prefix.
    EXPECT_EQ(text.rfind("SUBSCRIBE sip:1001@192.0.2.50:5060 SIP/2.0", 0), 0u) << text;
}

TEST(subscribe, refresh_at_half_the_granted_expiry)
{
    subtest w;
    osip_transaction_t *tr = w.send_subscribe();
    // The grant of 600 seconds replaces the 3600 asked for, and the refresh is armed at half of
    // it, 300 seconds. The To tag of the answer, "far", is kept on the account.
    subscribe_status_2xx_received(&w.app.phone, tr, w.sub_answer(tr, 200, "OK", "Expires: 600\r\n"));
    EXPECT_EQ(w.alias->subscribe_expires, 600);
    EXPECT_EQ(w.armed(alias_subscriber_timer, w.alias), 300000);
    ASSERT_NE(w.alias->mwi_to_tag, nullptr);
    EXPECT_STREQ(w.alias->mwi_to_tag, "far");

    // exp-mode keeps the expiry at most what was asked; 0 never becomes the
    // interval.
    gi_exp_mode = 1;
    // The first grant lowered subscribe_expires to 600, so that is what this request asks. The
    // 7200 granted is larger, and exp-mode keeps 600.
    tr = w.send_subscribe();
    subscribe_status_2xx_received(&w.app.phone, tr, w.sub_answer(tr, 200, "OK", "Expires: 7200\r\n"));
    EXPECT_EQ(w.alias->subscribe_expires, 600);
    gi_exp_mode = 0;
    // Half of 0 would arm the next SUBSCRIBE at once and each such answer would bring on another.
    // The old 600 stays in force and the refresh stays at 300 seconds.
    tr = w.send_subscribe();
    subscribe_status_2xx_received(&w.app.phone, tr, w.sub_answer(tr, 200, "OK", "Expires: 0\r\n"));
    EXPECT_EQ(w.alias->subscribe_expires, 600);
    EXPECT_EQ(w.armed(alias_subscriber_timer, w.alias), 300000);
}

TEST(subscribe, failures_in_a_row_back_off_then_keep_the_late_interval)
{
    subtest w;
    // 202 is not taken by the 2xx side: its end counts a failure, like a
    // time-out or a 500.
    const int statuses[] = {202, 0, 500};
    for (int n = 1; n <= 32; n++) {
        osip_transaction_t *tr = w.send_subscribe();
        // The statuses take turns, starting with statuses[1]: n = 1 is a time-out, n = 2 a 500, n
        // = 3 a 202. The 0 means that no answer is handed over and the transaction simply ends.
        int status = statuses[n % 3];
        if (status) {
            osip_message_t *msg = w.sub_answer(tr, status, status == 202 ? "Accepted" : "Error");
            subscribe_status_2xx_received(&w.app.phone, tr, msg);
        }
        // The failure is counted here, at the end of the transaction, so this call follows both an
        // answer and a time-out.
        subscribe_kill_transaction(&w.app.phone, tr);
        int64_t expected = n <= 29 ? n * 10000 : 3600;
        EXPECT_EQ(w.armed(alias_subscriber_timer, w.alias), expected) << "failure " << n;
        // armed reports just the first match, so the count is what shows that each failure
        // replaces the timer. Two timers would mean two rounds of SUBSCRIBEs.
        EXPECT_EQ(w.timers_of(alias_subscriber_timer, w.alias), 1);
        EXPECT_EQ(w.alias->sub_trans, nullptr);
    }
    // After 32 failures the counter reads 30: it stops there.
    EXPECT_EQ(w.alias->subscribe_failures, 30);
}

TEST(subscribe, forbidden_or_not_allowed_stops_for_good)
{
    for (int status : {403, 405}) {
        subtest w;
        // Starts above zero so that the 0 at the end shows a reset and not an untouched field.
        w.alias->subscribe_failures = 4;
        osip_transaction_t *tr = w.send_subscribe();
        // Arms a timer beforehand, so that the -1 below proves the refusal cancelled a pending
        // SUBSCRIBE.
        alias_subscriber(w.alias, &w.app.timers);
        subscribe_status_4xx_received(&w.app.phone, tr, w.sub_answer(tr, status, "No"));
        // The refused transaction still ends like any other. Its end must neither count a failure
        // nor arm the timer again.
        subscribe_kill_transaction(&w.app.phone, tr);
        EXPECT_EQ(w.armed(alias_subscriber_timer, w.alias), -1) << status;
        EXPECT_EQ(w.alias->subscribe_failures, 0) << status;
    }
}

TEST(subscribe, challenge_sends_again_with_credentials)
{
    subtest w;
    osip_transaction_t *tr = w.send_subscribe();
    // Called for its side effect: it runs the transaction's first event, so the stack has taken
    // the request before the challenge arrives.
    w.request_text(tr);
    subscribe_status_4xx_received(
        &w.app.phone, tr,
        w.sub_answer(tr, 401, "Unauthorized",
                     "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"s1\"\r\n"));
    // The second SUBSCRIBE is sent inside the 4xx handler, without a timer, and sub_trans already
    // points to it. That is why the end of the first one can no longer be matched to the account.
    osip_transaction_t *again = w.alias->sub_trans;
    ASSERT_NE(again, nullptr);
    ASSERT_NE(again, tr);
    EXPECT_NE(w.request_text(again).find("Authorization: Digest"), std::string::npos);
    // The end of the challenged one finds no account.
    subscribe_kill_transaction(&w.app.phone, tr);
    EXPECT_EQ(w.alias->sub_trans, again);
    EXPECT_EQ(w.alias->subscribe_failures, 0);
}

// --- OPTIONS probe ----------------------------------------------------------------

TEST(options_probe, every_contact_while_registered_else_retry)
{
    subtest w;
    w.alias->state = 0;
    EXPECT_EQ(alias_options_timer(w.alias), -1);
    EXPECT_EQ(w.armed(alias_options_timer, w.alias), 5000);
    EXPECT_TRUE(w.sent().empty());

    w.alias->state = 1;
    EXPECT_EQ(alias_options_timer(w.alias), 0);
    EXPECT_EQ(w.armed(alias_options_timer, w.alias), 90000);
    // The 5000 retry from the refused call was not cleared, so a count of 1 shows that the 90000
    // timer replaced it.
    EXPECT_EQ(w.timers_of(alias_options_timer, w.alias), 1);
    std::vector<std::string> sent = w.sent();
    // One OPTIONS per number of the account, in the order of its contacts.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].rfind("OPTIONS sip:1001@192.0.2.50:5060", 0), 0u) << sent[0];
    EXPECT_EQ(sent[1].rfind("OPTIONS sip:1002@192.0.2.50:5060", 0), 0u) << sent[1];
}

// --- MESSAGE and NTF ------------------------------------------------------------------

struct command_case {
    const char *name;
    // Selects the command function: alias_notify for 1, alias_message for 0.
    int ntf;          // 1 NTF, 0 MSG
    int mul_num;
    const char *text;
    int result;
    const char *start; // start of the request line sent, or null
    const char *from;  // From user, or null
};

// The target of a MSG ends at the line feed, that of an NTF at the blank. In several-number mode
// "#22002" sends to 2002 from 1002: the digit after "#" picks the sending number. Targets holding
// "@", ">" or ":" are refused, since these characters would change the address built from them. An
// NTF id may have 35 characters, not 36.
const command_case kCommandCases[] = {
    {"msg_to_registered_account", 0, 0, "2002\nhello there", 0, "MESSAGE sip:2002@", "1001"},
    {"msg_without_line_feed", 0, 0, "2002 hello", -1, nullptr, nullptr},
    {"msg_hash_picks_number_in_mul_num", 0, 1, "#22002\nhi", 0, "MESSAGE sip:2002@", "1002"},
    {"msg_target_with_at_sign", 0, 0, "2002@evil.example\nhi", -1, nullptr, nullptr},
    {"msg_target_with_angle", 0, 0, "2002>x\nhi", -1, nullptr, nullptr},
    {"msg_empty_target", 0, 0, "\nhi", -1, nullptr, nullptr},
    {"ntf_with_id", 1, 0, "2002 msg-17", 0, "NOTIFY sip:2002@", "1001"},
    {"ntf_without_blank", 1, 0, "2002", -1, nullptr, nullptr},
    {"ntf_id_35_characters", 1, 0, "2002 12345678901234567890123456789012345", 0,
     "NOTIFY sip:2002@", "1001"},
    {"ntf_id_36_characters", 1, 0, "2002 123456789012345678901234567890123456", -1, nullptr,
     nullptr},
    {"ntf_target_with_colon", 1, 0, "sip:2002 id", -1, nullptr, nullptr},
};

class account_command : public ::testing::TestWithParam<command_case> {};

TEST_P(account_command, sent_or_refused)
{
    const command_case &c = GetParam();
    subtest w;
    gi_mul_num = c.mul_num;
    std::string text = c.text;
    // The commands take a writable char pointer, so the text is copied out of the table. The
    // iterator range leaves out the NUL, which is added by hand.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    int rc = c.ntf ? alias_notify(w.line, buf.data()) : alias_message(w.line, buf.data());
    EXPECT_EQ(rc, c.result);
    std::vector<std::string> sent = w.sent();
    if (!c.start) {
        // A refused command must leave nothing with the stack either; sent runs the stack before
        // it looks at the socket.
        EXPECT_TRUE(sent.empty());
        return;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rfind(c.start, 0), 0u) << sent[0];
    // Searching with the line break in front finds the header at the start of a line. The two
    // characters are then skipped, and the line is cut before its own line break.
    size_t from = sent[0].find("\r\nFrom: ");
    ASSERT_NE(from, std::string::npos);
    std::string from_line = sent[0].substr(from + 2, sent[0].find("\r\n", from + 2) - from - 2);
    EXPECT_NE(from_line.find(std::string("<sip:") + c.from + "@"), std::string::npos) << from_line;
    if (c.ntf) {
        EXPECT_NE(sent[0].find("Event: message-status"), std::string::npos);
        // The empty line ends the headers, so this also proves that the body starts with
        // Messages-Read.
        EXPECT_NE(sent[0].find("\r\n\r\nMessages-Read: yes\r\nMessage-ID: "), std::string::npos)
            << sent[0];
    }
}

INSTANTIATE_TEST_SUITE_P(table, account_command, ::testing::ValuesIn(kCommandCases),
                         param_name());

TEST(account_command, no_registered_account_sends_nothing)
{
    subtest w;
    // The first table row sends text of the same form with success, so state 0 is what causes the
    // refusal here.
    w.alias->state = 0;
    char text[] = "2002\nhello";
    EXPECT_EQ(alias_message(w.line, text), -1);
    EXPECT_TRUE(w.sent().empty());
}

} // namespace

// The stack's callbacks for answers to our non-INVITE requests hand each to
// its method's side through one table, by the exact (case-sensitive) CSeq
// method; SUBSCRIBE answers count only while message waiting is on.
TEST(answer_dispatch, register_answer_reaches_registration_by_exact_method)
{
    subtest w;
    // subtest starts the account as registered; it is set back so that a change to 1 can be seen.
    w.alias->state = 0;
    osip_transaction_t *tr = w.send_register(w.contact);
    ASSERT_NE(tr, nullptr);
    // The CSeq method is "register" in lower case. It matches no entry, so the 200 has no effect
    // and the same transaction can take a second answer.
    nict_status_2xx_received(0, tr, w.answer(tr, answer_text(200, "OK", "", "register")));
    EXPECT_EQ(w.alias->state, 0);
    nict_status_2xx_received(0, tr, w.answer(tr, answer_text(200, "OK", "Expires: 300\r\n")));
    EXPECT_EQ(w.alias->state, 1);
}

TEST(answer_dispatch, subscribe_answer_reaches_the_subscription_while_mwi_is_on)
{
    subtest w;
    osip_transaction_t *tr = w.send_subscribe();
    ASSERT_NE(tr, nullptr);
    // Switched off after the SUBSCRIBE went out: the answer is then dropped and subscribe_expires
    // keeps the fixture's 3600.
    w.app.phone.mwi = 0;
    nict_status_2xx_received(0, tr, w.sub_answer(tr, 200, "OK", "Expires: 600\r\n"));
    EXPECT_EQ(w.alias->subscribe_expires, 3600);
    w.app.phone.mwi = 1;
    nict_status_2xx_received(0, tr, w.sub_answer(tr, 200, "OK", "Expires: 600\r\n"));
    EXPECT_EQ(w.alias->subscribe_expires, 600);
    EXPECT_EQ(w.armed(alias_subscriber_timer, w.alias), 300000);
}
