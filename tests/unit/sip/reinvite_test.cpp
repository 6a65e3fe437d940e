// Re-INVITEs from the far end of an answered incoming call, through the
// real stack with the media at tools/mgsim: hold (lne_held, the 200 answers
// the hold offer), a re-INVITE without SDP (a fresh offer in the 200, or
// none with "link-test"), an SDP that does not parse (400), a new offer
// (the channel set up again), T.38 on and off, the kept copy that absorbs a
// retransmission, a pending call made current or refused, and a 200 that
// cannot be built after the 100 (500).
#include "incoming_fixture.h"

#include "net/resend.h"
#include "runtime/options.h"
#include "sip/alias.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace inworld;

namespace {

const char *const kT38Offer = "v=0\r\no=far 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                              "t=0 0\r\nm=image 42000 udptl t38\r\na=T38FaxVersion:0\r\n"
                              "a=T38FaxMaxDatagram:320\r\na=T38FaxUdpEC:t38UDPRedundancy\r\n";

// A hook on the events the SIP side raises (the recording seam's).
std::function<void(struct line *, int)> &on_event()
{
    static std::function<void(struct line *, int)> hook;
    return hook;
}

int record_and_hook(struct line *line, int event)
{
    record_event(line, event);
    if (on_event())
        on_event()(line, event);
    return 0;
}

class reinvite : public incoming {
protected:
    struct call *call = nullptr;
    int cseq = 2;
    struct line_ops ops;

    void SetUp() override
    {
        incoming::SetUp();
        on_event() = nullptr;
        ops = *recording_ops();
        ops.raise_event = record_and_hook;
        sip_set_line_ops(&ops);
        request r;
        r.content_type = "application/sdp";
        r.body = offer();
        call = ring(r);
        ASSERT_NE(call, nullptr);
        line()->nm_state = LS_CONNECTED; // as the line's answer leaves it
        events().clear();
    }

    void TearDown() override
    {
        on_event() = nullptr;
        incoming::TearDown();
    }

    // A re-INVITE of the far end in the call's dialog.
    request re(const std::string &sdp, const char *type = "application/sdp")
    {
        request r;
        r.to_tag = call->dialog->local_tag;
        r.cseq = cseq++;
        r.branch = "z9hG4bKre" + std::to_string(r.cseq);
        if (!sdp.empty()) {
            r.content_type = type;
            r.body = sdp;
        }
        return r;
    }

    std::vector<answer> reinvited(const request &r)
    {
        deliver(r);
        return answers();
    }
};

std::vector<int> statuses_of(const std::vector<answer> &got)
{
    std::vector<int> out;
    for (const answer &a : got)
        out.push_back(a.status);
    return out;
}

TEST_F(reinvite, hold_offer_raises_held_and_is_answered)
{
    sdp_message_t *before = call->remote_sdp;
    std::string hold = offer("0.0.0.0") + "a=sendonly\r\n";
    std::vector<answer> got = reinvited(re(hold));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_held}));
    EXPECT_EQ(call->remote_sdp, before); // the call keeps the offer it runs on
    // No tag added: the To is the dialog's.
    EXPECT_EQ(got[1].to_tag(), call->dialog->local_tag);
    EXPECT_FALSE(got[1].header("Contact").empty());
    EXPECT_EQ(got[1].header("Content-Type"), "application/sdp");
    EXPECT_NE(got[1].body().find("m=audio "), std::string::npos) << got[1].body();
}

TEST_F(reinvite, without_sdp_is_answered_with_a_fresh_offer)
{
    std::vector<std::string> before = mg_requests();
    std::vector<answer> got = reinvited(re(""));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(call->remote_sdp, nullptr);
    EXPECT_EQ(call->i_sdp_flag, 0);
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_refresh}));
    EXPECT_NE(got[1].body().find("m=audio "), std::string::npos) << got[1].body();
    EXPECT_NE(got[1].body().find("a=rtpmap:"), std::string::npos) << got[1].body();
    // No SDP to apply: the channel is not touched.
    EXPECT_EQ(mg_requests(), before);
}

TEST_F(reinvite, without_sdp_and_link_test_is_answered_without_body)
{
    gi_link_test = 1;
    std::vector<answer> got = reinvited(re(""));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(got[1].header("Content-Length"), "0");
    EXPECT_EQ(got[1].body(), "");
}

TEST_F(reinvite, sdp_that_does_not_parse_is_answered_400)
{
    std::vector<answer> got = reinvited(re("this is no sdp\r\n"));
    ASSERT_EQ(statuses_of(got), std::vector<int>({400}));
    EXPECT_FALSE(got[0].to_tag().empty());
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_retrieve_fail}));
    EXPECT_EQ(line()->cur_call, call);
}

TEST_F(reinvite, new_offer_sets_up_the_channel_again_and_refreshes)
{
    std::string moved = offer();
    moved.replace(moved.find("m=audio 40000"), 13, "m=audio 41000");
    std::vector<std::string> before = mg_requests();
    std::vector<answer> got = reinvited(re(moved));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_refresh}));
    ASSERT_NE(call->remote_sdp, nullptr);
    EXPECT_STREQ(sdp_message_m_port_get(call->remote_sdp, 0), "41000");
    std::vector<std::string> after = mg_requests();
    std::vector<std::string> added(after.begin() + before.size(), after.end());
    // disabled, set up from the answer, enabled again (then the
    // telephone-event update)
    ASSERT_GE(added.size(), 3u);
    EXPECT_EQ(added[0], "set_channel_enable");
    EXPECT_EQ(added[1], "set_channel_info");
    EXPECT_EQ(added[2], "set_channel_enable");
}

TEST_F(reinvite, t38_offer_opens_the_channel_again_for_fax_and_audio_takes_it_back)
{
    line()->t38_enable = 1;
    std::vector<answer> got = reinvited(re(kT38Offer));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_NE(got[1].body().find("m=image "), std::string::npos) << got[1].body();
    std::vector<std::string> w = words();
    EXPECT_NE(std::find(w.begin(), w.end(), "T38"), w.end());
    std::vector<std::string> mg = mg_requests();
    EXPECT_NE(std::find(mg.begin(), mg.end(), "close"), mg.end()); // the old session ended
    EXPECT_EQ(call->t38_flag, 0);
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_refresh}));

    got = reinvited(re(offer()));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_NE(got[1].body().find("m=audio "), std::string::npos) << got[1].body();
}

TEST_F(reinvite, t38_offer_on_a_line_without_t38_is_an_ordinary_offer)
{
    line()->t38_enable = 0;
    reinvited(re(kT38Offer));
    std::vector<std::string> w = words();
    EXPECT_EQ(std::find(w.begin(), w.end(), "T38"), w.end());
    std::vector<std::string> mg = mg_requests();
    EXPECT_EQ(std::find(mg.begin(), mg.end(), "close"), mg.end());
}

// The re-INVITE answered is kept 10 s: the receive filter absorbs its
// retransmission before the stack sees it.
TEST_F(reinvite, retransmission_within_10s_is_absorbed)
{
    request r = re(offer("0.0.0.0"));
    ASSERT_EQ(statuses_of(reinvited(r)).size(), 2u);
    std::string text = r.text();
    osip_event_t *evt = sip_parse(text.data(), text.size());
    ASSERT_NE(evt, nullptr);
    EXPECT_NE(transport_rerecv_filter(&w->app, evt), 0);
    osip_event_free(evt);
}

TEST_F(reinvite, on_a_held_pending_call_makes_it_current)
{
    line()->cur_call = nullptr;
    call->flags = CALL_FLAG_HELD;
    klist_push_back(&line()->pending_calls, call);
    line()->nm_state = LS_HOLDING;
    std::vector<answer> got = reinvited(re(offer()));
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 200}));
    EXPECT_EQ(line()->cur_call, call);
    EXPECT_EQ(line()->pending_calls.count, 0);
    EXPECT_EQ(raised_on(line()), std::vector<int>({lne_retrieve}));
}

TEST_F(reinvite, on_a_pending_call_while_another_is_current_is_refused)
{
    struct call *other = call_create(line());
    line()->cur_call = other;
    klist_push_back(&line()->pending_calls, call);
    std::vector<answer> got = reinvited(re(offer()));
    ASSERT_EQ(statuses_of(got), std::vector<int>({403}));
    EXPECT_TRUE(raised_on(line()).empty());
    EXPECT_EQ(line()->cur_call, other);
}

// The 100 went out: when the 200 cannot be built the transaction still
// ends, with a 500.
TEST_F(reinvite, two_hundred_that_cannot_be_built_is_replaced_by_500)
{
    struct alias *numberless = alias_create(w->group);
    struct alias *own = call->alias;
    on_event() = [this, numberless](struct line *, int event) {
        if (event == lne_refresh)
            call->alias = numberless; // no number for the 200's Contact
    };
    std::vector<answer> got = reinvited(re(offer()));
    call->alias = own;
    alias_destroy(numberless);
    ASSERT_EQ(statuses_of(got), std::vector<int>({100, 500}));
    EXPECT_EQ(got[1].text.substr(0, got[1].text.find("\r\n")), "SIP/2.0 500 Server Internal Error");
    EXPECT_EQ(got[1].header("Content-Length"), "0");
}

} // namespace
