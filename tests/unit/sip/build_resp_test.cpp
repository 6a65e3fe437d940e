// Tests of the response builders and the reason phrases, checked on the
// text the SIP library writes.
#include "build_fixture.h"

#include "sip/sip_build_resp.h"

#include <gtest/gtest.h>

#include <string>

using namespace sipworld;

namespace {

const char *kInvite = "INVITE sip:1001@192.0.2.10 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKa1\r\n"
                      "Via: SIP/2.0/UDP 203.0.113.5:5070;branch=z9hG4bKb2\r\n"
                      "Record-Route: <sip:a.example.com;lr>\r\n"
                      "Record-Route: <sip:b.example.com;lr>\r\n"
                      "From: \"Far\" <sip:2002@example.com>;tag=far1\r\n"
                      "To: <sip:1001@example.com>\r\n"
                      "Call-ID: call-1@198.51.100.7\r\n"
                      "CSeq: 11 INVITE\r\n"
                      "Content-Length: 0\r\n\r\n";

TEST(build_resp, reason_phrases)
{
    const struct {
        int code;
        const char *phrase;
    } cases[] = {{100, "Trying"}, {180, "Ringing"}, {183, "Ringing"}, {200, "OK"},
                 {202, "Accepted"}, {302, "Moved Temporarily"}, {401, "Unauthorized"},
                 {481, "Call/Transaction Does Not Exist"}, {487, "Request Terminated"},
                 {606, "Not Acceptable"}, {415, "Unknown"}, {0, "Unknown"}, {-1, "Unknown"}};
    for (const auto &c : cases)
        EXPECT_STREQ(get_reason(c.code), c.phrase) << c.code;
}

TEST(build_resp, any_response_golden)
{
    world w;
    osip_message_t *request = parse(kInvite);
    ASSERT_NE(request, nullptr);
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_response_msg(&msg, request, &w.app.phone, 486), 0);
    expect_golden(msg, {
                           {"", "SIP/2.0 486 Busy Here"},
                           {"To", "To: <sip:1001@example.com>"}, // no tag added
                           {"From", "From: \"Far\" <sip:2002@example.com>;tag=far1"},
                           {"Call-ID", "Call-ID: call-1@198.51.100.7"},
                           {"CSeq", "CSeq: 11 INVITE"},
                           {"User-Agent", "User-Agent: QEX SIP"},
                           {"Content-Length", "Content-Length: 0"},
                           {"Route", kAbsent}, // account without outbound proxy
                       });
    std::vector<std::string> lines = wire_lines(msg);
    EXPECT_EQ(header_lines(lines, "Via"),
              (std::vector<std::string>{"Via: SIP/2.0/UDP 198.51.100.7:5060;branch=z9hG4bKa1",
                                        "Via: SIP/2.0/UDP 203.0.113.5:5070;branch=z9hG4bKb2"}));
    EXPECT_EQ(header_lines(lines, "Record-Route"),
              (std::vector<std::string>{"Record-Route: <sip:a.example.com;lr>",
                                        "Record-Route: <sip:b.example.com;lr>"}));
    osip_message_free(msg);
    osip_message_free(request);
}

TEST(build_resp, tagged_to_kept_user_agent_and_route_of_the_account)
{
    world w;
    w.app.phone.user_agent = dup("GATEWAY 1.0");
    w.alias->s_outbound_proxy = dup("obp.example.com:5090");
    std::string tagged = kInvite;
    tagged.replace(tagged.find("To: <sip:1001@example.com>"), 26,
                   "To: <sip:1001@example.com>;tag=mine");
    osip_message_t *request = parse(tagged);
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_response_msg(&msg, request, &w.app.phone, 200), 0);
    expect_golden(msg, {
                           {"", "SIP/2.0 200 OK"},
                           {"To", "To: <sip:1001@example.com>;tag=mine"},
                           {"User-Agent", "User-Agent: GATEWAY 1.0"},
                           {"Route", "Route: <sip:obp.example.com:5090;lr>"},
                       });
    osip_message_free(msg);
    osip_message_free(request);
}

TEST(build_resp, unknown_status_is_accepted)
{
    world w;
    osip_message_t *request = parse(kInvite);
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_response_msg(&msg, request, &w.app.phone, 415), 0);
    expect_golden(msg, {{"", "SIP/2.0 415 Unknown"}});
    osip_message_free(msg);
    osip_message_free(request);
}

TEST(build_resp, redirect_to_the_forward_number)
{
    world w;
    set_text(&w.alias->forward_number, "5550100");
    w.alias->s_outbound_proxy = dup("obp.example.com");
    osip_message_t *request = parse(kInvite);
    osip_message_t *msg = nullptr;
    ASSERT_EQ(build_3xx_msg(&msg, request, w.alias, 302), 0);
    expect_golden(msg, {
                           {"", "SIP/2.0 302 Moved Temporarily"},
                           {"To", "To: <sip:1001@example.com>"},
                           {"From", "From: \"Far\" <sip:2002@example.com>;tag=far1"},
                           {"Call-ID", "Call-ID: call-1@198.51.100.7"},
                           {"CSeq", "CSeq: 11 INVITE"},
                           {"Contact", "Contact: <sip:5550100@reg.example.com>"},
                           {"User-Agent", "User-Agent: QEX SIP"},
                           {"Content-Length", "Content-Length: 0"},
                           {"Route", "Route: <sip:obp.example.com;lr>"},
                       });
    EXPECT_EQ(header_lines(wire_lines(msg), "Via").size(), 2u);
    EXPECT_EQ(header_lines(wire_lines(msg), "Record-Route").size(), 2u);
    osip_message_free(msg);
    osip_message_free(request);
}

} // namespace
