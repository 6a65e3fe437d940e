// Tests of the agent's re-sending and duplicate suppression, end to end in
// one process: a far end on a loopback socket sends INVITEs, ACKs, CANCELs
// and answers to the agent's real SIP socket; the agent's main-loop turn
// runs the transport, the real stack transactions and the timer list, and
// the test clock steps time through the re-send periods.
#include "build_fixture.h"
#include "osip_fault.h"

#include "gw_clock.h"
#include "shared/test_clock.h"
#include "net/resend.h"
#include "net/transport.h"
#include "sip/call.h"
#include "sip/sip_build.h"
#include "sip/sip_build_resp.h"
#include "sip/sip_send.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>

using namespace sipworld;

namespace {

int count_starting(const std::vector<std::string> &got, const std::string &start)
{
    int n = 0;
    for (const std::string &d : got)
        if (d.rfind(start, 0) == 0)
            n++;
    return n;
}

void drop_all(osip_list_t *list, osip_t *osip)
{
    while (osip_list_size(list) > 0) {
        osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(list, 0));
        osip_remove_transaction(osip, tr);
        osip_transaction_free(tr);
    }
}

// The agent on 127.0.0.1 with its SIP socket in the loop, a far end beside
// it, and a root whose test clock the test steps.
struct loop_world : world {
    std::string root;
    int agent_fd = -1;
    int peer_fd = -1;
    int agent_port = 0;
    int peer_port = 0;
    std::vector<std::string> got; // every datagram the far end received, in order

    loop_world()
    {
        root = test_clock::make_root("/tmp/gwrs.XXXXXX");
        if (!gs_buffer)
            gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE));
        agent_fd = bound_socket(&agent_port);
        peer_fd = bound_socket(&peer_port);
        app.phone.sock = agent_fd;
        ksock_register(&app.socks, agent_fd, transport_on_writable, transport_on_readable,
                       transport_on_error, &app);
        set_text(&app.phone.public_addr, ("127.0.0.1:" + std::to_string(agent_port)).c_str());
        // The test answers the INVITEs itself, as a handler would: the
        // agent's own admission stays out of the way.
        osip_set_message_callback(app.phone.osip, OSIP_IST_INVITE_RECEIVED,
                                  [](int, osip_transaction_t *, osip_message_t *) {});
        step(0);
    }

    ~loop_world()
    {
        osip_t *osip = app.phone.osip;
        drop_all(&osip->osip_ist_transactions, osip);
        drop_all(&osip->osip_nist_transactions, osip);
        drop_all(&osip->osip_ict_transactions, osip);
        drop_all(&osip->osip_nict_transactions, osip);
        while (app.phone.finished_trans.count > 0)
            klist_pop(&app.phone.finished_trans);
        close(peer_fd);
        test_clock::remove_root(root);
    }

    static int bound_socket(int *port)
    {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
        *port = ntohs(a.sin_port);
        return fd;
    }

    // Moves the test clock `ms` forward (both clocks, at the next turn).
    void step(int64_t ms) { test_clock::step(root, ms); }

    // A few turns of the agent's loop; what reached the far end is kept.
    void turns(int n = 2)
    {
        for (int i = 0; i < n; i++) {
            app_run_once(&app);
            collect();
        }
    }

    void collect()
    {
        char buf[GS_BUFFER_SIZE];
        for (;;) {
            ssize_t n = recv(peer_fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0)
                return;
            got.push_back(std::string(buf, n));
        }
    }

    void peer_send(const std::string &text)
    {
        struct sockaddr_in a;
        memset(&a, 0, sizeof(a));
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(agent_port);
        sendto(peer_fd, text.data(), text.size(), 0, reinterpret_cast<struct sockaddr *>(&a),
               sizeof(a));
        turns();
    }

    // An INVITE of the far end; `extra` goes among its headers.
    std::string invite(const std::string &branch = "z9hG4bKfar1", const std::string &extra = "")
    {
        return "INVITE sip:1001@127.0.0.1:" + std::to_string(agent_port) +
               " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(peer_port) + ";branch=" + branch +
               "\r\n"
               "From: <sip:2002@example.com>;tag=far\r\n"
               "To: <sip:1001@example.com>\r\n"
               "Call-ID: rs1@127.0.0.1\r\nCSeq: 7 INVITE\r\n"
               "Contact: <sip:2002@127.0.0.1:" +
               std::to_string(peer_port) + ">\r\n" + extra + "Content-Length: 0\r\n\r\n";
    }

    // The far end's ACK (or CANCEL) of our answer with To tag `to_tag`.
    std::string request(const std::string &method, const std::string &to_tag,
                        const std::string &cseq = "7", const std::string &branch = "z9hG4bKfar2")
    {
        std::string to = "To: <sip:1001@example.com>" + (to_tag.empty() ? "" : ";tag=" + to_tag);
        return method + " sip:1001@127.0.0.1:" + std::to_string(agent_port) +
               " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(peer_port) + ";branch=" + branch +
               "\r\n"
               "From: <sip:2002@example.com>;tag=far\r\n" +
               to + "\r\nCall-ID: rs1@127.0.0.1\r\nCSeq: " + cseq + " " + method +
               "\r\nContent-Length: 0\r\n\r\n";
    }

    osip_transaction_t *server_transaction()
    {
        osip_list_t *ist = &app.phone.osip->osip_ist_transactions;
        return osip_list_size(ist) > 0
                   ? static_cast<osip_transaction_t *>(osip_list_get(ist, 0))
                   : nullptr;
    }

    // Answers the INVITE of the server transaction as a handler does, with
    // To tag "near", and runs the turns that send it.
    void answer(osip_transaction_t *tr, int status)
    {
        osip_message_t *resp = nullptr;
        ASSERT_EQ(build_response_msg(&resp, tr->orig_request, &app.phone, status), 0);
        osip_to_set_tag(resp->to, osip_strdup("near"));
        osip_event_t *evt = osip_new_outgoing_sipmessage(resp);
        evt->transactionid = tr->transactionid;
        osip_transaction_add_event(tr, evt);
        turns();
    }

    // The far end calls; its INVITE is answered with `status`.
    osip_transaction_t *call_in(int status)
    {
        peer_send(invite());
        osip_transaction_t *tr = server_transaction();
        EXPECT_NE(tr, nullptr);
        if (tr)
            answer(tr, status);
        return tr;
    }

    // Steps the clock `ms` at a time, `times` times, with turns after each.
    void pass(int64_t ms, int times)
    {
        for (int i = 0; i < times; i++) {
            step(ms);
            turns();
        }
    }

    int resend_count() { return app.phone.resend_list.count; }
};

// Without an ACK a 200 leaves 20 times, 500 ms apart: 19 re-sends, the tick
// at 10 s finding the record expired.
TEST(resend, two_hundred_without_ack_goes_twenty_times)
{
    loop_world w;
    w.call_in(200);
    ASSERT_EQ(count_starting(w.got, "SIP/2.0 200"), 1);
    w.pass(500, 24);
    EXPECT_EQ(count_starting(w.got, "SIP/2.0 200"), 20);
    std::vector<std::string> copies;
    for (const std::string &d : w.got)
        if (d.rfind("SIP/2.0 200", 0) == 0)
            copies.push_back(d);
    for (const std::string &d : copies)
        EXPECT_EQ(d, copies[0]);
    // Expired, yet kept until a message arrives and purges it.
    EXPECT_EQ(w.resend_count(), 1);
    w.peer_send("OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                std::to_string(w.peer_port) +
                ";branch=z9hG4bKo\r\nFrom: <sip:2002@example.com>;tag=o\r\n"
                "To: <sip:1001@example.com>\r\nCall-ID: o1\r\nCSeq: 1 OPTIONS\r\n"
                "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(w.resend_count(), 0);
}

TEST(resend, ack_after_the_third_copy_stops_them)
{
    loop_world w;
    w.call_in(200);
    w.pass(500, 2);
    ASSERT_EQ(count_starting(w.got, "SIP/2.0 200"), 3);
    w.peer_send(w.request("ACK", "near"));
    EXPECT_EQ(w.resend_count(), 0);
    w.pass(500, 6);
    EXPECT_EQ(count_starting(w.got, "SIP/2.0 200"), 3);
}

struct ack_case {
    const char *name;
    const char *to_tag;
    const char *cseq;
};

// ACKs that acknowledge nothing: they remove no record and go on.
const ack_case kStrayAcks[] = {
    {"without_to_tag", "", "7"},
    {"other_to_tag", "other", "7"},
    {"other_cseq", "near", "8"},
};

class resend_stray_ack : public ::testing::TestWithParam<ack_case> {};

TEST_P(resend_stray_ack, removes_nothing)
{
    loop_world w;
    w.call_in(200);
    w.peer_send(w.request("ACK", GetParam().to_tag, GetParam().cseq));
    EXPECT_EQ(w.resend_count(), 1);
    w.pass(500, 2);
    EXPECT_EQ(count_starting(w.got, "SIP/2.0 200"), 3);
}

INSTANTIATE_TEST_SUITE_P(table, resend_stray_ack, ::testing::ValuesIn(kStrayAcks),
                         param_name());

TEST(resend, provisional_other_than_180_is_never_resent)
{
    loop_world w;
    osip_transaction_t *tr = w.call_in(183);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(w.resend_count(), 0);
    w.pass(61000, 3);
    EXPECT_EQ(count_starting(w.got, "SIP/2.0 183"), 1);
}

// A 180 is re-sent every 60 s while the call may ring: with the default
// no-answer time of 180 s at 60 s and 120 s; the tick at 180 s finds it
// expired (170 s).
TEST(resend, ringing_is_resent_every_minute_while_the_call_may_ring)
{
    loop_world w;
    w.call_in(180);
    w.pass(60000, 4);
    EXPECT_EQ(count_starting(w.got, "SIP/2.0 180"), 3);
}

TEST(resend, ringing_with_the_shortest_no_answer_time_is_never_resent)
{
    loop_world w;
    unanswer_exp = 32000; // expires at 22 s, before the first re-send
    w.call_in(180);
    w.pass(60000, 2);
    EXPECT_EQ(count_starting(w.got, "SIP/2.0 180"), 1);
}

// A final answer stops the re-sends of the transaction's earlier answers: a
// 486 is never followed by re-sent 180s.
TEST(resend, final_answer_stops_the_ringing)
{
    loop_world w;
    osip_transaction_t *tr = w.call_in(180);
    ASSERT_NE(tr, nullptr);
    ASSERT_EQ(w.resend_count(), 1);
    w.answer(tr, 486);
    EXPECT_EQ(w.resend_count(), 0);
    w.peer_send(w.request("ACK", "near", "7", "z9hG4bKfar1"));
    w.pass(60000, 3);
    EXPECT_EQ(count_starting(w.got, "SIP/2.0 180"), 1);
    EXPECT_GE(count_starting(w.got, "SIP/2.0 486"), 1);
}

// A 200 after a 180 replaces it: only the 200 is re-sent, until its ACK.
TEST(resend, two_hundred_after_ringing_ends_the_ringing_record)
{
    loop_world w;
    osip_transaction_t *tr = w.call_in(180);
    ASSERT_NE(tr, nullptr);
    w.answer(tr, 200);
    EXPECT_EQ(w.resend_count(), 1);
    w.pass(500, 1);
    EXPECT_EQ(count_starting(w.got, "SIP/2.0 200"), 2);
    w.peer_send(w.request("ACK", "near"));
    EXPECT_EQ(w.resend_count(), 0);
    w.pass(60000, 2);
    EXPECT_EQ(count_starting(w.got, "SIP/2.0 180"), 1);
}

// A CANCEL removes the newest answer it names, and always reaches the stack.
TEST(resend, cancel_removes_the_ringing_and_goes_on)
{
    loop_world w;
    w.call_in(180);
    ASSERT_EQ(w.resend_count(), 1);
    int nist = osip_list_size(&w.app.phone.osip->osip_nist_transactions);
    w.peer_send(w.request("CANCEL", "", "7", "z9hG4bKfar1"));
    EXPECT_EQ(w.resend_count(), 0);
    EXPECT_EQ(osip_list_size(&w.app.phone.osip->osip_nist_transactions), nist + 1);
    w.pass(60000, 2);
    EXPECT_EQ(count_starting(w.got, "SIP/2.0 180"), 1);
}

// --- the records and filters in the agent, without the far end ------------

// A copy of an answer kept on the re-send list as the send path keeps it.
void keep(loop_world &w, const std::string &text, int interval, int life)
{
    osip_message_t *msg = parse(text);
    ASSERT_NE(msg, nullptr);
    ASSERT_EQ(resend_keep_answer(&w.app, &w.app.phone, msg, "127.0.0.1", w.peer_port, interval,
                                 life),
              0);
    osip_message_free(msg);
}

std::string answer_text(int status, const char *reason)
{
    return "SIP/2.0 " + std::to_string(status) + " " + reason +
           "\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKfar1\r\n"
           "From: <sip:2002@example.com>;tag=far\r\n"
           "To: <sip:1001@example.com>;tag=near\r\n"
           "Call-ID: rs1@127.0.0.1\r\nCSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n";
}

osip_event_t *event_of(const std::string &text)
{
    return osip_parse(text.data(), text.size());
}

TEST(resend, an_ack_matching_the_180_and_the_200_removes_both)
{
    loop_world w;
    keep(w, answer_text(180, "Ringing"), 60000, 170);
    keep(w, answer_text(200, "OK"), 500, 10);
    ASSERT_EQ(w.resend_count(), 2);
    osip_event_t *ack = event_of(w.request("ACK", "near"));
    EXPECT_EQ(transport_resend_filter(&w.app, ack), 0); // no call: the ACK goes on
    EXPECT_EQ(w.resend_count(), 0);
    osip_event_free(ack);
    EXPECT_EQ(ktimer_get_timeout(&w.app.timers), -1); // both timers cancelled
}

// Destroying a record ends its timer: the list's destroy leaves nothing
// that could fire on a freed record.
TEST(resend, destroyed_record_never_fires)
{
    loop_world w;
    keep(w, answer_text(200, "OK"), 500, 10);
    keep(w, answer_text(180, "Ringing"), 60000, 170);
    klist_destroy(&w.app.phone.resend_list);
    EXPECT_EQ(ktimer_get_timeout(&w.app.timers), -1);
    w.pass(60000, 2);
    EXPECT_TRUE(w.got.empty());
}

TEST(resend, cancel_removes_only_the_newest_match)
{
    loop_world w;
    keep(w, answer_text(180, "Ringing"), 60000, 170);
    keep(w, answer_text(180, "Ringing"), 60000, 170);
    osip_event_t *cancel = event_of(w.request("CANCEL", ""));
    EXPECT_EQ(transport_resend_filter(&w.app, cancel), 0);
    EXPECT_EQ(w.resend_count(), 1);
    osip_event_free(cancel);
}

TEST(resend, stop_matches_call_id_cseq_and_branch)
{
    loop_world w;
    keep(w, answer_text(180, "Ringing"), 60000, 170);
    std::string other = answer_text(180, "Ringing");
    other.replace(other.find("z9hG4bKfar1"), 11, "z9hG4bKfar9");
    keep(w, other, 60000, 170);
    osip_message_t *busy = parse(answer_text(486, "Busy Here"));
    EXPECT_EQ(resend_stop_transaction(&w.app, busy), 1);
    EXPECT_EQ(w.resend_count(), 1);
    // Another Call-ID or CSeq names another transaction.
    osip_free(busy->call_id->number);
    busy->call_id->number = osip_strdup("rs2");
    EXPECT_EQ(resend_stop_transaction(&w.app, busy), 0);
    osip_message_free(busy);
}

// --- kept ACKs and INVITEs -----------------------------------------------------

// The ACK we sent for a 2xx: a 2xx re-sent by the far end within 10 s gets
// the same ACK again and goes no further; after 10 s it reaches the stack.
TEST(resend, two_hundred_resent_after_our_ack_gets_the_same_ack)
{
    loop_world w;
    std::string ack_text = "ACK sip:2002@127.0.0.1:" + std::to_string(w.peer_port) +
                           " SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:" +
                           std::to_string(w.agent_port) +
                           ";rport;branch=z9hG4bK77\r\n"
                           "From: <sip:1001@example.com>;tag=near\r\n"
                           "To: <sip:2002@example.com>;tag=far\r\n"
                           "Call-ID: out1@127.0.0.1\r\nCSeq: 2 ACK\r\nContent-Length: 0\r\n\r\n";
    struct rerecv_msg *kept =
        rerecv_keep(&w.app, w.line, parse(ack_text), "127.0.0.1", w.peer_port);
    ASSERT_NE(kept, nullptr);
    rerecv_send(kept);
    w.turns();
    ASSERT_EQ(count_starting(w.got, "ACK "), 1);

    std::string ok = "SIP/2.0 200 OK\r\n"
                     "Via: SIP/2.0/UDP 127.0.0.1:" +
                     std::to_string(w.agent_port) +
                     ";rport;branch=z9hG4bK11\r\n"
                     "From: <sip:1001@example.com>;tag=near\r\n"
                     "To: <sip:2002@example.com>;tag=far\r\n"
                     "Call-ID: out1@127.0.0.1\r\nCSeq: 2 INVITE\r\nContent-Length: 0\r\n\r\n";
    w.peer_send(ok);
    w.peer_send(ok);
    ASSERT_EQ(count_starting(w.got, "ACK "), 3);
    for (const std::string &d : w.got)
        EXPECT_EQ(d, w.got[0]);
    // A 200 of another INVITE (another CSeq) gets nothing.
    std::string other = ok;
    other.replace(other.find("CSeq: 2"), 7, "CSeq: 3");
    w.peer_send(other);
    EXPECT_EQ(count_starting(w.got, "ACK "), 3);
    // After 10 s the record is gone and the 200 reaches the stack.
    w.step(10001);
    w.peer_send(ok);
    EXPECT_EQ(count_starting(w.got, "ACK "), 3);
    EXPECT_EQ(w.app.phone.rerecv_list.count, 0);
}

// A retransmission of an INVITE we answered goes no further when it is the
// same byte for byte; any other byte lets it through.
TEST(resend, identical_invite_is_absorbed)
{
    loop_world w;
    osip_message_t *invite = parse(w.invite());
    ASSERT_NE(invite, nullptr);
    ASSERT_NE(rerecv_keep(&w.app, w.line, invite, nullptr, 0), nullptr);

    w.peer_send(w.invite());
    EXPECT_EQ(osip_list_size(&w.app.phone.osip->osip_ist_transactions), 0);
    w.peer_send(w.invite("z9hG4bKfar1", "Subject: x\r\n"));
    EXPECT_EQ(osip_list_size(&w.app.phone.osip->osip_ist_transactions), 1);
    // An INVITE kept for 10 s: then the same bytes go on.
    drop_all(&w.app.phone.osip->osip_ist_transactions, w.app.phone.osip);
    w.step(10001);
    w.peer_send(w.invite());
    EXPECT_EQ(osip_list_size(&w.app.phone.osip->osip_ist_transactions), 1);
    EXPECT_EQ(w.app.phone.rerecv_list.count, 0);
}

// --- the ACK of a re-sent 200 and the call's media ------------------------------

// A call we answered in a dialog the far end's ACK matches.
struct ack_world : loop_world {
    struct call *call = nullptr;
    ack_world()
    {
        add_line();
        call = call_create(line);
        line->cur_call = call;
        osip_message_t *inv = parse(invite());
        osip_message_t *ok = nullptr;
        osip_message_clone(inv, &ok);
        osip_message_set_status_code(ok, 200);
        osip_to_set_tag(ok->to, osip_strdup("near"));
        sipmsg_dialog_init_as_uas(&call->dialog, inv, ok);
        osip_message_free(inv);
        osip_message_free(ok);
    }
    std::string ack_with(const std::string &type, const std::string &body)
    {
        std::string text = request("ACK", "near");
        text.replace(text.find("Content-Length: 0"), 17,
                     "Content-Type: " + type + "\r\nContent-Length: " +
                         std::to_string(body.size()));
        return text + body;
    }
};

const char *kAnswerSdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                         "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

struct process_case {
    const char *name;
    int offered;     // the INVITE carried the offer
    int current;     // the call is its line's current call
    int stun;        // a STUN server is configured
    const char *type; // Content-Type of the ACK's body; null: no body
    int consumed;    // transport_process_ack's result
    int takes_sdp;   // the call's remote description is the ACK's
};

const process_case kProcessCases[] = {
    {"answer_in_the_ack", 0, 1, 0, "application/sdp", 0, 1},
    {"answer_type_in_any_case", 0, 1, 0, "Application/SDP", 0, 1},
    {"body_not_sdp", 0, 1, 0, "text/plain", 1, 0},
    {"no_body", 0, 1, 0, nullptr, 0, 0},
    {"offer_was_ours_in_the_invite", 1, 1, 0, "application/sdp", 1, 0},
    {"stun_media_waited_for_the_ack", 1, 1, 1, nullptr, 1, 0},
    {"not_the_current_call", 0, 0, 0, "application/sdp", 0, 0},
};

class resend_process_ack : public ::testing::TestWithParam<process_case> {};

TEST_P(resend_process_ack, by_call_and_body)
{
    ack_world w;
    const process_case &c = GetParam();
    w.call->i_sdp_flag = c.offered;
    if (!c.current)
        w.line->cur_call = nullptr;
    gi_is_stun = c.stun;
    std::string text = c.type ? w.ack_with(c.type, kAnswerSdp) : w.request("ACK", "near");
    osip_message_t *ack = parse(text);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(transport_process_ack(&w.app, ack), c.consumed);
    EXPECT_EQ(w.call->remote_sdp != nullptr, c.takes_sdp == 1);
    osip_message_free(ack);
    gi_is_stun = 0;
    if (!c.current)
        w.line->cur_call = w.call;
}

INSTANTIATE_TEST_SUITE_P(table, resend_process_ack, ::testing::ValuesIn(kProcessCases),
                         param_name());

// An answer in the ACK whose last line is a media line without a format,
// ended by a bare line feed: the library's SDP parser reads past the end of
// such a text, so the body is read through the padded parse and never
// beyond its own bytes (the sanitizer build catches a read past them).
TEST(resend, ack_answer_ending_in_a_formatless_media_line_stays_within_the_body)
{
    ack_world w;
    w.call->i_sdp_flag = 0;
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\nm=audio 4000 RTP/AVP\n";
    osip_message_t *ack = parse(w.ack_with("application/sdp", sdp));
    ASSERT_NE(ack, nullptr);
    osip_body_t *body = nullptr;
    ASSERT_GE(osip_message_get_body(ack, 0, &body), 0);
    ASSERT_EQ(body->length, sdp.size()); // the body's bytes are the text, nothing after
    EXPECT_EQ(transport_process_ack(&w.app, ack), 0);
    ASSERT_NE(w.call->remote_sdp, nullptr);
    sdp_media_t *med =
        static_cast<sdp_media_t *>(osip_list_get(&w.call->remote_sdp->m_medias, 0));
    ASSERT_NE(med, nullptr);
    EXPECT_STREQ(med->m_port, "4000");
    EXPECT_EQ(osip_list_size(&med->m_payloads), 0);
    osip_message_free(ack);
}

// An ACK body that does not parse leaves the call as it was ("sdp errror!").
TEST(resend, ack_body_that_does_not_parse_changes_nothing)
{
    ack_world w;
    w.call->i_sdp_flag = 0;
    osip_message_t *ack = parse(w.ack_with("application/sdp", "x=1\r\n"));
    ASSERT_NE(ack, nullptr);
    testing::internal::CaptureStderr();
    int consumed = transport_process_ack(&w.app, ack);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(consumed, 0);
    EXPECT_NE(log.find("sdp errror!"), std::string::npos) << log;
    EXPECT_EQ(w.call->remote_sdp, nullptr);
    osip_message_free(ack);
}

// No description record can be made for the ACK's body: "sdp message init
// error!", the call unchanged.
TEST(resend, ack_body_without_memory_for_its_description_changes_nothing)
{
    ack_world w;
    w.call->i_sdp_flag = 0;
    osip_message_t *ack = parse(w.ack_with("application/sdp", kAnswerSdp));
    ASSERT_NE(ack, nullptr);
    testing::internal::CaptureStderr();
    int consumed = -1;
    {
        osip_alloc_fault fault(sizeof(sdp_message_t));
        consumed = transport_process_ack(&w.app, ack);
        EXPECT_EQ(fault.refused(), 1);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(consumed, 0);
    EXPECT_NE(log.find("sdp message init error!"), std::string::npos) << log;
    EXPECT_EQ(log.find("sdp errror!"), std::string::npos) << log;
    EXPECT_EQ(w.call->remote_sdp, nullptr);
    osip_message_free(ack);
}

// The ACK of a 200 we re-sent reaches transport_process_ack through the
// filter; its result decides whether the stack sees the ACK.
TEST(resend, ack_of_a_resent_200_reaches_the_call)
{
    ack_world w;
    keep(w, answer_text(200, "OK"), 500, 10);
    osip_event_t *ack = event_of(w.ack_with("application/sdp", kAnswerSdp));
    EXPECT_EQ(transport_resend_filter(&w.app, ack), 0);
    EXPECT_NE(w.call->remote_sdp, nullptr);
    osip_event_free(ack);
}

} // namespace
