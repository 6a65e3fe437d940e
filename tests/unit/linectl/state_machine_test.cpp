#include "state_machine.h"

#include "gw_clock.h"
#include "lc_app.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct machine {
    struct state_header hdr;
    std::vector<std::string> seen;
};

void run_for(int ms)
{
    int64_t end = gw_monotonic_ms() + ms;
    while (gw_monotonic_ms() < end)
        app_run_once(5);
}

int h_first(void *r, const char *ev, void *) { ((machine *)r)->seen.push_back(std::string("first:") + ev); return 11; }
int h_second(void *r, const char *ev, void *) { ((machine *)r)->seen.push_back(std::string("second:") + ev); return 22; }
int h_arg(void *r, const char *, void *arg) { ((machine *)r)->seen.push_back((const char *)arg); return 0; }

const struct event_entry table_a[] = {
    {"HookUP", h_first},
    {"hookup", h_second}, // shadowed by the row above
    {"OnTimedOut", h_first},
    {"Data", h_arg},
    {nullptr, nullptr},
};

const struct event_entry table_b[] = {
    {"OnTimedOut", h_second},
    {"SWHookUP", h_second},
    {nullptr, nullptr},
};

class state_machine_test : public ::testing::Test {
protected:
    machine m;
    void SetUp() override
    {
        app_init(0, nullptr, 0, "state_machine_test");
        linectl_state_machine_init(&m);
    }
    void TearDown() override { destroy_timer(m.hdr.timer); }
};

TEST_F(state_machine_test, no_table_yet_drops_every_event)
{
    EXPECT_EQ(linectl_emit_event(&m, "HookUp", nullptr), -1);
    EXPECT_TRUE(m.seen.empty());
}

// ---- matching --------------------------------------------------------------

struct match_case {
    const char *name;
    const char *event;
    int result;
    const char *seen; // null: nothing handled
};

const match_case match_cases[] = {
    {"exact_spelling", "HookUP", 11, "first:HookUP"},
    {"other_case_reaches_the_row", "HookUp", 11, "first:HookUp"},
    {"upper_case", "HOOKUP", 11, "first:HOOKUP"},
    {"first_of_two_equal_rows_wins", "hookup", 11, "first:hookup"},
    {"no_row_is_dropped", "UNPLUG", -1, nullptr},
    {"prefix_is_not_a_match", "Hook", -1, nullptr},
    {"longer_name_is_not_a_match", "HookUpX", -1, nullptr},
};

class state_match : public state_machine_test, public ::testing::WithParamInterface<match_case> {};

TEST_P(state_match, dispatches_to_the_first_matching_row)
{
    const match_case &c = GetParam();
    _linectl_load_state(&m, "A STATE", table_a, -1, 0, nullptr);
    EXPECT_EQ(linectl_emit_event(&m, c.event, nullptr), c.result);
    if (c.seen)
        EXPECT_EQ(m.seen, (std::vector<std::string>{c.seen}));
    else
        EXPECT_TRUE(m.seen.empty());
}

INSTANTIATE_TEST_SUITE_P(rows, state_match, ::testing::ValuesIn(match_cases),
                         param_name());

TEST_F(state_machine_test, argument_reaches_the_handler)
{
    _linectl_load_state(&m, "A STATE", table_a, -1, 0, nullptr);
    char text[] = "5";
    EXPECT_EQ(linectl_emit_event(&m, "data", text), 0);
    EXPECT_EQ(m.seen, (std::vector<std::string>{"5"}));
}

// ---- time encoding ------------------------------------------------------------

struct time_case {
    const char *name;
    int time;
    int ms;
};

const time_case time_cases[] = {
    {"seconds", 15, 15000},
    {"one_second", 1, 1000},
    {"milliseconds_250", 0x400000FA, 250},
    {"milliseconds_1200", 0x400004B0, 1200},
    {"milliseconds_zero", 0x40000000, 0},
    {"zero_is_no_timer", 0, 0},
    {"minus_one_is_no_timer", -1, 0},
    {"negative_with_bit_30_is_no_timer", (int)0xC00000FA, 0},
};

class state_time : public ::testing::TestWithParam<time_case> {};

TEST_P(state_time, encodes_seconds_and_milliseconds)
{
    EXPECT_EQ(linectl_state_time_ms(GetParam().time), GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(times, state_time, ::testing::ValuesIn(time_cases),
                         param_name());

TEST_F(state_machine_test, load_arms_the_state_timer_with_the_encoded_time)
{
    _linectl_load_state(&m, "A", table_a, 0x400000FA, 0, nullptr);
    EXPECT_EQ(timer_running(m.hdr.timer), 1);
    EXPECT_EQ(timer_interval(m.hdr.timer), 250);
    _linectl_load_state(&m, "A", table_a, 15, 0, nullptr);
    EXPECT_EQ(timer_interval(m.hdr.timer), 15000);
    _linectl_load_state(&m, "A", table_a, 0, 0, nullptr);
    EXPECT_EQ(timer_running(m.hdr.timer), 0);
}

// ---- time-out --------------------------------------------------------------

TEST_F(state_machine_test, time_out_raises_the_default_event_in_the_arming_state)
{
    _linectl_load_state(&m, "A", table_a, 0x40000014, 0, nullptr); // 20 ms
    EXPECT_STREQ(m.hdr.timeout_event, "OnTimedOut");
    run_for(80);
    EXPECT_EQ(m.seen, (std::vector<std::string>{"first:OnTimedOut"}));
}

TEST_F(state_machine_test, named_time_out_event_is_raised)
{
    _linectl_load_state(&m, "B", table_b, 0x40000014, 0, "SWHookUP");
    run_for(80);
    EXPECT_EQ(m.seen, (std::vector<std::string>{"second:SWHookUP"}));
}

TEST_F(state_machine_test, load_with_minus_one_stops_a_running_state_timer)
{
    _linectl_load_state(&m, "A", table_a, 0x40000014, 0, nullptr);
    _linectl_load_state(&m, "B", table_b, -1, 0, nullptr);
    run_for(80);
    EXPECT_TRUE(m.seen.empty()) << "the old state's time-out fired";
}

TEST_F(state_machine_test, reload_restarts_the_timer)
{
    _linectl_load_state(&m, "A", table_a, 0x40000032, 0, nullptr); // 50 ms
    run_for(30);
    _linectl_load_state(&m, "A", table_a, 0x40000032, 0, nullptr);
    run_for(30);
    EXPECT_TRUE(m.seen.empty());
    run_for(60);
    EXPECT_EQ(m.seen.size(), 1u);
}

TEST_F(state_machine_test, time_out_name_is_cut_to_127_characters)
{
    std::string name(130, 'x');
    _linectl_load_state(&m, "A", table_a, -1, 0, name.c_str());
    EXPECT_EQ(strlen(m.hdr.timeout_event), 127u);
    EXPECT_EQ(std::string(m.hdr.timeout_event), std::string(127, 'x'));
    // handing the kept name in again leaves it as it is
    _linectl_load_state(&m, "A", table_a, -1, 0, m.hdr.timeout_event);
    EXPECT_EQ(strlen(m.hdr.timeout_event), 127u);
}

TEST_F(state_machine_test, clear_flag_empties_the_digit_buffer)
{
    _linectl_load_state(&m, "A", table_a, -1, 1, nullptr);
    strcpy(m.hdr.digits, "1234");
    _linectl_load_state(&m, "A", table_a, -1, 0, nullptr);
    EXPECT_STREQ(m.hdr.digits, "1234");
    _linectl_load_state(&m, "A", table_a, -1, 1, nullptr);
    for (char c : m.hdr.digits)
        ASSERT_EQ(c, 0);
}

// A handler that loads another state: code after the load sees it, and the
// time-out that the new state arms reaches the new table.
int h_to_b(void *r, const char *, void *)
{
    machine *mm = (machine *)r;
    _linectl_load_state(r, "B", table_b, 0x4000000A, 0, nullptr);
    mm->seen.push_back(mm->hdr.state_name);
    return 5;
}

const struct event_entry table_c[] = {
    {"Go", h_to_b},
    {nullptr, nullptr},
};

TEST_F(state_machine_test, handler_loads_the_next_state)
{
    _linectl_load_state(&m, "C", table_c, -1, 0, nullptr);
    EXPECT_EQ(linectl_emit_event(&m, "go", nullptr), 5);
    EXPECT_EQ(m.hdr.table, table_b);
    run_for(60);
    EXPECT_EQ(m.seen, (std::vector<std::string>{"B", "second:OnTimedOut"}));
}

TEST(state_table, fault_names_unreachable_and_empty_rows)
{
    EXPECT_EQ(linectl_table_fault(table_a), 1) << "\"hookup\" repeats \"HookUP\"";
    EXPECT_EQ(linectl_table_fault(table_b), -1);
    const struct event_entry no_handler[] = {{"A", h_first}, {"B", nullptr}, {nullptr, nullptr}};
    EXPECT_EQ(linectl_table_fault(no_handler), 1);
}

// ---- writable tables ---------------------------------------------------------

TEST(state_table, copy_clear_and_merge_keep_an_end_row)
{
    struct event_entry t[5];
    EXPECT_EQ(linectl_table_copy(t, 5, table_a), 4);
    EXPECT_STREQ(t[0].event, "HookUP");
    EXPECT_EQ(t[4].event, nullptr);
    EXPECT_EQ(linectl_table_copy(t, 4, table_a), -1) << "no room for the end row";
    EXPECT_STREQ(t[3].event, "Data") << "a copy that does not fit leaves the table";

    // merge: "ontimedout" replaces the handler of "OnTimedOut"; "SWHookUP" is added
    struct event_entry m[4];
    const struct event_entry base[] = {{"OnTimedOut", h_first}, {"HookUP", h_first}, {nullptr, nullptr}};
    const struct event_entry more[] = {{"ontimedout", h_second}, {"SWHookUP", h_second}, {nullptr, nullptr}};
    ASSERT_EQ(linectl_table_copy(m, 4, base), 2);
    EXPECT_EQ(linectl_table_merge(m, 4, more), 3);
    EXPECT_STREQ(m[0].event, "OnTimedOut");
    EXPECT_EQ(m[0].handler, h_second);
    EXPECT_STREQ(m[2].event, "SWHookUP");
    EXPECT_EQ(m[3].event, nullptr);
    EXPECT_EQ(linectl_table_merge(m, 4, table_c), -1) << "a fourth row leaves no room for the end row";
    EXPECT_EQ(m[3].event, nullptr);

    EXPECT_EQ(linectl_table_clear(m, 4), 0);
    for (auto &r : m)
        EXPECT_EQ(r.event, nullptr);
}

} // namespace
