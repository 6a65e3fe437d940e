// The ACK that ends a re-sent 200 starts the call's media channel, checked
// on what reaches tools/mgsim over real sockets: from the far end's answer
// carried in the ACK when our 200 made the offer, and from the stored
// description when the media waited for the ACK under STUN.
#include "../mg/mgsim_fixture.h"

#include "app/app.h"
#include "line/line.h"
#include "line/line_sdp.h"
#include "mg/mgcli.h"
#include "net/resend.h"
#include "net/transport.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/call_sdp.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"
#include "sip/sip_build.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

const char *kInvite = "INVITE sip:100@127.0.0.1 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKfar1\r\n"
                      "From: <sip:2002@example.com>;tag=far\r\n"
                      "To: <sip:100@example.com>\r\n"
                      "Call-ID: rm1@127.0.0.1\r\nCSeq: 7 INVITE\r\n"
                      "Content-Length: 0\r\n\r\n";

std::string sdp_text(const char *addr, int port, const char *codec = "0 PCMU/8000")
{
    std::string pt(codec, strchr(codec, ' '));
    return std::string("v=0\r\no=- 1 1 IN IP4 ") + addr + "\r\ns=-\r\nc=IN IP4 " + addr +
           "\r\nt=0 0\r\nm=audio " + std::to_string(port) + " RTP/AVP " + pt +
           "\r\na=rtpmap:" + codec + "\r\n";
}

// The name field of a format as it starts in a request, as hex.
std::string name_hex(const std::string &name)
{
    std::string hex;
    char b[3];
    for (unsigned char c : name) {
        snprintf(b, sizeof b, "%02x", c);
        hex += b;
    }
    return hex + "00";
}

sdp_message_t *sdp_of(const std::string &text)
{
    sdp_message_t *sdp = nullptr;
    sdp_message_init(&sdp);
    if (sdp_message_parse(sdp, text.c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

osip_message_t *message_of(const std::string &text)
{
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    if (osip_message_parse(msg, text.data(), text.size()) != 0) {
        osip_message_free(msg);
        return nullptr;
    }
    return msg;
}

// The far end's ACK of our 200 (To tag "near"), with an SDP body or none.
std::string ack_text(const std::string &sdp)
{
    std::string text = "ACK sip:100@127.0.0.1 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKfar2\r\n"
                       "From: <sip:2002@example.com>;tag=far\r\n"
                       "To: <sip:100@example.com>;tag=near\r\n"
                       "Call-ID: rm1@127.0.0.1\r\nCSeq: 7 ACK\r\n";
    if (sdp.empty())
        return text + "Content-Length: 0\r\n\r\n";
    return text + "Content-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// The address field of a channel request: IPv4 address and port in
// network order, as hex.
std::string addr_hex(int a, int b, int c, int d, int port)
{
    char hex[16];
    snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x", a, b, c, d, port >> 8, port & 0xff);
    return hex;
}

class resend_media : public mgsim_env {
protected:
    struct app app;
    struct line *line = nullptr;
    struct call *call = nullptr;

    void SetUp() override
    {
        mgsim_env::SetUp();
        options_set_defaults();
        sip_adapt_silence_trace();
        memset(&app, 0, sizeof app);
        obj_header_init(&app.hdr, "app", nullptr, nullptr);
        ASSERT_EQ(phone_init(&app.phone, &app), 0); // binds the re-send operations
        ktimer_init(&app.timers, nullptr);
        ASSERT_EQ(resolver_init(&app.resolver, &app), 0);
        app.phone.public_addr = strdup("127.0.0.1:5060");
        struct group *group = group_create(&app.phone);
        klist_push_back(&app.phone.groups, group);
        line = line_create(group);
        klist_push_back(&group->lines, line);
        line->mg_addr = strdup("unix:/tmp/mg0");
        line->mg_client = create_mgcli(line->mg_addr);
        ASSERT_NE(line->mg_client, nullptr);
        line->gateway_info = mg_getinfo(line->mg_client);
        line_media_init(line);
        call = call_create(line);
        line->cur_call = call;

        // We answered the far end's INVITE with the tag "near".
        osip_message_t *invite = message_of(kInvite);
        osip_message_t *ok = nullptr;
        osip_message_clone(invite, &ok);
        osip_message_set_status_code(ok, 200);
        osip_to_set_tag(ok->to, osip_strdup("near"));
        ASSERT_EQ(sipmsg_dialog_init_as_uas(&call->dialog, invite, ok), 0);
        osip_message_free(invite);
        osip_message_free(ok);
        ASSERT_EQ(phone_open_media(&app.phone, call), 0);
    }

    void TearDown() override
    {
        phone_close_media(&app.phone, call);
        ktimer_destroy(&app.timers);
        phone_destroy(&app.phone);
        osip_release(app.phone.osip);
        resolver_destroy(&app.resolver);
        if (app.resolver.fd >= 0)
            close(app.resolver.fd);
        gi_is_stun = 0;
        options_set_defaults();
        mgsim_env::TearDown();
    }

    // The payload of every channel set-up request mgsim read, as hex.
    std::vector<std::string> setups()
    {
        std::vector<std::string> out;
        std::regex code("\"code\": 5\\b");
        std::regex raw("\"raw\": \"([0-9a-f]*)\"");
        for (const std::string &l : records()) {
            std::smatch r;
            if (std::regex_search(l, code) && std::regex_search(l, r, raw))
                out.push_back(r[1]);
        }
        return out;
    }

    bool some_setup_names(const std::string &hex)
    {
        for (const std::string &s : setups())
            if (s.find(hex) != std::string::npos)
                return true;
        return false;
    }
};

// Our 200 made the offer: the answer comes in the ACK, the call takes it
// and the channel is set up toward the address it names, with the codec it
// chose (not our offer's first).
TEST_F(resend_media, answer_in_the_ack_sets_up_the_channel_toward_it)
{
    call->i_sdp_flag = 0;
    call->local_sdp = line_create_sdp_with_call(line, call);
    ASSERT_NE(call->local_sdp, nullptr);
    osip_message_t *ack = message_of(ack_text(sdp_text("10.9.8.7", 40000, "8 PCMA/8000")));
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(transport_process_ack(&app, ack), 0);
    ASSERT_NE(call->remote_sdp, nullptr);
    EXPECT_STREQ(sdp_message_c_addr_get(call->remote_sdp, -1, 0), "10.9.8.7");
    EXPECT_TRUE(some_setup_names(addr_hex(10, 9, 8, 7, 40000))) << setups().size();
    EXPECT_TRUE(some_setup_names(name_hex("alaw"))) << (setups().empty() ? "" : setups()[0]);
    osip_message_free(ack);
}

// With a STUN server the media of a call whose INVITE made the offer waits
// for the ACK, and starts then from the stored description.
TEST_F(resend_media, stun_media_starts_at_the_ack_from_the_stored_answer)
{
    gi_is_stun = 1;
    call->i_sdp_flag = 1;
    call->remote_sdp = sdp_of(sdp_text("10.9.8.6", 40002));
    call->local_sdp = sdp_of(sdp_text("127.0.0.1", 30000));
    ASSERT_NE(call->remote_sdp, nullptr);
    ASSERT_NE(call->local_sdp, nullptr);
    osip_message_t *ack = message_of(ack_text(""));
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(transport_process_ack(&app, ack), 1);
    EXPECT_TRUE(some_setup_names(addr_hex(10, 9, 8, 6, 40002))) << setups().size();
    osip_message_free(ack);
}

// A call whose 200 answered a T.38 offer, its media held back for the ACK
// by the STUN server: the ACK opens fax media, the channel set up for
// "t38fax" toward the far end's image port, and the call's T.38 mark is
// spent.
TEST_F(resend_media, t38_answer_opens_fax_media_at_the_ack)
{
    gi_is_stun = 1;
    line->t38_enable = 1;
    call->i_sdp_flag = 1;
    call->remote_sdp = sdp_of("v=0\r\no=- 1 1 IN IP4 10.9.8.5\r\ns=-\r\nc=IN IP4 10.9.8.5\r\n"
                              "t=0 0\r\nm=image 40004 udptl t38\r\na=T38FaxVersion:0\r\n");
    ASSERT_NE(call->remote_sdp, nullptr);
    call->local_sdp = call_create_local_sdp(call, call->remote_sdp);
    ASSERT_NE(call->local_sdp, nullptr);
    ASSERT_EQ(call->t38_flag, 1); // our 200 answered with fax
    osip_message_t *ack = message_of(ack_text(""));
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(transport_process_ack(&app, ack), 1);
    EXPECT_TRUE(some_setup_names(addr_hex(10, 9, 8, 5, 40004))) << setups().size();
    EXPECT_TRUE(some_setup_names(name_hex("t38fax"))) << (setups().empty() ? "" : setups()[0]);
    EXPECT_EQ(call->t38_flag, 0);
    osip_message_free(ack);
}

// On hold (the line in HELD) nothing is started at the ACK.
TEST_F(resend_media, held_line_starts_nothing)
{
    gi_is_stun = 1;
    call->i_sdp_flag = 1;
    call->remote_sdp = sdp_of(sdp_text("10.9.8.6", 40002));
    call->local_sdp = sdp_of(sdp_text("127.0.0.1", 30000));
    line->nm_state = LS_HELD;
    osip_message_t *ack = message_of(ack_text(""));
    EXPECT_EQ(transport_process_ack(&app, ack), 0);
    EXPECT_TRUE(setups().empty());
    osip_message_free(ack);
}

} // namespace
