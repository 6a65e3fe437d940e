#include "chop.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct chop_case {
    const char *in;
    const char *out;
};

const chop_case chop_cases[] = {
    {"  abc \t", "abc"},
    {"  ", ""},
    {"", ""},
    {"a b", "a b"},
    {"\r\nRSIP\r\n", "RSIP"},
};

TEST(chop, trims_both_ends)
{
    for (const chop_case &c : chop_cases) {
        std::string buf(c.in);
        EXPECT_STREQ(chop(&buf[0]), c.out) << "input [" << c.in << "]";
    }
    EXPECT_EQ(chop(nullptr), nullptr);
}

} // namespace
