// The dial-out pacing rules and the scheduled reboot: "REBOOT_TIME" values,
// the daily time test, and the check and retry timers against the reboot
// program under the root.
#include "chan_root.h"

#include "auto_dial.h"
#include "auto_reload.h"
#include "coordinator.h"
#include "fxo_channel.h"
#include "lc_app.h"
#include "shared/param_name.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace {

// Pause signs, letters and separators are not dialable, even the comma, which has a gap of its own
// in GAP_CASES.
TEST(auto_dial, dialable_characters)
{
    const std::string yes = "0123456789*#";
    for (char c : yes)
        EXPECT_EQ(is_dial_digits(c), 1) << c;
    const std::string no = ",.pPwWaA -+";
    for (char c : no)
        EXPECT_EQ(is_dial_digits(c), 0) << c;
    // Tested apart from the loop because the end of a string literal does not become part of a
    // std::string.
    EXPECT_EQ(is_dial_digits(0), 0);
}

struct gap_case {
    const char *name;
    int offset;
    char c;
    int gap;
};

// The gap is 600 ms at offset 0 and 200 ms for later digits; a comma gives 600 ms at any offset
// shown, so it works as a pause inside a number.
const gap_case GAP_CASES[] = {
    {"first_digit", 0, '1', 600},
    {"second_digit", 1, '2', 200},
    {"later_digit", 7, '#', 200},
    {"pause_first", 0, ',', 600},
    {"pause_later", 4, ',', 600},
};

class gap : public ::testing::TestWithParam<gap_case> {};

TEST_P(gap, after_a_character)
{
    EXPECT_EQ(dialout_gap(GetParam().offset, GetParam().c), GetParam().gap);
}

INSTANTIATE_TEST_SUITE_P(auto_dial, gap, ::testing::ValuesIn(GAP_CASES),
                         param_name());

TEST(auto_dial, empty_number_starts_no_job)
{
    // A null first argument gives no job even though digits and a delay are there, and
    // destroy_dialout accepts the null job.
    EXPECT_EQ(_auto_dial_create(nullptr, "123", 500), nullptr);
    destroy_dialout(nullptr);
}

struct plan_case {
    const char *name;
    const char *text;
    int result;
    int mode, hour, minute;
    int64_t interval;
};

// A colon selects the daily mode, a plain number an interval in minutes. Hour and minute are
// corrected separately: "22:61" keeps 22 and gets minute 0, "-1:10" gets hour 4 and keeps 10.
// Intervals below an hour are raised to 3600000 ms, and 120 gives 120 * 60000 = 7200000. 99999999
// minutes come to about 6 * 10^12 ms, more than an int holds, and are refused with -1.
const plan_case PLAN_CASES[] = {
    {"absent_is_four", nullptr, 0, REBOOT_DAILY, 4, 0, 0},
    {"empty_is_four", "", 0, REBOOT_DAILY, 4, 0, 0},
    {"half_past_three", "3:30", 0, REBOOT_DAILY, 3, 30, 0},
    {"bad_values_give_four", "25:70", 0, REBOOT_DAILY, 4, 0, 0},
    {"bad_minute_only", "22:61", 0, REBOOT_DAILY, 22, 0, 0},
    {"negative_hour", "-1:10", 0, REBOOT_DAILY, 4, 10, 0},
    {"thirty_minutes_is_one_hour", "30", 0, REBOOT_INTERVAL, 4, 0, 3600000},
    {"two_hours", "120", 0, REBOOT_INTERVAL, 4, 0, 7200000},
    {"zero_is_one_hour", "0", 0, REBOOT_INTERVAL, 4, 0, 3600000},
    {"too_long_for_a_timer", "99999999", -1, REBOOT_INTERVAL, 4, 0, 0},
};

class plan : public ::testing::TestWithParam<plan_case> {};

TEST_P(plan, from_reboot_time)
{
    const plan_case &c = GetParam();
    struct reboot_plan p;
    ASSERT_EQ(reboot_plan_parse(c.text, &p), c.result);
    if (c.result < 0)
        return;
    EXPECT_EQ(p.mode, c.mode);
    // Compares only the fields that belong to the mode; the hour and minute in the interval rows
    // are fillers.
    if (c.mode == REBOOT_DAILY) {
        EXPECT_EQ(p.hour, c.hour);
        EXPECT_EQ(p.minute, c.minute);
    } else {
        EXPECT_EQ(p.interval_ms, c.interval);
    }
}

INSTANTIATE_TEST_SUITE_P(auto_reload, plan, ::testing::ValuesIn(PLAN_CASES),
                         param_name());

class reboot_clock : public chan_root {
protected:
    std::string old_tz;
    bool had_tz = false;

    void SetUp() override
    {
        chan_root::SetUp();
        const char *tz = getenv("TZ");
        // Keeps an unset TZ apart from an empty one, so that TearDown can restore either exactly.
        had_tz = tz != nullptr;
        old_tz = tz ? tz : "";
        // With UTC as local time, the hour the code under test sees agrees with the plain
        // arithmetic on seconds in reboot_due_now.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void TearDown() override
    {
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        unsetenv("GW_TIME_OFFSET");
        chan_root::TearDown();
    }

    // A /sbin/reboot that logs each run to /tmp/reboot.log, the daily
    // reboot at 04:00, and the wall clock at 04:00:10 today.
    void reboot_due_now()
    {
        put_file("/sbin/reboot", "#!/bin/sh\necho \"run $@\" >> \"$GW_ROOT/tmp/reboot.log\"\n");
        chmod((root + "/sbin/reboot").c_str(), 0755);
        store({{"AUTO_REBOOT", "1"}, {"REBOOT_TIME", "4:00"}});
        time_t now = time(nullptr);
        // Cuts the current time down to midnight UTC and adds 4 h and 10 s. With now = 100000 the
        // midnight is 86400, the target 100810 and the offset 810; later in the day the offset is
        // negative.
        time_t target = now - now % 86400 + 4 * 3600 + 10;
        setenv("GW_TIME_OFFSET", std::to_string((long long)(target - now)).c_str(), 1);
    }

    // Builds a time from calendar values: struct tm counts years from 1900 and months from 0, and
    // timegm reads the fields as UTC whatever TZ says.
    static time_t utc(int y, int mo, int d, int h, int mi, int s)
    {
        struct tm tm = {};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        return timegm(&tm);
    }
};

TEST_F(reboot_clock, daily_time_matches_hour_and_minute_once_the_clock_is_set)
{
    rb_h = 3;
    rb_m = 30;
    EXPECT_EQ(reboot_due_at(utc(2026, 12, 31, 3, 30, 0)), 1);
    EXPECT_EQ(reboot_due_at(utc(2026, 12, 31, 3, 30, 59)), 1);
    EXPECT_EQ(reboot_due_at(utc(2026, 12, 31, 3, 31, 0)), 0);
    EXPECT_EQ(reboot_due_at(utc(2026, 12, 31, 15, 30, 0)), 0);
    // a clock still at 1970 never reboots
    EXPECT_EQ(reboot_due_at(utc(1970, 1, 1, 3, 30, 0)), 0);
    // rb_h and rb_m are globals, so the default of 04:00 is put back for the tests that follow.
    rb_h = 4;
    rb_m = 0;
}

TEST_F(reboot_clock, due_and_idle_reboots_and_the_retry_tries_again)
{
    reboot_due_now();
    linectl_auto_reboot_init();
    EXPECT_EQ(rb_h, 4);
    EXPECT_EQ(rb_m, 0);
    // Calls the check directly instead of waiting for its timer.
    linectl_rebooting(nullptr);
    // The program runs as a separate process, so its log is polled for up to one second, 50 times
    // 20 ms.
    for (int i = 0; i < 50 && read_file("/tmp/reboot.log").empty(); i++)
        usleep(20000);
    EXPECT_EQ(read_file("/tmp/reboot.log"), "run \n");
    // should the board not restart, the retry timer starts the program again
    run_for(10300);
    // Each run adds the five bytes "run \n", so ten bytes mean that the second run has been
    // logged.
    for (int i = 0; i < 50 && read_file("/tmp/reboot.log").size() < 10; i++)
        usleep(20000);
    EXPECT_EQ(read_file("/tmp/reboot.log"), "run \nrun \n");
}

TEST_F(reboot_clock, a_busy_line_defers_the_reboot_to_the_retry_timer)
{
    reboot_due_now();
    // A zeroed channel with only in_use set is enough here, since the reboot check just needs a
    // registered line that is busy.
    struct fxo_channel *ch = (struct fxo_channel *)calloc(1, sizeof(*ch));
    ch->in_use = 1;
    coordinator_init();
    ASSERT_EQ(register_channel(0, 1, ch), 0);
    linectl_auto_reboot_init();
    linectl_rebooting(nullptr);
    run_for(300);
    EXPECT_FALSE(exists("/tmp/reboot.log"));
    // the line goes idle: the retry timer reboots within 10 s
    ch->in_use = 0;
    run_for(10300);
    for (int i = 0; i < 50 && read_file("/tmp/reboot.log").empty(); i++)
        usleep(20000);
    // Compares the first run only, as the time spent waiting may allow for another one.
    EXPECT_EQ(read_file("/tmp/reboot.log").substr(0, 5), "run \n");
    // Taken out of the coordinator before it is freed, so that no pointer to released memory stays
    // registered.
    unregister_channel(0);
    free(ch);
}

} // namespace
