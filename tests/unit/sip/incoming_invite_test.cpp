// Admission of incoming INVITEs through the real stack, with the line's
// media at tools/mgsim: the answers in order for a table of cases, the line
// event raised, the waiting and refused calls, the media closed when a late
// step refuses, the identity readers and the SDP reader.
#include "incoming_fixture.h"

#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/incoming_invite.h"
#include "sip/phone_call.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>

using namespace inworld;

namespace {

struct admission_row {
    const char *name;
    std::function<void(incoming *, struct sipworld::world *, request *)> setup;
    std::vector<int> statuses; // answers in order
    int event;                 // raised on the first line, -1 none
};

void PrintTo(const admission_row &r, std::ostream *os)
{
    *os << r.name;
}

struct admission_case : incoming, ::testing::WithParamInterface<admission_row> {
    using incoming::SetUp;
    using incoming::TearDown;
};

void busy(incoming *, struct sipworld::world *w, request *)
{
    w->line->nm_state = LS_RINGING;
}

const admission_row admission_rows[] = {
    // the request itself
    {"to_tag_without_call", [](incoming *, sipworld::world *, request *r) { r->to_tag = "x"; },
     {400}, -1},
    {"no_called_user", [](incoming *, sipworld::world *, request *r) { r->uri = "sip:192.0.2.10"; },
     {400}, -1},
    {"unknown_user", [](incoming *, sipworld::world *, request *r) { r->uri = "sip:555@192.0.2.10"; },
     {404}, -1},
    {"unknown_user_gateway_1_takes_first_group",
     [](incoming *, sipworld::world *, request *r) {
         gi_gateway = 1;
         r->uri = "sip:555@192.0.2.10";
     },
     {100}, lne_call_in},
    {"unknown_user_gateway_2", [](incoming *, sipworld::world *, request *r) {
         gi_gateway = 2;
         r->uri = "sip:555@192.0.2.10";
     },
     {404}, -1},
    // line choice
    {"idle_line_rings", nullptr, {100, 180}, lne_call_in},
    {"port_of_a_ringing_line",
     [](incoming *t, sipworld::world *w, request *r) {
         busy(t, w, r);
         r->uri = "sip:1001@192.0.2.10;port=1";
     },
     {403}, -1},
    {"port_of_an_unknown_line",
     [](incoming *, sipworld::world *, request *r) { r->uri = "sip:1001@192.0.2.10;port=0x7"; },
     {403}, -1},
    {"port_names_the_idle_line",
     [](incoming *, sipworld::world *, request *r) { r->uri = "sip:1001@192.0.2.10;port=01"; },
     {100, 180}, lne_call_in},
    {"port_without_value_waits",
     [](incoming *, sipworld::world *, request *r) { r->uri = "sip:1001@192.0.2.10;port"; },
     {100, 180}, lne_refresh},
    {"busy_waits_as_pending_call", busy, {100, 180}, lne_refresh},
    {"busy_without_call_waiting",
     [](incoming *t, sipworld::world *w, request *r) {
         busy(t, w, r);
         w->alias->call_waiting = 0;
     },
     {486}, -1},
    {"busy_gateway_without_call_waiting",
     [](incoming *t, sipworld::world *w, request *r) {
         busy(t, w, r);
         gi_gateway = 2;
         w->alias->call_waiting = 0;
     },
     {503}, -1},
    {"mode_5_busy_rings_then_486",
     [](incoming *t, sipworld::world *w, request *r) {
         busy(t, w, r);
         gi_omode = 5;
     },
     {180, 486}, -1},
    // forwarding
    {"forward_always",
     [](incoming *, sipworld::world *w, request *) {
         sipworld::set_text(&w->alias->forward_number, "7777");
         w->alias->forward_type = 1;
     },
     {302}, -1},
    {"forward_busy_with_idle_line_rings",
     [](incoming *, sipworld::world *w, request *) {
         sipworld::set_text(&w->alias->forward_number, "7777");
         w->alias->forward_type = 2;
     },
     {100, 180}, lne_call_in},
    {"forward_busy_without_idle_line",
     [](incoming *t, sipworld::world *w, request *r) {
         busy(t, w, r);
         sipworld::set_text(&w->alias->forward_number, "7777");
         w->alias->forward_type = 4;
     },
     {302}, -1},
    // trusted gateways: checked before forwarding
    {"untrusted_sender",
     [](incoming *, sipworld::world *w, request *) {
         klist_push_back(&w->alias->trunk_gws, strdup("127.0.0.12"));
     },
     {403}, -1},
    {"untrusted_sender_learns_no_forward_number",
     [](incoming *, sipworld::world *w, request *) {
         klist_push_back(&w->alias->trunk_gws, strdup("10.0.0."));
         sipworld::set_text(&w->alias->forward_number, "7777");
         w->alias->forward_type = 1;
     },
     {403}, -1},
    {"trusted_network",
     [](incoming *, sipworld::world *w, request *) {
         klist_push_back(&w->alias->trunk_gws, strdup("127.0.0."));
     },
     {100, 180}, lne_call_in},
    {"trusted_port_only",
     [](incoming *, sipworld::world *w, request *) {
         klist_push_back(&w->alias->trunk_gws, strdup("127.0.0.1:5071"));
     },
     {403}, -1},
    // SDP
    {"sdp_that_does_not_parse",
     [](incoming *, sipworld::world *, request *r) {
         r->content_type = "application/sdp";
         r->body = "v=0\r\nm=\r\n";
     },
     {400}, -1},
    {"offer_without_common_codec_is_answered_with_ports_0",
     [](incoming *, sipworld::world *, request *r) {
         r->content_type = "application/sdp";
         r->body = "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=x\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                   "m=audio 40000 RTP/AVP 97\r\na=rtpmap:97 speex/8000\r\n";
     },
     {100, 180}, lne_call_in},
    {"gateway_without_early_media_sends_only_100",
     [](incoming *, sipworld::world *, request *) { gi_gateway = 2; }, {100}, lne_call_in},
    {"early_media_183", [](incoming *, sipworld::world *, request *r) {
         gi_early_media = 1;
         r->content_type = "application/sdp";
         r->body = offer();
     },
     {100, 183}, lne_call_in},
};

TEST_P(admission_case, answers_and_event)
{
    const admission_row &row = GetParam();
    request r;
    if (row.setup)
        row.setup(this, w.get(), &r);
    deliver(r);
    EXPECT_EQ(statuses(), row.statuses);
    std::vector<int> got = raised_on(line());
    if (row.event < 0)
        EXPECT_TRUE(got.empty());
    else
        EXPECT_EQ(got, std::vector<int>{row.event});
}

INSTANTIATE_TEST_SUITE_P(table, admission_case, ::testing::ValuesIn(admission_rows),
                         param_name());

struct incoming_invite : incoming {
    // A first call rung with an offer and answered by the line: its 200
    // read away, the line connected, its events forgotten.
    void answer_first_call(struct call **call)
    {
        request first;
        first.content_type = "application/sdp";
        first.body = offer();
        *call = ring(first);
        ASSERT_NE(*call, nullptr);
        ASSERT_EQ(phone_connect(&w->app.phone, line()), 0);
        run();
        ASSERT_EQ(statuses(), std::vector<int>{200});
        line()->nm_state = LS_CONNECTED;
        events().clear();
    }

    // The second caller's INVITE with an offer, naming the first call's
    // dialog in its Replaces.
    static request replacing(const std::string &local_tag)
    {
        request r = second_call();
        r.extra = "Replaces: c1@127.0.0.1;to-tag=" + local_tag + ";from-tag=far\r\n";
        r.content_type = "application/sdp";
        r.body = offer();
        return r;
    }
};

// --- the answers and the call ----------------------------------------------------

TEST_F(incoming_invite, trying_and_ringing_carry_one_tag_that_the_dialog_keeps)
{
    request r;
    r.content_type = "application/sdp";
    r.body = offer();
    r.extra = "Alert-Info: <2>\r\n";
    deliver(r);
    std::vector<answer> got = answers();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, 100);
    EXPECT_EQ(got[1].status, 180);
    EXPECT_FALSE(got[0].to_tag().empty());
    EXPECT_EQ(got[0].to_tag(), got[1].to_tag());
    EXPECT_EQ(got[1].header("Contact"), "<sip:1001@192.0.2.10:5060>");
    EXPECT_EQ(got[1].header("Content-Length"), "0");
    struct call *call = line()->cur_call;
    ASSERT_NE(call, nullptr);
    ASSERT_NE(call->dialog, nullptr);
    EXPECT_EQ(std::string(call->dialog->local_tag), got[0].to_tag());
    EXPECT_NE(call->inv_trans, nullptr);
    EXPECT_EQ(call->i_sdp_flag, 1);
    EXPECT_NE(call->remote_sdp, nullptr);
    EXPECT_NE(call->local_sdp, nullptr);
    EXPECT_EQ(call->contact, w->contact);
    EXPECT_EQ(w->contact->calls, 1);
    EXPECT_EQ(line()->ring_type, 2);
    EXPECT_EQ(line()->cur_alias, w->alias);
    EXPECT_EQ(w->alias->default_contact, w->contact);
    // The channel was opened for the call.
    EXPECT_EQ(mg_requests(), std::vector<std::string>{"open_channel"});
    // Its first word is the DTMF mode of a new call.
    EXPECT_EQ(words(), std::vector<std::string>{"T_OB_DTMF 0"});
}

TEST_F(incoming_invite, alert_info_url_rings_the_default_cadence)
{
    request r;
    r.extra = "Alert-Info: <http://example.com/ring.wav>\r\n";
    deliver(r);
    EXPECT_EQ(line()->ring_type, 1);
}

TEST_F(incoming_invite, invite_without_sdp_gets_the_line_offer)
{
    request r;
    deliver(r);
    struct call *call = line()->cur_call;
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->i_sdp_flag, 0);
    EXPECT_EQ(call->remote_sdp, nullptr);
    ASSERT_NE(call->local_sdp, nullptr);
}

TEST_F(incoming_invite, early_media_answers_183_with_the_sdp_and_starts_the_channel)
{
    gi_early_media = 1;
    request r;
    r.content_type = "application/sdp";
    r.body = offer();
    deliver(r);
    std::vector<answer> got = answers();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].status, 183);
    EXPECT_EQ(got[1].header("Content-Type"), "application/sdp");
    EXPECT_NE(got[1].body().find("m=audio "), std::string::npos);
    EXPECT_EQ(got[1].header("Content-Length"), std::to_string(got[1].body().size()));
    std::vector<std::string> mg = mg_requests();
    ASSERT_GE(mg.size(), 3u);
    EXPECT_EQ(mg[0], "open_channel");
    EXPECT_NE(std::find(mg.begin(), mg.end(), "set_channel_enable"), mg.end());
}

TEST_F(incoming_invite, second_call_waits_and_third_is_refused_after_its_ringing)
{
    ring(request());
    struct call *first = line()->cur_call;
    ASSERT_NE(first, nullptr);
    line()->nm_state = LS_RINGING;
    events().clear();

    request second = second_call();
    deliver(second);
    EXPECT_EQ(statuses(), (std::vector<int>{100, 180}));
    ASSERT_EQ(line()->pending_calls.count, 1);
    struct call *waiting = static_cast<struct call *>(klist_first(&line()->pending_calls));
    EXPECT_EQ(waiting->flags, CALL_FLAG_WAITING);
    EXPECT_EQ(line()->cur_call, first);
    EXPECT_EQ(raised_on(line()), std::vector<int>{lne_refresh});
    EXPECT_EQ(w->contact->calls, 2);

    request third;
    third.call_id = "c3@127.0.0.1";
    third.from_tag = "far3";
    third.branch = "z9hG4bKb3";
    deliver(third);
    std::vector<answer> got = answers();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, 100);
    EXPECT_EQ(got[1].status, 180);
    EXPECT_EQ(got[2].status, 486);
    EXPECT_EQ(line()->pending_calls.count, 1);
    EXPECT_EQ(w->contact->calls, 2);
    // The refused call's channel was opened and closed again.
    std::vector<std::string> mg = mg_requests();
    EXPECT_EQ(std::count(mg.begin(), mg.end(), "open_channel"), 3);
    EXPECT_EQ(std::count(mg.begin(), mg.end(), "close"), 1);
}

TEST_F(incoming_invite, pending_call_with_dispatch_tells_the_line_instead_of_an_event)
{
    gi_dispatch = 1;
    w->alias->i_id = 3;
    line()->nm_state = LS_RINGING;
    deliver(request());
    EXPECT_TRUE(raised_on(line()).empty());
    std::vector<std::string> got = words();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "PEND22002");
}

TEST_F(incoming_invite, pending_calls_balance_over_the_lines)
{
    struct line *second = add_line(2);
    line()->nm_state = LS_RINGING;
    second->nm_state = LS_RINGING;
    struct call *held = call_create(line());
    klist_push_back(&line()->pending_calls, held);
    deliver(request());
    EXPECT_EQ(second->pending_calls.count, 1);
    EXPECT_EQ(raised_on(second), std::vector<int>{lne_refresh});
}

TEST_F(incoming_invite, mode_5_busy_answers_carry_different_tags)
{
    gi_omode = 5;
    line()->nm_state = LS_CONNECTED;
    deliver(request());
    std::vector<answer> got = answers();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_FALSE(got[0].to_tag().empty());
    EXPECT_NE(got[0].to_tag(), got[1].to_tag());
}

TEST_F(incoming_invite, forward_answer_names_the_forward_number_at_the_registrar)
{
    sipworld::set_text(&w->alias->forward_number, "7777");
    w->alias->forward_type = 1;
    deliver(request());
    std::vector<answer> got = answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Contact"), "<sip:7777@reg.example.com>");
    EXPECT_FALSE(got[0].to_tag().empty());
    EXPECT_EQ(mg_requests(), std::vector<std::string>{});
}

TEST_F(incoming_invite, untrusted_sender_leaves_no_call_and_no_count)
{
    klist_push_back(&w->alias->trunk_gws, strdup("10.1.1.1"));
    deliver(request());
    EXPECT_EQ(statuses(), std::vector<int>{403});
    EXPECT_EQ(line()->cur_call, nullptr);
    EXPECT_EQ(w->contact->calls, 0);
    EXPECT_EQ(mg_requests(), std::vector<std::string>{});
}

TEST_F(incoming_invite, refused_sdp_closes_the_channel_it_opened)
{
    request r;
    r.content_type = "application/sdp";
    r.body = "v=0\r\nm=\r\n";
    deliver(r);
    EXPECT_EQ(statuses(), std::vector<int>{400});
    EXPECT_EQ(mg_requests(), (std::vector<std::string>{"open_channel", "close"}));
    EXPECT_EQ(line()->cur_call, nullptr);
    EXPECT_EQ(w->contact->calls, 0);
}

TEST_F(incoming_invite, media_that_cannot_open_gives_606)
{
    control("refuse 3 busy");
    deliver(request());
    EXPECT_EQ(statuses(), std::vector<int>{606});
    EXPECT_EQ(line()->cur_call, nullptr);
}

// --- a failure after the 100 ---------------------------------------------------

// The line's offer for a call without SDP, as a description that has none of
// its lines and so cannot be written into the 183.
sdp_message_t *unwritable_offer(struct line *, struct call *)
{
    sdp_message_t *sdp = nullptr;
    sdp_message_init(&sdp);
    return sdp;
}

const struct line_ops *unwritable_offer_ops()
{
    static struct line_ops ops;
    ops = *recording_ops();
    ops.create_sdp_with_call = unwritable_offer;
    return &ops;
}

// Once the 100 is out, a 183 that cannot be made ends the INVITE with 500:
// the call is dropped with its channel, the line keeps what it had, and no
// call of the phone answers in the 100's dialog.
struct after_trying_row {
    const char *name;
    bool line_has_call; // the new call would wait behind the line's call
};

void PrintTo(const after_trying_row &r, std::ostream *os)
{
    *os << r.name;
}

struct after_trying : incoming, ::testing::WithParamInterface<after_trying_row> {};

const after_trying_row after_trying_rows[] = {
    {"call_that_would_ring", false},
    {"call_that_would_wait", true},
};

TEST_P(after_trying, early_media_sdp_that_cannot_be_written_gives_500)
{
    struct call *first = nullptr;
    if (GetParam().line_has_call) {
        first = ring(request());
        ASSERT_NE(first, nullptr);
        line()->nm_state = LS_RINGING;
    }
    events().clear();
    int calls_before = w->contact->calls;
    size_t mg_before = mg_requests().size();
    gi_early_media = 1;
    sip_set_line_ops(unwritable_offer_ops());

    request r = second_call();
    deliver(r);
    std::vector<answer> got = answers();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, 100);
    EXPECT_EQ(got[1].status, 500);
    EXPECT_EQ(got[1].header("Call-ID"), "c2@127.0.0.1");
    EXPECT_EQ(line()->cur_call, first);
    EXPECT_EQ(line()->pending_calls.count, 0);
    EXPECT_EQ(w->contact->calls, calls_before);
    EXPECT_TRUE(raised_on(line()).empty());
    // The channel opened for the call was closed again.
    std::vector<std::string> mg = mg_requests();
    mg.erase(mg.begin(), mg.begin() + static_cast<long>(mg_before));
    EXPECT_EQ(mg, (std::vector<std::string>{"open_channel", "close"}));

    // A re-INVITE in the dialog the 100 began finds no call: it is a
    // request with a To tag and no call.
    request re = second_call();
    re.to_tag = got[0].to_tag();
    re.cseq = 2;
    re.branch = "z9hG4bKb9";
    deliver(re);
    EXPECT_EQ(statuses(), std::vector<int>{400});
    EXPECT_EQ(line()->cur_call, first);
}

INSTANTIATE_TEST_SUITE_P(table, after_trying, ::testing::ValuesIn(after_trying_rows),
                         param_name());

// The channel's fourth address is the server's, except for an offer from
// this device's own public host, compared whole.
struct own_host_row {
    const char *name;
    const char *c_addr;
    bool zeroed;
};

void PrintTo(const own_host_row &r, std::ostream *os)
{
    *os << r.name;
}

struct own_host : incoming, ::testing::WithParamInterface<own_host_row> {};

const own_host_row own_host_rows[] = {
    {"own_public_host", "192.0.2.10", true},
    {"longer_address_with_that_prefix", "192.0.2.100", false},
    {"other_host", "127.0.0.1", false},
};

TEST_P(own_host, fourth_address_of_the_opening)
{
    request r;
    r.content_type = "application/sdp";
    r.body = offer(GetParam().c_addr);
    deliver(r);
    std::string open;
    for (const std::string &l : records())
        if (l.find("\"open_channel\"") != std::string::npos)
            open = l;
    ASSERT_FALSE(open.empty());
    // The server address 203.0.113.5:5060 in the request's bytes.
    bool has_server = open.find("cb007105" "13c4") != std::string::npos;
    EXPECT_EQ(has_server, !GetParam().zeroed) << open;
    // Restored after the opening.
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &w->app.phone.server_addr.sin_addr, ip, sizeof ip);
    EXPECT_STREQ(ip, "203.0.113.5");
}

INSTANTIATE_TEST_SUITE_P(table, own_host, ::testing::ValuesIn(own_host_rows),
                         param_name());

TEST_F(incoming_invite, gateway_keeps_the_called_number_that_is_not_the_account_number)
{
    gi_gateway = 1;
    request r;
    r.uri = "sip:0123%0A456@192.0.2.10";
    deliver(r);
    struct call *call = line()->cur_call;
    ASSERT_NE(call, nullptr);
    ASSERT_NE(call->called_number, nullptr);
    EXPECT_STREQ(call->called_number, "0123 456");
}

TEST_F(incoming_invite, replaces_of_a_waiting_call_is_refused)
{
    ring(request());
    line()->nm_state = LS_RINGING;
    request second = second_call();
    struct call *waiting = deliver_waiting(second);
    ASSERT_NE(waiting, nullptr);
    request third;
    third.call_id = "c3@127.0.0.1";
    third.from_tag = "far3";
    third.branch = "z9hG4bKb3";
    third.extra = "Replaces: c2@127.0.0.1;to-tag=" + std::string(waiting->dialog->local_tag) +
                  ";from-tag=far2\r\n";
    deliver(third);
    EXPECT_EQ(statuses(), std::vector<int>{486});
    EXPECT_EQ(line()->pending_calls.count, 1);
}

// The call in progress ends with BYE in its own dialog and the new call is
// answered at once with 200 and our SDP, in the dialog of its 100 and 180.
TEST_F(incoming_invite, replaces_of_the_current_call_takes_its_place)
{
    struct call *old = nullptr;
    ASSERT_NO_FATAL_FAILURE(answer_first_call(&old));
    std::string old_tag = old->dialog->local_tag;
    size_t mg_before = mg_requests().size();
    deliver(replacing(old_tag));
    struct call *call = line()->cur_call;
    ASSERT_NE(call, nullptr);
    ASSERT_NE(call->dialog, nullptr);
    EXPECT_STREQ(call->dialog->call_id, "c2@127.0.0.1");
    EXPECT_NE(call->start_time, 0);
    EXPECT_EQ(raised_on(line()), std::vector<int>{lne_refresh});
    // The replaced call is gone, its number's count with it.
    EXPECT_EQ(w->contact->calls, 1);
    EXPECT_EQ(line()->pending_calls.count, 0);

    // 100 and 180, then the BYE of the old call and the 200 of the new one.
    std::vector<answer> sent = answers();
    std::vector<answer> byes;
    std::vector<answer> replies;
    for (const answer &a : sent)
        (a.status == 0 ? byes : replies).push_back(a);
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].status, 100);
    EXPECT_EQ(replies[1].status, 180);
    EXPECT_EQ(replies[2].status, 200);
    ASSERT_EQ(byes.size(), 1u);
    const answer &bye = byes[0];
    EXPECT_EQ(bye.text.rfind("BYE sip:2002@127.0.0.1:5070", 0), 0u) << bye.text;
    EXPECT_EQ(bye.header("Call-ID"), "c1@127.0.0.1");
    EXPECT_EQ(bye.to_tag(), "far");
    EXPECT_NE(bye.header("From").find(";tag=" + old_tag), std::string::npos) << bye.text;
    const answer &ok = replies[2];
    EXPECT_EQ(ok.header("Call-ID"), "c2@127.0.0.1");
    EXPECT_EQ(ok.to_tag(), replies[0].to_tag());
    EXPECT_EQ(ok.to_tag(), std::string(call->dialog->local_tag));
    EXPECT_EQ(ok.header("Content-Type"), "application/sdp");
    EXPECT_NE(ok.body().find("m=audio "), std::string::npos);
    // The old call's channel was closed, the new one opened.
    std::vector<std::string> mg = mg_requests();
    mg.erase(mg.begin(), mg.begin() + static_cast<long>(mg_before));
    EXPECT_NE(std::find(mg.begin(), mg.end(), "open_channel"), mg.end());
    EXPECT_NE(std::find(mg.begin(), mg.end(), "close"), mg.end());
}

// A sender the account does not trust names the answered call in its
// Replaces: it is refused before the Replaces is looked at, so the call in
// progress gets no BYE and stays the line's, its channel untouched.
TEST_F(incoming_invite, replaces_from_an_untrusted_sender_is_forbidden_and_ends_nothing)
{
    klist_push_back(&w->alias->trunk_gws, strdup("127.0.0.1:5070"));
    struct call *old = nullptr;
    ASSERT_NO_FATAL_FAILURE(answer_first_call(&old));
    size_t mg_before = mg_requests().size();

    snprintf(w->app.last_source, sizeof(w->app.last_source), "127.0.0.7:5070");
    deliver(replacing(old->dialog->local_tag));
    // The 403 alone: no 100, no BYE of the answered call, no 200.
    std::vector<answer> sent = answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].status, 403);
    EXPECT_EQ(sent[0].header("Call-ID"), "c2@127.0.0.1");
    EXPECT_EQ(line()->cur_call, old);
    EXPECT_STREQ(old->dialog->call_id, "c1@127.0.0.1");
    EXPECT_EQ(line()->pending_calls.count, 0);
    EXPECT_EQ(w->contact->calls, 1);
    EXPECT_TRUE(raised_on(line()).empty());
    EXPECT_EQ(mg_requests().size(), mg_before);
}

TEST_F(incoming_invite, replaces_with_a_wrong_tag_replaces_nothing)
{
    struct call *old = ring(request());
    ASSERT_NE(old, nullptr);
    line()->nm_state = LS_CONNECTED;
    events().clear();
    request r;
    r.call_id = "c2@127.0.0.1";
    r.from_tag = "far2";
    r.branch = "z9hG4bKb2";
    r.extra = "Replaces: c1@127.0.0.1;to-tag=other;from-tag=far\r\n";
    deliver(r);
    EXPECT_EQ(line()->cur_call, old);
    EXPECT_EQ(line()->pending_calls.count, 1); // it waits instead
    EXPECT_EQ(raised_on(line()), std::vector<int>{lne_refresh});
}

// A request in the call's dialog is a re-INVITE of that call, not a new
// call (its handling is tested with the re-INVITEs).
TEST_F(incoming_invite, reinvite_goes_to_its_call)
{
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    request re;
    re.to_tag = call->dialog->local_tag;
    re.cseq = 2;
    re.branch = "z9hG4bKb9";
    deliver(re);
    EXPECT_EQ(statuses(), std::vector<int>({100, 200}));
    EXPECT_EQ(line()->cur_call, call);
    EXPECT_EQ(line()->pending_calls.count, 0);
}

TEST_F(incoming_invite, reinvite_from_an_untrusted_sender_is_forbidden)
{
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    klist_push_back(&w->alias->trunk_gws, strdup("127.0.0.1:5070"));
    snprintf(w->app.last_source, sizeof(w->app.last_source), "127.0.0.1:5999");
    request re;
    re.to_tag = call->dialog->local_tag;
    re.cseq = 2;
    re.branch = "z9hG4bKb9";
    deliver(re);
    EXPECT_EQ(statuses(), std::vector<int>{403});
}

TEST_F(incoming_invite, dtmf_relay_in_accept_sets_the_call_mode)
{
    request r;
    r.extra = "Accept: application/sdp, application/dtmf-relay\r\n";
    deliver(r);
    ASSERT_NE(line()->cur_call, nullptr);
    EXPECT_EQ(line()->cur_call->outband_dtmf_type, 2);
    EXPECT_EQ(words(), (std::vector<std::string>{"T_OB_DTMF 0", "T_OB_DTMF 1"}));
}

// --- the first idle line ---------------------------------------------------------

struct idle_line_row {
    const char *name;
    std::vector<int> states; // of the lines in list order
    int found;               // index of the line found, -1 none
};

void PrintTo(const idle_line_row &r, std::ostream *os)
{
    *os << r.name;
}

struct idle_line : ::testing::TestWithParam<idle_line_row> {};

const idle_line_row idle_line_rows[] = {
    {"no_lines", {}, -1},
    {"no_line_idle", {LS_RINGING, LS_CONNECTED, LS_IDLE_ERROR}, -1},
    {"first_idle", {LS_IDLE, LS_IDLE}, 0},
    {"busy_ones_skipped", {LS_CONNECTED, LS_DIAL, LS_IDLE, LS_IDLE}, 2},
    // Idle after a flashed call taken back is not idle here.
    {"idle_in_held_skipped", {LS_IDLE_IN_HELD, LS_IDLE}, 1},
    {"last_line_idle", {LS_HOLDING, LS_REMOTE_RINGING, LS_IDLE}, 2},
};

TEST_P(idle_line, get_idle_line)
{
    const idle_line_row &row = GetParam();
    sipworld::world w;
    std::vector<struct line *> lines;
    for (int state : row.states) {
        struct line *l = w.add_line();
        l->nm_state = state;
        lines.push_back(l);
    }
    struct line *want = row.found < 0 ? nullptr : lines[static_cast<size_t>(row.found)];
    EXPECT_EQ(get_idle_line(&w.group->lines), want);
}

INSTANTIATE_TEST_SUITE_P(table, idle_line, ::testing::ValuesIn(idle_line_rows),
                         param_name());

TEST(incoming_readers, idle_line_of_no_list_is_none)
{
    EXPECT_EQ(get_idle_line(nullptr), nullptr);
}

// --- the readers ---------------------------------------------------------------

struct identity_row {
    const char *name;
    const char *headers;
    const char *rpid_display; // null: none
    const char *pai_user;
    const char *pai_display;
};

void PrintTo(const identity_row &r, std::ostream *os)
{
    *os << r.name;
}

struct identity : ::testing::TestWithParam<identity_row> {};

const identity_row identity_rows[] = {
    {"none", "", nullptr, nullptr, nullptr},
    {"rpid", "Remote-Party-ID: \"  Alice\" <sip:100@h>;party=calling\r\n", "Alice", nullptr,
     nullptr},
    {"rpid_without_closing_quote", "Remote-Party-ID: \"Alice <sip:100@h>\r\n", nullptr, nullptr,
     nullptr},
    {"rpid_without_quotes", "Remote-Party-ID: <sip:100@h>\r\n", nullptr, nullptr, nullptr},
    {"pai", "P-Asserted-Identity: \"Bob B\" <sip: 200@h>\r\n", nullptr, "200", "Bob B"},
    {"pai_without_at", "P-Asserted-Identity: <sip:200>\r\n", nullptr, nullptr, nullptr},
    {"pai_tel", "P-Asserted-Identity: <tel:200>\r\n", nullptr, nullptr, nullptr},
    {"both", "Remote-Party-ID: \"R\" <sip:1@h>\r\nP-Asserted-Identity: \"P\" <sip:2@h>\r\n", "R",
     "2", "P"},
    {"control_characters_blanked", "P-Asserted-Identity: \"B\x01o\x7f\" <sip:2\x02@h>\r\n",
     nullptr, "2 ", "B o "},
    {"long_value_read_to_127", nullptr, nullptr, nullptr, nullptr},
};

TEST_P(identity, readers)
{
    const identity_row &row = GetParam();
    std::string headers = row.headers ? row.headers : "";
    if (!row.headers)
        // The closing quote lies beyond the 127 characters read.
        headers = "Remote-Party-ID: \"" + std::string(140, 'a') + "\" <sip:1@h>\r\n";
    std::string text = "INVITE sip:1001@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                       "From: <sip:2@h>;tag=1\r\nTo: <sip:1001@h>\r\nCall-ID: 1\r\n"
                       "CSeq: 1 INVITE\r\n" +
                       headers + "Content-Length: 0\r\n\r\n";
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    ASSERT_EQ(sip_message_parse(msg, text.data(), text.size()), 0);
    struct call call;
    call_init(&call, nullptr);
    call.rpid_display = strdup("old");
    get_remote_party_id(msg, &call);
    get_p_asserted_identity(msg, &call);
    auto same = [](const char *got, const char *want) {
        if (!want)
            return got == nullptr;
        return got && std::string(got) == want;
    };
    EXPECT_TRUE(same(call.rpid_display, row.rpid_display)) << (call.rpid_display ?: "(none)");
    EXPECT_TRUE(same(call.pai_user, row.pai_user)) << (call.pai_user ?: "(none)");
    EXPECT_TRUE(same(call.pai_display, row.pai_display)) << (call.pai_display ?: "(none)");
    call_destroy(&call);
    osip_message_free(msg);
}

INSTANTIATE_TEST_SUITE_P(table, identity, ::testing::ValuesIn(identity_rows),
                         param_name());

TEST(incoming_readers, pai_absent_keeps_the_earlier_texts)
{
    osip_message_t *msg = sipworld::parse(
        "INVITE sip:1@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:2@h>;tag=1\r\n"
        "To: <sip:1@h>\r\nCall-ID: 1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(msg, nullptr);
    struct call call;
    call_init(&call, nullptr);
    call.pai_user = strdup("kept");
    get_p_asserted_identity(msg, &call);
    EXPECT_STREQ(call.pai_user, "kept");
    call_destroy(&call);
    osip_message_free(msg);
}

struct sdp_row {
    const char *name;
    const char *content_type; // null: no Content-Type header
    const char *body;
    int result;
};

void PrintTo(const sdp_row &r, std::ostream *os)
{
    *os << r.name;
}

struct sdp_reader : ::testing::TestWithParam<sdp_row> {};

const sdp_row sdp_rows[] = {
    {"no_body", "application/sdp", "", 1},
    {"sdp", "application/sdp", "v=0\r\no=a 1 1 IN IP4 1.2.3.4\r\ns=x\r\nt=0 0\r\n", 0},
    {"type_ignoring_case", "Application/SDP", "v=0\r\no=a 1 1 IN IP4 1.2.3.4\r\ns=x\r\nt=0 0\r\n",
     0},
    {"other_type", "text/plain", "v=0\r\n", 1},
    {"no_content_type", nullptr, "v=0\r\no=a 1 1 IN IP4 1.2.3.4\r\ns=x\r\nt=0 0\r\n", 1},
    {"does_not_parse", "application/sdp", "garbage\r\n", -1},
    {"media_line_without_format", "application/sdp", "v=0\r\nm=audio\n", -1},
};

TEST_P(sdp_reader, get_sdp)
{
    const sdp_row &row = GetParam();
    std::string body = row.body;
    std::string text = "INVITE sip:1@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                       "From: <sip:2@h>;tag=1\r\nTo: <sip:1@h>\r\nCall-ID: 1\r\nCSeq: 1 INVITE\r\n";
    if (row.content_type)
        text += std::string("Content-Type: ") + row.content_type + "\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    ASSERT_EQ(sip_message_parse(msg, text.data(), text.size()), 0);
    sdp_message_t *sdp = reinterpret_cast<sdp_message_t *>(1);
    EXPECT_EQ(get_sdp(msg, &sdp), row.result);
    EXPECT_EQ(sdp != nullptr, row.result == 0);
    if (sdp)
        sdp_message_free(sdp);
    osip_message_free(msg);
}

INSTANTIATE_TEST_SUITE_P(table, sdp_reader, ::testing::ValuesIn(sdp_rows),
                         param_name());

TEST(incoming_readers, vos_key_is_the_first_call_id_byte_with_vos_crypt)
{
    osip_message_t *msg = sipworld::parse(
        "INVITE sip:1@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:2@h>;tag=1\r\n"
        "To: <sip:1@h>\r\nCall-ID: \xe9" "abc@h\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
    ASSERT_NE(msg, nullptr);
    struct call call;
    call_init(&call, nullptr);
    get_vos_key(msg, &call);
    EXPECT_EQ(call.vos_key, 0);
    gi_vos_crypt = 1;
    get_vos_key(msg, &call);
    EXPECT_EQ(call.vos_key, 0xe9);
    gi_vos_crypt = 0;
    call_destroy(&call);
    osip_message_free(msg);
}

} // namespace
