// The VOS password search over the phone's accounts, and the cipher using it
// end to end on a message of one of the numbers.
#include "build_fixture.h"

#include "crypt/crypt.h"
#include "sip/phone_vos.h"

using namespace sipworld;

namespace {

TEST(phone_vos, password_of_the_contact_with_the_number)
{
    world w;
    EXPECT_STREQ(phone_vos_passwd(&w.app.phone, "1001"), "secret1");
    EXPECT_STREQ(phone_vos_passwd(&w.app.phone, "1002"), "secret2");
}

TEST(phone_vos, unknown_number_finds_no_group)
{
    world w;
    testing::internal::CaptureStderr();
    EXPECT_EQ(phone_vos_passwd(&w.app.phone, "100"), nullptr) << "numbers match whole";
    EXPECT_EQ(phone_vos_passwd(&w.app.phone, ""), nullptr);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("no group matched!"), std::string::npos) << log;
}

TEST(phone_vos, a_request_of_a_number_is_enciphered_under_its_password)
{
    world w;
    vos_set_passwd_lookup(phone_vos_passwd, &w.app.phone);
    std::string msg = "REGISTER sip:example.com SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKpv1\r\n"
                      "From: <sip:1002@example.com>;tag=1\r\n"
                      "To: <sip:1002@example.com>\r\n"
                      "Call-ID: pv1@192.0.2.10\r\nCSeq: 2 REGISTER\r\nContent-Length: 0\r\n\r\n";
    char *buf = (char *)malloc(msg.size());
    memcpy(buf, msg.data(), msg.size());
    int n = vos_encrypt(&buf, (int)msg.size());
    ASSERT_EQ(n, (int)msg.size() + 14);
    EXPECT_EQ(std::string(buf + 10, 4), "1002");
    std::string payload(buf + 14, msg.size());
    struct rc4_ctx ctx;
    rc4_setup(&ctx, (const unsigned char *)"secret2", 7);
    rc4_crypt(&ctx, (unsigned char *)&payload[0], (int)payload.size());
    EXPECT_EQ(payload, msg);
    vos_decrypt(buf, n);
    EXPECT_EQ(std::string(buf), msg);
    free(buf);
    vos_set_passwd_lookup(nullptr, nullptr);
}

} // namespace
