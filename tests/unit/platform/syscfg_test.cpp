/*
 * Checks three platform services against the environment: mapping of paths under GW_ROOT, the
 * KEY=value store in etc/syscfg, and the GW_TIME_OFFSET shift of the wall clock. The store cases
 * change the file both through setsyscfg and behind its back, then look keys up again to see
 * whether the copy in memory or the file answers. Strings handed out earlier have to survive those
 * changes.
 */
#include "gw_clock.h"
#include "gw_path.h"
#include "syscfg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A private GW_ROOT with an etc/ folder, removed at the end of each test.
class platform_root : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/gwp.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/etc").c_str(), 0755);
        setenv("GW_ROOT", root.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("GW_ROOT");
        std::string cmd = "rm -rf " + root;
        (void)system(cmd.c_str());
    }
    void write_store(const char *text)
    {
        // The temporary stream truncates and closes the file in this one statement, so the next
        // lookup meets the complete new text.
        std::ofstream(root + "/etc/syscfg") << text;
    }
};

TEST_F(platform_root, path_maps_absolute_paths_only)
{
    char out[256];
    ASSERT_EQ(gw_path("/tmp/.ippui0", out, sizeof(out)), 0);
    EXPECT_EQ(std::string(out), root + "/tmp/.ippui0");
    ASSERT_EQ(gw_path("relative/file", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "relative/file");
    // Four bytes cannot hold the result. The call fails and leaves an empty string, so a caller
    // that misses the -1 does not open a truncated path.
    EXPECT_EQ(gw_path("/tmp/x", out, 4), -1);
    EXPECT_STREQ(out, "");
}

TEST(platform, path_without_root_is_unchanged)
{
    unsetenv("GW_ROOT");
    char out[64];
    ASSERT_EQ(gw_path("/etc/hosts", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "/etc/hosts");
}

TEST_F(platform_root, store_reads_missing_and_present_keys)
{
    // The key A appears twice and the later line wins. EMPTY= is a present key with an empty
    // value, which differs from the null pointer for a missing key.
    write_store("A=1\nSIP_LINE1_GROUP=2\nEMPTY=\nA=3\n");
    EXPECT_EQ(getsyscfg("MISSING"), nullptr);
    EXPECT_STREQ(getsyscfg("SIP_LINE1_GROUP"), "2");
    EXPECT_STREQ(getsyscfg("EMPTY"), "");
    EXPECT_STREQ(getsyscfg("A"), "3");
    EXPECT_EQ(getsyscfg("SIP_LINE1"), nullptr); // a prefix is not a key
}

TEST_F(platform_root, store_value_stays_valid_after_rewrite)
{
    write_store("STATUS_LINE0=LOGOUT\n");
    // The pointer is kept across two writes to the store, so its text must not be overwritten or
    // freed when the file is read again.
    const char *before = getsyscfg("STATUS_LINE0");
    ASSERT_EQ(setsyscfg("STATUS_LINE0", "LOGIN"), 0);
    ASSERT_EQ(setsyscfg("WD_TIMER", "5"), 0);
    EXPECT_STREQ(before, "LOGOUT");
    EXPECT_STREQ(getsyscfg("STATUS_LINE0"), "LOGIN");
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "5");
}

TEST_F(platform_root, store_refuses_bad_keys_and_values)
{
    // An empty key, or one with an equals sign, could not be read back as the same key, and a
    // newline in a value would begin another line of the store.
    EXPECT_EQ(setsyscfg("", "x"), -1);
    EXPECT_EQ(setsyscfg("A=B", "x"), -1);
    EXPECT_EQ(setsyscfg("A", "two\nlines"), -1);
    EXPECT_EQ(getsyscfg("A"), nullptr);
}

// Rewrites the store in place (same file), as an editor or a test does.
void rewrite_in_place(const std::string &path, const char *text)
{
    // Mode r+ does not truncate, so the inode stays and text of equal length leaves the size
    // unchanged too.
    FILE *f = fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(text, 1, strlen(text), f), strlen(text));
    fclose(f);
}

TEST_F(platform_root, store_reads_crlf_lines_and_a_last_line_without_newline)
{
    // The carriage return is not part of the value, and a line splits at its first equals sign, so
    // B holds x=y. Lines without a key or without an equals sign are passed over.
    write_store("A=1\r\nB=x=y\n=nokey\nnoequals\nC=last");
    EXPECT_STREQ(getsyscfg("A"), "1");
    EXPECT_STREQ(getsyscfg("B"), "x=y");
    EXPECT_STREQ(getsyscfg("C"), "last");
    EXPECT_EQ(getsyscfg("noequals"), nullptr);
}

TEST_F(platform_root, a_change_of_the_same_size_just_after_a_read_is_seen)
{
    // The trailing underscore makes this value six characters long, as LOGOUT is, so the size
    // gives no hint of the change.
    write_store("STATUS_LINE0=LOGIN_\n");
    const char *first = getsyscfg("STATUS_LINE0");
    ASSERT_STREQ(first, "LOGIN_");
    // same file, same size, most likely the same time stamp
    rewrite_in_place(root + "/etc/syscfg", "STATUS_LINE0=LOGOUT\n");
    EXPECT_STREQ(getsyscfg("STATUS_LINE0"), "LOGOUT");
    EXPECT_STREQ(first, "LOGIN_"); // what was handed out stays
    write_store("OTHER=1\n");
    EXPECT_EQ(getsyscfg("STATUS_LINE0"), nullptr);
    // A store that has disappeared holds no keys, even those read before, and it is picked up
    // again once the file returns.
    unlink((root + "/etc/syscfg").c_str());
    EXPECT_EQ(getsyscfg("OTHER"), nullptr);
    write_store("OTHER=2\n");
    EXPECT_STREQ(getsyscfg("OTHER"), "2");
}

TEST_F(platform_root, lookups_are_answered_from_memory_while_the_file_is_unchanged)
{
    std::string path = root + "/etc/syscfg";
    write_store("K=aaaa\n");
    // The stamp is set far in the past because a file changed moments ago is read again even when
    // its stamp looks the same, as the case above shows.
    struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    EXPECT_STREQ(getsyscfg("K"), "aaaa");
    // a change that leaves inode, size and time as they were is not read
    rewrite_in_place(path, "K=bbbb\n");
    // The rewrite moved the modification time, so it is put back to leave no visible trace.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    EXPECT_STREQ(getsyscfg("K"), "aaaa");
    // setsyscfg makes the next lookup read the file again
    ASSERT_EQ(setsyscfg("L", "1"), 0);
    // K now has the value from disk, which also shows that setsyscfg kept the rewritten line and
    // did not save the stale aaaa from memory.
    EXPECT_STREQ(getsyscfg("K"), "bbbb");
    EXPECT_STREQ(getsyscfg("L"), "1");
}

TEST(platform, wall_clock_offset_shifts_time_of_day)
{
    unsetenv("GW_TIME_OFFSET");
    time_t now = gw_wall_seconds();
    setenv("GW_TIME_OFFSET", "3600", 1);
    time_t later = gw_wall_seconds();
    unsetenv("GW_TIME_OFFSET");
    // The two readings are in whole seconds, so the 3600 second shift may look one second off.
    EXPECT_GE(later - now, 3599);
    EXPECT_LE(later - now, 3601);
    int64_t a = gw_monotonic_ms();
    EXPECT_GE(gw_monotonic_ms(), a);
}

} // namespace
