/*
 * Steps a process-wide clock by hand and checks what follows. A case writes a number of
 * milliseconds to the step file under GW_ROOT, calls gw_clock_refresh to take it in, and then
 * reads the step, the monotonic and wall clocks, or the waits that gw_clock_wait_ms cuts. The step
 * outlives a test case, so expected values are built from a base read at the start and not from
 * zero.
 */
#include "gw_clock.h"
#include "gw_settime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A private GW_ROOT with a tmp/ folder for the step file. The step in force
// never goes back, so the cases write steps relative to it.
class gw_clock_root : public ::testing::Test {
protected:
    std::string root;
    void SetUp() override
    {
        char tmpl[] = "/tmp/gwc.XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array,
        // and root is copied from it afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        mkdir((root + "/tmp").c_str(), 0755);
        setenv("GW_ROOT", root.c_str(), 1);
        // An offset left in the environment would shift the wall clock on top of the step.
        unsetenv("GW_TIME_OFFSET");
    }
    void TearDown() override
    {
        unsetenv("GW_ROOT");
        std::string cmd = "rm -rf " + root;
        (void)system(cmd.c_str());
    }
    std::string step_file() const { return root + GW_CLOCK_STEP_FILE; }
    // Writes the step as the test helper does: a new file renamed into place.
    void write_step(const std::string &text)
    {
        std::string tmp = step_file() + ".tmp";
        // The stream is a temporary, closed at the end of this statement, so the whole text is in
        // the file before the rename shows it to a reader.
        std::ofstream(tmp) << text;
        ASSERT_EQ(rename(tmp.c_str(), step_file().c_str()), 0);
    }
};

TEST(gw_clock, without_a_root_nothing_is_stepped_or_cut)
{
    unsetenv("GW_ROOT");
    // Earlier cases may already have raised the step, so the check is that it stays the same, not
    // that it is zero.
    int64_t before = gw_clock_step_ms();
    gw_clock_refresh();
    EXPECT_EQ(gw_clock_step_ms(), before);
    EXPECT_EQ(gw_clock_wait_ms(-1), -1);
    EXPECT_EQ(gw_clock_wait_ms(60000), 60000);
}

TEST_F(gw_clock_root, a_step_moves_both_clocks_at_the_next_refresh_only)
{
    gw_clock_refresh();
    int64_t base = gw_clock_step_ms();
    int64_t mono = gw_monotonic_ms();
    time_t wall = gw_wall_seconds();
    write_step(std::to_string(base + 60000) + "\n");
    EXPECT_LT(gw_monotonic_ms() - mono, 1000); // not before the loop takes it
    gw_clock_refresh();
    EXPECT_EQ(gw_clock_step_ms(), base + 60000);
    // The difference is the 60000 ms step plus the real time spent, which is taken to be under a
    // second.
    EXPECT_GE(gw_monotonic_ms() - mono, 60000);
    EXPECT_LT(gw_monotonic_ms() - mono, 61000);
    // Wall time is read in whole seconds, so one second of slack is left on both sides of 60.
    EXPECT_GE(gw_wall_seconds() - wall, 59);
    EXPECT_LE(gw_wall_seconds() - wall, 61);
}

TEST_F(gw_clock_root, waits_are_cut_while_the_file_exists)
{
    gw_clock_refresh(); // no file yet
    EXPECT_EQ(gw_clock_wait_ms(-1), -1);
    // A step of 0 moves no clock forward; the presence of the file is enough to cut the waits.
    write_step("0");
    gw_clock_refresh();
    EXPECT_EQ(gw_clock_wait_ms(-1), GW_CLOCK_STEP_POLL_MS);
    EXPECT_EQ(gw_clock_wait_ms(60000), GW_CLOCK_STEP_POLL_MS);
    // The cut is an upper limit: a wait already shorter than the poll interval passes through,
    // while -1, a wait without end, becomes the interval.
    EXPECT_EQ(gw_clock_wait_ms(10), 10);
    EXPECT_EQ(gw_clock_wait_ms(0), 0);
    unlink(step_file().c_str());
    gw_clock_refresh();
    EXPECT_EQ(gw_clock_wait_ms(-1), -1);
}

TEST_F(gw_clock_root, the_step_never_goes_back_and_bad_text_is_ignored)
{
    gw_clock_refresh();
    int64_t base = gw_clock_step_ms();
    write_step(std::to_string(base + 5000));
    gw_clock_refresh();
    ASSERT_EQ(gw_clock_step_ms(), base + 5000);
    // This is 4000 ms below the step in force, so taking it would turn the monotonic clock back.
    write_step(std::to_string(base + 1000));
    gw_clock_refresh();
    EXPECT_EQ(gw_clock_step_ms(), base + 5000);
    for (const char *bad : {"", "soon", "-3000"}) {
        write_step(bad);
        gw_clock_refresh();
        EXPECT_EQ(gw_clock_step_ms(), base + 5000) << bad;
    }
    // A larger number after the bad texts still counts, so a rejected file does not block later
    // ones.
    write_step(std::to_string(base + 7000));
    gw_clock_refresh();
    EXPECT_EQ(gw_clock_step_ms(), base + 7000);
}

TEST_F(gw_clock_root, setting_the_wall_clock_counts_the_step)
{
    gw_clock_refresh();
    write_step(std::to_string(gw_clock_step_ms() + 3600000));
    gw_clock_refresh();
    // The clock already runs 3600000 ms ahead. If setting it ignored that hour, the next reading
    // would be 1700003600.
    ASSERT_EQ(gw_set_wall_seconds(1700000000), 0);
    time_t got = gw_wall_seconds();
    EXPECT_GE(got, 1700000000);
    EXPECT_LE(got, 1700000001);
    // Cases that run later in this process must not inherit an offset.
    unsetenv("GW_TIME_OFFSET");
}

} // namespace
