#include "runtime/state.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A small machine: the object records which handlers ran and how often the
// change callback was called.
struct machine {
    int state;
    std::string trace;
    int changes;
    int change_saw_state;
};

int take(void *o)
{
    static_cast<machine *>(o)->trace += "t";
    return 0;
}

int decline(void *o)
{
    machine *m = static_cast<machine *>(o);
    m->trace += "d";
    m->state = 77; // a handler's own change stays when it declines
    return 1;
}

int meddle(void *o)
{
    machine *m = static_cast<machine *>(o);
    m->trace += "m";
    m->state = 55; // overwritten by the step's next state
    return 0;
}

void on_change(void *o)
{
    machine *m = static_cast<machine *>(o);
    m->changes++;
    m->change_saw_state = m->state;
}

enum { S_IDLE = 1, S_BUSY = 2 };
enum { E_ZERO = 0, E_GO = 1, E_STAY = 2, E_NO = 3, E_SECOND_ROW = 4, E_MEDDLE = 5 };

// columns: event, handler, next state
const state_op idle_ops[] = {
    {E_ZERO, take, S_BUSY},
    {E_STAY, take, S_IDLE},
    {E_NO, decline, S_BUSY},
    {E_MEDDLE, meddle, S_BUSY},
    {0, nullptr, 0},
};
const state_op idle_more_ops[] = {
    {E_SECOND_ROW, take, S_BUSY},
    {E_GO, decline, S_IDLE}, // found here: the first row of S_IDLE has no E_GO
    {0, nullptr, 0},
};
const state_op busy_ops[] = {
    {E_GO, take, S_IDLE},
    {0, nullptr, 0},
};
const state_entry table[] = {
    {S_IDLE, idle_ops},
    {S_BUSY, busy_ops},
    {S_IDLE, idle_more_ops},
    {0, nullptr},
};
const state_handle handle = {table, on_change};

struct step_case {
    const char *name;
    int from;
    int event;
    int result;
    int to;
    const char *trace;
    int changes;
};

const step_case cases[] = {
    // a refused event changes nothing and runs nothing
    {"refused_event", S_BUSY, E_NO, -1, S_BUSY, "", 0},
    // event id 0 is an ordinary event
    {"event_zero_matches", S_IDLE, E_ZERO, 0, S_BUSY, "t", 1},
    // same next state still calls the change callback
    {"self_transition_notifies", S_IDLE, E_STAY, 0, S_IDLE, "t", 1},
    // a declining handler: -1, its own change stays, no callback
    {"handler_declines", S_IDLE, E_NO, -1, 77, "d", 0},
    // the step's next state overwrites a handler's change
    {"next_state_wins", S_IDLE, E_MEDDLE, 0, S_BUSY, "m", 1},
    // a second row of the same state is searched after the first
    {"second_row_of_state", S_IDLE, E_SECOND_ROW, 0, S_BUSY, "t", 1},
    {"second_row_op_runs", S_IDLE, E_GO, -1, 77, "d", 0},
    {"other_state", S_BUSY, E_GO, 0, S_IDLE, "t", 1},
    {"unknown_state", 9, E_GO, -1, 9, "", 0},
};

class state_step : public ::testing::TestWithParam<step_case> {};

TEST_P(state_step, table_case)
{
    const step_case &c = GetParam();
    machine m{c.from, "", 0, -1};
    EXPECT_EQ(state_proc_event(&handle, c.event, &m.state, &m), c.result);
    EXPECT_EQ(m.state, c.to);
    EXPECT_EQ(m.trace, c.trace);
    EXPECT_EQ(m.changes, c.changes);
    if (c.changes > 0) {
        EXPECT_EQ(m.change_saw_state, c.to); // the callback reads the new state
    }
}

INSTANTIATE_TEST_SUITE_P(state, state_step, ::testing::ValuesIn(cases),
                         param_name());

TEST(state, handle_without_change_callback)
{
    const state_handle quiet = {table, nullptr};
    machine m{S_IDLE, "", 0, -1};
    EXPECT_EQ(state_proc_event(&quiet, E_ZERO, &m.state, &m), 0);
    EXPECT_EQ(m.state, S_BUSY);
}

} // namespace
