#include "runtime/md5.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string hex(const unsigned char d[MD5_DIGEST_LEN])
{
    char out[2 * MD5_DIGEST_LEN + 1];
    for (int i = 0; i < MD5_DIGEST_LEN; i++)
        snprintf(out + 2 * i, 3, "%2.2x", d[i]);
    return out;
}

struct vector_case {
    const char *name;
    const char *input;
    const char *digest;
};

// The test suite of RFC 1321, appendix A.5.
const vector_case rfc1321[] = {
    {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message_digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"alphabet", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"alphanumeric", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"digits_80",
     "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class md5_vectors : public ::testing::TestWithParam<vector_case> {};

TEST_P(md5_vectors, one_shot)
{
    unsigned char d[MD5_DIGEST_LEN];
    MD5(GetParam().input, strlen(GetParam().input), d);
    EXPECT_EQ(hex(d), GetParam().digest);
}

TEST_P(md5_vectors, byte_by_byte)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    for (const char *p = GetParam().input; *p != '\0'; p++)
        MD5Update(&ctx, p, 1);
    unsigned char d[MD5_DIGEST_LEN];
    MD5Final(d, &ctx);
    EXPECT_EQ(hex(d), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(md5, md5_vectors, ::testing::ValuesIn(rfc1321),
                         param_name());

// Pieces that cross block boundaries in every way give the one-call digest.
TEST(md5, pieces_of_1_63_and_65_bytes)
{
    std::string data;
    for (int i = 0; i < 1000; i++)
        data += static_cast<char>('a' + (i * 7) % 26);
    unsigned char whole[MD5_DIGEST_LEN];
    MD5(data.data(), data.size(), whole);

    const size_t steps[] = {1, 63, 65};
    MD5_CTX ctx;
    MD5Init(&ctx);
    size_t at = 0;
    for (int i = 0; at < data.size(); i++) {
        size_t n = std::min(steps[i % 3], data.size() - at);
        MD5Update(&ctx, data.data() + at, n);
        at += n;
    }
    unsigned char pieces[MD5_DIGEST_LEN];
    MD5Final(pieces, &ctx);
    EXPECT_EQ(hex(pieces), hex(whole));
}

// Lengths around the padding boundary (55, 56, 63, 64 bytes).
TEST(md5, padding_boundaries)
{
    struct {
        size_t len;
        const char *digest;
    } rows[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
    };
    for (const auto &row : rows) {
        std::string a(row.len, 'a');
        unsigned char d[MD5_DIGEST_LEN];
        MD5(a.data(), a.size(), d);
        EXPECT_EQ(hex(d), row.digest) << row.len << " bytes";
    }
}

TEST(md5, transform_of_the_padded_empty_message)
{
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    unsigned char block[64] = {0x80};
    MD5Transform(state, block);
    unsigned char d[MD5_DIGEST_LEN];
    for (int i = 0; i < 16; i++)
        d[i] = static_cast<unsigned char>(state[i / 4] >> (8 * (i % 4)));
    EXPECT_EQ(hex(d), "d41d8cd98f00b204e9800998ecf8427e");
}

} // namespace
