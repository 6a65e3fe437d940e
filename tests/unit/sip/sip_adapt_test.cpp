// Tests of our layer around the SIP stack: timers, serialisation, bodies,
// "#" in URIs, parsing with a bad body, and codec matching.
#include "build_fixture.h"
#include "sip/rfc3264.h"
#include "sip/sip_adapt.h"

#include "gw_clock.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The library's parser tables are made by parser_init (osip_init calls it).
const int g_parser_ready = (parser_init(), sip_adapt_silence_trace(), 0);

// The members follow the order SetUp fills them in: T1, T2, non-INVITE timeout, INVITE timeout.
// They are four plain ints, so a changed order here still compiles and restores the wrong globals.
struct timer_settings {
    int t1, t2, nonin, inv;
};

// The four timer settings are process-wide globals of the SIP layer. The fixture saves them before
// each test and puts them back afterwards, also when an ASSERT leaves the test early, so a test
// body may assign them freely.
class sip_adapt_timers : public ::testing::Test {
protected:
    timer_settings saved{};
    void SetUp() override
    {
        saved = {retransmit_t1, retransmit_t2, non_invite_ts_exp, invite_ts_exp};
    }
    void TearDown() override
    {
        retransmit_t1 = saved.t1;
        retransmit_t2 = saved.t2;
        non_invite_ts_exp = saved.nonin;
        invite_ts_exp = saved.inv;
    }
};

// The stack takes plain function pointers as callbacks, which cannot carry state, so the
// recordings live in globals. run_client clears them at the start, and the tests read them after
// it returns.
std::vector<int64_t> g_sent;
// Besides holding the end times, a first entry here is what stops the loop in run_client.
std::vector<int64_t> g_killed;
// The retransmission intervals the transaction armed, in order [ms].
std::vector<int> g_armed;

// Takes the place of the network. It returns 0, which the transaction takes as a successful send,
// and since no answer ever arrives, the transaction keeps re-sending until its timeout.
int record_send(osip_transaction_t *tr, osip_message_t *, char *, int, int)
{
    g_sent.push_back(gw_monotonic_ms());
    // The INVITE client doubles timer A before it re-sends.
    if (tr->ctx_type == ICT && g_sent.size() > 1)
        g_armed.push_back(tr->ict_context->timer_a_length);
    return 0;
}

// Registered in place of the layer's own handler, so it has to call that handler itself. The
// interval is read only afterwards: read before the call, it would be the library's value and not
// the one the layer armed.
void record_sent_again(int type, osip_transaction_t *tr, osip_message_t *msg)
{
    sip_adapt_nict_sent_again(type, tr, msg);
    g_armed.push_back(tr->nict_context->timer_e_length);
}

// Only records the time. The transaction is still allocated after this call, and run_client frees
// it once its loop has ended.
void record_kill(int, osip_transaction_t *)
{
    g_killed.push_back(gw_monotonic_ms());
}

// "UDP" occurs only in the Via line, which lets the TCP test switch the transport by replacing the
// first match. The request has no body, and another test relies on that.
const char *kOptions = "OPTIONS sip:100@127.0.0.1 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK77\r\n"
                       "From: <sip:200@127.0.0.1>;tag=a1\r\n"
                       "To: <sip:100@127.0.0.1>\r\n"
                       "Call-ID: c1@127.0.0.1\r\n"
                       "CSeq: 1 OPTIONS\r\n"
                       "Content-Length: 0\r\n\r\n";

const char *kInvite = "INVITE sip:100@127.0.0.1 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK78\r\n"
                      "From: <sip:200@127.0.0.1>;tag=a2\r\n"
                      "To: <sip:100@127.0.0.1>\r\n"
                      "Call-ID: c2@127.0.0.1\r\n"
                      "CSeq: 1 INVITE\r\n"
                      "Contact: <sip:200@127.0.0.1>\r\n"
                      "Content-Length: 0\r\n\r\n";

// Runs one client transaction of `type` for `run_ms` and returns the
// intervals between its transmissions [ms].
std::vector<int64_t> run_client(osip_fsm_type_t type, const char *text, int run_ms)
{
    // The globals still hold the previous run. A leftover entry in g_killed would end the loop
    // below before its first pass, and leftover send times would give false gaps.
    g_sent.clear();
    g_killed.clear();
    g_armed.clear();
    osip_t *osip = nullptr;
    // EXPECT is used in this function because ASSERT needs a function that returns void.
    EXPECT_EQ(osip_init(&osip), 0);
    sip_adapt_bind(osip);
    // The recording callbacks are set after sip_adapt_bind, so that nothing it registers can
    // replace them.
    osip_set_message_callback(osip, OSIP_NICT_REQUEST_SENT_AGAIN, record_sent_again);
    osip_set_cb_send_message(osip, record_send);
    osip_set_kill_transaction_callback(osip, OSIP_ICT_KILL_TRANSACTION, record_kill);
    osip_set_kill_transaction_callback(osip, OSIP_NICT_KILL_TRANSACTION, record_kill);
    osip_message_t *msg = sipworld::parse(text);
    osip_transaction_t *tr = nullptr;
    EXPECT_EQ(osip_transaction_init(&tr, type, osip, msg), 0);
    // This must come after osip_transaction_init, which creates the timer context with the
    // library's lengths, and before the event is queued, so that the first interval already uses
    // the test's settings.
    sip_trans_set_timers(tr);
    // With this event the request passes to the transaction, which frees it at the end. That is
    // why there is no osip_message_free here.
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(msg));
    int64_t end = gw_monotonic_ms() + run_ms;
    // The run ends at the kill callback or, if that does not come, at the deadline. A transaction
    // that fails to time out therefore gives a failed check on g_killed and not a hang.
    while (gw_monotonic_ms() < end && g_killed.empty()) {
        // The first two calls handle queued events, the next two queue an event for each timer
        // that is due. A re-send therefore goes out one pass after its timer expires, about a
        // millisecond later.
        osip_ict_execute(osip);
        osip_nict_execute(osip);
        osip_timers_ict_execute(osip);
        osip_timers_nict_execute(osip);
        usleep(1000);
    }
    // n transmissions give n - 1 gaps: sends at 0, 20 and 60 ms yield 20 and 40. Starting at index
    // 1 also covers an empty list or a single send.
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < g_sent.size(); i++)
        gaps.push_back(g_sent[i] - g_sent[i - 1]);
    // The order matters: the transaction leaves the stack's list first, is then freed, and the
    // stack it belonged to is released last.
    osip_remove_transaction(osip, tr);
    osip_transaction_free(tr);
    osip_release(osip);
    return gaps;
}

} // namespace

TEST_F(sip_adapt_timers, set_value_replaces_only_positive_arguments)
{
    retransmit_t1 = 500;
    retransmit_t2 = 4000;
    non_invite_ts_exp = 32000;
    invite_ts_exp = 32000;
    testing::internal::CaptureStdout();
    // Zero and negative arguments both mean "keep the current value", so the printed line must
    // show the four values assigned above.
    set_osip_timer_value(0, -1, 0, -5);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "t1=500 t2=4000 iv_ts=32000 non_iv_ts=32000\n");
    testing::internal::CaptureStdout();
    // The third argument is the non-INVITE timeout and the fourth the INVITE timeout, while the
    // printed line names the INVITE one first. The different values 9000 and 12000 would expose a
    // swap.
    set_osip_timer_value(250, 8000, 9000, 12000);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "t1=250 t2=8000 iv_ts=12000 non_iv_ts=9000\n");
    EXPECT_EQ(non_invite_ts_exp, 9000);
    EXPECT_EQ(invite_ts_exp, 12000);
}

TEST_F(sip_adapt_timers, non_invite_doubles_to_t2_then_stays)
{
    // Small values keep the run short. Sends are due at 0, 20, 60, 140 and 220 ms and then every
    // 80 ms until the timeout at 600 ms, which leaves more than the five gaps needed.
    retransmit_t1 = 20;
    retransmit_t2 = 80;
    non_invite_ts_exp = 600;
    std::vector<int64_t> gaps = run_client(NICT, kOptions, 2000);
    ASSERT_GE(gaps.size(), 5u);
    // What the transaction armed after each re-send: the library alone would
    // go on to 160.
    ASSERT_GE(g_armed.size(), 4u);
    // The first interval of 20 ms is missing here because only re-sends are recorded: the first
    // re-send arms 40, the second 80, and the third would arm 160 but is held at T2.
    EXPECT_EQ(std::vector<int>(g_armed.begin(), g_armed.begin() + 4),
              (std::vector<int>{40, 80, 80, 80}));
    // Unlike the armed values, the measured gaps do include the first interval, T1 itself.
    const int64_t expected[] = {20, 40, 80, 80, 80};
    for (size_t i = 0; i < 5; i++) {
        // The 3 ms below allow for millisecond rounding. The upper bound is wide so that a busy
        // machine does not fail the test: for 40 ms it is 230 ms. The exact values are checked
        // through g_armed above.
        EXPECT_GE(gaps[i], expected[i] - 3) << "gap " << i;
        EXPECT_LT(gaps[i], expected[i] * 2 + 150) << "gap " << i;
    }
    // Timer F ends the transaction after about 600 ms, not 32 s.
    ASSERT_EQ(g_killed.size(), 1u);
}

TEST_F(sip_adapt_timers, invite_doubles_without_ceiling_until_timer_b)
{
    retransmit_t1 = 20;
    // T2 is set low on purpose: the intervals still grow to 320 ms, which shows that the INVITE
    // client does not apply it.
    retransmit_t2 = 40;
    // Re-sends are due at 20, 60, 140, 300 and 620 ms. The next would fall at 1260 ms, after the
    // timeout at 700 ms, so there are five gaps at best and the test asks for four.
    invite_ts_exp = 700;
    std::vector<int64_t> gaps = run_client(ICT, kInvite, 3000);
    ASSERT_GE(gaps.size(), 4u);
    ASSERT_GE(g_armed.size(), 4u);
    EXPECT_EQ(std::vector<int>(g_armed.begin(), g_armed.begin() + 4),
              (std::vector<int>{40, 80, 160, 320}));
    const int64_t expected[] = {20, 40, 80, 160};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_GE(gaps[i], expected[i] - 3) << "gap " << i;
        EXPECT_LT(gaps[i], expected[i] * 2 + 150) << "gap " << i;
    }
    ASSERT_EQ(g_killed.size(), 1u);
}

TEST_F(sip_adapt_timers, hold_follows_t2_above_library_ceiling)
{
    retransmit_t1 = 500;
    retransmit_t2 = 8000;
    // Context and transaction are built by hand on the stack, without an osip_t, so the handler
    // can be checked for long intervals without waiting for them.
    osip_nict_t ctx{};
    osip_transaction_t tr{};
    tr.ctx_type = NICT;
    tr.nict_context = &ctx;
    tr.state = NICT_TRYING;
    ctx.timer_e_start.tv_sec = 100;
    // The library capped the interval that followed 4000 ms at 4000.
    ctx.timer_e_length = 4000;
    // This field carries the previous interval from one call to the next. 4000 doubled gives 8000,
    // which is not above T2, so 8000 is what the handler has to arm.
    tr.reserved6 = (void *)(intptr_t)4000;
    sip_adapt_nict_sent_again(OSIP_NICT_REQUEST_SENT_AGAIN, &tr, nullptr);
    EXPECT_EQ(ctx.timer_e_length, 8000);
    // The library had set the due time for 4000 ms. Raising the interval to 8000 ms must move it
    // by the difference, 4 s, from 100 to 104.
    EXPECT_EQ(ctx.timer_e_start.tv_sec, 104);
    // The library's cap is put back to imitate the next re-send. The remembered interval is now
    // 8000, and its double of 16000 is held at T2.
    ctx.timer_e_length = 4000;
    sip_adapt_nict_sent_again(OSIP_NICT_REQUEST_SENT_AGAIN, &tr, nullptr);
    EXPECT_EQ(ctx.timer_e_length, 8000);
    // In Proceeding the library's fixed 4000 ms stays.
    tr.state = NICT_PROCEEDING;
    ctx.timer_e_length = 4000;
    sip_adapt_nict_sent_again(OSIP_NICT_REQUEST_SENT_AGAIN, &tr, nullptr);
    EXPECT_EQ(ctx.timer_e_length, 4000);
}

TEST_F(sip_adapt_timers, tcp_keeps_library_timers)
{
    // Values that would show if they were applied: non-INVITE timer F would become 600.
    retransmit_t1 = 20;
    non_invite_ts_exp = 600;
    std::string text = kOptions;
    text.replace(text.find("UDP"), 3, "TCP");
    osip_t *osip = nullptr;
    ASSERT_EQ(osip_init(&osip), 0);
    osip_message_t *msg = sipworld::parse(text);
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, NICT, osip, msg), 0);
    // The expected lengths are read from the fresh transaction and not written as numbers, so the
    // test holds whatever the library chooses for a reliable transport.
    int e = tr->nict_context->timer_e_length;
    int f = tr->nict_context->timer_f_length;
    sip_trans_set_timers(tr);
    EXPECT_EQ(tr->nict_context->timer_e_length, e);
    EXPECT_EQ(tr->nict_context->timer_f_length, f);
    // No event was queued, so the message was not handed to the transaction and must be freed
    // here, unlike in run_client.
    osip_message_free(msg);
    osip_remove_transaction(osip, tr);
    osip_transaction_free(tr);
    osip_release(osip);
}

// --- serialisation --------------------------------------------------------

namespace {
// The two Route lines have the same length, which the erase in the route test depends on. The
// "%23" in the Call-ID stands outside any URI and must survive the "#" handling unchanged.
const char *kRouted = "INVITE sip:100@10.0.0.1 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK1\r\n"
                      "Route: <sip:p1@10.0.0.9;lr>\r\n"
                      "Route: <sip:p2@10.0.0.8;lr>\r\n"
                      "From: <sip:200@10.0.0.2>;tag=1\r\n"
                      "To: <sip:100@10.0.0.1>\r\n"
                      "Call-ID: abc%23@10.0.0.2\r\n"
                      "CSeq: 1 INVITE\r\n"
                      "Content-Length: 0\r\n\r\n";

// The string is built from the returned length, so a zero byte does not cut it. The library
// allocated the text, hence osip_free. On failure the result is an empty string and the EXPECT
// reports it.
std::string to_str(osip_message_t *msg, int flag)
{
    char *text = nullptr;
    size_t len = 0;
    EXPECT_EQ(osip_message_to_str_route(msg, &text, flag, &len), 0);
    std::string s = text != nullptr ? std::string(text, len) : std::string();
    osip_free(text);
    return s;
}
} // namespace

TEST(sip_adapt, route_flag_leaves_out_routes_but_keeps_them_in_the_record)
{
    osip_message_t *msg = sipworld::parse(kRouted);
    ASSERT_NE(msg, nullptr);
    std::string with = to_str(msg, 0);
    EXPECT_NE(with.find("Route: <sip:p1@10.0.0.9;lr>\r\n"), std::string::npos);
    EXPECT_NE(with.find("Route: <sip:p2@10.0.0.8;lr>\r\n"), std::string::npos);
    std::string without = to_str(msg, 1);
    EXPECT_EQ(without.find("Route:"), std::string::npos);
    // Leaving the routes out concerns the text only: the message still holds both of them for
    // later use.
    EXPECT_EQ(osip_list_size(&msg->routes), 2);
    // Everything else is written as the library writes it.
    std::string expect = with;
    // Removes both Route lines in one step, since they are adjacent and equally long. What is left
    // must match the flagged text byte for byte.
    expect.erase(expect.find("Route:"), strlen("Route: <sip:p1@10.0.0.9;lr>\r\n") * 2);
    EXPECT_EQ(without, expect);
    // After a change the routes are written again.
    osip_message_force_update(msg);
    EXPECT_NE(to_str(msg, 0).find("Route:"), std::string::npos);
    osip_message_free(msg);
}

TEST(sip_adapt, refuses_message_without_from_or_to)
{
    osip_message_t *msg = sipworld::parse(kRouted);
    ASSERT_NE(msg, nullptr);
    osip_from_free(msg->from);
    // The pointer has to be cleared after the free, otherwise osip_message_free below would free
    // the From header a second time.
    msg->from = nullptr;
    // Starts as a non-null value so that the check below proves the function sets the pointer to
    // null when it fails.
    char *text = (char *)"x";
    EXPECT_EQ(osip_message_to_str_route(msg, &text, 0), -1);
    EXPECT_EQ(text, nullptr);
    osip_message_free(msg);
}

TEST(sip_adapt, four_byte_body_is_written_whole)
{
    std::string info = "INFO sip:100@10.0.0.1 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK2\r\n"
                       "Route: <sip:p1@10.0.0.9;lr>\r\n"
                       "From: <sip:200@10.0.0.2>;tag=1\r\n"
                       "To: <sip:100@10.0.0.1>;tag=2\r\n"
                       "Call-ID: x@10.0.0.2\r\n"
                       "CSeq: 3 INFO\r\n"
                       "Content-Type: audio/telephone-event\r\n\r\n";
    osip_message_t *msg = sipworld::parse(info);
    ASSERT_NE(msg, nullptr);
    // Two of the four bytes are zero, so any code that measured the body with strlen would write
    // one byte and not four.
    const char payload[4] = {0x05, 0x00, 0x00, (char)0xa0};
    ASSERT_EQ(osip_message_set_body2(msg, payload, 4), 0);
    // A length header left over from parsing is removed before the new one is set, so that just
    // one is written.
    osip_content_length_free(msg->content_length);
    msg->content_length = nullptr;
    osip_message_set_content_length(msg, "4");
    for (int flag = 0; flag <= 1; flag++) {
        char *text = nullptr;
        size_t len = 0;
        ASSERT_EQ(osip_message_to_str2_route(msg, &text, &len, flag), 0);
        std::string s(text, len);
        osip_free(text);
        // The number is written after five blanks. The payload is appended with an explicit length
        // because it contains zero bytes.
        const std::string tail = std::string("Content-Length:     4\r\n\r\n") + std::string(payload, 4);
        ASSERT_GE(s.size(), tail.size());
        EXPECT_EQ(s.substr(s.size() - tail.size()), tail) << "flag " << flag;
        // The first match from the front lies where the tail begins, so the header is written once
        // and as the last one before the body.
        EXPECT_EQ(s.find("Content-Length:"), s.size() - tail.size());
        EXPECT_EQ(s.find("Route:") == std::string::npos, flag == 1);
        // rfind with position 0 looks only at the start, so this means "begins with".
        EXPECT_EQ(s.rfind("INFO sip:100@10.0.0.1 SIP/2.0\r\n", 0), 0u);
    }
    osip_message_free(msg);
}

TEST(sip_adapt, body_parse2_refuses_what_it_cannot_store)
{
    EXPECT_EQ(osip_body_parse2(nullptr, "abcd", 4), -1);
    osip_body_t *body = nullptr;
    ASSERT_EQ(osip_body_init(&body), 0);
    EXPECT_EQ(osip_body_parse2(body, nullptr, 4), -1);
    // The zero byte at index 1 shows that the given length counts: a copy as a C string would keep
    // only "a".
    EXPECT_EQ(osip_body_parse2(body, "a\0cd", 4), 0);
    EXPECT_EQ(body->length, 4u);
    EXPECT_EQ(memcmp(body->body, "a\0cd", 4), 0);
    osip_body_free(body);
    osip_message_t *msg = sipworld::parse(kOptions);
    char *text = nullptr;
    size_t len = 0;
    // This variant needs a body and reports -1 without one; the OPTIONS text has none.
    EXPECT_EQ(osip_message_to_str2(msg, &text, &len), -1) << "no body";
    osip_message_free(msg);
}

// --- "#" in URIs ------------------------------------------------------------

TEST(sip_adapt, pound_in_user_part)
{
    std::string text = kRouted;
    text.replace(text.find("sip:100@10.0.0.1 SIP"), 7, "sip:*72%23");
    text.replace(text.find("<sip:200@"), 8, "<sip:2%230");
    osip_message_t *msg = sipworld::parse(text);
    ASSERT_NE(msg, nullptr);
    // Parsing has already decoded "%23", so the switch tested below acts only when the text is
    // written.
    ASSERT_STREQ(msg->req_uri->username, "*72#");
    // The switch is a global that its setter cannot turn off again, so the test saves it and later
    // writes it directly.
    int saved = osip_pound_as_alphanum;
    osip_pound_as_alphanum = 0;
    EXPECT_FALSE(osip_is_alphanum('#'));
    std::string escaped = to_str(msg, 1);
    EXPECT_EQ(escaped.rfind("INVITE sip:*72%23@10.0.0.1 SIP/2.0\r\n", 0), 0u);
    EXPECT_NE(escaped.find("From: <sip:2%230@10.0.0.2>"), std::string::npos);
    EXPECT_EQ(set_osip_pound_as_alphanum(1), 1);
    // The return value echoes the argument and is not the state of the switch: it is 0 here while
    // the switch stays at 1.
    EXPECT_EQ(set_osip_pound_as_alphanum(0), 0);
    EXPECT_EQ(osip_pound_as_alphanum, 1) << "never cleared";
    EXPECT_TRUE(osip_is_alphanum('#'));
    std::string kept = to_str(msg, 1);
    EXPECT_EQ(kept.rfind("INVITE sip:*72#@10.0.0.1 SIP/2.0\r\n", 0), 0u);
    EXPECT_NE(kept.find("From: <sip:2#0@10.0.0.2>"), std::string::npos);
    // Text outside URIs is left alone.
    EXPECT_NE(kept.find("Call-ID: abc%23@10.0.0.2"), std::string::npos);
    // The cached copy is the one with "#".
    EXPECT_EQ(to_str(msg, 0).find("%23@10.0.0.1"), std::string::npos);
    osip_pound_as_alphanum = saved;
    osip_message_free(msg);
}

TEST(sip_adapt, alphanum_table)
{
    int saved = osip_pound_as_alphanum;
    osip_pound_as_alphanum = 0;
    for (int c = 0; c < 256; c++) {
        // isalnum is defined for 0 to 255 but may accept bytes above 127 in some locales, so only
        // ASCII counts. "#" must be refused here, which is why the switch is cleared first.
        bool expect = isalnum(c) && c < 128;
        EXPECT_EQ(osip_is_alphanum(c) != 0, expect) << c;
    }
    osip_pound_as_alphanum = saved;
}

// --- parsing ------------------------------------------------------------------

TEST(sip_adapt, unparsable_body_goes_on_without_body)
{
    // The header announces the boundary "zz" but the body uses "qq", so the library cannot split
    // it into parts.
    std::string text = "INVITE sip:100@10.0.0.1 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK9\r\n"
                       "From: <sip:200@10.0.0.2>;tag=1\r\n"
                       "To: <sip:100@10.0.0.1>\r\n"
                       "Call-ID: bad@10.0.0.2\r\n"
                       "CSeq: 1 INVITE\r\n"
                       "Content-Type: multipart/mixed;boundary=zz\r\n"
                       "Content-Length: 10\r\n\r\n"
                       "--qq\r\n\r\nxx\r\n";
    // Guards the point of the test: if the library accepted this text, the checks below would not
    // show that the layer recovers from a bad body.
    ASSERT_EQ(osip_parse(text.data(), text.size()), nullptr) << "the library refuses it";
    osip_event_t *evt = sip_parse(text.data(), text.size());
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(evt->type, RCV_REQINVITE);
    EXPECT_EQ(osip_list_size(&evt->sip->bodies), 0);
    ASSERT_NE(evt->sip->content_length, nullptr);
    // The length is set to match the dropped body, so a message written from this record does not
    // announce bytes it lacks.
    EXPECT_STREQ(evt->sip->content_length->value, "0");
    EXPECT_STREQ(evt->sip->call_id->number, "bad");
    EXPECT_STREQ(evt->sip->call_id->host, "10.0.0.2");
    osip_event_free(evt);

    // The same recovery must work when the caller supplies the message. The caller creates it and
    // frees it.
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    EXPECT_EQ(sip_message_parse(msg, text.data(), text.size()), 0);
    EXPECT_EQ(osip_list_size(&msg->bodies), 0);
    EXPECT_STREQ(msg->sip_method, "INVITE");
    osip_message_free(msg);
}

TEST(sip_adapt, good_body_and_bad_headers)
{
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
                      "m=audio 4000 RTP/AVP 0\r\n";
    // The length header is computed from the SDP text, so editing that text cannot make the two
    // disagree.
    std::string text = std::string("INVITE sip:100@10.0.0.1 SIP/2.0\r\n"
                                   "Via: SIP/2.0/UDP 10.0.0.2:5060;branch=z9hG4bK9\r\n"
                                   "From: <sip:200@10.0.0.2>;tag=1\r\n"
                                   "To: <sip:100@10.0.0.1>\r\n"
                                   "Call-ID: ok@10.0.0.2\r\n"
                                   "CSeq: 1 INVITE\r\n"
                                   "Content-Type: application/sdp\r\n"
                                   "Content-Length: ") +
                       std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    osip_event_t *evt = sip_parse(text.data(), text.size());
    ASSERT_NE(evt, nullptr);
    EXPECT_EQ(osip_list_size(&evt->sip->bodies), 1);
    osip_event_free(evt);
    const char *garbage[] = {"", "hello", "SIP/2.0\r\n\r\n", "INVITE\r\n\r\n",
                             "\x01\x01\x00\x08 not sip at all"};
    for (const char *g : garbage)
        EXPECT_EQ(sip_parse(g, strlen(g)), nullptr) << g;
}

// --- helpers and codec matching -------------------------------------------------

TEST(sip_adapt, str_n_cmp_needs_all_three)
{
    // The result is 1 only if both strings contain the key: "G729a" and "G729" share "729",
    // whereas "G723" in the next check does not. A null in any place tried here gives 0.
    EXPECT_EQ(str_n_cmp(" G729a/8000", " G729/8000", "729"), 1);
    EXPECT_EQ(str_n_cmp(" G729a/8000", " G723/8000", "729"), 0);
    EXPECT_EQ(str_n_cmp(nullptr, " G729/8000", "729"), 0);
    EXPECT_EQ(str_n_cmp("729", "729", nullptr), 0);
}

namespace {
struct find_case {
    const char *name;
    const char *payload;
    const char *rtpmap;
    const char *expect; // payload of the local codec found, or null
};

// Each row is looked up among four local codecs: 0 PCMU, 18 G729, 4 G723 and 101 telephone-event.
// With an rtpmap the name and rate decide, so remote 96 finds local 101, and 0 at 16000 finds
// nothing. Without one the payload numbers are compared as text, so "01" does not find "0".
const find_case kFindCases[] = {
    {"exact", "0", "0 PCMU/8000", "0"},
    {"case_blind", "0", "0 pcmu/8000", "0"},
    {"other_rate", "0", "0 PCMU/16000", nullptr},
    {"g729_family", "18", "18 G729a/8000", "18"},
    {"g729b", "18", "18 G729B/8000", "18"},
    {"g723_family", "4", "4 G723.1/8000", "4"},
    {"dynamic_number", "96", "96 telephone-event/8000", "101"},
    {"prefix_of_local", "97", "97 PCM", "0"},
    {"unknown", "3", "3 GSM/8000", nullptr},
    {"no_blank", "0", "PCMU/8000", nullptr},
    {"number_only", "18", nullptr, "18"},
    {"number_only_missing", "8", nullptr, nullptr},
    {"number_length_differs", "01", nullptr, nullptr},
};

class rfc3264_find : public ::testing::TestWithParam<find_case> {};
} // namespace

TEST_P(rfc3264_find, finds_audio_codec)
{
    const find_case &c = GetParam();
    struct osip_rfc3264 *ctx = nullptr;
    ASSERT_EQ(osip_rfc3264_init(&ctx), 0);
    ASSERT_EQ(add_media(ctx, 0, "PCMU/8000"), 0);
    ASSERT_EQ(add_media(ctx, 18, "G729/8000"), 0);
    ASSERT_EQ(add_media(ctx, 4, "G723/8000"), 0);
    ASSERT_EQ(add_media(ctx, 101, "telephone-event/8000"), 0);
    EXPECT_EQ(osip_rfc3264_audio_count(ctx), 4);
    sdp_media_t *found = osip_rfc3264_find_audio(ctx, c.payload, c.rtpmap);
    if (c.expect == nullptr) {
        EXPECT_EQ(found, nullptr);
    } else {
        // ASSERT and not EXPECT, because the next line reads through the pointer. It belongs to
        // the context, so it is not freed on its own.
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ((const char *)osip_list_get(&found->m_payloads, 0), c.expect);
    }
    osip_rfc3264_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(table, rfc3264_find, ::testing::ValuesIn(kFindCases),
                         param_name());

TEST(rfc3264, match_audio_follows_remote_order_once_each)
{
    struct osip_rfc3264 *ctx = nullptr;
    ASSERT_EQ(osip_rfc3264_init(&ctx), 0);
    add_media(ctx, 0, "PCMU/8000");
    add_media(ctx, 18, "G729/8000");
    std::string offer = "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
                        "m=audio 4000 RTP/AVP 18 0 98 8\r\n"
                        "a=rtpmap:18 G729a/8000\r\na=rtpmap:0 PCMU/8000\r\n"
                        "a=rtpmap:98 G729/8000\r\n";
    sdp_message_t *sdp = nullptr;
    sdp_message_init(&sdp);
    ASSERT_EQ(sdp_message_parse(sdp, offer.c_str()), 0);
    sdp_media_t *matched[8];
    // Payload 18 matches local 18 and 0 matches local 0. 98 is G729 again, already taken, and 8
    // has neither an rtpmap nor a local codec, so two of the four remain, in the order of the
    // offer.
    int n = osip_rfc3264_match_audio(ctx, sdp, 0, matched, 8);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ((const char *)osip_list_get(&matched[0]->m_payloads, 0), "18");
    EXPECT_STREQ((const char *)osip_list_get(&matched[1]->m_payloads, 0), "0");
    // The offer has a single media line at index 0, so index 1 yields no match.
    EXPECT_EQ(osip_rfc3264_match_audio(ctx, sdp, 1, matched, 8), 0);
    osip_rfc3264_reset_media(ctx);
    EXPECT_EQ(osip_rfc3264_audio_count(ctx), 0);
    sdp_message_free(sdp);
    osip_rfc3264_free(ctx);
}
