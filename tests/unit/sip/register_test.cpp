// Tests of registration: the granted expiry, the Date of an answer, the
// REGISTER's credentials and star form, and what each answer and each end of
// a REGISTER transaction arms and tells the lines. REGISTERs go through the
// real stack; answers are parsed from text.
#include "register_fixture.h"

#include "gw_clock.h"
#include "runtime/options.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace regworld;

namespace {

// --- granted expiry -----------------------------------------------------------

struct expires_case {
    const char *name;
    const char *headers;
    int exp_mode;
    // The expiry [s] our REGISTER asked for; exp-mode uses it as the upper limit.
    int requested;
    // 0 and -1 differ: 0 means the server no longer holds our binding, -1 that the answer says
    // nothing about it.
    int expected;
};

// An Expires header decides when there is one: 200 there beats 120 on the Contact. Text that is no
// number, or a negative one, counts as 0. Without the header our own Contact decides, and one
// without a port is taken as port 5060. Another user or host on the same port is not ours and
// gives -1.
const expires_case kExpiresCases[] = {
    // Expires header first.
    {"expires_header", "Expires: 3600\r\n", 0, 300, 3600},
    {"expires_header_capped_by_exp_mode", "Expires: 3600\r\n", 1, 300, 300},
    {"expires_zero_is_a_lost_binding", "Expires: 0\r\n", 0, 300, 0},
    {"expires_not_a_number_is_a_lost_binding", "Expires: soon\r\n", 0, 300, 0},
    {"expires_negative_is_a_lost_binding", "Expires: -5\r\n", 0, 300, 0},
    {"expires_huge_is_capped", "Expires: 99999999999999\r\n", 0, 300, REGISTER_EXPIRES_CAP},
    {"header_wins_over_contact",
     "Expires: 200\r\nContact: <sip:1001@192.0.2.10:5060>;expires=120\r\n", 0, 300, 200},
    // Our own binding among the Contacts: user, host and port.
    {"own_contact_parameter", "Contact: <sip:1001@192.0.2.10:5060>;expires=120\r\n", 0, 300, 120},
    {"own_contact_default_port", "Contact: <sip:1001@192.0.2.10>;expires=90\r\n", 0, 300, 90},
    {"other_user_same_host_and_port", "Contact: <sip:9999@192.0.2.10:5060>;expires=120\r\n", 0,
     300, -1},
    {"other_host_same_port", "Contact: <sip:1001@198.51.100.7:5060>;expires=120\r\n", 0, 300, -1},
    {"own_among_several",
     "Contact: <sip:1001@198.51.100.7:5060>;expires=10\r\n"
     "Contact: <sip:1001@192.0.2.10>;expires=45\r\n",
     0, 300, 45},
    {"own_contact_zero", "Contact: <sip:1001@192.0.2.10:5060>;expires=0\r\n", 0, 300, 0},
    {"own_contact_without_parameter", "Contact: <sip:1001@192.0.2.10:5060>\r\n", 0, 300, -1},
    {"nothing_said", "", 0, 300, -1},
};

class register_expires : public ::testing::TestWithParam<expires_case> {};

TEST_P(register_expires, granted)
{
    const expires_case &c = GetParam();
    // The plain world is enough: the function reads a parsed message and needs no transaction or
    // socket.
    world w;
    gi_exp_mode = c.exp_mode;
    osip_message_t *msg = sipworld::parse(answer_text(200, "OK", c.headers));
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(get_expires_in_response(&w.app.phone, msg, c.requested), c.expected);
    // The message was not handed to a transaction through answer, so the test frees it itself.
    osip_message_free(msg);
}

INSTANTIATE_TEST_SUITE_P(table, register_expires, ::testing::ValuesIn(kExpiresCases),
                         param_name());

// --- Date ---------------------------------------------------------------------

struct date_case {
    const char *name;
    const char *text;
    // Seconds since 1970 in GMT, or -1 for a refused text.
    long long expected;
};

// 31 Dec 2026 is day 20818 after 1 Jan 1970; 20818 * 86400 + 3723 seconds for 01:02:03 gives
// 1798678923. The zone may be missing, but text after it is refused. Well-formed dates outside
// 2020 to 2100 are refused too, so that a server with an unset clock cannot move ours.
const date_case kDateCases[] = {
    {"rfc1123", "Thu, 31 Dec 2026 01:02:03 GMT", 1798678923LL},
    {"without_zone", "Thu, 31 Dec 2026 01:02:03", 1798678923LL},
    {"garbage", "tomorrow", -1},
    {"empty", "", -1},
    {"trailing_text", "Thu, 31 Dec 2026 01:02:03 GMT and more", -1},
    {"before_2020", "Mon, 01 Jan 1990 00:00:00 GMT", -1},
    {"after_2100", "Fri, 01 Jan 2106 00:00:00 GMT", -1},
    {"bad_month", "Thu, 31 Foo 2026 01:02:03 GMT", -1},
};

class register_date : public ::testing::TestWithParam<date_case> {};

TEST_P(register_date, parsed)
{
    EXPECT_EQ(register_parse_date(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(table, register_date, ::testing::ValuesIn(kDateCases),
                         param_name());

// --- the REGISTER -------------------------------------------------------------

const char *kChallenge = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n";

TEST(register, challenges_in_a_row_back_off_and_reset_on_200)
{
    regtest w;
    osip_transaction_t *tr = w.send_register(w.contact);
    ASSERT_NE(tr, nullptr);
    // There is no challenge to answer yet, so the first REGISTER carries no credentials.
    EXPECT_EQ(w.request_text(tr).find("Authorization:"), std::string::npos);

    // Delay before the next REGISTER after the n-th challenge in a row.
    const int64_t expected[] = {0, 4000, 4000, 4000, 4000, 10000, 10000};
    // The first challenge is the normal way to get a nonce and is answered at once. Further ones
    // mean that the credentials were not accepted: challenges 2 to 5 wait 4 seconds, 6 and 7 wait
    // 10, so a wrong password does not flood the server.
    for (int64_t delay : expected) {
        osip_message_t *msg = w.answer(tr, answer_text(401, "Unauthorized", kChallenge));
        register_status_4xx_received(&w.app.phone, tr, msg);
        EXPECT_EQ(w.armed(contact_register_timer, w.contact), delay);
        EXPECT_EQ(w.timers_of(contact_register_timer, w.contact), 1);
        // The handler lets go of the answered transaction, which leaves the contact free for the
        // next REGISTER. The challenge stays with the contact, because that REGISTER computes its
        // credentials from it.
        EXPECT_EQ(w.contact->reg_trans, nullptr);
        ASSERT_NE(w.contact->www_challenge, nullptr);
        // Sent by hand in place of the armed timer, so the test does not wait out the delays.
        tr = w.send_register(w.contact);
        ASSERT_NE(tr, nullptr);
        EXPECT_NE(w.request_text(tr).find("Authorization: Digest"), std::string::npos);
    }
    // One retry per entry of expected. The 200 that follows clears the count, so a later challenge
    // is again the first in its row.
    EXPECT_EQ(w.contact->reg_retries, 7);
    osip_message_t *ok = w.answer(tr, answer_text(200, "OK", "Expires: 300\r\n"));
    register_status_2xx_received(&w.app.phone, tr, ok);
    EXPECT_EQ(w.contact->reg_retries, 0);
    EXPECT_EQ(w.alias->state, 1);
}

// Compares three REGISTERs: one without credentials, one answering the challenge, and the refresh
// after the 200. The refresh reuses the stored credentials, which spares a 401 round on every
// refresh.
TEST(register, default_auth_mode_sends_the_same_credentials_on_refresh)
{
    regtest w;
    osip_transaction_t *tr = w.send_register(w.contact);
    register_status_4xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(401, "Unauthorized", kChallenge)));
    tr = w.send_register(w.contact);
    std::string first = w.request_text(tr);
    register_status_2xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(200, "OK", "Expires: 300\r\n")));
    tr = w.send_register(w.contact);
    std::string refresh = w.request_text(tr);
    // Cuts the header from its name to the end of the line, or gives an empty string when it is
    // missing. Two missing headers would compare equal, hence the separate check that the first is
    // not empty.
    auto auth = [](const std::string &text) {
        size_t at = text.find("Authorization:");
        return at == std::string::npos ? std::string() : text.substr(at, text.find("\r\n", at) - at);
    };
    EXPECT_FALSE(auth(first).empty());
    EXPECT_EQ(auth(refresh), auth(first));
}

TEST(register, auth_mode_0_sends_every_register_without_credentials_first)
{
    regtest w;
    // In this mode a challenge serves for one REGISTER.
    gi_auth_mode = 0;
    osip_transaction_t *tr = w.send_register(w.contact);
    register_status_4xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(401, "Unauthorized", kChallenge)));
    tr = w.send_register(w.contact);
    EXPECT_NE(w.request_text(tr).find("Authorization: Digest"), std::string::npos);
    // Both are dropped once the request with credentials is made, so the REGISTER after it goes
    // out bare and waits to be challenged again.
    EXPECT_EQ(w.contact->www_challenge, nullptr);
    EXPECT_EQ(w.contact->authorization, nullptr);
    tr = w.send_register(w.contact);
    EXPECT_EQ(w.request_text(tr).find("Authorization:"), std::string::npos);
}

TEST(register, star_mode_until_the_first_200)
{
    regtest w;
    // Both options are set here; the REGISTER then starts with the star form.
    gi_pmode = 1;
    gi_reg_send_star = 1;
    osip_transaction_t *tr = w.send_register(w.contact);
    std::string text = w.request_text(tr);
    // "Contact: *" with "Expires: 0" is SIP's way to remove all bindings of an address, here those
    // left from earlier runs.
    EXPECT_TRUE(has_header(text, "Contact: *")) << text;
    EXPECT_TRUE(has_header(text, "Expires: 0")) << text;

    register_status_4xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(401, "Unauthorized", kChallenge)));
    tr = w.send_register(w.contact);
    text = w.request_text(tr);
    // After the challenge the real Contact goes out. has_header compares the whole line, so the
    // match also shows that the Contact has no expires parameter yet; the expiry travels in a
    // header of its own.
    EXPECT_TRUE(has_header(text, "Contact: <sip:1001@192.0.2.10:5060>")) << text;
    EXPECT_TRUE(has_header(text, "Expires: 300")) << text;

    register_status_2xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(200, "OK", "Expires: 300\r\n")));
    // The flag is a global option, not a field of the account. The 200 clears it, and from then on
    // the expiry is a parameter of the Contact.
    EXPECT_EQ(gi_reg_send_star, 0);
    tr = w.send_register(w.contact);
    text = w.request_text(tr);
    EXPECT_TRUE(has_header(text, "Contact: <sip:1001@192.0.2.10:5060>;expires=300")) << text;
}

// --- 200 ----------------------------------------------------------------------------

struct refresh_case {
    const char *name;
    int exp_mode;
    const char *headers;
    int real_expires;  // after the 200
    // The delay is in milliseconds, while real_expires is in seconds.
    int64_t refresh;   // [ms] account timer
};

// The refresh normally comes at half the expiry: 3600 s gives 1800000 ms, and 300 s gives 150000.
// With exp-mode the 3600 is first cut to the 300 asked for, and 300 is then refreshed after 90
// seconds. Below 300 the half applies again: 120 s gives 60000.
const refresh_case kRefreshCases[] = {
    {"granted_3600", 0, "Expires: 3600\r\n", 3600, 1800000},
    {"exp_mode_keeps_asked_300", 1, "Expires: 3600\r\n", 300, 90000},
    {"nothing_said_keeps_asked", 0, "", 300, 150000},
    {"exp_mode_below_300_halves", 1, "Expires: 120\r\n", 120, 60000},
};

class register_refresh : public ::testing::TestWithParam<refresh_case> {};

TEST_P(register_refresh, after_200)
{
    const refresh_case &c = GetParam();
    regtest w;
    gi_exp_mode = c.exp_mode;
    osip_transaction_t *tr = w.send_register(w.contact);
    register_status_2xx_received(&w.app.phone, tr, w.answer(tr, answer_text(200, "OK", c.headers)));
    EXPECT_EQ(w.alias->state, 1);
    EXPECT_EQ(w.alias->real_expires, c.real_expires);
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), c.refresh);
    EXPECT_EQ(w.contact->reg_trans, nullptr);
    // The line in IDLE-ERROR names the registered account on lne_connect,
    // then the registration's own word follows.
    EXPECT_EQ(w.words(), (std::vector<std::string>{"SVRD0", "SVRD0"}));
}

INSTANTIATE_TEST_SUITE_P(table, register_refresh, ::testing::ValuesIn(kRefreshCases),
                         param_name());

// A 200 may still say that the binding is gone. Refreshing at half of 0 would send REGISTERs
// without a pause, so the account waits 10 seconds as after a failure.
TEST(register, lost_binding_is_retried_later_never_refreshed_at_once)
{
    for (const char *headers : {"Expires: 0\r\n", "Expires: never\r\n"}) {
        regtest w;
        osip_transaction_t *tr = w.send_register(w.contact);
        register_status_2xx_received(&w.app.phone, tr, w.answer(tr, answer_text(200, "OK", headers)));
        EXPECT_NE(w.alias->state, 1) << headers;
        // The 0 must not be stored: with real_expires 0 alias_register counts the account as
        // registered without asking the server.
        EXPECT_EQ(w.alias->real_expires, 300) << headers;
        EXPECT_EQ(w.armed(alias_register_timer, w.alias), 10000) << headers;
        // The lines hear nothing, since the account did not become registered.
        EXPECT_TRUE(w.words().empty()) << headers;
    }
}

TEST(register, several_number_mode_words_carry_the_number_id)
{
    regtest w;
    gi_mul_num = 1;
    // One call sends a REGISTER for each number and tells the lines so with one RSIP word per
    // number. The ids in the words are 2 for 1001 and 3 for 1002.
    alias_register_timer(w.alias);
    EXPECT_EQ(w.words(), (std::vector<std::string>{"RSIP2", "RSIP3"}));
    osip_transaction_t *tr = w.contact2->reg_trans;
    ASSERT_NE(tr, nullptr);
    // Just the second number is answered, with 1002 in From and To. The word must carry that
    // number's id, 3.
    register_status_2xx_received(
        &w.app.phone, tr,
        w.answer(tr, answer_text(200, "OK", "Expires: 300\r\n", "REGISTER", "1002")));
    EXPECT_EQ(w.words().back(), "SVRD3");
}

TEST(register, real_expires_0_counts_as_registered_at_once)
{
    regtest w;
    gi_mul_num = 1;
    // An expiry of 0 means that the server needs no registration: the account is taken as
    // registered and no REGISTER is armed.
    w.alias->real_expires = 0;
    alias_register(w.alias, &w.app.timers);
    EXPECT_EQ(w.alias->state, 1);
    // The numbers' words, then the line's answer to lne_connect.
    EXPECT_EQ(w.words(), (std::vector<std::string>{"SVRD2", "SVRD3", "SVRD0"}));
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), -1);
}

TEST(register, newui_gets_the_register_state_and_oldui_nothing)
{
    // Each dialect gets a fresh world, because words returns everything queued since the line was
    // captured.
    for (int dialect : {LINE_UI_NEWUI, LINE_UI_OLDUI}) {
        regtest w;
        gi_old_ui = dialect;
        osip_transaction_t *tr = w.send_register(w.contact);
        register_status_2xx_received(&w.app.phone, tr,
                                     w.answer(tr, answer_text(200, "OK", "Expires: 60\r\n")));
        std::vector<std::string> words = w.words();
        if (dialect == LINE_UI_OLDUI) {
            // Only the line's own answer to lne_connect.
            EXPECT_EQ(words, std::vector<std::string>{"LOGIN"});
        } else {
            // The line's STATE for IDLE on lne_connect, then the register state.
            ASSERT_EQ(words.size(), 2u);
            EXPECT_NE(words[0].find("phone-state: IDLE\n"), std::string::npos) << words[0];
            EXPECT_NE(words[1].find("LOGIN"), std::string::npos) << words[1];
        }
    }
}

// --- 4xx ------------------------------------------------------------------------------

TEST(register, min_expires_is_followed_only_when_larger_than_asked)
{
    regtest w;
    osip_transaction_t *tr = w.send_register(w.contact);
    // The server demands 600 while 300 was asked. The larger value is taken over and the next
    // REGISTER is armed without delay, as nothing but the expiry was wrong.
    register_status_4xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(423, "Too Brief", "Min-Expires: 600\r\n")));
    EXPECT_EQ(w.alias->real_expires, 600);
    EXPECT_EQ(w.alias->min_expires, 600);
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), 0);

    // A later 200 granting less leaves the minimum in force.
    tr = w.send_register(w.contact);
    // Going down to the granted 300 would make the next REGISTER ask for too little and earn
    // another 423.
    register_status_2xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(200, "OK", "Expires: 300\r\n")));
    EXPECT_EQ(w.alias->real_expires, 600);

    // A 423 asking no more than we asked is not followed at once.
    w.clear_timers();
    tr = w.send_register(w.contact);
    // 600 equals what was asked, 100 is less, "x" is no number and the last answer lacks the
    // header. Repeating the REGISTER at once would bring the same 423 each time. All four answers
    // go to one transaction; answer frees the previous message.
    for (const char *header : {"Min-Expires: 600\r\n", "Min-Expires: 100\r\n", "Min-Expires: x\r\n",
                               ""}) {
        register_status_4xx_received(&w.app.phone, tr,
                                     w.answer(tr, answer_text(423, "Too Brief", header)));
        EXPECT_EQ(w.alias->real_expires, 600) << header;
        EXPECT_EQ(w.armed(alias_register_timer, w.alias), -1) << header;
    }
}

TEST(register, conflict_409_logs_out_or_waits_with_the_option)
{
    {
        regtest w;
        osip_transaction_t *tr = w.send_register(w.contact);
        // The number is in use elsewhere, so the lines are logged out straight away, before the
        // transaction ends.
        register_status_4xx_received(&w.app.phone, tr, w.answer(tr, answer_text(409, "Conflict", "")));
        EXPECT_EQ(w.words(), std::vector<std::string>{"LOGOUT"});
        // The retry is armed by the end of the transaction, on the contact's own timer and not on
        // the account's.
        register_kill_transaction(&w.app.phone, tr);
        EXPECT_EQ(w.armed(contact_register_timer, w.contact), 5000);
    }
    {
        regtest w;
        gi_ignore_reg_409 = 1;
        osip_transaction_t *tr = w.send_register(w.contact);
        register_status_4xx_received(&w.app.phone, tr, w.answer(tr, answer_text(409, "Conflict", "")));
        EXPECT_TRUE(w.words().empty());
        // With the option the conflict does not reach the lines, and the next try waits half of
        // the 300 seconds.
        EXPECT_EQ(w.armed(alias_register_timer, w.alias), 150000);
    }
}

TEST(register, other_4xx_drops_the_cached_credentials)
{
    regtest w;
    osip_transaction_t *tr = w.send_register(w.contact);
    register_status_4xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(401, "Unauthorized", kChallenge)));
    tr = w.send_register(w.contact);
    // Makes sure that there are credentials to drop; without this the null checks below would
    // prove nothing.
    ASSERT_NE(w.contact->authorization, nullptr);
    // After a refusal such as 404 the stored credentials are no longer relied on: the next
    // REGISTER starts without them and gets a new challenge.
    register_status_4xx_received(&w.app.phone, tr, w.answer(tr, answer_text(404, "Not Found", "")));
    EXPECT_EQ(w.contact->www_challenge, nullptr);
    EXPECT_EQ(w.contact->authorization, nullptr);
}

TEST(register, challenge_without_login_name_waits_two_minutes_in_login_mode)
{
    regtest w;
    gi_login_logout = 1;
    free(w.contact->login_name);
    // An empty name, not a null one, is the state before a user has logged in.
    w.contact->login_name = strdup("");
    osip_transaction_t *tr = w.send_register(w.contact);
    register_status_4xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(401, "Unauthorized", kChallenge)));
    // There is nobody to compute credentials for, so the account waits instead of retrying at
    // once, and the challenge is not kept.
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), REGISTER_AUTH_WAIT_MS);
    EXPECT_EQ(w.contact->www_challenge, nullptr);
}

TEST(register, third_403_in_login_mode_resets_the_count)
{
    regtest w;
    gi_login_logout = 1;
    // The count is global and not part of the world, so a value left by an earlier test has to be
    // cleared here.
    g_register_403_count = 0;
    for (int i = 0; i < 3; i++) {
        osip_transaction_t *tr = w.send_register(w.contact);
        register_status_4xx_received(&w.app.phone, tr, w.answer(tr, answer_text(403, "Forbidden", "")));
    }
    EXPECT_EQ(g_register_403_count, 0);
}

// --- end of a REGISTER transaction ---------------------------------------------------

TEST(register, timeout_retries_after_rereg_inval_and_is_logged_out_of_state)
{
    regtest w;
    gi_register_retry_interval = 7;
    // Set to registered first, so that the fall to 0 can be seen.
    w.alias->state = 1;
    osip_transaction_t *tr = w.send_register(w.contact);
    // No answer was handed over, so the end of the transaction is a time-out. The option is in
    // seconds: 7 is armed as 7000 ms.
    register_kill_transaction(&w.app.phone, tr);
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), 7000);
    EXPECT_EQ(w.alias->state, 0);
    EXPECT_EQ(w.contact->reg_trans, nullptr);
    // The ended transaction is put on a list and not freed on the spot; phone_trans_remove takes
    // it from there later, in the fixture through drain.
    EXPECT_EQ(w.app.phone.finished_trans.count, 1);
}

TEST(register, timeout_in_several_number_mode_says_rsip)
{
    regtest w;
    gi_mul_num = 1;
    osip_transaction_t *tr = w.send_register(w.contact2);
    register_kill_transaction(&w.app.phone, tr);
    // The word names the number that failed, 1002 with id 3, and the other number gets none.
    EXPECT_EQ(w.words(), std::vector<std::string>{"RSIP3"});
}

TEST(register, unregister_timeout_logs_out_the_lines)
{
    regtest w;
    alias_unregister(w.alias, &w.app.timers);
    // State 3 marks an account on its way out. Removal uses the ordinary REGISTER, with the expiry
    // set to 0.
    EXPECT_EQ(w.alias->state, 3);
    EXPECT_EQ(w.alias->register_expires, 0);
    // alias_unregister arms the register timer; it is cleared so that the -1 at the end speaks of
    // the time-out alone.
    w.clear_timers();
    osip_transaction_t *tr = w.send_register(w.contact);
    EXPECT_NE(w.request_text(tr).find("Expires: 0"), std::string::npos);
    // A removal that gets no answer is not repeated: the account ends in state 0, the lines hear
    // "LOGOUT" and no timer is armed.
    register_kill_transaction(&w.app.phone, tr);
    EXPECT_EQ(w.words(), std::vector<std::string>{"LOGOUT"});
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), -1);
    EXPECT_EQ(w.alias->state, 0);
}

// An account of two numbers is unregistered by one REGISTER per number: it
// stays unregistering until both are answered, then the lines hear "logout"
// once and no refresh follows.
TEST(register, unregister_of_two_numbers_ends_with_the_last_answer)
{
    regtest w;
    w.alias->state = 1;
    alias_unregister(w.alias, &w.app.timers);
    w.clear_timers();
    // Sends the removals of both numbers in one call, so both are outstanding when the first
    // answer comes.
    alias_register_timer(w.alias);
    osip_transaction_t *first = w.contact->reg_trans;
    osip_transaction_t *second = w.contact2->reg_trans;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // "Expires: 0" in a 200 is a confirmation here and not a lost binding. The other number is
    // still waiting, so the state stays 3 and the lines hear nothing yet.
    register_status_2xx_received(&w.app.phone, first,
                                 w.answer(first, answer_text(200, "OK", "Expires: 0\r\n")));
    EXPECT_EQ(w.alias->state, 3);
    EXPECT_EQ(w.words(), std::vector<std::string>{});
    register_status_2xx_received(
        &w.app.phone, second,
        w.answer(second, answer_text(200, "OK", "Expires: 0\r\n", "REGISTER", "1002")));
    EXPECT_EQ(w.alias->state, 0);
    // A confirmed removal says "logout" in lower case, one that timed out "LOGOUT".
    EXPECT_EQ(w.words(), std::vector<std::string>{"logout"});
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), -1);
    EXPECT_EQ(w.contact2->reg_trans, nullptr);
}

// One number's removal times out: the lines hear "LOGOUT"; the other
// number's 200 that comes later neither registers the account nor tells the
// lines anything, and its own end is no registration failure.
TEST(register, unregister_answer_after_the_other_number_timed_out_changes_nothing)
{
    regtest w;
    gi_mul_svr = 1;
    w.alias->state = 1;
    alias_unregister(w.alias, &w.app.timers);
    w.clear_timers();
    alias_register_timer(w.alias);
    // Kept before the first number ends, as its late answer is handed over further down.
    osip_transaction_t *second = w.contact2->reg_trans;
    // The first time-out already settles the account: state 0 and "LOGOUT", although the second
    // REGISTER is still open.
    register_kill_transaction(&w.app.phone, w.contact->reg_trans);
    EXPECT_EQ(w.words(), std::vector<std::string>{"LOGOUT"});
    EXPECT_EQ(w.alias->state, 0);
    // The late 200 even grants 300 seconds. Without a memory of the removal it would pass for a
    // new registration, since the state is 0 by now.
    register_status_2xx_received(
        &w.app.phone, second,
        w.answer(second, answer_text(200, "OK", "Expires: 300\r\n", "REGISTER", "1002")));
    EXPECT_EQ(w.alias->state, 0);
    EXPECT_EQ(w.words(), std::vector<std::string>{"LOGOUT"});
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), -1);

    // Both removals time out: one "LOGOUT", and no registration retry.
    w.alias->state = 1;
    alias_unregister(w.alias, &w.app.timers);
    w.clear_timers();
    alias_register_timer(w.alias);
    register_kill_transaction(&w.app.phone, w.contact->reg_trans);
    // The state is already 0 at this second time-out, which would then look like a failed
    // registration and arm a retry.
    register_kill_transaction(&w.app.phone, w.contact2->reg_trans);
    // The queue keeps its words, so these are one "LOGOUT" from each half of the test; the last
    // time-out added none.
    EXPECT_EQ(w.words(), (std::vector<std::string>{"LOGOUT", "LOGOUT"}));
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), -1);
}

TEST(register, unknown_transaction_is_only_queued)
{
    regtest w;
    osip_transaction_t *tr = w.send_register(w.contact);
    // Cuts the link by hand, so that the end of the transaction finds no contact that owns it.
    w.contact->reg_trans = nullptr;
    // With no owner there is no account to retry, so no timer is armed. The transaction must still
    // reach the finished list, or it would not be freed.
    register_kill_transaction(&w.app.phone, tr);
    EXPECT_EQ(w.app.phone.finished_trans.count, 1);
    EXPECT_EQ(w.app.timers.items.count, 0);
}

TEST(register, backup_takes_over_and_hands_back_without_logging_out)
{
    regtest w;
    gi_backup_svr = 1;
    // The backup serves the same number 1001 at another registrar. Its id 1 is the digit in the
    // words about it: "SVRD1" for the backup, "SVRD0" for the primary.
    struct alias *backup = w.add_alias("192.0.2.99:5060", "1001", 1);
    struct contact *bc = static_cast<struct contact *>(klist_first(&backup->contacts));

    // The primary times out: the backup registers at once.
    osip_transaction_t *tr = w.send_register(w.contact);
    register_kill_transaction(&w.app.phone, tr);
    EXPECT_EQ(w.armed(alias_register_timer, backup), 0);
    // The primary keeps trying on its own 10-second timer while the backup stands in; this is how
    // it can come back.
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), 10000);

    // Cleared before the callback is called by hand, so that later readings show what the next
    // steps armed.
    w.clear_timers();
    alias_register_timer(backup);
    tr = bc->reg_trans;
    ASSERT_NE(tr, nullptr);
    register_status_2xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(200, "OK", "Expires: 300\r\n")));
    EXPECT_EQ(backup->state, 1);
    EXPECT_EQ(w.words().back(), "SVRD1");

    // The primary comes back: the backup is unregistered.
    tr = w.send_register(w.contact);
    // The primary's 200 does two things: it tells the lines "SVRD0" and starts the removal of the
    // backup, which is armed at once.
    register_status_2xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(200, "OK", "Expires: 300\r\n")));
    EXPECT_EQ(w.words().back(), "SVRD0");
    EXPECT_EQ(backup->state, 3);
    EXPECT_EQ(w.armed(alias_register_timer, backup), 0);

    w.clear_timers();
    alias_register_timer(backup);
    tr = bc->reg_trans;
    ASSERT_NE(tr, nullptr);
    // The same callback that registered the backup now sends its removal, because the account's
    // expiry has become 0.
    EXPECT_NE(w.request_text(tr).find("Expires: 0"), std::string::npos);
    register_status_2xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(200, "OK", "Expires: 0\r\n")));
    // The backup ends in state 0 without a "logout" for the lines, which differs from an account
    // removed on its own.
    EXPECT_EQ(backup->state, 0);
    // The lines stay logged in through the primary.
    EXPECT_EQ(w.words().back(), "SVRD0");
}

// The backup hands back with two numbers: both removals are answered, the
// lines stay with the primary ("SVRD0" last) and the backup arms nothing.
TEST(register, backup_of_two_numbers_hands_back_without_registering_again)
{
    regtest w;
    gi_backup_svr = 1;
    struct alias *backup = w.add_alias("192.0.2.99:5060", "1001", 1);
    struct contact *bc = static_cast<struct contact *>(klist_first(&backup->contacts));
    // add_alias gives an account one number, so the second is built by hand with the next id.
    struct contact *bc2 = contact_create(backup);
    bc2->id = 1;
    bc2->dial_digits = sipworld::dup("1002");
    bc2->login_name = sipworld::dup("1002");
    bc2->passwd = sipworld::dup("pw");
    bc2->display_name = sipworld::dup("");
    alias_add_contact(backup, bc2);
    // Marked as registered directly; the test is about the way back and skips the takeover.
    backup->state = 1;

    osip_transaction_t *tr = w.send_register(w.contact);
    register_status_2xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(200, "OK", "Expires: 300\r\n")));
    EXPECT_EQ(backup->state, 3);
    w.clear_timers();
    alias_register_timer(backup);
    // Both transactions are taken before the first answer, because an answer clears reg_trans of
    // its contact.
    osip_transaction_t *first = bc->reg_trans;
    osip_transaction_t *second = bc2->reg_trans;
    // After this first answer one removal is still open. If the account left state 3 now, the
    // second 200 would be read as a registration and lead to another REGISTER.
    register_status_2xx_received(&w.app.phone, first,
                                 w.answer(first, answer_text(200, "OK", "Expires: 0\r\n")));
    register_status_2xx_received(
        &w.app.phone, second,
        w.answer(second, answer_text(200, "OK", "Expires: 0\r\n", "REGISTER", "1002")));
    EXPECT_EQ(backup->state, 0);
    // Only the primary's "SVRD0" (from the answer and from the line).
    for (const std::string &word : w.words())
        EXPECT_EQ(word, "SVRD0");
    EXPECT_EQ(w.armed(alias_register_timer, backup), -1);
}

// The primary fails while the backup's own retry is pending: the backup is
// armed once, not twice (two rounds of REGISTERs).
TEST(register, primary_failing_rearms_a_pending_backup_once)
{
    regtest w;
    gi_backup_svr = 1;
    struct alias *backup = w.add_alias("192.0.2.99:5060", "1001", 1);
    // Stands for the retry that the backup armed after an earlier failure of its own.
    ktimer_set(&w.app.timers, 10000, alias_register_timer, backup);
    register_kill_transaction(&w.app.phone, w.send_register(w.contact));
    // The count matters as well as the delay: armed shows the first match and would not reveal a
    // second timer left at 10000.
    EXPECT_EQ(w.timers_of(alias_register_timer, backup), 1);
    EXPECT_EQ(w.armed(alias_register_timer, backup), 0);
}

TEST(register, last_backup_failing_leaves_the_others_alone)
{
    regtest w;
    gi_backup_svr = 1;
    struct alias *backup = w.add_alias("192.0.2.99:5060", "1001", 1);
    struct contact *bc = static_cast<struct contact *>(klist_first(&backup->contacts));
    alias_register_timer(backup);
    // The failure of an account is passed on to the one after it. Behind the last backup there is
    // none, so it arms its own retry and does not start the primary.
    register_kill_transaction(&w.app.phone, bc->reg_trans);
    EXPECT_EQ(w.armed(alias_register_timer, backup), 10000);
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), -1);
}

// --- the clock from Date ----------------------------------------------------------------

struct date_env {
    // The clock offset lives in the environment of the process and outlasts a world. It is removed
    // before and after the test, so that no other test runs on a shifted clock.
    date_env() { unsetenv("GW_TIME_OFFSET"); }
    ~date_env() { unsetenv("GW_TIME_OFFSET"); }
};

TEST(register, date_sets_the_clock_only_from_where_the_register_went)
{
    // Declared before the world, so it is destroyed after it.
    date_env env;
    regtest w;
    gi_update_system_time = 1;
    free(w.alias->registrar);
    // A dotted address with a port, so the destination is known without a name lookup and can be
    // compared with the sender.
    w.alias->registrar = strdup("127.0.0.5:5070");
    const std::string date = "Date: Thu, 31 Dec 2026 01:02:03 GMT\r\n";

    struct row {
        const char *name;
        // Address and port the answer came from, in the form of the application's last_source.
        const char *source;
        std::string headers;
        int update;
        bool set;
    };
    // Address, port, option and a readable date must all fit before the clock is touched; each of
    // the first four rows breaks one of them. The row that sets the clock comes last because it
    // also changes TZ, which the loop does not undo.
    const row rows[] = {
        {"other_sender", "127.0.0.6:5070", date, 1, false},
        {"other_port", "127.0.0.5:5071", date, 1, false},
        {"without_option", "127.0.0.5:5070", date, 0, false},
        {"bad_date", "127.0.0.5:5070", "Date: yesterday\r\n", 1, false},
        {"from_the_registrar", "127.0.0.5:5070", date, 1, true},
    };
    for (const row &r : rows) {
        // Cleared for each row, so that an offset found afterwards was set by this row's answer.
        unsetenv("GW_TIME_OFFSET");
        gi_update_system_time = r.update;
        snprintf(w.app.last_source, sizeof(w.app.last_source), "%s", r.source);
        osip_transaction_t *tr = w.send_register(w.contact);
        w.request_text(tr); // sent: the stack knows where it went
        register_status_2xx_received(
            &w.app.phone, tr, w.answer(tr, answer_text(200, "OK", "Expires: 60\r\n" + r.headers)));
        if (r.set) {
            ASSERT_NE(getenv("GW_TIME_OFFSET"), nullptr) << r.name;
            // The clock keeps running between the answer and this reading, hence the tolerance of
            // 2 seconds.
            EXPECT_NEAR((double)gw_wall_seconds(), 1798678923.0, 2.0) << r.name;
            // The program runs on GMT from now on.
            ASSERT_NE(getenv("TZ"), nullptr);
            EXPECT_STREQ(getenv("TZ"), "GMT+0");
        } else {
            EXPECT_EQ(getenv("GW_TIME_OFFSET"), nullptr) << r.name;
        }
    }
}

// --- lookups ------------------------------------------------------------------------------

TEST(register, registered_account_and_account_by_id)
{
    regtest w;
    struct alias *second = w.add_alias("192.0.2.99:5060", "2001", 3);
    EXPECT_EQ(get_registered_alias(w.group), nullptr);
    second->state = 1;
    EXPECT_EQ(get_registered_alias(w.group), second);
    w.alias->state = 1;
    // With both accounts registered the first one in the group's list wins, whichever registered
    // earlier.
    EXPECT_EQ(get_registered_alias(w.group), w.alias);
    // The second account was made with i_id 3 and is found under 1, so this lookup does not go by
    // i_id. An id that fits no account, here 0, gives null.
    EXPECT_EQ(get_alias_by_id(w.group, 1), second);
    EXPECT_EQ(get_alias_by_id(w.group, 0), nullptr);
}

// Without a registered account only the peer-to-peer account made at start-up
// (mode 2) stands for the group; configured accounts of mode 1 do not.
TEST(register, unregistered_group_has_an_account_only_in_peer_to_peer_mode_2)
{
    struct {
        int p2p;
        bool first;
    } const rows[] = {{0, false}, {1, false}, {2, true}};
    for (const auto &r : rows) {
        regtest w;
        gi_p2p = r.p2p;
        EXPECT_EQ(get_registered_alias(w.group), r.first ? w.alias : nullptr) << r.p2p;
        // The option is a global and not a member of the world, so it is set back before the next
        // row.
        gi_p2p = 0;
    }
}

TEST(register, group_start_registers_first_account_and_arms_the_probe)
{
    regtest w;
    struct alias *second = w.add_alias("192.0.2.99:5060", "2001", 1);
    gi_reg_mode = 2;
    // The first account registers at once, while the second is left unarmed. The OPTIONS probe
    // follows after a second.
    group_register(w.group, &w.app.timers);
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), 0);
    EXPECT_EQ(w.armed(alias_register_timer, second), -1);
    EXPECT_EQ(w.armed(alias_options_timer, w.alias), 1000);
}

TEST(register, group_start_in_several_account_mode_registers_all)
{
    regtest w;
    struct alias *second = w.add_alias("192.0.2.99:5060", "2001", 1);
    gi_mul_svr = 1;
    group_register(w.group, &w.app.timers);
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), 0);
    EXPECT_EQ(w.armed(alias_register_timer, second), 0);
    // In this mode each account announces itself to the lines with its own id.
    EXPECT_EQ(w.words(), (std::vector<std::string>{"RSIP0", "RSIP1"}));
    // The RSIP of an account goes out once.
    alias_register(second, &w.app.timers);
    EXPECT_EQ(w.words().size(), 2u);
}

TEST(register, peer_to_peer_without_server_registers_nothing)
{
    regtest w;
    gi_p2p = 2;
    group_register(w.group, &w.app.timers);
    // Not a single timer is armed, which covers the probe and the register timers of all accounts.
    EXPECT_EQ(w.app.timers.items.count, 0);
}

} // namespace

namespace {

TEST(register, send_failures_arm_nothing)
{
    regtest w;
    EXPECT_EQ(alias_register_send(nullptr, nullptr, w.contact), -1);
    EXPECT_EQ(alias_register_send(w.alias, nullptr, nullptr), -1);
    // A number that cannot be built into the request.
    free(w.contact->dial_digits);
    w.contact->dial_digits = nullptr;
    EXPECT_EQ(alias_register_send(w.alias, nullptr, w.contact), -1);
    // A failed send leaves no trace: the contact holds no transaction, no retry is armed and
    // nothing reaches the socket. The caller has to act on the -1.
    EXPECT_EQ(w.contact->reg_trans, nullptr);
    EXPECT_EQ(w.app.timers.items.count, 0);
    EXPECT_TRUE(w.sent().empty());
}

} // namespace

namespace {

TEST(register, star_removal_accepted_at_once_ends_star_mode_without_a_loop)
{
    regtest w;
    gi_pmode = 1;
    gi_reg_send_star = 1;
    osip_transaction_t *tr = w.send_register(w.contact);
    // "Expires: 0" is the expected answer to a star removal, so it is not treated as a lost
    // binding and the next REGISTER is armed without delay. The flag has to be cleared in the same
    // step: otherwise that REGISTER would be a star again, get the same 200, and go round without
    // end.
    register_status_2xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(200, "OK", "Expires: 0\r\n")));
    EXPECT_EQ(gi_reg_send_star, 0);
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), 0);
    // The real Contact next; a second lost binding waits for rereg-inval.
    w.clear_timers();
    tr = w.send_register(w.contact);
    EXPECT_TRUE(has_header(w.request_text(tr), "Contact: <sip:1001@192.0.2.10:5060>;expires=300"));
    // The same answer to a real Contact does mean a lost binding, so the account waits 10 seconds.
    register_status_2xx_received(&w.app.phone, tr,
                                 w.answer(tr, answer_text(200, "OK", "Expires: 0\r\n")));
    EXPECT_EQ(w.armed(alias_register_timer, w.alias), 10000);
}

} // namespace
