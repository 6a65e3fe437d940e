// Outgoing calls placed with phone_invite and driven by a far end on
// loopback through the real SIP stack, with the media at tools/mgsim: the
// INVITE and its offer, provisional and final answers and the line events
// they raise, the ACK of a 2xx and its repetition, challenges answered with
// credentials (and refused to strangers), redirects, CANCEL and a 2xx that
// crosses it, BYE; a dialled call or the call a REFER asks for that fails
// once its media session is open gives the session back.
#include "call_fixture.h"

#include "sip/ct_session.h"
#include "sip/digest.h"
#include "sip/phone_call.h"
#include "sip/register.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace callworld;

namespace {

class outgoing : public call_world {
protected:
    // A second registered account of the group, i_id 3, number 3001.
    struct alias *add_third_account()
    {
        struct alias *third = add_account(3, "third.example.com");
        add_contact(third, "3001", "user3", "secret3");
        return third;
    }
};

TEST_F(outgoing, invite_carries_the_offer_at_the_channel_address)
{
    std::string invite = dial("2002");
    ASSERT_FALSE(invite.empty());
    EXPECT_EQ(start_line(invite), "INVITE sip:2002@" + far_host() + ";transport=udp SIP/2.0");
    EXPECT_EQ(header(invite, "Content-Type"), "application/sdp");
    EXPECT_EQ(header(invite, "Content-Length"), std::to_string(body(invite).size()));
    struct call *call = line->cur_call;
    ASSERT_NE(call, nullptr);
    struct channel_info *ci = call_get_channel_info(call);
    ASSERT_NE(ci, nullptr);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ci->addr[0]->sin_addr, ip, sizeof ip);
    std::string sdp = body(invite);
    EXPECT_NE(sdp.find(std::string("c=IN IP4 ") + ip + "\r\n"), std::string::npos) << sdp;
    EXPECT_NE(sdp.find("m=audio " + std::to_string(ntohs(ci->addr[0]->sin_port)) + " "),
              std::string::npos)
        << sdp;
    EXPECT_EQ(call->alias, alias);
    EXPECT_EQ(call->contact, contact);
    EXPECT_EQ(contact->calls, 1);
    EXPECT_EQ(alias->inv_trans, call->inv_trans);
    EXPECT_EQ(call->invite_msg, sip_trans_request(call->inv_trans));
    EXPECT_EQ(line->cur_alias, alias);
    ASSERT_FALSE(words_heard.empty());
    EXPECT_EQ(words_heard.back(), "T_OB_DTMF 0");
}

TEST_F(outgoing, anonymous_call_keeps_the_number_in_the_request_uri)
{
    std::string invite = dial("_2002");
    EXPECT_EQ(start_line(invite), "INVITE sip:2002@" + far_host() + ";transport=udp SIP/2.0");
    EXPECT_NE(header(invite, "From").find("Anonymous"), std::string::npos)
        << header(invite, "From");
}

TEST_F(outgoing, no_registered_account_gives_minus_two_and_no_call)
{
    alias->state = 0;
    char text[] = "2002";
    EXPECT_EQ(phone_invite(&app.phone, line, text), -2);
    EXPECT_EQ(line->cur_call, nullptr);
    EXPECT_EQ(contact->calls, 0);
}

// "mul-svr": "#" and a digit choose the account whose i_id is the digit + 1.
TEST_F(outgoing, mul_svr_hash_digit_chooses_the_account)
{
    gi_mul_svr = 1;
    struct alias *third = add_third_account();
    struct contact *c3 = static_cast<struct contact *>(klist_first(&third->contacts));
    std::string invite = dial("#22002");
    ASSERT_FALSE(invite.empty());
    EXPECT_EQ(start_line(invite), "INVITE sip:2002@" + far_host() + ";transport=udp SIP/2.0");
    EXPECT_NE(header(invite, "From").find("3001@third.example.com"), std::string::npos);
    EXPECT_EQ(line->cur_call->contact, c3);
    EXPECT_EQ(line->cur_alias, third);

    // The selected account must be registered.
    phone_cancel(&app.phone, line->cur_call);
    third->state = 0;
    char text[] = "#22002";
    EXPECT_EQ(phone_invite(&app.phone, line, text), -2);
    EXPECT_EQ(line->cur_call, nullptr);
}

TEST_F(outgoing, mul_num_hash_digit_chooses_the_number)
{
    gi_mul_num = 1;
    std::string invite = dial("#22002");
    ASSERT_FALSE(invite.empty());
    EXPECT_NE(header(invite, "From").find("1002@example.com"), std::string::npos);
    EXPECT_EQ(line->cur_call->contact, contact2);
}

// --- a call that cannot be placed --------------------------------------------------

// Which account choice is in force (one of "mul-svr", "mul-num" or neither).
enum choice_mode { choice_plain, choice_mul_svr, choice_mul_num };

void set_choice(choice_mode mode)
{
    gi_mul_svr = mode == choice_mul_svr;
    gi_mul_num = mode == choice_mul_num;
}

struct busy_line_case {
    const char *name;
    choice_mode mode;
    const char *text; // the second dialled text
};

void PrintTo(const busy_line_case &c, std::ostream *os)
{
    *os << c.name;
}

const busy_line_case kBusyLine[] = {
    {"dialled_number", choice_plain, "3003"},
    {"mul_svr_other_account", choice_mul_svr, "#23003"},
    {"mul_num_other_number", choice_mul_num, "#23003"},
};

class outgoing_busy_line : public outgoing,
                           public ::testing::WithParamInterface<busy_line_case> {};

// The line's call is not dropped for another, and the failed attempt
// changes neither the line's account nor the account's default number:
// the call in progress goes on under what it was placed with.
TEST_P(outgoing_busy_line, second_call_fails_and_keeps_the_first)
{
    const busy_line_case &c = GetParam();
    set_choice(c.mode);
    struct alias *third = c.mode == choice_mul_svr ? add_third_account() : nullptr;
    ASSERT_FALSE(dial("2002").empty());
    struct call *call = line->cur_call;
    ASSERT_NE(call, nullptr);
    osip_transaction_t *tr = call->inv_trans;
    struct contact *third_default = third ? third->default_contact : nullptr;

    std::string text = c.text;
    EXPECT_EQ(phone_invite(&app.phone, line, &text[0]), -1);
    EXPECT_EQ(line->cur_call, call);
    EXPECT_EQ(call->inv_trans, tr);
    EXPECT_EQ(alias->inv_trans, tr);
    EXPECT_EQ(line->cur_alias, alias);
    EXPECT_EQ(alias->default_contact, contact);
    EXPECT_EQ(contact->calls, 1);
    EXPECT_EQ(contact2->calls, 0);
    if (third) {
        EXPECT_EQ(third->default_contact, third_default);
        EXPECT_EQ(third->inv_trans, nullptr);
    }
    EXPECT_EQ(expect("INVITE ", 300), "");
}

INSTANTIATE_TEST_SUITE_P(table, outgoing_busy_line, ::testing::ValuesIn(kBusyLine),
                         param_name());

struct missing_number_case {
    const char *name;
    const char *text;
};

// "mul-num" with a "#d" naming a number id the account does not have (its
// numbers are ids 0 and 1, named by "#1" and "#2").
void PrintTo(const missing_number_case &c, std::ostream *os)
{
    *os << c.name;
}

const missing_number_case kMissingNumbers[] = {
    {"id_past_the_last", "#32002"},
    {"id_far_past_the_last", "#92002"},
    {"digit_0_names_id_minus_1", "#02002"},
};

class outgoing_missing_number : public outgoing,
                                public ::testing::WithParamInterface<missing_number_case> {};

TEST_P(outgoing_missing_number, gives_minus_two_and_no_call)
{
    gi_mul_num = 1;
    std::string text = GetParam().text;
    EXPECT_EQ(phone_invite(&app.phone, line, &text[0]), -2);
    EXPECT_EQ(line->cur_call, nullptr);
    EXPECT_EQ(contact->calls, 0);
    EXPECT_EQ(contact2->calls, 0);
    EXPECT_EQ(alias->inv_trans, nullptr);
    EXPECT_EQ(expect("INVITE ", 300), "");
    EXPECT_TRUE(mg_requests(3).empty()); // no channel was opened
}

INSTANTIATE_TEST_SUITE_P(table, outgoing_missing_number, ::testing::ValuesIn(kMissingNumbers),
                         param_name());

TEST_F(outgoing, ringing_then_answer_gives_one_ack_with_the_invites_cseq_and_the_tag)
{
    std::string invite = dial();
    ack_on_answer();
    send(answer(invite, 100, "Trying", ""));
    send(answer(invite, 180, "Ringing", "far1"));
    EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_ringing}));
    ASSERT_NE(line->cur_call->dialog, nullptr);
    std::string ok = answer(invite, 200, "OK", "far1", "", far_sdp());
    send(ok);
    std::string ack = expect("ACK ");
    ASSERT_FALSE(ack.empty());
    EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_ringing, lne_remote_answer}));
    std::string number = header(invite, "CSeq").substr(0, header(invite, "CSeq").find(' '));
    EXPECT_EQ(header(ack, "CSeq"), number + " ACK");
    EXPECT_EQ(param(header(ack, "To"), "tag"), "far1");
    EXPECT_EQ(start_line(ack), "ACK sip:2002@" + far_host() + " SIP/2.0");
    struct call *call = line->cur_call;
    ASSERT_NE(call->remote_sdp, nullptr);
    EXPECT_EQ(call->inv_trans, nullptr);
    EXPECT_EQ(call->invite_msg, nullptr);
    EXPECT_EQ(alias->inv_trans, nullptr);

    // The 200 again: the same ACK, and no second event.
    send(ok);
    std::string again = expect("ACK ");
    EXPECT_EQ(again, ack);
    EXPECT_EQ(count_event(lne_remote_answer), 1);
}

TEST_F(outgoing, early_media_183_keeps_the_sdp_and_the_acks_cseq)
{
    std::string invite = dial();
    send(answer(invite, 183, "Session Progress", "far1", "", far_sdp("127.0.0.1", 41000)));
    EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_in_prog}));
    struct call *call = line->cur_call;
    ASSERT_NE(call->remote_sdp, nullptr);
    EXPECT_EQ(call->ack_cseq, atoi(header(invite, "CSeq").c_str()));
    // A 183 without SDP changes nothing.
    raised().clear();
    send(answer(invite, 183, "Session Progress", "far1"));
    EXPECT_TRUE(raised().empty());
}

TEST_F(outgoing, ringing_with_sdp_is_early_media)
{
    std::string invite = dial();
    send(answer(invite, 180, "Ringing", "far1", "", far_sdp()));
    EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_in_prog}));
}

// A second To tag (a forked answer) updates the dialog the call has.
TEST_F(outgoing, second_to_tag_updates_the_one_dialog)
{
    std::string invite = dial();
    send(answer(invite, 180, "Ringing", "tagA"));
    osip_dialog_t *first = line->cur_call->dialog;
    ASSERT_NE(first, nullptr);
    send(answer(invite, 180, "Ringing", "tagB"));
    EXPECT_EQ(line->cur_call->dialog, first);
    EXPECT_STREQ(first->remote_tag, "tagB");
    EXPECT_EQ(count_event(lne_remote_ringing), 2);
}

TEST_F(outgoing, answer_with_hold_address_raises_held)
{
    std::string invite = dial();
    std::string ack = connect(invite, far_sdp("0.0.0.0"));
    EXPECT_FALSE(ack.empty());
    EXPECT_EQ(count_event(lne_held), 1);
    EXPECT_EQ(count_event(lne_remote_answer), 0);
}

// A 200 whose Contact is no SIP address leaves the ACK without a next hop:
// it is dropped, nothing is sent and nothing kept for the 200's repeats.
TEST_F(outgoing, ack_without_next_hop_is_dropped_and_succeeds)
{
    std::string invite = dial();
    std::string ok = answer(invite, 200, "OK", "far1", "", far_sdp());
    ok = std::regex_replace(ok, std::regex("Contact: [^\r]*\r\n"),
                            "Contact: <tel:+12025550100>\r\n");
    send(ok);
    ASSERT_EQ(count_event(lne_remote_answer), 1);
    struct call *call = line->cur_call;
    ASSERT_NE(call, nullptr);
    ASSERT_NE(call->dialog, nullptr);
    int kept = app.phone.rerecv_list.count;
    EXPECT_EQ(phone_ack(&app.phone, call), 0);
    EXPECT_EQ(app.phone.rerecv_list.count, kept);
    EXPECT_EQ(line->cur_call, call);
    for (const std::string &d : heard_for(300))
        EXPECT_NE(start_line(d).rfind("ACK ", 0), 0u) << d;
}

TEST_F(outgoing, two_hundred_without_sdp_raises_nothing_and_is_not_acked)
{
    std::string invite = dial();
    ack_on_answer();
    send(answer(invite, 200, "OK", "far1"));
    EXPECT_EQ(count_event(lne_remote_answer), 0);
    EXPECT_EQ(expect("ACK ", 300), "");
}

// A 202 is not taken as an answer; the INVITE transaction it ends then
// tells the line that no dialog came of it.
TEST_F(outgoing, two_hundred_two_is_no_answer)
{
    std::string invite = dial();
    send(answer(invite, 202, "Accepted", "far1", "", far_sdp()));
    EXPECT_EQ(events_of(line), std::vector<int>({lne_timeout}));
    EXPECT_EQ(alias->inv_trans, nullptr);
}

// --- final failures, one table --------------------------------------------

struct failure_case {
    const char *name;
    int status;
    const char *reason;
    int fail_status; // the line's fail_status afterwards (set to 404 before)
};

const failure_case kFailures[] = {
    {"busy_486", 486, "Busy Here", 486},
    {"not_found_404", 404, "Not Found", 404},
    {"timeout_408", 408, "Request Timeout", 408},
    {"partial_484", 484, "Address Incomplete", 484},
    {"server_503_keeps_the_earlier_status", 503, "Service Unavailable", 404},
    {"decline_603_keeps_the_earlier_status", 603, "Decline", 404},
};

class outgoing_failure : public outgoing, public ::testing::WithParamInterface<failure_case> {};

TEST_P(outgoing_failure, ends_the_call_with_busy_and_closes_its_media)
{
    const failure_case &c = GetParam();
    line->fail_status = 404;
    std::string invite = dial();
    send(answer(invite, 180, "Ringing", "far1"));
    send(answer(invite, c.status, c.reason, "far1"));
    EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_ringing, lne_remote_busy}));
    EXPECT_EQ(line->cur_call, nullptr);
    EXPECT_EQ(line->fail_status, c.fail_status);
    EXPECT_EQ(contact->calls, 0);
    EXPECT_EQ(alias->inv_trans, nullptr);
    EXPECT_EQ(sessions_closed(), 1); // the call's session closed
    // The stack ACKs the failure itself, in the INVITE's transaction.
    std::string ack = expect("ACK ");
    EXPECT_EQ(param(headers(ack, "Via")[0], "branch"), param(headers(invite, "Via")[0], "branch"));
}

INSTANTIATE_TEST_SUITE_P(table, outgoing_failure, ::testing::ValuesIn(kFailures),
                         param_name());

// --- failures once the call's media session is open ---------------------------

// Where placing a call fails after its media session was made.
enum after_media_point {
    point_no_offer,         // the line makes no offer
    point_unwritable_offer, // no text can be made of the line's offer
    point_no_transaction,   // the INVITE's transaction cannot be made
    point_refused_channel,  // the media daemon refuses the session's channel
};

struct after_media_case {
    const char *name;
    bool transfer; // the call a REFER on a connected call asks for; else a dialled one
    after_media_point point;
};

const after_media_case kAfterMedia[] = {
    {"dial_no_offer", false, point_no_offer},
    {"dial_unwritable_offer", false, point_unwritable_offer},
    {"dial_no_transaction", false, point_no_transaction},
    {"dial_refused_channel", false, point_refused_channel},
    {"transfer_no_offer", true, point_no_offer},
    {"transfer_unwritable_offer", true, point_unwritable_offer},
    {"transfer_no_transaction", true, point_no_transaction},
};

sdp_message_t *no_offer(struct line *)
{
    return nullptr;
}

sdp_message_t *no_offer_with_call(struct line *, struct call *)
{
    return nullptr;
}

// An offer without its v= and o= lines.
sdp_message_t *blank_offer(struct line *)
{
    sdp_message_t *sdp = nullptr;
    return sdp_message_init(&sdp) == 0 ? sdp : nullptr;
}

sdp_message_t *blank_offer_with_call(struct line *l, struct call *)
{
    return blank_offer(l);
}

int open_sessions(struct mgcli *client)
{
    int n = 0;
    for (int s = 0; s < MGCLI_MAX_SESSIONS; s++)
        n += client->sessions[s] != nullptr;
    return n;
}

class outgoing_after_media : public outgoing,
                             public ::testing::WithParamInterface<after_media_case> {};

TEST_P(outgoing_after_media, closes_the_session_and_releases_the_call)
{
    const after_media_case &c = GetParam();
    struct call *first = nullptr; // the connected call a transfer starts from
    if (c.transfer) {
        ASSERT_FALSE(connect(dial()).empty());
        first = line->cur_call;
        ASSERT_EQ(open_sessions(line->mg_client), 1);
    }
    struct line_ops kept = ops;
    if (c.point == point_no_offer) {
        ops.create_sdp = no_offer;
        ops.create_sdp_with_call = no_offer_with_call;
    } else if (c.point == point_unwritable_offer) {
        ops.create_sdp = blank_offer;
        ops.create_sdp_with_call = blank_offer_with_call;
    } else if (c.point == point_refused_channel) {
        control("refuse 3 no channel");
    }
    osip_t *osip = app.phone.osip;
    if (c.point == point_no_transaction)
        app.phone.osip = nullptr; // the stack the transaction would join
    int result;
    if (c.transfer) {
        std::string refer_to = "<sip:4004@" + far_host() + ">";
        result = phone_transfer_invite(&app.phone, line, refer_to.c_str());
    } else {
        char text[] = "2002";
        result = phone_invite(&app.phone, line, text);
    }
    app.phone.osip = osip;
    ops = kept;

    EXPECT_EQ(result, -1);
    EXPECT_EQ(sessions_closed(), 1); // the new call's session, seen by the daemon
    EXPECT_EQ(open_sessions(line->mg_client), c.transfer ? 1 : 0);
    EXPECT_EQ(line->cur_call, first);
    EXPECT_EQ(contact->calls, c.transfer ? 1 : 0);
    EXPECT_EQ(alias->inv_trans, nullptr);
    EXPECT_EQ(line->ct_sessions.count, 0);
    EXPECT_EQ(expect("INVITE ", 200), "");
    if (c.transfer) {
        EXPECT_EQ(enable_modes(), std::vector<int>({0, 1}));
        return;
    }
    // Nothing of the failed call stands in the way of the next.
    if (c.point == point_refused_channel)
        control("clear");
    EXPECT_FALSE(dial().empty());
}

INSTANTIATE_TEST_SUITE_P(table, outgoing_after_media, ::testing::ValuesIn(kAfterMedia),
                         param_name());

// --- challenges ----------------------------------------------------------------

std::string www_challenge(const std::string &realm, const std::string &nonce)
{
    return "WWW-Authenticate: Digest realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", algorithm=MD5\r\n";
}

// The response a far end expects for a re-sent INVITE's credentials.
std::string expected_response(const std::string &realm, const std::string &nonce,
                              const std::string &uri)
{
    HASHHEX ha1, response;
    DigestCalcHA1("MD5", "user1", realm.c_str(), "secret1", nonce.c_str(), "", ha1);
    DigestCalcResponse(ha1, nonce.c_str(), "", "", "", "INVITE", uri.c_str(), "", response);
    return response;
}

TEST_F(outgoing, six_challenges_give_five_resends_with_credentials_then_busy)
{
    std::string invite = dial();
    std::string call_id = header(invite, "Call-ID");
    std::string from_tag = param(header(invite, "From"), "tag");
    int cseq = atoi(header(invite, "CSeq").c_str());
    for (int i = 0; i < 6; i++) {
        std::string nonce = "n" + std::to_string(i);
        send(answer(invite, 401, "Unauthorized", "far" + std::to_string(i),
                    www_challenge("example.com", nonce)));
        if (i == 5)
            break;
        std::string again = expect("INVITE ");
        ASSERT_FALSE(again.empty()) << "re-send " << i + 1;
        EXPECT_EQ(header(again, "Call-ID"), call_id);
        EXPECT_EQ(param(header(again, "From"), "tag"), from_tag);
        EXPECT_EQ(atoi(header(again, "CSeq").c_str()), cseq + i + 1);
        EXPECT_EQ(param(header(again, "To"), "tag"), "");
        std::string auth = header(again, "Authorization");
        std::string uri = "sip:2002@127.0.0.1"; // user and host of the To
        EXPECT_NE(auth.find("response=\"" + expected_response("example.com", nonce, uri) + "\""),
                  std::string::npos)
            << auth;
        EXPECT_FALSE(body(again).empty());
        EXPECT_EQ(line->cur_call->auth_count, i + 1);
        invite = again;
    }
    EXPECT_EQ(expect("INVITE ", 300), "");
    EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_busy}));
    EXPECT_EQ(line->cur_call, nullptr);
    EXPECT_EQ(line->fail_status, 401);
}

struct stranger_case {
    const char *name;
    const char *realm;
    bool answered;
};

const stranger_case kStrangers[] = {
    {"foreign_realm_gets_nothing", "evil.example.org", false},
    {"our_domain_as_realm_is_answered", "example.com", true},
};

class outgoing_stranger : public outgoing, public ::testing::WithParamInterface<stranger_case> {};

// A peer we were not configured with, called directly, challenges the call:
// our credentials go to it only for our own domain's realm.
TEST_P(outgoing_stranger, challenge_from_a_peer_we_do_not_know)
{
    const stranger_case &c = GetParam();
    free(alias->proxy);
    free(alias->registrar);
    alias->proxy = strdup("127.0.0.9:5060");
    alias->registrar = strdup("127.0.0.9:5060");
    std::string target = "2002@" + far_host();
    std::string invite = dial(target.c_str());
    ASSERT_FALSE(invite.empty());
    alias->inv_trans = nullptr; // the account's INVITE is another call's by now
    send(answer(invite, 407, "Proxy Authentication Required", "far1",
                "Proxy-Authenticate: Digest realm=\"" + std::string(c.realm) +
                    "\", nonce=\"abc\"\r\n"));
    std::string again = expect("INVITE ", c.answered ? CALL_WAIT_MS : 300);
    if (c.answered) {
        ASSERT_FALSE(again.empty());
        EXPECT_NE(header(again, "Proxy-Authorization").find("realm=\"example.com\""),
                  std::string::npos);
        EXPECT_TRUE(raised().empty());
    } else {
        EXPECT_EQ(again, "");
        EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_busy}));
        EXPECT_EQ(line->cur_call, nullptr);
        EXPECT_EQ(line->fail_status, 407);
    }
}

INSTANTIATE_TEST_SUITE_P(table, outgoing_stranger, ::testing::ValuesIn(kStrangers),
                         param_name());

// A challenged INVITE that carried Replaces (the call a REFER with a
// Replaces in its Refer-To asks for) is re-sent with that Replaces header,
// once; one that had none gets none.
struct replaces_resend_case {
    const char *name;
    const char *uri_headers; // after the Refer-To's URI
    std::vector<std::string> replaces;
};

void PrintTo(const replaces_resend_case &c, std::ostream *os)
{
    *os << c.name;
}

const replaces_resend_case kReplacesResend[] = {
    {"with_replaces", "?Replaces=c9%40h%3Bto-tag%3Da%3Bfrom-tag%3Db",
     {"c9@h;to-tag=a;from-tag=b"}},
    {"without_replaces", "", {}},
};

class outgoing_replaces_resend : public outgoing,
                                 public ::testing::WithParamInterface<replaces_resend_case> {};

TEST_P(outgoing_replaces_resend, challenge_resend_keeps_the_replaces_header)
{
    const replaces_resend_case &c = GetParam();
    ASSERT_FALSE(connect(dial()).empty());
    std::string refer_to = "<sip:4004@" + far_host() + c.uri_headers + ">";
    ASSERT_EQ(phone_transfer_invite(&app.phone, line, refer_to.c_str()), 0);
    struct ct_session *session = static_cast<struct ct_session *>(klist_first(&line->ct_sessions));
    ASSERT_NE(session, nullptr);
    struct call *second = session->second_call;
    ASSERT_NE(second, nullptr);
    std::string invite = expect("INVITE sip:4004@");
    ASSERT_FALSE(invite.empty());
    EXPECT_EQ(headers(invite, "Replaces"), c.replaces);

    send(answer(invite, 401, "Unauthorized", "t4", www_challenge("example.com", "n1")));
    std::string again = expect("INVITE sip:4004@");
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(headers(again, "Replaces"), c.replaces);
    EXPECT_EQ(header(again, "Call-ID"), header(invite, "Call-ID"));
    EXPECT_EQ(atoi(header(again, "CSeq").c_str()), atoi(header(invite, "CSeq").c_str()) + 1);
    EXPECT_NE(header(again, "Authorization").find("nonce=\"n1\""), std::string::npos)
        << header(again, "Authorization");
    EXPECT_FALSE(body(again).empty());
    EXPECT_EQ(session->second_call, second);
    EXPECT_EQ(second->auth_count, 1);
    EXPECT_EQ(second->invite_msg, sip_trans_request(second->inv_trans));
}

INSTANTIATE_TEST_SUITE_P(table, outgoing_replaces_resend, ::testing::ValuesIn(kReplacesResend),
                         param_name());

// --- redirects --------------------------------------------------------------------

std::string moved_to(const std::string &uri)
{
    return "Contact: <" + uri + ">\r\n";
}

TEST_F(outgoing, redirect_calls_the_new_target)
{
    std::string invite = dial();
    std::string redirected = answer(invite, 302, "Moved Temporarily", "far1");
    // The answer's own Contact goes; the new target is the only one.
    redirected = std::regex_replace(redirected, std::regex("Contact: [^\r]*\r\n"),
                                    "Contact: <sip:3003@" + far_host() + ">\r\n");
    send(redirected);
    std::string next = expect("INVITE ");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(start_line(next), "INVITE sip:3003@" + far_host() + ";transport=udp SIP/2.0");
    EXPECT_NE(header(next, "Call-ID"), header(invite, "Call-ID"));
    ASSERT_NE(line->cur_call, nullptr);
    EXPECT_EQ(line->cur_call->redirects, 1);
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(contact->calls, 1);
}

TEST_F(outgoing, sixth_redirect_ends_the_dialling_with_busy)
{
    std::string invite = dial();
    for (int hop = 1; hop <= 6; hop++) {
        std::string redirected = answer(invite, 302, "Moved Temporarily", "far1");
        redirected = std::regex_replace(redirected, std::regex("Contact: [^\r]*\r\n"),
                                        moved_to("sip:30" + std::to_string(hop) + "@" + far_host()));
        send(redirected);
        if (hop == 6)
            break;
        invite = expect("INVITE ");
        ASSERT_FALSE(invite.empty()) << "hop " << hop;
    }
    EXPECT_EQ(expect("INVITE ", 300), "");
    EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_busy}));
    EXPECT_EQ(line->cur_call, nullptr);
    EXPECT_EQ(contact->calls, 0);
}

TEST_F(outgoing, redirect_without_contact_ends_with_busy)
{
    std::string invite = dial();
    std::string redirected = answer(invite, 302, "Moved Temporarily", "far1");
    redirected = std::regex_replace(redirected, std::regex("Contact: [^\r]*\r\n"), "");
    send(redirected);
    EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_busy}));
    EXPECT_EQ(line->cur_call, nullptr);
}

// A redirect whose new call cannot be placed (the account is gone) ends the
// dialling with busy too.
TEST_F(outgoing, redirect_that_cannot_be_placed_ends_with_busy)
{
    std::string invite = dial();
    alias->state = 0;
    std::string redirected = answer(invite, 302, "Moved Temporarily", "far1");
    redirected = std::regex_replace(redirected, std::regex("Contact: [^\r]*\r\n"),
                                    moved_to("sip:3003@" + far_host()));
    send(redirected);
    EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_busy}));
    EXPECT_EQ(line->cur_call, nullptr);
}

// --- ending the call ---------------------------------------------------------------

TEST_F(outgoing, bye_of_a_connected_call_steps_the_cseq_and_closes_the_session)
{
    std::string invite = dial();
    ASSERT_FALSE(connect(invite).empty());
    struct call *call = line->cur_call;
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(phone_bye(&app.phone, call), 0);
    EXPECT_EQ(line->cur_call, nullptr);
    std::string bye = expect("BYE ");
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(atoi(header(bye, "CSeq").c_str()), atoi(header(invite, "CSeq").c_str()) + 1);
    EXPECT_EQ(header(bye, "Call-ID"), header(invite, "Call-ID"));
    EXPECT_EQ(param(header(bye, "To"), "tag"), "far1");
    EXPECT_EQ(sessions_closed(), 1);
    EXPECT_EQ(contact->calls, 0);
    ASSERT_NE(alias->bye_trans, nullptr);
    send(answer(bye, 200, "OK", ""));
    EXPECT_EQ(alias->bye_trans, nullptr);
}

TEST_F(outgoing, cancel_while_ringing_carries_the_invites_branch)
{
    std::string invite = dial();
    send(answer(invite, 180, "Ringing", "far1"));
    EXPECT_EQ(phone_cancel(&app.phone, line->cur_call), 0);
    EXPECT_EQ(line->cur_call, nullptr);
    std::string cancel = expect("CANCEL ");
    ASSERT_FALSE(cancel.empty());
    EXPECT_EQ(param(headers(cancel, "Via")[0], "branch"), param(headers(invite, "Via")[0], "branch"));
    EXPECT_EQ(atoi(header(cancel, "CSeq").c_str()), atoi(header(invite, "CSeq").c_str()));
    EXPECT_EQ(start_line(cancel).substr(7), start_line(invite).substr(7));
    EXPECT_EQ(sessions_closed(), 1);
    EXPECT_EQ(contact->calls, 0);
    // The usual end: 200 to the CANCEL, 487 to the INVITE; nothing raised.
    send(answer(cancel, 200, "OK", "far1"));
    send(answer(invite, 487, "Request Terminated", "far1"));
    EXPECT_FALSE(expect("ACK ").empty());
    EXPECT_EQ(count_event(lne_remote_busy), 0);
}

TEST_F(outgoing, two_hundred_crossing_the_cancel_gets_ack_then_bye)
{
    std::string invite = dial();
    send(answer(invite, 180, "Ringing", "far1"));
    ASSERT_EQ(phone_cancel(&app.phone, line->cur_call), 0);
    raised().clear();
    std::string cancel = expect("CANCEL ");
    ASSERT_FALSE(cancel.empty());
    // The far end answered before the CANCEL reached it.
    send(answer(invite, 200, "OK", "far1", "", far_sdp()));
    send(answer(cancel, 481, "Call/Transaction Does Not Exist", "far1"));
    std::string ack = expect("ACK ");
    std::string bye = expect("BYE ");
    ASSERT_FALSE(ack.empty());
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(header(ack, "CSeq"), std::to_string(atoi(header(invite, "CSeq").c_str())) + " ACK");
    EXPECT_EQ(param(header(ack, "To"), "tag"), "far1");
    EXPECT_EQ(param(header(bye, "To"), "tag"), "far1");
    EXPECT_EQ(header(bye, "Call-ID"), header(invite, "Call-ID"));
    EXPECT_GT(atoi(header(bye, "CSeq").c_str()), atoi(header(invite, "CSeq").c_str()));
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(line->cur_call, nullptr);
}

// What the cancelled INVITE keeps goes with its transaction, however that
// ends (under the sanitizers a leak here fails the run).
TEST_F(outgoing, cancelled_invite_record_goes_with_its_transaction)
{
    std::string invite = dial();
    osip_transaction_t *tr = line->cur_call->inv_trans;
    ASSERT_EQ(phone_cancel(&app.phone, line->cur_call), 0);
    EXPECT_NE(osip_transaction_get_reserved2(tr), nullptr);
    phone_trans_finished(&app.phone, tr);
    phone_trans_remove(&app.phone);
    EXPECT_EQ(osip_list_size(&app.phone.osip->osip_ict_transactions), 0);
}

TEST_F(outgoing, cancel_of_a_call_without_its_invite_fails_and_keeps_the_call)
{
    std::string invite = dial();
    struct call *call = line->cur_call;
    osip_transaction_t *tr = call->inv_trans;
    osip_message_t *msg = call->invite_msg;
    call->inv_trans = nullptr;
    EXPECT_EQ(phone_cancel(&app.phone, call), -1);
    EXPECT_EQ(line->cur_call, call);
    call->inv_trans = tr;
    call->invite_msg = msg;
}

// --- REFER targets ------------------------------------------------------------------

// A REFER target that does not parse as a To loses a leading "#" and the
// character after it under "mul-svr" or "mul-num" (the dialled account or
// number choice); one that parses keeps it, and without either setting the
// "#" stays part of the number.
struct refer_target_case {
    const char *name;
    choice_mode mode;
    const char *target;
    const char *left;    // the target text afterwards
    const char *refer_to; // the Refer-To's URI, "@" and the far end's host:port after it
};

void PrintTo(const refer_target_case &c, std::ostream *os)
{
    *os << c.name;
}

const refer_target_case kReferTargets[] = {
    {"mul_svr_hash_digit_dropped", choice_mul_svr, "#23003", "3003", "<sip:3003"},
    {"mul_num_hash_digit_dropped", choice_mul_num, "#23003", "3003", "<sip:3003"},
    {"mul_num_any_second_character_dropped", choice_mul_num, "#x3003", "3003", "<sip:3003"},
    {"plain_keeps_the_hash", choice_plain, "#23003", "#23003", "<sip:%2323003"},
    {"mul_svr_to_that_parses_keeps_the_hash", choice_mul_svr, "sip:#23003@FAR", "sip:#23003@FAR",
     "<sip:%2323003"},
};

class outgoing_refer_target : public outgoing,
                              public ::testing::WithParamInterface<refer_target_case> {};

TEST_P(outgoing_refer_target, hash_prefix)
{
    const refer_target_case &c = GetParam();
    ASSERT_FALSE(connect(dial()).empty());
    set_choice(c.mode);
    std::string target = std::regex_replace(c.target, std::regex("FAR"), far_host());
    std::string left = std::regex_replace(c.left, std::regex("FAR"), far_host());
    ASSERT_EQ(phone_refer(&app.phone, line->cur_call, &target[0], nullptr, nullptr), 0);
    EXPECT_EQ(std::string(target.c_str()), left);
    std::string refer = expect("REFER ");
    ASSERT_FALSE(refer.empty());
    EXPECT_EQ(header(refer, "Refer-to"), std::string(c.refer_to) + "@" + far_host() + ">");
}

INSTANTIATE_TEST_SUITE_P(table, outgoing_refer_target, ::testing::ValuesIn(kReferTargets),
                         param_name());

// --- the working ptime ---------------------------------------------------------------

// An INVITE of the far end to the account's first number, with an offer.
std::string incoming_invite(int agent_port, const std::string &far, const std::string &sdp)
{
    return "INVITE sip:1001@127.0.0.1:" + std::to_string(agent_port) +
           " SIP/2.0\r\nVia: SIP/2.0/UDP " + far +
           ";branch=z9hG4bKpt1\r\nFrom: <sip:2002@example.com>;tag=caller\r\n"
           "To: <sip:1001@example.com>\r\nCall-ID: pt1@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
           "Contact: <sip:2002@" + far + ">\r\nContent-Type: application/sdp\r\n"
           "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

struct ptime_case {
    const char *name;
    int configured; // option "ptime", -1 none
    const char *offered; // the a=ptime line of the next call's INVITE, "" none
};

void PrintTo(const ptime_case &c, std::ostream *os)
{
    *os << c.name;
}

const ptime_case kPtimes[] = {
    {"configured_20", 20, "a=ptime:20\r\n"},
    {"configured_none", -1, ""},
};

class outgoing_ptime : public outgoing, public ::testing::WithParamInterface<ptime_case> {};

// The answer to an offer with ptime 30 carries 30; the next call placed
// offers the configured ptime again (none when none is configured).
TEST_P(outgoing_ptime, call_placed_after_answering_ptime_30_offers_the_configured_one)
{
    const ptime_case &c = GetParam();
    gi_ptime = c.configured;
    sdp_working_ptime_restore(); // as at start-up
    line->nm_state = LS_IDLE;
    send(incoming_invite(agent_port(), far_host(),
                         far_sdp("127.0.0.1", 40000, 1, "a=ptime:30\r\n")));
    ASSERT_FALSE(expect("SIP/2.0 180 ").empty());
    struct call *in = line->cur_call;
    ASSERT_NE(in, nullptr);
    ASSERT_EQ(phone_connect(&app.phone, line), 0);
    std::string ok = expect("SIP/2.0 200 ");
    ASSERT_FALSE(ok.empty());
    EXPECT_NE(body(ok).find("a=ptime:30\r\n"), std::string::npos) << body(ok);
    ASSERT_EQ(phone_bye(&app.phone, in), 0);
    ASSERT_FALSE(expect("BYE ").empty());
    ASSERT_EQ(line->cur_call, nullptr);

    std::string invite = dial("2002");
    ASSERT_FALSE(invite.empty());
    std::string sdp = body(invite);
    EXPECT_EQ(sdp.find("a=ptime:30"), std::string::npos) << sdp;
    if (*c.offered)
        EXPECT_NE(sdp.find(c.offered), std::string::npos) << sdp;
    else
        EXPECT_EQ(sdp.find("a=ptime:"), std::string::npos) << sdp;
}

INSTANTIATE_TEST_SUITE_P(table, outgoing_ptime, ::testing::ValuesIn(kPtimes),
                         param_name());

} // namespace
