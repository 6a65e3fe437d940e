// The SIP transport over real loopback sockets: what happens to each kind of
// received datagram, and how queued datagrams leave.
#include "app/app.h"
#include "crypt/crypt.h"
#include "net/net_int.h"
#include "net/relay.h"
#include "net/stun_answer.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/options.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int udp_socket(struct sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)addr, sizeof(*addr));
    socklen_t len = sizeof(*addr);
    getsockname(fd, (struct sockaddr *)addr, &len);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

bool wait_readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1;
}

std::string sip_request(const char *method, const char *branch)
{
    std::string m = method;
    return m + " sip:100@127.0.0.1 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK" +
           branch +
           "\r\n"
           "From: <sip:200@127.0.0.1>;tag=f1\r\n"
           "To: <sip:100@127.0.0.1>\r\n"
           "Call-ID: " +
           branch + "@127.0.0.1\r\nCSeq: 1 " + m +
           "\r\n"
           "Contact: <sip:200@127.0.0.1:5062>\r\n"
           "Content-Length: 0\r\n\r\n";
}

std::string sip_response(const char *branch)
{
    return std::string("SIP/2.0 200 OK\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK") +
           branch +
           "\r\n"
           "From: <sip:200@127.0.0.1>;tag=f1\r\n"
           "To: <sip:100@127.0.0.1>;tag=t1\r\n"
           "Call-ID: r@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

struct stun_reply {
    int verdict;
    uint32_t addr;
    uint16_t port;
    int calls;
};
stun_reply g_stun;

int fake_stun_check(struct phone *, const char *bytes, int length, const struct sockaddr_in *,
                    struct stun_answer *answer)
{
    g_stun.calls++;
    if (length < 20 || bytes[0] != 0x01 || bytes[1] != 0x01)
        return STUN_NOT_STUN;
    answer->mapped_addr = g_stun.addr;
    answer->mapped_port = g_stun.port;
    return g_stun.verdict;
}

int count_transactions(osip_t *osip)
{
    return osip_list_size(&osip->osip_ict_transactions) +
           osip_list_size(&osip->osip_ist_transactions) +
           osip_list_size(&osip->osip_nict_transactions) +
           osip_list_size(&osip->osip_nist_transactions);
}

void free_all(osip_list_t *list, osip_t *osip)
{
    while (osip_list_size(list) > 0) {
        osip_transaction_t *tr = (osip_transaction_t *)osip_list_get(list, 0);
        osip_remove_transaction(osip, tr);
        osip_transaction_free2(tr);
    }
}

class transport : public ::testing::Test {
protected:
    struct app *app = nullptr;
    int sip_fd = -1;
    int peer_fd = -1;
    struct sockaddr_in sip_addr {};
    struct sockaddr_in peer_addr {};
    struct ksock *ks = nullptr;

    void SetUp() override
    {
        if (gs_buffer == nullptr)
            gs_buffer = (char *)calloc(1, GS_BUFFER_SIZE);
        app = (struct app *)calloc(1, sizeof(struct app));
        obj_header_init(&app->hdr, "app", nullptr, nullptr);
        ASSERT_EQ(phone_init(&app->phone, app), 0);
        ASSERT_EQ(klist_init(&app->socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp), 0);
        ASSERT_EQ(ktimer_init(&app->timers, nullptr), 0);
        sip_fd = udp_socket(&sip_addr);
        peer_fd = udp_socket(&peer_addr);
        app->phone.sock = sip_fd;
        ASSERT_EQ(ksock_register(&app->socks, sip_fd, transport_on_writable, transport_on_readable,
                                 transport_on_error, app),
                  0);
        ks = ksock_find(&app->socks, sip_fd);
        ASSERT_NE(ks, nullptr);
        ASSERT_EQ(transport_compile_spam(), 0);
        g_stun = {STUN_ACCEPTED, 0x0a000001, 5060, 0};
    }

    void TearDown() override
    {
        osip_t *osip = app->phone.sip_stack;
        free_all(&osip->osip_ict_transactions, osip);
        free_all(&osip->osip_ist_transactions, osip);
        free_all(&osip->osip_nict_transactions, osip);
        free_all(&osip->osip_nist_transactions, osip);
        klist_destroy(&app->socks);
        ktimer_destroy(&app->timers);
        phone_destroy(&app->phone);
        osip_release(osip);
        close(sip_fd);
        close(peer_fd);
        free(app);
        transport_free_spam();
        gi_spam_filter = 0;
        gi_fast_crypt = 0;
        gi_rc4_crypt = 0;
        gi_is_stun = 0;
        g_stun_ok = 0;
        transport_stun_check = stun_check_answer;
    }

    // Sends `data` from the peer and lets the transport take it.
    int deliver(const std::string &data)
    {
        sendto(peer_fd, data.data(), data.size(), 0, (struct sockaddr *)&sip_addr,
               sizeof(sip_addr));
        EXPECT_TRUE(wait_readable(sip_fd));
        return transport_recv(ks);
    }

    std::string peer_receive()
    {
        char buf[4096];
        if (!wait_readable(peer_fd))
            return "<nothing>";
        ssize_t n = recv(peer_fd, buf, sizeof(buf), 0);
        return n < 0 ? std::string("<error>") : std::string(buf, (size_t)n);
    }

    std::string peer_source()
    {
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &peer_addr.sin_addr, addr, sizeof(addr));
        return std::string(addr) + ":" + std::to_string(ntohs(peer_addr.sin_port));
    }
};

// --- received datagrams and their fate --------------------------------------

enum fate { DROPPED, NEW_TRANSACTION, STUN_TAKEN };

struct datagram_case {
    const char *name;
    std::string data;
    int spam_on;
    int stun_on;
    fate expect;
    bool stamps_traffic;
};

std::string stun_binding_response()
{
    std::string s("\x01\x01\x00\x0c", 4);
    s += std::string(16, '\x42');
    s += std::string("\x00\x01\x00\x08\x00\x01\x13\xc4\x0a\x00\x00\x01", 12);
    return s;
}

const std::string kSpamBye = "BYE sip:100@127.0.0.1 SIP/2.0 User-Agent: RTC/1.2\r\n\r\n";
const std::string kByeSpamAcrossLines = "BYE sip:100@127.0.0.1 SIP/2.0\r\nUser-Agent: RTC/1.2\r\n\r\n";

class transport_fate : public transport, public ::testing::WithParamInterface<datagram_case> {};

const datagram_case kCases[] = {
    {"request", sip_request("OPTIONS", "a1"), 0, 0, NEW_TRANSACTION, true},
    {"invite", sip_request("INVITE", "a2"), 0, 0, NEW_TRANSACTION, true},
    {"garbage", "hello, this is not SIP\r\n\r\n", 0, 0, DROPPED, true},
    {"empty_lines", "\r\n\r\n", 0, 0, DROPPED, true},
    {"unmatched_response", sip_response("a3"), 0, 0, DROPPED, true},
    {"ack_without_invite", sip_request("ACK", "a4"), 0, 0, DROPPED, true},
    {"spam_bye_on_one_line", kSpamBye, 1, 0, DROPPED, false},
    {"spam_filter_off", kSpamBye, 0, 0, DROPPED, true},
    {"bye_spam_across_lines_passes", kByeSpamAcrossLines, 1, 0, DROPPED, true},
    {"request_with_spam_on", sip_request("OPTIONS", "a5"), 1, 0, NEW_TRANSACTION, true},
    {"stun_answer", stun_binding_response(), 0, 1, STUN_TAKEN, true},
    {"stun_answer_without_stun_server", stun_binding_response(), 0, 0, DROPPED, true},
    {"request_with_stun_on", sip_request("OPTIONS", "a6"), 0, 1, NEW_TRANSACTION, true},
};

TEST_P(transport_fate, datagram)
{
    const datagram_case &c = GetParam();
    gi_spam_filter = c.spam_on;
    gi_is_stun = c.stun_on;
    transport_stun_check = fake_stun_check;
    app->phone.last_traffic = 0;
    EXPECT_EQ(deliver(c.data), 0);
    EXPECT_EQ(std::string(app->last_source), peer_source());
    EXPECT_EQ(app->phone.last_traffic != 0, c.stamps_traffic);
    osip_t *osip = app->phone.sip_stack;
    EXPECT_EQ(count_transactions(osip), c.expect == NEW_TRANSACTION ? 1 : 0);
    if (c.expect == NEW_TRANSACTION) {
        osip_list_t *list = strncmp(c.data.c_str(), "INVITE", 6) == 0
                                ? &osip->osip_ist_transactions
                                : &osip->osip_nist_transactions;
        ASSERT_EQ(osip_list_size(list), 1);
        osip_transaction_t *tr = (osip_transaction_t *)osip_list_get(list, 0);
        EXPECT_EQ(osip_transaction_get_reserved1(tr), app);
    }
    EXPECT_EQ(g_stun_ok, c.expect == STUN_TAKEN ? 1 : 0);
    // Without a STUN server the filter is never asked.
    if (!c.stun_on) {
        EXPECT_EQ(g_stun.calls, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(table, transport_fate, ::testing::ValuesIn(kCases),
                         param_name());

TEST_F(transport, ack_without_transaction_is_logged_with_its_kind_and_freed)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(deliver(sip_request("ACK", "k11")), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("no transaction found! type = 11"), std::string::npos) << err;
    EXPECT_EQ(count_transactions(app->phone.sip_stack), 0);
}

TEST_F(transport, resent_request_joins_its_transaction)
{
    std::string req = sip_request("OPTIONS", "dup1");
    EXPECT_EQ(deliver(req), 0);
    EXPECT_EQ(deliver(req), 0);
    EXPECT_EQ(count_transactions(app->phone.sip_stack), 1);
}

// The event queue of the only transaction in `list`, or -1.
int queued_events(osip_list_t *list)
{
    if (osip_list_size(list) != 1)
        return -1;
    osip_transaction_t *tr = (osip_transaction_t *)osip_list_get(list, 0);
    return osip_fifo_size(tr->transactionff);
}

TEST_F(transport, resent_requests_queue_their_events_on_the_held_transaction)
{
    osip_t *osip = app->phone.sip_stack;
    std::string options = sip_request("OPTIONS", "q1");
    EXPECT_EQ(deliver(options), 0);
    EXPECT_EQ(deliver(options), 0);
    EXPECT_EQ(queued_events(&osip->osip_nist_transactions), 2);
    std::string invite = sip_request("INVITE", "q2");
    EXPECT_EQ(deliver(invite), 0);
    EXPECT_EQ(deliver(invite), 0);
    EXPECT_EQ(queued_events(&osip->osip_ist_transactions), 2);
    // An ACK with the INVITE's branch joins the INVITE transaction.
    EXPECT_EQ(deliver(sip_request("ACK", "q2")), 0);
    EXPECT_EQ(queued_events(&osip->osip_ist_transactions), 3);
    EXPECT_EQ(count_transactions(osip), 2);
}

// A request whose CSeq names another method is matched where the stack
// looks for it: "OPTIONS" with "CSeq: 1 INVITE" and a held INVITE's branch
// joins that INVITE transaction and opens none of its own.
TEST_F(transport, request_with_another_cseq_method_is_matched_by_its_cseq)
{
    osip_t *osip = app->phone.sip_stack;
    EXPECT_EQ(deliver(sip_request("INVITE", "c1")), 0);
    std::string odd = sip_request("OPTIONS", "c1");
    size_t at = odd.find("CSeq: 1 OPTIONS");
    ASSERT_NE(at, std::string::npos);
    odd.replace(at, strlen("CSeq: 1 OPTIONS"), "CSeq: 1 INVITE");
    EXPECT_EQ(deliver(odd), 0);
    EXPECT_EQ(queued_events(&osip->osip_ist_transactions), 2);
    EXPECT_EQ(osip_list_size(&osip->osip_nist_transactions), 0);
}

// A body may hold NUL bytes: the stack gets the whole datagram and parses
// every part of a multipart body, the binary one included.
TEST_F(transport, body_with_nul_bytes_reaches_the_stack_whole)
{
    const std::string binary("\x01\x00\x02\x00\xff", 5);
    const std::string body = "--b1\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
                             "--b1\r\nContent-Type: application/octet-stream\r\n\r\n" +
                             binary + "\r\n--b1--\r\n";
    std::string req = sip_request("MESSAGE", "nul1");
    size_t at = req.find("Content-Length: 0");
    ASSERT_NE(at, std::string::npos);
    req = req.substr(0, at) + "Content-Type: multipart/mixed;boundary=b1\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(deliver(req), 0);
    osip_t *osip = app->phone.sip_stack;
    ASSERT_EQ(osip_list_size(&osip->osip_nist_transactions), 1);
    osip_nist_execute(osip);
    osip_transaction_t *tr = (osip_transaction_t *)osip_list_get(&osip->osip_nist_transactions, 0);
    ASSERT_NE(tr->orig_request, nullptr);
    ASSERT_EQ(osip_list_size(&tr->orig_request->bodies), 2);
    osip_body_t *part = nullptr;
    ASSERT_GE(osip_message_get_body(tr->orig_request, 1, &part), 0);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(std::string(part->body, part->length), binary);
}

TEST_F(transport, invite_server_transaction_gets_configured_timer_g)
{
    int saved = retransmit_t1;
    retransmit_t1 = 40;
    EXPECT_EQ(deliver(sip_request("INVITE", "g1")), 0);
    osip_t *osip = app->phone.sip_stack;
    ASSERT_EQ(osip_list_size(&osip->osip_ist_transactions), 1);
    osip_transaction_t *tr = (osip_transaction_t *)osip_list_get(&osip->osip_ist_transactions, 0);
    EXPECT_EQ(tr->ist_context->timer_g_length, 40);
    retransmit_t1 = saved;
}

TEST_F(transport, stun_answers_update_public_address_once_start_work)
{
    gi_is_stun = 1;
    transport_stun_check = fake_stun_check;
    g_stun = {STUN_ACCEPTED, 0xc0a80105, 40000, 0};
    EXPECT_EQ(deliver(stun_binding_response()), 0);
    ASSERT_NE(app->phone.public_addr, nullptr);
    EXPECT_STREQ(app->phone.public_addr, "192.168.1.5:40000");
    EXPECT_EQ(app->phone.sip_port, 40000);
    EXPECT_EQ(g_stun_ok, 1);
    EXPECT_GE(ktimer_get_timeout(&app->timers), 29000);
    // A second answer refreshes the address only; 5060 gives the bare address.
    g_stun = {STUN_ACCEPTED, 0xc0a80106, 5060, 0};
    EXPECT_EQ(deliver(stun_binding_response()), 0);
    EXPECT_STREQ(app->phone.public_addr, "192.168.1.6");
    EXPECT_EQ(app->phone.sip_port, 5060);
    EXPECT_EQ(app->timers.items.count, 1);
}

TEST_F(transport, stun_answer_not_ours_is_dropped_and_changes_nothing)
{
    gi_is_stun = 1;
    transport_stun_check = fake_stun_check;
    g_stun = {STUN_REFUSED, 0xc0a80105, 40000, 0};
    EXPECT_EQ(deliver(stun_binding_response()), 0);
    EXPECT_EQ(app->phone.public_addr, nullptr);
    EXPECT_EQ(g_stun_ok, 0);
    EXPECT_EQ(count_transactions(app->phone.sip_stack), 0);
}

// The fast cipher's wire form of a message: P spaces, the text, a NUL, where
// P = 8 - ((length + 1) mod 8), enciphered block by block.
std::string fast_wire(const std::string &text)
{
    std::string padded = std::string(8 - (text.size() + 1) % 8, ' ') + text + std::string(1, '\0');
    fast_encrypt((const unsigned char *)padded.data(), (int)padded.size(),
                 (unsigned char *)&padded[0]);
    return padded;
}

std::string fast_plain(std::string wire)
{
    EXPECT_EQ(fast_decrypt((const unsigned char *)wire.data(), (int)wire.size(),
                           (unsigned char *)&wire[0]),
              0);
    return wire;
}

TEST_F(transport, fast_cipher_short_datagram_passes_undeciphered)
{
    gi_fast_crypt = 1;
    EXPECT_EQ(deliver(fast_wire(sip_request("OPTIONS", "fc1"))), 0);
    EXPECT_EQ(count_transactions(app->phone.sip_stack), 1);
    EXPECT_EQ(deliver("   ab  "), 0);
    EXPECT_STREQ(gs_buffer, "   ab  ") << "7 bytes are not deciphered";
}

TEST_F(transport, fast_cipher_refuses_a_received_length_not_a_multiple_of_8)
{
    gi_fast_crypt = 1;
    app->phone.last_traffic = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(deliver(std::string(12, 'x')), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fast_decrypt() error: len=12"),
              std::string::npos);
    EXPECT_EQ(app->phone.last_traffic, 0) << "dropped before the filters";
}

TEST_F(transport, two_ciphers_send_fast_and_receive_rc4)
{
    gi_fast_crypt = 1;
    gi_rc4_crypt = 1;
    ksock_sendto(&app->socks, sip_fd, "1234567", 7, (struct sockaddr *)&peer_addr,
                 sizeof(peer_addr));
    EXPECT_EQ(transport_send(ks), 0);
    std::string got = peer_receive();
    EXPECT_EQ(fast_plain(got), std::string(8, ' ') + "1234567" + std::string(1, '\0'))
        << "sent with the fast cipher";
    // Received with RC4: a fast-cipher datagram no longer parses, an RC4 one does.
    EXPECT_EQ(deliver(fast_wire(sip_request("OPTIONS", "rc1"))), 0);
    EXPECT_EQ(count_transactions(app->phone.sip_stack), 0);
    std::string req = sip_request("OPTIONS", "rc2");
    struct rc4_ctx ctx;
    rc4_setup(&ctx, (const unsigned char *)"", 0);
    rc4_crypt(&ctx, (unsigned char *)&req[0], (int)req.size());
    EXPECT_EQ(deliver(req), 0);
    EXPECT_EQ(count_transactions(app->phone.sip_stack), 1);
}

// --- sending ------------------------------------------------------------------

TEST_F(transport, send_takes_one_datagram_per_call)
{
    ksock_sendto(&app->socks, sip_fd, "first", 5, (struct sockaddr *)&peer_addr, sizeof(peer_addr));
    ksock_sendto(&app->socks, sip_fd, "second", 6, (struct sockaddr *)&peer_addr,
                 sizeof(peer_addr));
    app->phone.last_traffic = 0;
    EXPECT_EQ(transport_send(ks), 0);
    EXPECT_EQ(peer_receive(), "first");
    EXPECT_NE(app->phone.last_traffic, 0);
    EXPECT_EQ(ks->send_list.count, 1);
    EXPECT_EQ(transport_send(ks), 0);
    EXPECT_EQ(peer_receive(), "second");
    EXPECT_EQ(transport_send(ks), 0) << "empty queue";
}

TEST_F(transport, send_with_stun_server_does_not_stamp_traffic)
{
    gi_is_stun = 1;
    ksock_sendto(&app->socks, sip_fd, "x\r\n", 3, (struct sockaddr *)&peer_addr, sizeof(peer_addr));
    app->phone.last_traffic = 0;
    EXPECT_EQ(transport_send(ks), 0);
    EXPECT_EQ(peer_receive(), "x\r\n");
    EXPECT_EQ(app->phone.last_traffic, 0);
}

struct pad_case {
    const char *name;
    std::string data;
    std::string wire;
};

class transport_pad : public transport, public ::testing::WithParamInterface<pad_case> {};

const pad_case kPadCases[] = {
    {"seven_bytes", "1234567", std::string(8, ' ') + "1234567" + std::string(1, '\0')},
    {"six_bytes", "123456", std::string(" 123456") + std::string(1, '\0')},
    {"two_bytes_in_clear", "\r\n", "\r\n"},
    {"one_byte_in_clear", "x", "x"},
    // (15 + 1) mod 8 is 0, so P is 8: at least one space always goes first.
    {"fifteen_bytes", "123456789abcdef", std::string(8, ' ') + "123456789abcdef" + std::string(1, '\0')},
};

TEST_P(transport_pad, fast_cipher_padding)
{
    const pad_case &c = GetParam();
    gi_fast_crypt = 1;
    ksock_sendto(&app->socks, sip_fd, c.data.data(), (int)c.data.size(),
                 (struct sockaddr *)&peer_addr, sizeof(peer_addr));
    EXPECT_EQ(transport_send(ks), 0);
    std::string got = peer_receive();
    if (c.data.size() > 2)
        got = fast_plain(got);
    EXPECT_EQ(got, c.wire);
}

INSTANTIATE_TEST_SUITE_P(table, transport_pad, ::testing::ValuesIn(kPadCases),
                         param_name());

TEST_F(transport, send_failure_drops_datagram)
{
    struct sockaddr_in bad = peer_addr;
    ksock_sendto(&app->socks, sip_fd, "lost", 4, (struct sockaddr *)&bad, 3);
    EXPECT_EQ(transport_send(ks), -1);
    EXPECT_EQ(ks->send_list.count, 0);
}

TEST_F(transport, relay_path_sends_unciphered_through_the_relay)
{
    // The relay client here was never bound through a server, so its sends
    // fail with "not established": the datagram goes to it, not out of our
    // own socket.
    app->phone.relay = relay_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(app->phone.relay, nullptr);
    gi_fast_crypt = 1;
    ksock_sendto(&app->socks, sip_fd, "1234567", 7, (struct sockaddr *)&peer_addr,
                 sizeof(peer_addr));
    testing::internal::CaptureStderr();
    EXPECT_EQ(transport_send(ks), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("send error:"), std::string::npos);
    EXPECT_EQ(ks->send_list.count, 0) << "a failed datagram is not queued again";
    struct pollfd p = {peer_fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "nothing left through our own socket";
    // Receiving goes through the relay client too; its failure is reported.
    strcpy(app->last_source, "unchanged");
    EXPECT_EQ(transport_recv(ks), -1);
    EXPECT_STREQ(app->last_source, "unchanged");
    relay_close(app->phone.relay);
    app->phone.relay = nullptr;
}

TEST(transport_spam, pattern_is_the_known_one)
{
    EXPECT_EQ(strlen(gs_spam_pattern), 331u);
    ASSERT_EQ(transport_compile_spam(), 0);
    gi_spam_filter = 1;
    const char *match[] = {
        "SIP/2.0 486 Do Not Disturb User-Agent: RTC/1.2 Server: SJLabs-SJPhone/1.0",
        "CANCEL sip:x User-Agent: RTC/1.2 Server: SJLabs-SJPhone/1.0",
        "bye sip:x user-agent: RTC/1.2",
    };
    for (const char *m : match)
        EXPECT_EQ(transport_spam_filter(m), 1) << m;
    const char *pass[] = {
        "BYE sip:x\nUser-Agent: RTC/1.2",
        "BYE sip:x User-Agent: rtc/1.2",
        "INVITE sip:x User-Agent: RTC/1.2",
    };
    for (const char *p : pass)
        EXPECT_EQ(transport_spam_filter(p), 0) << p;
    gi_spam_filter = 0;
    EXPECT_EQ(transport_spam_filter(match[0]), 0);
    transport_free_spam();
}


// --- each cipher on the whole send and receive path -----------------------------

// The far end of a cipher: how it builds a datagram and reads one, with the
// same cipher operations and its own framing.
struct cipher_case {
    const char *name;
    void (*select)(void);
    std::string (*encode)(const std::string &text);
    std::string (*decode)(const std::string &wire);
    bool plain_passes; // a datagram that is no packet of the cipher goes on as received
};

const char *fake_vos_passwd(void *, const char *id)
{
    return strcmp(id, "200") == 0 || strcmp(id, "100") == 0 ? "vos-pw" : nullptr;
}

// A heap copy for the operations that replace the caller's buffer.
char *heap_copy(const std::string &s)
{
    char *p = (char *)malloc(s.size() + 1);
    memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

std::string text_until_nul(const std::string &s)
{
    return s.substr(0, strnlen(s.data(), s.size()));
}

std::string rc4_with(const char *key, std::string s)
{
    struct rc4_ctx ctx;
    rc4_setup(&ctx, (const unsigned char *)key, (int)strlen(key));
    rc4_crypt(&ctx, (unsigned char *)&s[0], (int)s.size());
    return s;
}

std::string et263_with(int type, std::string s)
{
    struct et263_transform *t = type == 2   ? create_convert_8()
                                : type == 3 ? create_parity_exchange_16()
                                : type == 4 ? create_parity_exchange_8()
                                            : create_convert_16();
    t->ops->transform(t, &s[0], (int)s.size(), 40);
    t->ops->release(t);
    return s;
}

std::string replaced_by(int (*op)(char **, int), const std::string &s)
{
    char *p = heap_copy(s);
    int n = op(&p, (int)s.size());
    std::string out = n > 0 ? std::string(p, (size_t)n) : std::string("<refused>");
    free(p);
    return out;
}

const cipher_case kCipherCases[] = {
    {"fast", [] { gi_fast_crypt = 1; }, fast_wire,
     [](const std::string &w) {
         std::string p = fast_plain(w);
         return text_until_nul(p.substr(p.find_first_not_of(' ')));
     }, false},
    {"rc4", [] { gi_rc4_crypt = 1; gs_rc4_key = "k3y"; },
     [](const std::string &t) { return rc4_with("k3y", t); },
     [](const std::string &w) { return rc4_with("k3y", w); }, false},
    {"rc4_empty_key", [] { gi_rc4_crypt = 1; },
     [](const std::string &t) { return rc4_with("", t); },
     [](const std::string &w) { return rc4_with("", w); }, false},
    {"et263_type1", [] { gi_et263_crypt = 1; },
     [](const std::string &t) { return et263_with(1, t); },
     [](const std::string &w) { return et263_with(1, w); }, false},
    {"et263_type2", [] { gi_et263_crypt = 1; gi_et263_crypt_t = 2; },
     [](const std::string &t) { return et263_with(2, t); },
     [](const std::string &w) { return et263_with(2, w); }, false},
    {"et263_type3", [] { gi_et263_crypt = 1; gi_et263_crypt_t = 3; },
     [](const std::string &t) { return et263_with(3, t); },
     [](const std::string &w) { return et263_with(3, w); }, false},
    {"et263_type4", [] { gi_et263_crypt = 1; gi_et263_crypt_t = 4; },
     [](const std::string &t) { return et263_with(4, t); },
     [](const std::string &w) { return et263_with(4, w); }, false},
    {"vos", [] { gi_vos_crypt = 1; },
     [](const std::string &t) { return replaced_by(vos_encrypt, t); },
     [](const std::string &w) {
         std::string p = w;
         vos_decrypt(&p[0], (int)p.size());
         return text_until_nul(p);
     }, true},
    {"avs", [] { gi_avs_crypt = 1; },
     [](const std::string &t) { return replaced_by(avs_encrypt, t); },
     [](const std::string &w) {
         std::string p = w;
         return avs_decrypt(&p[0], (int)p.size()) == 1 ? p.substr(0, p.size() - 4)
                                                         : std::string("<refused>");
     }, true},
    {"n2c", [] { gi_n2c_crypt = 1; },
     [](const std::string &t) { return replaced_by(n2c_encrypt, t); },
     [](const std::string &w) {
         std::string p = w;
         int n = n2c_decrypt(&p[0], (int)p.size());
         return n >= 0 ? p.substr(0, (size_t)n) : std::string("<refused>");
     }, true},
    {"ecm", [] { gi_ecm_crypt = 1; },
     [](const std::string &t) {
         std::string w = t;
         ecm_encrypt(&w[0], (int)w.size());
         return w;
     },
     [](const std::string &w) {
         std::string p = w;
         ecm_decrypt(&p[0], (int)p.size());
         return p;
     }, false},
};

class transport_cipher : public transport, public ::testing::WithParamInterface<cipher_case> {
protected:
    void SetUp() override
    {
        transport::SetUp();
        crypt_release();
        vos_set_passwd_lookup(fake_vos_passwd, nullptr);
        GetParam().select();
    }

    void TearDown() override
    {
        gi_et263_crypt = 0;
        gi_et263_crypt_t = 1;
        gi_vos_crypt = 0;
        gi_avs_crypt = 0;
        gi_n2c_crypt = 0;
        gi_ecm_crypt = 0;
        gs_rc4_key = "";
        vos_set_passwd_lookup(nullptr, nullptr);
        crypt_release();
        transport::TearDown();
    }
};

TEST_P(transport_cipher, sent_datagram_is_enciphered_and_reads_back)
{
    const cipher_case &c = GetParam();
    std::string req = sip_request("REGISTER", "cs1");
    ksock_sendto(&app->socks, sip_fd, req.data(), (int)req.size(), (struct sockaddr *)&peer_addr,
                 sizeof(peer_addr));
    EXPECT_EQ(transport_send(ks), 0);
    std::string wire = peer_receive();
    // et263 covers the first 40 bytes only: the request line is what it hides.
    EXPECT_EQ(wire.substr(0, 40).find("REGISTER"), std::string::npos) << wire;
    EXPECT_NE(wire.substr(0, 40), req.substr(0, 40));
    EXPECT_EQ(c.decode(wire), req);
}

TEST_P(transport_cipher, received_datagram_is_deciphered_before_parsing)
{
    const cipher_case &c = GetParam();
    EXPECT_EQ(deliver(c.encode(sip_request("OPTIONS", "cr1"))), 0);
    EXPECT_EQ(count_transactions(app->phone.sip_stack), 1);
    // VOS, avs and N2C hand on what is not their packet as received; the
    // others turn a plain datagram into bytes that do not parse (the fast
    // cipher drops one whose length is not a multiple of 8 with -1).
    deliver(sip_request("OPTIONS", "cr2"));
    EXPECT_EQ(count_transactions(app->phone.sip_stack), c.plain_passes ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(table, transport_cipher, ::testing::ValuesIn(kCipherCases),
                         param_name());

TEST_F(transport, fast_cipher_never_stages_past_the_shared_buffer)
{
    gi_fast_crypt = 1;
    // 65527 bytes need 8 spaces and a NUL: 65536 bytes, one more than the
    // shared buffer holds. The datagram is refused, not staged.
    std::string big(65527, 'a');
    ksock_sendto(&app->socks, sip_fd, big.data(), (int)big.size(), (struct sockaddr *)&peer_addr,
                 sizeof(peer_addr));
    testing::internal::CaptureStderr();
    EXPECT_EQ(transport_send(ks), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("datagram too long for the fast cipher: len=65527"), std::string::npos)
        << err;
    EXPECT_EQ(ks->send_list.count, 0);
    // 65526 bytes fill the buffer exactly (1 space, NUL: 65528); UDP then
    // refuses a datagram that large, which is reported as a send error.
    std::string fits(65526, 'a');
    ksock_sendto(&app->socks, sip_fd, fits.data(), (int)fits.size(),
                 (struct sockaddr *)&peer_addr, sizeof(peer_addr));
    testing::internal::CaptureStderr();
    EXPECT_EQ(transport_send(ks), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("too long for the fast cipher"), std::string::npos) << err;
    EXPECT_NE(err.find("send error:"), std::string::npos) << err;
    gi_fast_crypt = 0;
}

} // namespace
