// The ECM scrambler: the key is the MD5 text of the key text (checked
// against values from md5sum), the byte rule, round trips, and the key made
// once per process.
#include "crypt_fixture.h"

#include <cstring>

using namespace cryptfix;

namespace {

// The key as it shows through 32 zero bytes (a zero byte's nibbles swap to 0).
std::string key_in_use()
{
    std::string s(ECM_KEY_LEN, '\0');
    ecm_encrypt(&s[0], ECM_KEY_LEN);
    return s;
}

class ecm : public cryptfix::crypt_store {};

TEST_F(ecm, built_in_key_text_is_used_when_the_store_has_none)
{
    std::string log = log_of([] { ecm_crypt_init(); });
    // echo -n kestralondew | md5sum
    EXPECT_EQ(key_in_use(), "9056a969900812f14175c1f4aa56d421");
    EXPECT_NE(log.find("built-in key text is in use"), std::string::npos) << log;
    EXPECT_EQ(log.find("kestralondew"), std::string::npos) << log;
    EXPECT_EQ(log.find("9056a969"), std::string::npos) << log;
}

TEST_F(ecm, empty_store_value_counts_as_none)
{
    store(ECM_CRYPT_KEY_SETTING, "");
    EXPECT_EQ(key_in_use(), "9056a969900812f14175c1f4aa56d421");
}

TEST_F(ecm, store_text_makes_the_key_once)
{
    store(ECM_CRYPT_KEY_SETTING, "gateway-test-key");
    std::string log = log_of([] { ecm_crypt_init(); });
    EXPECT_EQ(log, "");
    // echo -n gateway-test-key | md5sum
    EXPECT_EQ(key_in_use(), "94f71f06a35a5a908dc5dd0f29d536c6");
    store(ECM_CRYPT_KEY_SETTING, "another");
    EXPECT_EQ(key_in_use(), "94f71f06a35a5a908dc5dd0f29d536c6") << "until the process restarts";
}

TEST_F(ecm, byte_rule_is_nibble_swap_then_key)
{
    std::string key = key_in_use();
    std::string s = "A";
    EXPECT_EQ(ecm_encrypt(&s[0], 1), 1);
    EXPECT_EQ((unsigned char)s[0], 0x14 ^ (unsigned char)key[0]);
    EXPECT_EQ(ecm_decrypt(&s[0], 1), 1);
    EXPECT_EQ(s, "A");
}

TEST_F(ecm, key_repeats_every_32_bytes)
{
    std::string s(96, 'Z');
    ecm_encrypt(&s[0], 96);
    EXPECT_EQ(s.substr(0, 32), s.substr(32, 32));
    EXPECT_EQ(s.substr(0, 32), s.substr(64, 32));
}

TEST_F(ecm, round_trips_every_length)
{
    std::string msg = random_bytes(65535, 61);
    std::vector<int> lengths;
    for (int l = 0; l <= 2048; l++)
        lengths.push_back(l);
    lengths.push_back(65535);
    for (int l : lengths) {
        std::string s = msg.substr(0, (size_t)l);
        ASSERT_EQ(ecm_encrypt(&s[0], l), l);
        if (l > 0) {
            ASSERT_NE(s, msg.substr(0, (size_t)l));
        }
        ASSERT_EQ(ecm_decrypt(&s[0], l), l);
        ASSERT_EQ(s, msg.substr(0, (size_t)l)) << l;
    }
}

} // namespace
