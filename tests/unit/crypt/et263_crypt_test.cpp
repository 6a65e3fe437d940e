// et263: the reorderings of the covered head as the tables give them, depth
// and length rules, involution, and the type read once per process.
#include "crypt_fixture.h"
#include "shared/param_name.h"

#include <cstring>

using namespace cryptfix;

namespace {

class et263 : public ::testing::Test {
protected:
    void SetUp() override
    {
        options_set_defaults();
        crypt_release();
    }
    void TearDown() override
    {
        crypt_release();
        options_set_defaults();
    }

    std::string run(int type, int depth, std::string data)
    {
        gi_et263_crypt = 1;
        gi_et263_crypt_t = type;
        gi_et263_crypt_l = depth;
        et263_crypt(&data[0], (int)data.size());
        crypt_release(); // the next call chooses its type anew
        return data;
    }
};

std::string units_reversed(const std::string &s, size_t covered)
{
    std::string out = s;
    for (size_t u = 0; u < covered / 2; u++)
        out.replace(2 * u, 2, s.substr(covered - 2 * (u + 1), 2));
    return out;
}

struct reorder_case {
    const char *name;
    int type;
    int depth;
    std::string in;
    std::string out;
};

const std::string k100 = random_bytes(100, 263);

const reorder_case kReorders[] = {
    {"type1_depth40_100_bytes", 1, 40, k100, units_reversed(k100, 40)},
    {"type1_depth40_6_bytes", 1, 40, "abcdef", "cdabef"},
    {"type1_depth42_covers_40", 1, 42, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH",
     units_reversed("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGH", 40)},
    {"type1_3_bytes_unchanged", 1, 40, "abc", "abc"},
    {"type1_depth3_refuses", 1, 3, "abcdefgh", "abcdefgh"},
    {"type2_depth7_10_bytes", 2, 7, "0123456789", "5432106789"},
    {"type2_1_byte_unchanged", 2, 40, "a", "a"},
    {"type2_depth1_refuses", 2, 1, "abcdef", "abcdef"},
    {"type3_depth3_refuses", 3, 3, "abcdefgh", "abcdefgh"},
    {"type3_halves_of_each_four", 3, 40, "abcdefghij", "cdabghefij"},
    {"type4_depth3_swaps_first_pair", 4, 3, "abcdef", "bacdef"},
    {"type4_pairs", 4, 40, "abcdefg", "badcfeg"},
    {"type9_is_type1", 9, 40, "abcdef", "cdabef"},
    {"type0_is_type1", 0, 40, "abcdef", "cdabef"},
};

class et263_table : public et263, public ::testing::WithParamInterface<reorder_case> {};

TEST_P(et263_table, reordering)
{
    const reorder_case &c = GetParam();
    EXPECT_EQ(hex(run(c.type, c.depth, c.in)), hex(c.out));
}

INSTANTIATE_TEST_SUITE_P(table, et263_table, ::testing::ValuesIn(kReorders),
                         param_name());

TEST_F(et263, off_leaves_the_datagram_alone)
{
    std::string s = "REGISTER sip:example.com SIP/2.0";
    et263_crypt(&s[0], (int)s.size());
    EXPECT_EQ(s, "REGISTER sip:example.com SIP/2.0");
}

TEST_F(et263, the_type_is_read_once_for_the_process)
{
    gi_et263_crypt = 1;
    gi_et263_crypt_t = 2;
    std::string s = "abcdef";
    et263_crypt(&s[0], 6);
    EXPECT_EQ(s, "fedcba");
    gi_et263_crypt_t = 3;
    s = "abcdef";
    et263_crypt(&s[0], 6);
    EXPECT_EQ(s, "fedcba") << "still type 2";
    et263_crypt(&s[0], 6);
    EXPECT_EQ(s, "abcdef") << "the same call deciphers";
}

struct transform_case {
    const char *name;
    struct et263_transform *(*create)(void);
    const struct et263_ops *ops;
    int unit; // the covered length is a multiple of it; a smaller depth refuses
};

const transform_case kTransforms[] = {
    {"convert_16", create_convert_16, &convert_16_ops, 4},
    {"convert_8", create_convert_8, &convert_8_ops, 2},
    {"parity_exchange_16", create_parity_exchange_16, &parity_exchange_16_ops, 4},
    {"parity_exchange_8", create_parity_exchange_8, &parity_exchange_8_ops, 2},
};

class et263_transforms : public ::testing::TestWithParam<transform_case> {};

// Applied twice with the same depth, every reordering gives the bytes back;
// the inverse entry is the same reordering; a refused depth changes nothing.
TEST_P(et263_transforms, are_involutions_for_every_length_and_depth)
{
    const transform_case &c = GetParam();
    struct et263_transform *t = c.create();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->ops, c.ops);
    std::string plain = random_bytes(130, 5);
    for (int depth = 0; depth <= 64; depth++) {
        for (int length = 0; length <= (int)plain.size(); length++) {
            std::string s = plain.substr(0, (size_t)length);
            int rc = t->ops->transform(t, &s[0], length, depth);
            ASSERT_EQ(rc, depth < c.unit ? -1 : 0) << depth << " " << length;
            std::string once = s;
            if (depth >= c.unit && length >= c.unit) {
                // Only the covered head moves.
                size_t covered = (size_t)std::min(length, depth) / c.unit * c.unit;
                EXPECT_EQ(once.substr(covered), plain.substr(covered, (size_t)length - covered));
            } else {
                EXPECT_EQ(once, plain.substr(0, (size_t)length));
            }
            t->ops->inverse(t, &s[0], length, depth);
            ASSERT_EQ(s, plain.substr(0, (size_t)length)) << depth << " " << length;
        }
    }
    t->ops->release(t);
}

INSTANTIATE_TEST_SUITE_P(table, et263_transforms, ::testing::ValuesIn(kTransforms),
                         param_name());

} // namespace
