// The VOS packet cipher: packet layout, which number names a message, the
// refusals of a received datagram, round trips, and passwords kept out of
// the log.
#include "crypt_fixture.h"

#include "sip/sipstack.h"
#include "shared/param_name.h"

#include <cstring>
#include <map>

using namespace cryptfix;

namespace {

std::map<std::string, std::string> g_accounts = {{"801", "pw-801-secret"}, {"100", "pw-100-secret"}};
int g_lookups;

const char *test_passwd(void *, const char *id)
{
    g_lookups++;
    auto it = g_accounts.find(id);
    return it == g_accounts.end() ? nullptr : it->second.c_str();
}

std::string request(const char *method, const char *from, const char *to, size_t body)
{
    std::string head = std::string(method) + " sip:" + to + "@192.0.2.1 SIP/2.0\r\n" +
                       "Via: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKvos1\r\n" +
                       "From: <sip:" + from + "@192.0.2.1>;tag=f1\r\n" + "To: <sip:" + to +
                       "@192.0.2.1>\r\n" + "Call-ID: vos1@192.0.2.2\r\n" + "CSeq: 1 " + method +
                       "\r\n" + "Content-Length: " + std::to_string(body) + "\r\n\r\n";
    return head + std::string(body, 'v');
}

std::string response(const char *from, const char *to)
{
    return std::string("SIP/2.0 200 OK\r\n") +
           "Via: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bKvos1\r\n" + "From: <sip:" + from +
           "@192.0.2.1>;tag=f1\r\n" + "To: <sip:" + to + "@192.0.2.1>;tag=t1\r\n" +
           "Call-ID: vos1@192.0.2.2\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
}

class vos : public ::testing::Test {
protected:
    void SetUp() override
    {
        parser_init();
        vos_set_passwd_lookup(test_passwd, nullptr);
        g_lookups = 0;
    }
    void TearDown() override { vos_set_passwd_lookup(nullptr, nullptr); }

    // vos_encrypt on a heap copy: the packet, or "" when refused.
    std::string encrypt(const std::string &msg, int *rc = nullptr)
    {
        char *buf = (char *)malloc(msg.size());
        memcpy(buf, msg.data(), msg.size());
        int n = vos_encrypt(&buf, (int)msg.size());
        if (rc != nullptr)
            *rc = n;
        std::string out = n > 0 ? std::string(buf, (size_t)n) : std::string();
        if (n <= 0) {
            EXPECT_EQ(std::string(buf, msg.size()), msg) << "a refusal leaves the buffer";
        }
        free(buf);
        return out;
    }

    // vos_decrypt on an exact-size heap copy (one NUL after it, as received).
    std::string decrypt(const std::string &wire)
    {
        char *buf = (char *)malloc(wire.size() + 1);
        memcpy(buf, wire.data(), wire.size());
        buf[wire.size()] = '\0';
        vos_decrypt(buf, (int)wire.size());
        std::string out(buf, wire.size());
        free(buf);
        return out;
    }
};

std::string rc4_under(const std::string &passwd, std::string s)
{
    struct rc4_ctx ctx;
    rc4_setup(&ctx, (const unsigned char *)passwd.data(), (int)passwd.size());
    rc4_crypt(&ctx, (unsigned char *)&s[0], (int)s.size());
    return s;
}

TEST_F(vos, packet_of_a_300_byte_invite_from_801)
{
    size_t body = 300 - request("INVITE", "801", "555", 0).size();
    std::string invite = request("INVITE", "801", "555", body);
    if (invite.size() > 300) // the Content-Length took one digit more
        invite = request("INVITE", "801", "555", body - (invite.size() - 300));
    ASSERT_EQ(invite.size(), 300u);
    int rc = 0;
    std::string packet = encrypt(invite, &rc);
    EXPECT_EQ(rc, 313);
    ASSERT_EQ(packet.size(), 313u);
    EXPECT_EQ(hex(packet.substr(0, 8)), "4b53000000010131") << "length field 305";
    EXPECT_EQ(packet[8], 0) << "identifier type";
    EXPECT_EQ(packet[9], 3) << "identifier length";
    EXPECT_EQ(packet.substr(10, 3), "801");
    EXPECT_EQ(hex(packet.substr(13)), hex(rc4_under("pw-801-secret", invite)));
}

TEST_F(vos, response_is_named_by_to_and_request_by_from)
{
    char id[VOS_ID_MAX + 1];
    std::string ok = response("555", "801");
    get_vos_id_by_msg(ok.data(), (int)ok.size(), id);
    EXPECT_STREQ(id, "801");
    std::string reg = request("REGISTER", "100", "801", 0);
    get_vos_id_by_msg(reg.data(), (int)reg.size(), id);
    EXPECT_STREQ(id, "100");
    EXPECT_EQ(encrypt(ok).substr(10, 3), "801");
}

TEST_F(vos, identifier_is_cut_to_127_characters)
{
    std::string user(200, '7');
    std::string reg = request("REGISTER", user.c_str(), "801", 0);
    char id[VOS_ID_MAX + 1];
    get_vos_id_by_msg(reg.data(), (int)reg.size(), id);
    EXPECT_EQ(std::string(id), std::string(127, '7'));
}

TEST_F(vos, message_of_an_unknown_number_or_no_sip_is_refused)
{
    int rc = 0;
    std::string log = log_of([&] { encrypt(request("REGISTER", "555", "801", 0), &rc); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("FUNCTION FAILED"), std::string::npos) << log;
    log = log_of([&] { encrypt("not a SIP message at all", &rc); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("FUNCTION FAILED"), std::string::npos) << log;
}

TEST_F(vos, body_the_parser_refuses_still_names_the_sender)
{
    // A multipart type whose body is not multipart: only the headers matter.
    std::string msg = request("MESSAGE", "100", "801", 0);
    msg.insert(msg.find("Content-Length"),
               "Content-Type: multipart/mixed;boundary=zz\r\n");
    msg.replace(msg.find("Content-Length: 0"), 17, "Content-Length: 9");
    msg += "\x01\x02no-part";
    char id[VOS_ID_MAX + 1];
    get_vos_id_by_msg(msg.data(), (int)msg.size(), id);
    EXPECT_STREQ(id, "100");
}

TEST_F(vos, round_trips_messages_of_every_length)
{
    std::string head = request("REGISTER", "100", "801", 0);
    for (size_t body = 0; body <= 2048; body++) {
        std::string msg = request("REGISTER", "100", "801", body);
        std::string packet = encrypt(msg);
        ASSERT_EQ(packet.size(), msg.size() + 13) << body;
        std::string plain = decrypt(packet);
        ASSERT_EQ(plain.substr(0, msg.size()), msg) << body;
        ASSERT_EQ(plain.substr(msg.size()), std::string(13, '\0')) << "zeros up to the length";
    }
}

// --- received datagrams that are not a packet for an account --------------------

std::string valid_packet()
{
    std::string msg = request("REGISTER", "100", "801", 0);
    std::string p = "KS";
    p += std::string("\x00\x00\x00\x01", 4);
    int len = 2 + 3 + (int)msg.size();
    p += (char)(len >> 8);
    p += (char)(len & 0xFF);
    p += std::string("\x00\x03", 2) + "100" + rc4_under("pw-100-secret", msg);
    return p;
}

std::string with_byte(std::string s, size_t at, char value)
{
    s[at] = value;
    return s;
}

struct refusal_case {
    const char *name;
    std::string wire;
};

const refusal_case kRefusals[] = {
    {"empty", ""},
    {"seven_bytes", std::string("KS\x00\x00\x00\x01\xff", 7)},
    {"eight_bytes_length_0", std::string("KS\x00\x00\x00\x01\x00\x00", 8)},
    {"nine_bytes_length_1", std::string("KS\x00\x00\x00\x01\x00\x01\x00", 9)},
    {"ten_bytes_no_payload", std::string("KS\x00\x00\x00\x01\x00\x02\x00\x00", 10)},
    {"other_protocol_id", with_byte(valid_packet(), 1, 'X')},
    {"length_field_too_small", with_byte(valid_packet(), 7, (char)(valid_packet()[7] - 1))},
    {"length_field_too_large", with_byte(valid_packet(), 7, (char)(valid_packet()[7] + 1))},
    {"identifier_past_the_end", std::string("KS\x00\x00\x00\x01\x00\x04\x00\x05"
                                            "10",
                                            12)},
    {"identifier_length_0", with_byte(valid_packet(), 9, 0)},
    {"unknown_account", with_byte(valid_packet(), 12, '9')},
    {"known_account_no_payload", std::string("KS\x00\x00\x00\x01\x00\x05\x00\x03"
                                             "100",
                                             13)},
    {"plain_sip", request("REGISTER", "100", "801", 0)},
};

class vos_refusal : public vos, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(vos_refusal, leaves_the_datagram_as_received)
{
    const refusal_case &c = GetParam();
    std::string out;
    std::string log = log_of([&] { out = decrypt(c.wire); });
    EXPECT_EQ(hex(out), hex(c.wire));
    EXPECT_NE(log.find("FUNCTION FAILED"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(table, vos_refusal, ::testing::ValuesIn(kRefusals),
                         param_name());

TEST_F(vos, valid_packet_opens_to_text_and_zeros)
{
    std::string wire = valid_packet();
    std::string msg = request("REGISTER", "100", "801", 0);
    std::string out = decrypt(wire);
    EXPECT_EQ(out.substr(0, msg.size()), msg);
    EXPECT_EQ(out.substr(msg.size()), std::string(wire.size() - msg.size(), '\0'));
}

TEST_F(vos, unknown_account_on_receive_says_so)
{
    std::string log = log_of([&] { decrypt(with_byte(valid_packet(), 12, '9')); });
    EXPECT_NE(log.find("can not get password!"), std::string::npos) << log;
}

TEST_F(vos, passwords_never_reach_the_log)
{
    std::string log = log_of([&] {
        encrypt(request("REGISTER", "100", "801", 40));
        decrypt(valid_packet());
        decrypt(with_byte(valid_packet(), 7, 0));
        encrypt(request("REGISTER", "555", "801", 0));
    });
    for (const auto &account : g_accounts) {
        EXPECT_EQ(log.find(account.second), std::string::npos) << log;
    }
}

TEST_F(vos, no_lookup_registered_refuses)
{
    vos_set_passwd_lookup(nullptr, nullptr);
    int rc = 0;
    encrypt(request("REGISTER", "100", "801", 0), &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(get_vos_passwd_by_id("100"), nullptr);
}

} // namespace
