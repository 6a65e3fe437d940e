// Tests of the send path (next hop, serialisation, raw telephone-event
// bodies, the stack's own ACK) and of the transaction ends and answers
// handled here, driven through the real SIP stack.
#include "build_fixture.h"

#include "sip/call.h"
#include "sip/register.h"
#include "sip/sip_build.h"
#include "sip/sip_build_req.h"
#include "sip/contact.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

using namespace sipworld;

namespace {

// Drives the send path and the transaction callbacks through a real oSIP stack held by a `world`,
// and reads what left from a captured socket. A request goes in with sip_send_request, the
// matching execute call runs the state machine, and w.queued(fd) returns the datagrams in order.
// Other tests call the callbacks directly with a zeroed transaction on the C++ stack, whose
// reserved1 points to the application. Such a transaction must be off the finished list before it
// goes out of scope, and its messages are freed by hand. The gi_ options are globals that the
// tests set before the step that depends on them.
std::string invite_text(const std::string &uri, const std::string &routes)
{
    return "INVITE " + uri +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.10:5060;rport;branch=z9hG4bK4711\r\n" +
           routes +
           "From: <sip:1001@example.com>;tag=near\r\n"
           "To: <sip:2002@example.com>\r\n"
           "Call-ID: inv-1@192.0.2.10\r\nCSeq: 2 INVITE\r\n"
           "Contact: <sip:1001@192.0.2.10:5060>\r\n"
           "Content-Length: 0\r\n\r\n";
}

// Branch, Call-ID, From tag and CSeq repeat those of invite_text(), which lets the stack match
// this answer to that INVITE. The To tag is what a dialog needs. Later tests edit copies of it
// into answers to other methods, so changing its start line or CSeq breaks their replacements.
const char *k486 = "SIP/2.0 486 Busy Here\r\n"
                   "Via: SIP/2.0/UDP 192.0.2.10:5060;rport;branch=z9hG4bK4711\r\n"
                   "From: <sip:1001@example.com>;tag=near\r\n"
                   "To: <sip:2002@example.com>;tag=far\r\n"
                   "Call-ID: inv-1@192.0.2.10\r\nCSeq: 2 INVITE\r\n"
                   "Content-Length: 0\r\n\r\n";

// The order matters: the stack's list must let go of the transaction before it is freed, or it
// would keep a dangling pointer. The free also takes the original request along, so a test must
// not use or free its message afterwards.
void drop_transaction(world &w, osip_transaction_t *tr)
{
    osip_remove_transaction(w.app.phone.osip, tr);
    osip_transaction_free(tr);
}

// A text without CRLF comes back whole, since find() then gives npos and substr() runs to the end.
std::string start_line(const std::string &datagram)
{
    return datagram.substr(0, datagram.find("\r\n"));
}

TEST(send, request_goes_to_its_next_hop_as_the_library_writes_it)
{
    world w;
    int fd = w.capture_sip();
    set_text(&w.alias->registrar, "127.0.0.1:5070");
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_options_msg(&msg, w.alias, w.contact), 0);
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(sip_send_request(&w.app.phone, msg, &tr), 0);
    // OPTIONS is a non-INVITE request, so the nict machine has to run; the INVITE tests use
    // osip_ict_execute for the same step.
    osip_nict_execute(w.app.phone.osip);
    std::vector<world::datagram> sent = w.queued(fd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].host, "127.0.0.1");
    EXPECT_EQ(sent[0].port, 5070);
    // Compared while the transaction still owns msg; drop_transaction() below frees it.
    EXPECT_EQ(sent[0].data, wire_text(msg));
    drop_transaction(w, tr);
}

TEST(send, outbound_proxy_with_routes_left_out_on_request)
{
    world w;
    int fd = w.capture_sip();
    set_text(&w.alias->registrar, "127.0.0.1:5070");
    // Differs from the registrar in both host and port, so the checks below show which of the two
    // was chosen.
    w.alias->s_outbound_proxy = dup("127.0.0.2:5090");
    gi_disable_route_field = 1;
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_options_msg(&msg, w.alias, w.contact), 0);
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(sip_send_request(&w.app.phone, msg, &tr), 0);
    osip_nict_execute(w.app.phone.osip);
    std::vector<world::datagram> sent = w.queued(fd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].host, "127.0.0.2");
    EXPECT_EQ(sent[0].port, 5090);
    // The leading CRLF ties the search to the start of a header line; without it a Record-Route
    // header would match too.
    EXPECT_EQ(sent[0].data.find("\r\nRoute:"), std::string::npos) << sent[0].data;
    // The record keeps its Route.
    EXPECT_EQ(osip_list_size(&msg->routes), 1);
    drop_transaction(w, tr);
}

// uri and routes go into the INVITE, while host and port are the hop expected for each datagram of
// the exchange. routes holds complete header lines with their CRLF, or is empty, because
// invite_text() inserts it unchanged.
struct ack_case {
    const char *name;
    const char *uri;
    const char *routes;
    int disable_route;
    const char *host;
    int port;
};

const ack_case kAckCases[] = {
    {"loose_route", "sip:2002@127.0.0.3", "Route: <sip:127.0.0.2:5090;lr>\r\n", 0, "127.0.0.2",
     5090},
    {"loose_route_left_out_on_the_wire", "sip:2002@127.0.0.3",
     "Route: <sip:127.0.0.2:5090;lr>\r\n", 1, "127.0.0.2", 5090},
    {"strict_route", "sip:2002@127.0.0.3:5072",
     "Route: <sip:127.0.0.4:5091>\r\nRoute: <sip:127.0.0.5;lr>\r\n", 0, "127.0.0.4", 5091},
    {"no_route", "sip:2002@127.0.0.3:5072", "", 0, "127.0.0.3", 5072},
};

class send_ack : public ::testing::TestWithParam<ack_case> {};

// The stack's ACK of a 486 goes where its INVITE went, and the INVITE's
// retransmissions keep that hop too.
TEST_P(send_ack, follows_the_invite)
{
    world w;
    const ack_case &c = GetParam();
    gi_disable_route_field = c.disable_route;
    int fd = w.capture_sip();
    osip_message_t *invite = parse(invite_text(c.uri, c.routes));
    ASSERT_NE(invite, nullptr);
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(sip_send_request(&w.app.phone, invite, &tr), 0);
    osip_ict_execute(w.app.phone.osip);
    // A retransmission, as timer A makes it.
    ASSERT_EQ(send_msg(tr, invite, nullptr, 0, 0), 0);

    // The answer is fed in as if received: osip_parse wraps it in an event, and the lookup hands
    // that event to the matching transaction, which owns it from then on.
    osip_event_t *evt = osip_parse(k486, strlen(k486));
    ASSERT_NE(evt, nullptr);
    ASSERT_EQ(osip_find_transaction_and_add_event(w.app.phone.osip, evt), 0);
    // The second run handles the queued 486; this is where the stack builds and sends its ACK.
    osip_ict_execute(w.app.phone.osip);

    std::vector<world::datagram> sent = w.queued(fd);
    // One INVITE, one retransmission and one ACK. This has to be an ASSERT, as the lines below
    // index all three.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(start_line(sent[0].data), start_line(sent[1].data));
    EXPECT_EQ(sent[0].data, sent[1].data);
    EXPECT_EQ(start_line(sent[2].data).substr(0, 4), "ACK ");
    for (const world::datagram &d : sent) {
        EXPECT_EQ(d.host, c.host) << start_line(d.data);
        EXPECT_EQ(d.port, c.port) << start_line(d.data);
        if (c.disable_route) {
            EXPECT_EQ(d.data.find("\r\nRoute:"), std::string::npos) << d.data;
        }
    }
    drop_transaction(w, tr);
}

INSTANTIATE_TEST_SUITE_P(table, send_ack, ::testing::ValuesIn(kAckCases),
                         param_name());

// The body is binary, so its length is given explicitly: counted as a C string, event 0 would have
// no bytes and event 5 only two, since the third byte is zero. A Content-Length already on the
// message is freed and cleared first, so that just the value 4 remains. The caller owns the
// message.
osip_message_t *telephone_event_info(unsigned char event, bool with_route)
{
    std::string text = "INFO sip:2002@127.0.0.3 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK5\r\n";
    if (with_route)
        text += "Route: <sip:127.0.0.2;lr>\r\n";
    text += "From: <sip:1001@example.com>;tag=near\r\n"
            "To: <sip:2002@example.com>;tag=far\r\n"
            "Call-ID: inv-1@192.0.2.10\r\nCSeq: 3 INFO\r\n"
            "Content-Type: audio/telephone-event\r\n\r\n";
    osip_message_t *msg = parse(text);
    const char payload[4] = {static_cast<char>(event), 0x07, 0x00, static_cast<char>(0xA0)};
    osip_message_set_body2(msg, payload, 4);
    if (msg->content_length) {
        osip_content_length_free(msg->content_length);
        msg->content_length = nullptr;
    }
    osip_message_set_content_length(msg, "4");
    return msg;
}

TEST(send, telephone_event_body_is_the_headers_and_four_bytes)
{
    // The loop changes gi_disable_route_field, which outlives this test, so the defaults are set
    // before it and again after it.
    options_set_defaults();
    // Digit 0 makes the very first body byte a NUL, the case in which string handling would lose
    // the whole body.
    for (unsigned char digit : {0, 5}) {
        for (int disable : {0, 1}) {
            gi_disable_route_field = disable;
            osip_message_t *msg = telephone_event_info(digit, true);
            char *text = nullptr;
            int len = cal_message_len(msg, &text);
            ASSERT_GT(len, 0);
            // Built from the returned length, not up to a terminator, because the body contains
            // zero bytes.
            std::string out(text, len);
            size_t head_end = out.find("\r\n\r\n");
            ASSERT_NE(head_end, std::string::npos);
            // The first 4 is the blank-line sequence CR LF CR LF that head_end points at, the
            // second the body. A terminator or line end added after the body would make len too
            // large.
            EXPECT_EQ(static_cast<size_t>(len), head_end + 4 + 4) << "digit " << int(digit);
            EXPECT_NE(out.find("Content-Length:     4\r\n\r\n"), std::string::npos);
            EXPECT_EQ(static_cast<unsigned char>(out[head_end + 4]), digit);
            // Skips the event byte checked above. The literal needs its length of 3, or the string
            // would stop after 0x07.
            EXPECT_EQ(out.substr(head_end + 5, 3), std::string("\x07\x00\xA0", 3));
            // Compares two truth values: Route must be missing exactly when the option is on, so
            // both directions are covered.
            EXPECT_EQ(out.find("\r\nRoute:") == std::string::npos, disable == 1) << out;
            osip_free(text);
            osip_message_free(msg);
        }
    }
    options_set_defaults();
}

TEST(send, message_without_destination_is_not_sent)
{
    world w;
    int fd = w.capture_sip();
    osip_message_t *msg = parse(invite_text("sip:2002@127.0.0.3", ""));
    osip_transaction_t tr;
    memset(&tr, 0, sizeof(tr));
    // send_msg reaches the application through reserved1; the second half of the test clears it to
    // show that the call then fails.
    tr.reserved1 = &w.app;
    osip_free(msg->req_uri->host);
    // Cleared after the free because osip_message_free() below would otherwise free the host
    // again. With no Route and no host argument, nothing is left to name a destination.
    msg->req_uri->host = nullptr;
    EXPECT_EQ(send_msg(&tr, msg, nullptr, 0, 0), -1);
    // Without an instance nothing is sent either.
    tr.reserved1 = nullptr;
    EXPECT_EQ(send_msg(&tr, msg, nullptr, 0, 0), -1);
    EXPECT_TRUE(w.queued(fd).empty());
    osip_message_free(msg);
}

TEST(send, response_goes_where_the_stack_says_without_route)
{
    world w;
    int fd = w.capture_sip();
    osip_message_t *msg = parse(k486);
    osip_transaction_t tr;
    memset(&tr, 0, sizeof(tr));
    tr.reserved1 = &w.app;
    char host[] = "127.0.0.9";
    EXPECT_EQ(send_msg(&tr, msg, host, 5077, 0), 0);
    std::vector<world::datagram> sent = w.queued(fd);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].host, "127.0.0.9");
    EXPECT_EQ(sent[0].port, 5077);
    osip_message_free(msg);
}

// interval is the value expected from send_msg_resend_interval for an answer with this status to a
// request with this method; 0 means the answer is not kept for resending.
struct resend_case {
    const char *name;
    const char *method;
    int status;
    int interval;
};

// Only answers to INVITE are kept: 180 at 60000, 200 and 202 at 500. The last two rows use status
// 200 with other methods, so a choice made on the status alone would fail them.
const resend_case kResendCases[] = {
    {"ringing_180", "INVITE", 180, 60000},    {"ok_200", "INVITE", 200, 500},
    {"accepted_202", "INVITE", 202, 500},     {"progress_183_once", "INVITE", 183, 0},
    {"trying_100", "INVITE", 100, 0},         {"busy_486", "INVITE", 486, 0},
    {"ok_to_options", "OPTIONS", 200, 0},     {"ok_to_bye", "BYE", 200, 0},
};

class send_resend : public ::testing::TestWithParam<resend_case> {};

TEST_P(send_resend, which_answers_are_kept)
{
    const resend_case &c = GetParam();
    osip_message_t *request = nullptr;
    osip_message_init(&request);
    // The message takes over the string and frees it with the library's allocator, hence
    // osip_strdup. The answer gets a status and no CSeq, so the method can only come from the
    // request.
    osip_message_set_method(request, osip_strdup(c.method));
    osip_message_t *answer = nullptr;
    osip_message_init(&answer);
    osip_message_set_status_code(answer, c.status);
    EXPECT_EQ(send_msg_resend_interval(request, answer), c.interval);
    // A request sent in the transaction is never kept.
    EXPECT_EQ(send_msg_resend_interval(request, request), 0);
    osip_message_free(request);
    osip_message_free(answer);
}

INSTANTIATE_TEST_SUITE_P(table, send_resend, ::testing::ValuesIn(kResendCases),
                         param_name());

TEST(send, ended_invite_forgets_the_call_transaction_and_is_queued)
{
    world w;
    struct line *line = w.add_line();
    struct call *call = call_create(line);
    line->cur_call = call;
    osip_message_t *invite = parse(invite_text("sip:2002@127.0.0.3", ""));
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(sip_send_request(&w.app.phone, invite, &tr), 0);
    // Has to come before osip_ict_execute, which sends the INVITE.
    w.capture_sip();
    osip_ict_execute(w.app.phone.osip);
    // sip_send_request was called without the call, so the test links the two itself;
    // kill_transaction must undo both links.
    call->inv_trans = tr;
    call->invite_msg = invite;

    kill_transaction(0, tr);
    EXPECT_EQ(call->inv_trans, nullptr);
    EXPECT_EQ(call->invite_msg, nullptr);
    EXPECT_EQ(w.app.phone.finished_trans.count, 1);
    // Ending twice queues it once.
    kill_transaction(0, tr);
    EXPECT_EQ(w.app.phone.finished_trans.count, 1);
    // Empties the list of ended transactions, which is why no drop_transaction() follows here.
    phone_trans_remove(&w.app.phone);
    EXPECT_EQ(w.app.phone.finished_trans.count, 0);
}

TEST(send, freed_transaction_is_forgotten_by_every_call)
{
    world w;
    struct line *line = w.add_line();
    struct call *waiting = call_create(line);
    // The call waits in pending_calls and isn't cur_call, so forgetting has to cover the line's
    // waiting calls as well.
    klist_push_back(&line->pending_calls, waiting);
    osip_message_t *invite = parse(invite_text("sip:2002@127.0.0.3", ""));
    osip_transaction_t *tr = nullptr;
    w.capture_sip();
    ASSERT_EQ(sip_send_request(&w.app.phone, invite, &tr), 0);
    osip_ict_execute(w.app.phone.osip);
    waiting->inv_trans = tr;
    waiting->invite_msg = invite;
    waiting->reinv_trans = tr;
    // Queues the transaction without going through kill_transaction, so the call's pointers are
    // still set when phone_trans_remove runs and must be cleared there. The same transaction sits
    // in both inv_trans and reinv_trans to check the two with one removal.
    ASSERT_EQ(phone_trans_finished(&w.app.phone, tr), 0);
    phone_trans_remove(&w.app.phone);
    EXPECT_EQ(waiting->inv_trans, nullptr);
    EXPECT_EQ(waiting->invite_msg, nullptr);
    EXPECT_EQ(waiting->reinv_trans, nullptr);
}

// Callback and argument must both match: the test has two accounts with the same callback, and
// only the argument tells their timers apart.
bool register_timer_armed(world &w, struct alias *alias)
{
    for (struct klist_node *n = w.app.timers.items.head; n; n = n->next) {
        struct ktimer_item *item = static_cast<struct ktimer_item *>(n->element);
        if (item->callback == alias_register_timer && item->arg == alias)
            return true;
    }
    return false;
}

// An INVITE that times out before any answer with a To-tag re-registers the
// group's registered account (and an unregistered next one) at once; one
// whose call has a dialog does not.
TEST(send, invite_without_answer_restarts_registration)
{
    for (bool with_dialog : {false, true}) {
        world w;
        struct alias *backup = alias_create(w.group);
        klist_push_back(&w.group->aliases, backup);
        // Sets up one registered account and an unregistered one behind it in the group, the pair
        // the restart has to cover.
        w.alias->state = 1;
        backup->state = 0;
        struct line *line = w.add_line();
        struct call *call = call_create(line);
        line->cur_call = call;
        if (with_dialog) {
            osip_message_t *answer = parse(k486);
            // The 486 is used for its To tag. The dialog keeps its own copies, so the answer can
            // be freed right away.
            osip_dialog_init_as_uac(&call->dialog, answer);
            osip_message_free(answer);
        }
        osip_transaction_t tr;
        memset(&tr, 0, sizeof(tr));
        tr.reserved1 = &w.app;
        osip_message_t *invite = parse(invite_text("sip:2002@127.0.0.3", ""));
        // last_response stays null from the memset, which is how this transaction looks when no
        // answer came in.
        tr.orig_request = invite;
        call->inv_trans = &tr;
        w.alias->inv_trans = &tr;

        kill_transaction(0, &tr);
        EXPECT_EQ(call->inv_trans, nullptr);
        if (with_dialog) {
            EXPECT_EQ(w.alias->state, 1);
            EXPECT_FALSE(register_timer_armed(w, w.alias));
            EXPECT_FALSE(register_timer_armed(w, backup));
        } else {
            EXPECT_EQ(w.alias->state, 0);
            EXPECT_TRUE(register_timer_armed(w, w.alias));
            EXPECT_TRUE(register_timer_armed(w, backup));
            EXPECT_EQ(w.alias->inv_trans, nullptr);
        }
        // tr is declared after w and so ends first. It must leave the finished list, and the
        // account must drop its pointer, before w is torn down; in the dialog case nothing above
        // has checked that the account let go.
        klist_pop(&w.app.phone.finished_trans);
        w.alias->inv_trans = nullptr;
        osip_message_free(invite);
    }
}

// With reserved1 null there is no way from the transaction to the application's finished list, so
// kill_transaction has to return without queueing anything.
TEST(send, ended_transaction_without_instance_is_left_alone)
{
    world w;
    osip_transaction_t tr;
    memset(&tr, 0, sizeof(tr));
    kill_transaction(0, &tr);
    EXPECT_EQ(w.app.phone.finished_trans.count, 0);
}

TEST(send, reinvite_transaction_forgotten_on_its_end)
{
    world w;
    struct line *line = w.add_line();
    struct call *call = call_create(line);
    klist_push_back(&line->pending_calls, call);
    osip_transaction_t tr;
    memset(&tr, 0, sizeof(tr));
    tr.reserved1 = &w.app;
    osip_message_t *invite = parse(invite_text("sip:2002@127.0.0.3", ""));
    tr.orig_request = invite;
    call->reinv_trans = &tr;
    // The link is cleared at the end itself, with the call only among the pending ones; no
    // phone_trans_remove is needed for it.
    kill_transaction(0, &tr);
    EXPECT_EQ(call->reinv_trans, nullptr);
    // Take it off the ended list by hand: it does not live in the stack.
    klist_pop(&w.app.phone.finished_trans);
    osip_message_free(invite);
}

TEST(send, answered_bye_is_forgotten_by_the_account)
{
    world w;
    osip_transaction_t tr;
    memset(&tr, 0, sizeof(tr));
    tr.reserved1 = &w.app;
    w.alias->bye_trans = &tr;
    std::string ok = k486;
    // Turns the 486 into a 200 to BYE. Both handlers below get this same message, so what differs
    // is which callback ran, not the status inside.
    ok.replace(0, strlen("SIP/2.0 486 Busy Here"), "SIP/2.0 200 OK");
    ok.replace(ok.find("2 INVITE"), 8, "3 BYE");
    osip_message_t *answer = parse(ok);
    // A 5xx to BYE changes nothing; a 2xx forgets it.
    nict_status_err_received(0, &tr, answer);
    EXPECT_EQ(w.alias->bye_trans, &tr);
    nict_status_2xx_received(0, &tr, answer);
    EXPECT_EQ(w.alias->bye_trans, nullptr);
    osip_message_free(answer);
}

// The line has no call, so neither handler finds anything to update. The message keeps its 486
// start line in both calls and only its CSeq names REFER. Nothing is asserted: the test passes if
// both handlers return normally. The answer is also last_response, but tr is never freed, so it is
// freed once, here.
TEST(send, refer_answer_without_session_or_call_is_only_logged)
{
    world w;
    w.add_line();
    osip_transaction_t tr;
    memset(&tr, 0, sizeof(tr));
    tr.reserved1 = &w.app;
    std::string ok = k486;
    ok.replace(ok.find("2 INVITE"), 8, "3 REFER");
    osip_message_t *answer = parse(ok);
    tr.last_response = answer;
    nict_status_4xx_received(0, &tr, answer);
    nict_status_2xx_received(0, &tr, answer);
    osip_message_free(answer);
}

// get_contact_from_msg looks up the From user and get_contact_from_received_msg the To user. In
// the first message 1001 is known and 2002 is not; the edited one reverses this with 9999 and
// 1002. An unknown From user gives null until gi_cid_fw_mode is 1, then the default contact. The
// replaced lengths, 15 and 13, cover exactly the searched text.
TEST(send, contacts_of_messages)
{
    world w;
    osip_message_t *msg = parse(k486); // From 1001, To 2002
    EXPECT_STREQ(get_username_from_msg(msg), "1001");
    EXPECT_EQ(get_contact_from_msg(msg, w.alias), w.contact);
    EXPECT_EQ(get_contact_from_received_msg(msg, w.alias), nullptr);
    osip_message_free(msg);

    std::string other = k486;
    other.replace(other.find("From: <sip:1001"), 15, "From: <sip:9999");
    other.replace(other.find("To: <sip:2002"), 13, "To: <sip:1002");
    msg = parse(other);
    EXPECT_EQ(get_contact_from_msg(msg, w.alias), nullptr);
    gi_cid_fw_mode = 1;
    EXPECT_EQ(get_contact_from_msg(msg, w.alias), w.alias->default_contact);
    EXPECT_EQ(get_contact_from_received_msg(msg, w.alias), w.contact2);
    osip_message_free(msg);

    // A made-up, non-null address: clear_alias_reg_trans may reset the pointer but must not follow
    // it. The retry count is set on the other contact to show that more than one contact is
    // cleared.
    w.contact->reg_trans = reinterpret_cast<osip_transaction_t *>(0x10);
    w.contact2->reg_retries = 4;
    EXPECT_EQ(clear_alias_reg_trans(w.alias), 0);
    EXPECT_EQ(w.contact->reg_trans, nullptr);
    EXPECT_EQ(w.contact2->reg_retries, 0);
}

// The first call sets the zone; later ones leave TZ as they find it. Run in
// a fresh process (other tests of this program may have called it).
TEST(send, set_tz_only_once)
{
    // The style is a global flag, so it is saved here and put back at the end. "threadsafe" runs
    // the test program anew for the child, whereas a plain fork would inherit whether set_tz has
    // already run.
    std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code, 0 only if the first call replaced CET with GMT+0
    // and the second left CET alone. Its changes to TZ end with it and don't reach the other
    // tests.
    EXPECT_EXIT(
        {
            setenv("TZ", "CET", 1);
            set_tz();
            bool first = strcmp(getenv("TZ"), "GMT+0") == 0;
            setenv("TZ", "CET", 1);
            set_tz();
            bool later = strcmp(getenv("TZ"), "CET") == 0;
            exit(first && later ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

} // namespace
