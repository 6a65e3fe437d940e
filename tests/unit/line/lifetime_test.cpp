// Timer lifetime of the line: a line destroyed with every timer that holds
// it (and its call) pending, then the timer pass runs past all their
// expiries on the test clock. A timer left behind would call back on freed
// memory, which the sanitizer build reports.
#include "line_fixture.h"

#include "gw_clock.h"
#include "shared/test_clock.h"
#include "line/line_int.h"
#include "line/line_mg.h"
#include "runtime/ktimer.h"

#include <cstdio>

namespace {

int touched;
int other_runs;

// Stands for the line's own time-outs and follow-up events and the call
// timers to come: each reads its record, so a run on a freed one is a
// sanitizer report.
int touch_line(void *record)
{
    touched += static_cast<struct line *>(record)->nm_state >= 0 ? 1 : 0;
    return 0;
}

int touch_call(void *record)
{
    touched += static_cast<struct call *>(record)->flags >= 0 ? 1 : 0;
    return 0;
}

int count_other(void *)
{
    other_runs++;
    return 0;
}

class line_lifetime : public linetest::LineTest {
protected:
    void SetUp() override
    {
        LineTest::SetUp();
        ktimer_init(&app_.timers, nullptr);
        touched = 0;
        other_runs = 0;
    }
    void TearDown() override
    {
        ktimer_destroy(&app_.timers);
        LineTest::TearDown();
    }

    void run_past(int64_t ms) { test_clock::run_past(root_, &app_.timers, ms); }
    int holding(const void *record) { return test_clock::holding(&app_.timers, record); }
};

TEST_F(line_lifetime, destroyed_with_its_timers_and_its_calls_timers_pending)
{
    struct ktimer *t = &app_.timers;
    struct line *line = line_create(reinterpret_cast<struct group *>(&app_));
    ASSERT_NE(line, nullptr);
    line->cur_call = call_create(line);
    ASSERT_NE(line->cur_call, nullptr);
    struct call *call = line->cur_call;
    // The media-gateway relink, a follow-up event, a line time-out and a
    // call time-out.
    ASSERT_EQ(line_connect_mg(line, t), 0);
    ASSERT_EQ(ktimer_set(t, 0, touch_line, line), 0);
    ASSERT_EQ(ktimer_set(t, 30000, touch_line, line), 0);
    ASSERT_EQ(ktimer_set(t, 180000, touch_call, call), 0);
    ASSERT_EQ(ktimer_set(t, LINE_MG_RELINK_MS, count_other, line_), 0);
    ASSERT_EQ(holding(line), 3);

    EXPECT_EQ(line_destroy(line), 0);
    EXPECT_EQ(holding(line), 0);
    EXPECT_EQ(holding(call), 0);
    run_past(180000);
    EXPECT_EQ(touched, 0);
    EXPECT_EQ(other_runs, 1);
    EXPECT_EQ(app_.timers.items.count, 0);
}

} // namespace
