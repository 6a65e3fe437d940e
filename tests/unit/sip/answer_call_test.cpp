// The line's answers to an incoming call (phone_connect, phone_unanswer)
// to an INVITE the far end sent on loopback and the admission took: the 200
// with our SDP and the dialog's tag, the media started at once or, with a
// STUN server, at the ACK (for fax too), a retransmitted INVITE absorbed,
// and a refusal that leaves the call to the line.
#include "call_fixture.h"

#include "sip/phone_call.h"

#include <gtest/gtest.h>

#include <string>

using namespace callworld;

namespace {

const char *kT38Offer = "v=0\r\no=far 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                        "t=0 0\r\nm=image 42000 udptl t38\r\na=T38FaxVersion:0\r\n"
                        "a=T38FaxMaxDatagram:320\r\na=T38FaxUdpEC:t38UDPRedundancy\r\n";

class answer_call : public call_world {
protected:
    std::string invite;
    struct call *call = nullptr;

    std::string invite_text(const std::string &sdp)
    {
        return "INVITE sip:1001@127.0.0.1:" + std::to_string(agent_port()) +
               " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP " + far_host() + ";branch=z9hG4bKin1\r\n"
               "From: <sip:2002@example.com>;tag=caller\r\n"
               "To: <sip:1001@example.com>\r\n"
               "Call-ID: in1@127.0.0.1\r\nCSeq: 11 INVITE\r\n"
               "Contact: <sip:2002@" + far_host() + ">\r\n"
               "Content-Type: application/sdp\r\n"
               "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }

    // The far end's INVITE goes through the admission, which makes the call
    // the line's current call (media open, the offer answered) and rings.
    void ring(const std::string &sdp)
    {
        line->nm_state = LS_IDLE; // registered and on hook: the line rings
        invite = invite_text(sdp);
        send(invite);
        ASSERT_FALSE(expect("SIP/2.0 180 ").empty());
        call = line->cur_call;
        ASSERT_NE(call, nullptr);
        ASSERT_EQ(call->i_sdp_flag, 1);
        ASSERT_NE(call->local_sdp, nullptr);
        ASSERT_EQ(count_event(lne_call_in), 1);
    }

    std::string ack_text(const std::string &ok)
    {
        return "ACK sip:1001@127.0.0.1:" + std::to_string(agent_port()) +
               " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP " + far_host() + ";branch=z9hG4bKin2\r\n"
               "From: <sip:2002@example.com>;tag=caller\r\n"
               "To: " + header(ok, "To") + "\r\n"
               "Call-ID: in1@127.0.0.1\r\nCSeq: 11 ACK\r\nContent-Length: 0\r\n\r\n";
    }
};

TEST_F(answer_call, connect_answers_200_with_our_sdp_and_starts_the_media)
{
    ring(far_sdp());
    ASSERT_EQ(phone_connect(&app.phone, line), 0);
    std::string ok = expect("SIP/2.0 200 ");
    ASSERT_FALSE(ok.empty());
    EXPECT_EQ(param(header(ok, "To"), "tag"), call->dialog->local_tag);
    EXPECT_EQ(header(ok, "Contact"), "<sip:1001@127.0.0.1:" + std::to_string(agent_port()) + ">");
    EXPECT_EQ(header(ok, "Content-Type"), "application/sdp");
    EXPECT_EQ(header(ok, "Content-Length"), std::to_string(body(ok).size()));
    EXPECT_NE(body(ok).find("m=audio "), std::string::npos);
    EXPECT_FALSE(mg_requests(5).empty());
    EXPECT_EQ(enable_modes(), std::vector<int>({1}));

    // The same INVITE again within 10 s goes no further.
    size_t transactions = osip_list_size(&app.phone.osip->osip_ist_transactions);
    send(invite);
    run(50);
    EXPECT_EQ(osip_list_size(&app.phone.osip->osip_ist_transactions), transactions);
}

TEST_F(answer_call, unanswer_refuses_and_leaves_the_call_to_the_line)
{
    ring(far_sdp());
    ASSERT_EQ(phone_unanswer(&app.phone, line, 486), 0);
    std::string busy = expect("SIP/2.0 486 ");
    ASSERT_FALSE(busy.empty());
    EXPECT_EQ(param(header(busy, "To"), "tag"), call->dialog->local_tag);
    EXPECT_EQ(line->cur_call, call);
    EXPECT_TRUE(enable_modes().empty());
}

TEST_F(answer_call, no_call_to_answer_fails)
{
    EXPECT_EQ(phone_connect(&app.phone, line), -1);
    EXPECT_EQ(phone_unanswer(&app.phone, line, 486), -1);
}

// With a STUN server the media of an answered offer waits for the ACK;
// when the call took fax, it is started as fax then.
TEST_F(answer_call, stun_fax_call_starts_t38_media_at_the_ack)
{
    gi_is_stun = 1;
    line->t38_enable = 1;
    ring(kT38Offer);
    ASSERT_EQ(call->t38_flag, 1);
    ASSERT_EQ(phone_connect(&app.phone, line), 0);
    std::string ok = expect("SIP/2.0 200 ");
    ASSERT_FALSE(ok.empty());
    EXPECT_NE(body(ok).find("m=image "), std::string::npos) << body(ok);
    EXPECT_TRUE(mg_requests(5).empty());
    send(ack_text(ok));
    run(50);
    std::vector<std::string> sets = mg_requests(5);
    ASSERT_FALSE(sets.empty());
    EXPECT_NE(sets.back().find("74333866617800"), std::string::npos) << sets.back(); // "t38fax"
    EXPECT_EQ(enable_modes(), std::vector<int>({1}));
    EXPECT_EQ(call->t38_flag, 0);
}

} // namespace
