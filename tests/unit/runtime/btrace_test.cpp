/*
 * Checks that code addresses turn into symbol names and that stack walks respect the room they are
 * given; btrace_init is called first in both cases.
 */
#include "runtime/btrace.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(btrace, names_a_function_of_the_program)
{
    ASSERT_EQ(btrace_init(), 0);
    // Symbols are the program's own (mangled) names.
    const char *name = addr_to_name(reinterpret_cast<void *>(&btrace_init));
    // A substring is enough, because mangling puts other characters around the plain name.
    EXPECT_NE(strstr(name, "btrace_init"), nullptr) << name;
    EXPECT_STREQ(addr_to_name(nullptr), "????");
}

TEST(btrace, walk_stays_within_its_bounds)
{
    ASSERT_EQ(btrace_init(), 0);
    void *addrs[16];
    int n = btrace(addrs, 16);
    EXPECT_GE(n, 1); // at least the caller's return address
    EXPECT_LE(n, 16);
    // With no room the walk reports 0 entries.
    EXPECT_EQ(btrace(addrs, 0), 0);

    const char *names[4];
    int m = btrace_symbols(names, 4);
    EXPECT_GE(m, 1);
    EXPECT_LE(m, 4);
    for (int i = 0; i < m; i++)
        EXPECT_NE(names[i], nullptr);
}

} // namespace
