// RC4 against RFC 6229's keystreams and the classic key/plaintext vectors,
// the empty key, a continuing state, and round trips.
#include "crypt_fixture.h"
#include "shared/param_name.h"

#include <cstring>

using namespace cryptfix;

namespace {

std::string keystream(const std::vector<unsigned char> &key, size_t size)
{
    struct rc4_ctx ctx;
    rc4_setup(&ctx, key.data(), (int)key.size());
    std::string out(size, '\0');
    rc4_crypt(&ctx, (unsigned char *)&out[0], (int)size);
    return out;
}

struct stream_case {
    const char *name;
    const char *key;
    int offset;
    const char *bytes; // 16 keystream bytes at `offset`
};

// RFC 6229, section 2: keys 0x01 0x02 ... of 40, 56, 64, 128 and 256 bits.
const stream_case kRfc6229[] = {
    {"k40_0", "0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"k40_16", "0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"k40_240", "0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"k40_256", "0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"k40_4080", "0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
    {"k40_4096", "0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"k56_0", "01020304050607", 0, "293f02d47f37c9b633f2af5285feb46b"},
    {"k56_4096", "01020304050607", 4096, "e74b0b9731227fd37c0ec08a47ddd8b8"},
    {"k64_0", "0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
    {"k64_256", "0102030405060708", 256, "d0a990ff2c05fef5b90373c9ff4b870a"},
    {"k128_0", "0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"k128_240", "0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b"},
    {"k128_4080", "0102030405060708090a0b0c0d0e0f10", 4080, "ff38265c1642c1abe8d3c2fe5e572bf8"},
    {"k256_0", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0,
     "eaa6bd25880bf93d3f5d1e4ca2611d91"},
    {"k256_4096", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 4096,
     "f3e4c0a2e02d1d01f7f0a74618af2b48"},
};

class rc4_rfc6229 : public ::testing::TestWithParam<stream_case> {};

TEST_P(rc4_rfc6229, keystream)
{
    const stream_case &c = GetParam();
    std::string ks = keystream(unhex(c.key), (size_t)c.offset + 16);
    EXPECT_EQ(hex(ks.substr((size_t)c.offset)), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(rfc, rc4_rfc6229, ::testing::ValuesIn(kRfc6229),
                         param_name());

struct text_case {
    const char *name;
    const char *key;
    const char *plain;
    const char *cipher;
};

const text_case kTexts[] = {
    {"Key_Plaintext", "Key", "Plaintext", "bbf316e8d940af0ad3"},
    {"Wiki_pedia", "Wiki", "pedia", "1021bf0420"},
    {"Secret_Attack_at_dawn", "Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
};

class rc4_text : public ::testing::TestWithParam<text_case> {};

TEST_P(rc4_text, enciphers_and_deciphers)
{
    const text_case &c = GetParam();
    std::string s = c.plain;
    struct rc4_ctx ctx;
    rc4_setup(&ctx, (const unsigned char *)c.key, (int)strlen(c.key));
    rc4_crypt(&ctx, (unsigned char *)&s[0], (int)s.size());
    EXPECT_EQ(hex(s), c.cipher);
    rc4_setup(&ctx, (const unsigned char *)c.key, (int)strlen(c.key));
    rc4_crypt(&ctx, (unsigned char *)&s[0], (int)s.size());
    EXPECT_EQ(s, c.plain);
}

INSTANTIATE_TEST_SUITE_P(vectors, rc4_text, ::testing::ValuesIn(kTexts),
                         param_name());

TEST(rc4, empty_key_is_the_one_byte_key_zero)
{
    std::vector<unsigned char> none;
    std::vector<unsigned char> zero = {0x00};
    EXPECT_EQ(hex(keystream(none, 1024)), hex(keystream(zero, 1024)));
    struct rc4_ctx ctx;
    rc4_setup(&ctx, nullptr, 0);
    std::string s = "REGISTER sip:example.com SIP/2.0\r\n";
    std::string orig = s;
    rc4_crypt(&ctx, (unsigned char *)&s[0], (int)s.size());
    EXPECT_NE(s, orig);
    rc4_setup(&ctx, nullptr, 0);
    rc4_crypt(&ctx, (unsigned char *)&s[0], (int)s.size());
    EXPECT_EQ(s, orig);
}

TEST(rc4, a_state_continues_across_calls)
{
    std::vector<unsigned char> key = {'k', 'e', 'y'};
    std::string whole = keystream(key, 300);
    struct rc4_ctx ctx;
    rc4_setup(&ctx, key.data(), 3);
    std::string parts(300, '\0');
    rc4_crypt(&ctx, (unsigned char *)&parts[0], 1);
    rc4_crypt(&ctx, (unsigned char *)&parts[1], 255);
    rc4_crypt(&ctx, (unsigned char *)&parts[256], 44);
    EXPECT_EQ(hex(parts), hex(whole));
}

TEST(rc4, round_trips_every_length_with_fresh_states)
{
    std::string plain = random_bytes(65535, 3);
    std::vector<unsigned char> key = {'s', '3', 'c', 'r', 'e', 't'};
    std::vector<int> lengths;
    for (int l = 0; l <= 2048; l++)
        lengths.push_back(l);
    lengths.push_back(65535);
    for (int l : lengths) {
        std::string s = plain.substr(0, (size_t)l);
        struct rc4_ctx ctx;
        rc4_setup(&ctx, key.data(), (int)key.size());
        rc4_crypt(&ctx, (unsigned char *)&s[0], l);
        rc4_setup(&ctx, key.data(), (int)key.size());
        rc4_crypt(&ctx, (unsigned char *)&s[0], l);
        ASSERT_EQ(s, plain.substr(0, (size_t)l)) << l;
    }
}

} // namespace
