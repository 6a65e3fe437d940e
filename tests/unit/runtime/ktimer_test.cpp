#include "runtime/ktimer.h"

#include "gw_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace {

// Timer callbacks append their tag to one trace; `repeat` says what they return.
std::string trace;
int repeat_left;

struct tag {
    const char *name;
};

int note(void *arg)
{
    trace += static_cast<tag *>(arg)->name;
    return 0;
}

int note_repeat(void *arg)
{
    trace += static_cast<tag *>(arg)->name;
    return repeat_left-- > 0 ? 1 : 0;
}

ktimer_item *first(ktimer *list)
{
    return static_cast<ktimer_item *>(klist_first(&list->items));
}

// Moves every armed timer's expiry by `us` (negative: into the past).
void shift_all(ktimer *list, int64_t us)
{
    for (klist_node *n = list->items.head; n != nullptr; n = n->next)
        static_cast<ktimer_item *>(n->element)->expiry_us += us;
}

class ktimer_fixture : public ::testing::Test {
protected:
    ktimer list;
    tag a{"a"}, b{"b"}, c{"c"};
    void SetUp() override
    {
        trace.clear();
        repeat_left = 0;
        ASSERT_EQ(ktimer_init(&list, nullptr), 0);
    }
    void TearDown() override { ktimer_destroy(&list); }
};

TEST_F(ktimer_fixture, init_marks_list_heap_made_and_destroy_keeps_it)
{
    EXPECT_EQ(list.hdr.magic, OBJ_MAGIC_CREATE);
    EXPECT_STREQ(list.hdr.type, "ktimer");
    ASSERT_EQ(ktimer_set(&list, 1000, note, &a), 0);
    EXPECT_EQ(ktimer_destroy(&list), 0); // the embedded record is not freed
    EXPECT_EQ(list.items.count, 0);
    EXPECT_EQ(ktimer_destroy(nullptr), -1);
}

TEST_F(ktimer_fixture, negative_and_overflowing_delays_are_refused)
{
    EXPECT_EQ(ktimer_set(&list, -1, note, &a), -1);
    EXPECT_EQ(ktimer_set(&list, INT64_MAX, note, &a), -1);
    EXPECT_EQ(list.items.count, 0);
    EXPECT_EQ(ktimer_set(&list, 0, note, &a), 0);
    EXPECT_EQ(list.items.count, 1);
}

TEST_F(ktimer_fixture, expiry_is_monotonic_now_plus_delay)
{
    int64_t before = gw_monotonic_us();
    ASSERT_EQ(ktimer_set(&list, 1500, note, &a), 0);
    int64_t after = gw_monotonic_us();
    EXPECT_GE(first(&list)->expiry_us, before + 1500000);
    EXPECT_LE(first(&list)->expiry_us, after + 1500000);
    EXPECT_EQ(first(&list)->interval_ms, 1500);
}

TEST_F(ktimer_fixture, due_timers_fire_in_expiry_then_arming_order)
{
    ASSERT_EQ(ktimer_set(&list, 200, note, &a), 0);
    ASSERT_EQ(ktimer_set(&list, 0, note, &b), 0); // armed later, earlier expiry
    ASSERT_EQ(ktimer_set(&list, 0, note, &c), 0);
    usleep(2000);
    ktimer_run(&list);
    EXPECT_EQ(trace, "bc");
    EXPECT_EQ(list.items.count, 1);
    shift_all(&list, -1000000);
    ktimer_run(&list);
    EXPECT_EQ(trace, "bca");
    EXPECT_EQ(list.items.count, 0);
}

TEST_F(ktimer_fixture, equal_expiries_fire_in_arming_order)
{
    // Three timers forced to one expiry, inserted through the list's sorted
    // insertion after one another.
    int64_t when = gw_monotonic_us() - 1000;
    for (tag *t : {&a, &b, &c}) {
        ktimer_item *item = ktimer_item_create(&list);
        ASSERT_NE(item, nullptr);
        item->expiry_us = when;
        item->callback = note;
        item->arg = t;
        ASSERT_EQ(klist_insert(&list.items, item), 0);
    }
    ktimer_run(&list);
    EXPECT_EQ(trace, "abc");
}

TEST_F(ktimer_fixture, timer_not_yet_due_waits)
{
    ASSERT_EQ(ktimer_set(&list, 60000, note, &a), 0);
    ktimer_run(&list);
    EXPECT_EQ(trace, "");
    EXPECT_EQ(list.items.count, 1);
}

TEST_F(ktimer_fixture, repeating_timer_a_little_late_keeps_its_phase)
{
    repeat_left = 10;
    ASSERT_EQ(ktimer_set(&list, 1000, note_repeat, &a), 0);
    int64_t armed = first(&list)->expiry_us;
    shift_all(&list, -1300000); // 0.3 s late: the next expiry is still ahead
    ktimer_run(&list);
    EXPECT_EQ(trace, "a");
    ASSERT_EQ(list.items.count, 1);
    EXPECT_EQ(first(&list)->expiry_us, armed - 1300000 + 1000000);
}

TEST_F(ktimer_fixture, repeating_timer_late_by_more_than_its_interval_fires_once)
{
    repeat_left = 10;
    ASSERT_EQ(ktimer_set(&list, 1000, note_repeat, &a), 0);
    // 1.5 s late: it fires once and starts a new phase instead of firing
    // again to catch up.
    shift_all(&list, -2500000);
    int64_t before = gw_monotonic_us();
    ktimer_run(&list);
    int64_t after = gw_monotonic_us();
    EXPECT_EQ(trace, "a");
    ASSERT_EQ(list.items.count, 1);
    EXPECT_GE(first(&list)->expiry_us, before + 1000000);
    EXPECT_LE(first(&list)->expiry_us, after + 1000000);
}

// A callback that waits longer than its own interval, as a link try to a
// silent peer does.
int slow_repeat(void *arg)
{
    trace += static_cast<tag *>(arg)->name;
    usleep(30000);
    return 1;
}

TEST_F(ktimer_fixture, callback_slower_than_its_interval_runs_once_per_pass_and_rearms_from_its_end)
{
    ASSERT_EQ(ktimer_set(&list, 10, slow_repeat, &a), 0);
    shift_all(&list, -20000);
    ktimer_run(&list);
    int64_t after = gw_monotonic_us();
    EXPECT_EQ(trace, "a");
    ASSERT_EQ(list.items.count, 1);
    EXPECT_GE(first(&list)->expiry_us, after - 1000 + 10000);
    EXPECT_LE(first(&list)->expiry_us, after + 10000);
}

TEST_F(ktimer_fixture, repeating_timer_very_late_starts_a_new_phase)
{
    repeat_left = 10;
    ASSERT_EQ(ktimer_set(&list, 1000, note_repeat, &a), 0);
    shift_all(&list, -6000000); // 5 s late
    int64_t before = gw_monotonic_us();
    ktimer_run(&list);
    int64_t after = gw_monotonic_us();
    EXPECT_EQ(trace, "a");
    ASSERT_EQ(list.items.count, 1);
    EXPECT_GE(first(&list)->expiry_us, before + 1000000);
    EXPECT_LE(first(&list)->expiry_us, after + 1000000);
}

TEST_F(ktimer_fixture, result_other_than_one_ends_the_timer)
{
    repeat_left = 0;
    ASSERT_EQ(ktimer_set(&list, 0, note_repeat, &a), 0);
    usleep(1000);
    ktimer_run(&list);
    EXPECT_EQ(trace, "a");
    EXPECT_EQ(list.items.count, 0);
}

TEST_F(ktimer_fixture, repeating_zero_ms_timer_is_ended_not_spun)
{
    repeat_left = 1000000;
    ASSERT_EQ(ktimer_set(&list, 0, note_repeat, &a), 0);
    usleep(1000);
    ktimer_run(&list);
    EXPECT_EQ(trace, "a");
    EXPECT_EQ(list.items.count, 0);
}

TEST_F(ktimer_fixture, reset_cancels_only_the_first_match)
{
    ASSERT_EQ(ktimer_set(&list, 5000, note, &a), 0);
    ASSERT_EQ(ktimer_set(&list, 3000, note, &a), 0);
    ASSERT_EQ(ktimer_set(&list, 1000, note, &b), 0);
    EXPECT_EQ(ktimer_reset(&list, note, &a), 0);
    ASSERT_EQ(list.items.count, 2);
    // The 3 s timer (first in expiry order) went; the 5 s one stays.
    EXPECT_EQ(static_cast<ktimer_item *>(klist_next(&list.items, first(&list)))->interval_ms, 5000);
    EXPECT_EQ(ktimer_reset(&list, note, &c), 0); // no match: nothing happens
    EXPECT_EQ(list.items.count, 2);
}

TEST_F(ktimer_fixture, reset_with_null_argument_cancels_only_its_own_timer)
{
    ASSERT_EQ(ktimer_set(&list, 1000, note, &a), 0);
    ASSERT_EQ(ktimer_set(&list, 2000, note, nullptr), 0);
    ASSERT_EQ(ktimer_set(&list, 3000, note_repeat, nullptr), 0);
    EXPECT_EQ(ktimer_reset(&list, note, nullptr), 0);
    ASSERT_EQ(list.items.count, 2);
    EXPECT_EQ(first(&list)->arg, &a);
    EXPECT_EQ(static_cast<ktimer_item *>(klist_next(&list.items, first(&list)))->callback,
              note_repeat);
}

TEST_F(ktimer_fixture, op_cmp_matches_null_records_only)
{
    ktimer_item x, y;
    ktimer_item_init(&x, nullptr);
    ktimer_item_init(&y, nullptr);
    x.callback = note;
    y.callback = note;
    x.arg = &a;
    y.arg = nullptr;
    EXPECT_EQ(ktimer_item_op_cmp(&x, &y), 1);
    EXPECT_EQ(ktimer_item_op_cmp(&x, nullptr), 0);
    EXPECT_EQ(ktimer_item_op_cmp(nullptr, &y), 0);
    y.arg = &a;
    EXPECT_EQ(ktimer_item_op_cmp(&x, &y), 0);
}

// While a callback runs its timer is out of the list: a reset of itself
// touches nothing, and returning 1 arms it again.
ktimer *running_list;
int reset_self_and_repeat(void *arg)
{
    trace += static_cast<tag *>(arg)->name;
    ktimer_reset(running_list, reset_self_and_repeat, arg);
    return 1;
}

TEST_F(ktimer_fixture, reset_of_running_timer_does_not_touch_it)
{
    running_list = &list;
    ASSERT_EQ(ktimer_set(&list, 1000, reset_self_and_repeat, &a), 0);
    shift_all(&list, -1100000);
    ktimer_run(&list);
    EXPECT_EQ(trace, "a");
    EXPECT_EQ(list.items.count, 1);
}

// A 0 ms timer armed inside a callback runs after that callback returned.
int arm_follow_up(void *arg)
{
    (void)arg;
    static tag follow{"f"};
    trace += "<";
    ktimer_set(running_list, 0, note, &follow);
    trace += ">";
    return 0;
}

TEST_F(ktimer_fixture, zero_ms_timer_armed_in_a_pass_runs_in_the_next_pass)
{
    running_list = &list;
    ASSERT_EQ(ktimer_set(&list, 0, arm_follow_up, nullptr), 0);
    usleep(1000);
    ktimer_run(&list);
    EXPECT_EQ(trace, "<>");
    EXPECT_EQ(list.items.count, 1);
    usleep(1000);
    ktimer_run(&list);
    EXPECT_EQ(trace, "<>f");
    EXPECT_EQ(list.items.count, 0);
}

TEST_F(ktimer_fixture, get_timeout)
{
    EXPECT_EQ(ktimer_get_timeout(&list), -1);
    ASSERT_EQ(ktimer_set(&list, 1500, note, &a), 0);
    int64_t t = ktimer_get_timeout(&list);
    EXPECT_LE(t, 1500);
    EXPECT_GE(t, 1400); // generous: the test may be descheduled
    shift_all(&list, -3000000);
    EXPECT_EQ(ktimer_get_timeout(&list), 0);
}

TEST_F(ktimer_fixture, item_cmp_orders_by_expiry)
{
    ktimer_item x, y;
    ktimer_item_init(&x, nullptr);
    ktimer_item_init(&y, nullptr);
    x.expiry_us = 10;
    y.expiry_us = 20;
    EXPECT_EQ(ktimer_item_cmp(&x, &y), -1);
    EXPECT_EQ(ktimer_item_cmp(&y, &x), 1);
    y.expiry_us = 10;
    EXPECT_EQ(ktimer_item_cmp(&x, &y), 0);
    EXPECT_EQ(ktimer_item_cmp(&x, nullptr), 0);
}

TEST(ktimer, create_makes_heap_list)
{
    ktimer *list = ktimer_create(nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->hdr.magic, OBJ_MAGIC_CREATE);
    ktimer_destroy(list);
    free(list); // destroy never frees the list record itself
}

} // namespace
