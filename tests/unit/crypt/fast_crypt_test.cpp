// The fast cipher: its block function against XTEA's published values at 32
// cycles, the 8-cycle cipher by round trip, block and length rules, and the
// key setting.
#include "crypt_fixture.h"
#include "shared/param_name.h"

#include <cstring>

using namespace cryptfix;

namespace {

// XTEA reads the 16 key bytes as four big-endian words.
void key_words(const unsigned char bytes[16], uint32_t key[4])
{
    for (int i = 0; i < 4; i++)
        key[i] = (uint32_t)bytes[4 * i] << 24 | (uint32_t)bytes[4 * i + 1] << 16 |
                 (uint32_t)bytes[4 * i + 2] << 8 | bytes[4 * i + 3];
}

struct xtea_case {
    const char *name;
    unsigned char key[16];
    unsigned char plain[8];
    const char *cipher;
};

// libtomcrypt's XTEA test vectors (32 cycles).
const xtea_case kXtea32[] = {
    {"counting_key_ABCDEFGH",
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
      0x0f},
     {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
     "497df3d072612cb5"},
    {"zero_key_zero_block", {0}, {0}, "dee9d4d8f7131ed9"},
};

class fast_xtea : public ::testing::TestWithParam<xtea_case> {};

TEST_P(fast_xtea, block_function_at_32_cycles_is_xtea)
{
    const xtea_case &c = GetParam();
    uint32_t key[4];
    key_words(c.key, key);
    unsigned char out[8];
    encipher_new(c.plain, out, key, 32);
    EXPECT_EQ(hex(out, 8), c.cipher);
    unsigned char back[8];
    decipher_new(out, back, key, 32);
    EXPECT_EQ(memcmp(back, c.plain, 8), 0);
}

INSTANTIATE_TEST_SUITE_P(libtomcrypt, fast_xtea, ::testing::ValuesIn(kXtea32),
                         param_name());

TEST(fast_crypt, eight_cycles_round_trip_in_place_under_random_keys)
{
    std::string data = random_bytes(8 * 512, 7);
    std::string keys = random_bytes(16 * 512, 8);
    for (int n = 0; n < 512; n++) {
        uint32_t key[4];
        memcpy(key, keys.data() + 16 * n, 16);
        unsigned char block[8];
        memcpy(block, data.data() + 8 * n, 8);
        encipher_new(block, block, key, FAST_CRYPT_CYCLES);
        EXPECT_NE(memcmp(block, data.data() + 8 * n, 8), 0) << n;
        decipher_new(block, block, key, FAST_CRYPT_CYCLES);
        EXPECT_EQ(memcmp(block, data.data() + 8 * n, 8), 0) << n;
    }
}

TEST(fast_crypt, uses_eight_cycles_not_thirty_two)
{
    const unsigned char plain[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    unsigned char eight[8], via_api[8], full[8];
    encipher_new(plain, eight, fast_crypt_key, 8);
    encipher_new(plain, full, fast_crypt_key, 32);
    ASSERT_EQ(fast_encrypt(plain, 8, via_api), 0);
    EXPECT_EQ(hex(via_api, 8), hex(eight, 8));
    EXPECT_NE(hex(via_api, 8), hex(full, 8));
}

// Every length the cipher takes: multiples of 8 up to the shared buffer.
TEST(fast_crypt, round_trips_every_block_count)
{
    std::string plain = random_bytes(65528, 11);
    std::string out(plain.size(), '\0');
    std::vector<int> lengths;
    for (int l = 0; l <= 4096; l += 8)
        lengths.push_back(l);
    for (int l = 65528 - 64; l <= 65528; l += 8)
        lengths.push_back(l);
    for (int l : lengths) {
        unsigned char *o = (unsigned char *)&out[0];
        ASSERT_EQ(fast_encrypt((const unsigned char *)plain.data(), l, o), 0) << l;
        if (l > 0) {
            EXPECT_NE(memcmp(o, plain.data(), (size_t)l), 0) << l;
        }
        ASSERT_EQ(fast_decrypt(o, l, o), 0) << l;
        EXPECT_EQ(memcmp(o, plain.data(), (size_t)l), 0) << l;
    }
}

TEST(fast_crypt, blocks_are_enciphered_each_on_its_own)
{
    std::string plain = std::string("SIP/2.0 ") + "SIP/2.0 " + "REGISTER";
    std::string wire = plain;
    ASSERT_EQ(fast_encrypt((const unsigned char *)wire.data(), 24, (unsigned char *)&wire[0]), 0);
    EXPECT_EQ(wire.substr(0, 8), wire.substr(8, 8)) << "no chaining between blocks";
    EXPECT_NE(wire.substr(8, 8), wire.substr(16, 8));
}

TEST(fast_crypt, length_not_a_multiple_of_8_is_refused_untouched)
{
    for (int length : {1, 7, 12, 15, -8}) {
        std::string in(16, 'x');
        std::string out(16, 'o');
        EXPECT_EQ(fast_encrypt((const unsigned char *)in.data(), length, (unsigned char *)&out[0]),
                  -1)
            << length;
        EXPECT_EQ(fast_decrypt((const unsigned char *)in.data(), length, (unsigned char *)&out[0]),
                  -1)
            << length;
        EXPECT_EQ(out, std::string(16, 'o')) << length;
        EXPECT_EQ(in, std::string(16, 'x')) << length;
    }
}

TEST(fast_crypt, set_crypto_key_takes_four_words_only)
{
    const uint32_t builtin[4] = {27391, 20857, 36629, 51743};
    EXPECT_EQ(memcmp(fast_crypt_key, builtin, sizeof(builtin)), 0);
    const uint32_t other[4] = {1, 2, 3, 4};
    set_crypto_key((const unsigned char *)other, 3);
    EXPECT_EQ(memcmp(fast_crypt_key, builtin, sizeof(builtin)), 0);
    set_crypto_key((const unsigned char *)other, 4);
    EXPECT_EQ(memcmp(fast_crypt_key, other, sizeof(other)), 0);
    crypt_release();
    EXPECT_EQ(memcmp(fast_crypt_key, builtin, sizeof(builtin)), 0);
}

// --- the key setting --------------------------------------------------------

struct key_case {
    const char *name;
    const char *text; // null: key absent
    bool taken;
    uint32_t key[4];
};

const key_case kKeyCases[] = {
    {"absent", nullptr, false, {27391, 20857, 36629, 51743}},
    {"empty", "", false, {27391, 20857, 36629, 51743}},
    {"decimal", "1,2,3,4", true, {1, 2, 3, 4}},
    {"hexadecimal_and_top", "0x10,4294967295,0,0xdeadbeef", true, {16, 0xffffffff, 0, 0xdeadbeef}},
    {"three_words", "1,2,3", false, {27391, 20857, 36629, 51743}},
    {"five_words", "1,2,3,4,5", false, {27391, 20857, 36629, 51743}},
    {"word_too_large", "1,2,3,4294967296", false, {27391, 20857, 36629, 51743}},
    {"negative", "-1,2,3,4", false, {27391, 20857, 36629, 51743}},
    {"blank_after_comma", "1, 2,3,4", false, {27391, 20857, 36629, 51743}},
    {"trailing_text", "11111,22222,33333,4444x", false, {27391, 20857, 36629, 51743}},
};

class fast_key_setting : public crypt_store, public ::testing::WithParamInterface<key_case> {};

TEST_P(fast_key_setting, loads_or_warns_without_showing_the_key)
{
    const key_case &c = GetParam();
    if (c.text != nullptr)
        store(FAST_CRYPT_KEY_SETTING, c.text);
    int rc = 2;
    std::string log = log_of([&] { rc = fast_crypt_load_key(); });
    EXPECT_EQ(rc, c.taken ? 0 : 1);
    EXPECT_EQ(memcmp(fast_crypt_key, c.key, sizeof(c.key)), 0);
    if (c.taken) {
        EXPECT_EQ(log, "");
    } else {
        EXPECT_NE(log.find("built-in key is in use"), std::string::npos) << log;
        EXPECT_NE(log.find(FAST_CRYPT_KEY_SETTING), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("27391"), std::string::npos) << log;
    if (c.text != nullptr && *c.text != '\0') {
        EXPECT_EQ(log.find(c.text), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(table, fast_key_setting, ::testing::ValuesIn(kKeyCases),
                         param_name());

TEST_F(crypt_store, fast_key_setting_changes_the_wire)
{
    const unsigned char plain[8] = {'R', 'E', 'G', 'I', 'S', 'T', 'E', 'R'};
    unsigned char builtin[8], keyed[8];
    fast_encrypt(plain, 8, builtin);
    store(FAST_CRYPT_KEY_SETTING, "1,2,3,4");
    fast_crypt_load_key();
    fast_encrypt(plain, 8, keyed);
    EXPECT_NE(hex(builtin, 8), hex(keyed, 8));
    uint32_t key[4] = {1, 2, 3, 4};
    unsigned char expect[8];
    encipher_new(plain, expect, key, 8);
    EXPECT_EQ(hex(keyed, 8), hex(expect, 8));
}

} // namespace
