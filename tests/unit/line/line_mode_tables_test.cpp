// The tables of the five modes: which states run the default op arrays and
// which their own, that every row of an own array is there (a null handler
// would end the array early and silently drop the rows after it), and that
// from the initial state every state with rows is reached and every row
// leads to a state with rows.
#include "line_fixture.h"

#include "line/line_int.h"
#include "shared/param_name.h"

#include <map>
#include <set>

namespace {

struct own_array {
    int state;
    int rows;
};

struct mode_tables {
    const char *name;
    const struct state_handle *handle;
    std::vector<own_array> own;  // states with the mode's own op array
    std::vector<int> initial;    // where a line starts
    std::vector<int> unentered;  // states with rows that no transition enters
    std::vector<int> dead_ends;  // states rows lead to without rows of their own
};

const std::vector<mode_tables> &modes()
{
    static const std::vector<mode_tables> rows = {
        {"mode1", &mode1_line_state_handle, {{LS_CT_DIAL, 3}}, {LS_IDLE_ERROR}, {},
         // lne_registry_fail is raised in mode 2 alone.
         {LS_REGISTRY_FAIL}},
        {"mode2",
         &mode2_line_state_handle,
         {{LS_START_IN_PROGRESS, 9},
          {LS_REGISTRY_FAIL, 7},
          {LS_IDLE, 8},
          {LS_DIAL, 9},
          {LS_DIALING, 9},
          {LS_CONNECTED, 10},
          {LS_HELD, 6},
          {LS_CONF_WAITING, 2}},
         // START-IN-PROGRESS with newui, else IDLE-ERROR.
         {LS_START_IN_PROGRESS, LS_IDLE_ERROR},
         // Mode 2's DIALING has no lne_held row.
         {LS_CONF_WAITING, LS_HELD_ON_DIALING},
         {}},
        {"mode3", &mode3_line_state_handle, {{LS_CONNECTED, 11}}, {LS_IDLE_ERROR}, {},
         {LS_REGISTRY_FAIL}},
        {"mode4",
         &mode4_line_state_handle,
         {{LS_IDLE_IN_HELD, 8}, {LS_REFERRING, 5}, {LS_CONNECTED, 8}},
         {LS_IDLE_ERROR},
         // Mode 4's CONNECTED has no lue_conf row.
         {LS_REFERRING, LS_LOCAL_CONF},
         {LS_REGISTRY_FAIL}},
        {"mode5",
         &mode5_line_state_handle,
         {{LS_DIAL, 9},
          {LS_DIALING, 9},
          {LS_REMOTE_RINGING, 7},
          {LS_REMOTE_IN_PROG, 7},
          {LS_CONNECTED, 11},
          {LS_HOLDING, 9},
          {LS_CT_DIAL, 3},
          {LS_CT_WAITING, 6}},
         {LS_IDLE_ERROR},
         {},
         {LS_REGISTRY_FAIL}},
    };
    return rows;
}

void PrintTo(const mode_tables &mode, std::ostream *os)
{
    *os << mode.name;
}

const struct state_op *ops_of(const struct state_handle *handle, int state)
{
    for (const state_entry *e = handle->entries; e->ops; e++)
        if (e->state == state)
            return e->ops;
    return nullptr;
}

int count_rows(const struct state_op *ops)
{
    int rows = 0;
    for (const state_op *op = ops; op->handler; op++)
        rows++;
    return rows;
}

bool contains(const std::vector<int> &list, int value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

class ModeTables : public ::testing::TestWithParam<mode_tables> {};

} // namespace

// A state without an own array shares the default one (the same rows, not
// a copy); a state with one has all its rows.
TEST_P(ModeTables, OwnArraysAreWholeAndTheRestAreTheDefaultOnes)
{
    const mode_tables &mode = GetParam();
    std::set<int> own;
    for (const own_array &a : mode.own) {
        own.insert(a.state);
        const struct state_op *ops = ops_of(mode.handle, a.state);
        ASSERT_NE(ops, nullptr) << "state " << a.state;
        EXPECT_NE(ops, ops_of(&default_line_state_handle, a.state)) << "state " << a.state;
        EXPECT_EQ(count_rows(ops), a.rows) << "state " << a.state;
    }
    for (const state_entry *e = mode.handle->entries; e->ops; e++) {
        if (own.count(e->state))
            continue;
        EXPECT_EQ(e->ops, ops_of(&default_line_state_handle, e->state))
            << "state " << e->state << " runs neither its own nor the default rows";
    }
}

// Rows of the default arrays the modes share, per state: a null handler
// would end an array early, and the modes would lose the rows after it.
const std::map<int, int> &default_rows()
{
    static const std::map<int, int> rows = {
        {LS_IDLE, 11},          {LS_IDLE_ERROR, 8},      {LS_DIAL, 10},
        {LS_DIAL_ERROR, 3},     {LS_LOGOUT, 1},          {LS_HW_FAIL, 2},
        {LS_DIALING, 9},        {LS_REMOTE_BUSY, 6},     {LS_REMOTE_RINGING, 9},
        {LS_REMOTE_IN_PROG, 8}, {LS_CALL_END, 6},        {LS_RINGING, 7},
        {LS_RETRIEVING, 4},     {LS_HELD_ON_DIALING, 3}, {LS_HELD_ON_REMOTE_RINGING, 3},
        {LS_CONNECTED, 19},     {LS_HOLDING, 8},         {LS_HELD, 5},
        {LS_CT_DIAL, 3},        {LS_CT_WAITING, 2},      {LS_CT_FAILED, 2},
        {LS_LOCAL_CONF, 3},
    };
    return rows;
}

TEST_P(ModeTables, SharedDefaultArraysHaveAllTheirRows)
{
    const mode_tables &mode = GetParam();
    for (const state_entry *e = mode.handle->entries; e->ops; e++) {
        if (e->ops != ops_of(&default_line_state_handle, e->state))
            continue;
        auto rows = default_rows().find(e->state);
        ASSERT_NE(rows, default_rows().end()) << "state " << e->state;
        EXPECT_EQ(count_rows(e->ops), rows->second) << "state " << e->state;
    }
}

TEST_P(ModeTables, EveryStateIsReachedAndEveryRowLeadsToRows)
{
    const mode_tables &mode = GetParam();
    std::set<int> with_rows;
    std::map<int, std::vector<int>> next;
    for (const state_entry *e = mode.handle->entries; e->ops; e++)
        for (const state_op *op = e->ops; op->handler; op++) {
            with_rows.insert(e->state);
            next[e->state].push_back(op->next_state);
        }
    // No row leads to a state where no event is accepted any more.
    for (const auto &[state, targets] : next)
        for (int to : targets)
            EXPECT_TRUE(with_rows.count(to) || contains(mode.dead_ends, to))
                << "row of " << state << " leads to " << to << ", a state without rows";
    std::set<int> seen(mode.initial.begin(), mode.initial.end());
    std::vector<int> todo(mode.initial.begin(), mode.initial.end());
    while (!todo.empty()) {
        int state = todo.back();
        todo.pop_back();
        for (int to : next[state])
            if (seen.insert(to).second)
                todo.push_back(to);
    }
    for (int state : with_rows) {
        if (contains(mode.unentered, state))
            EXPECT_FALSE(seen.count(state)) << "state " << state << " is entered after all";
        else
            EXPECT_TRUE(seen.count(state)) << "state " << state << " is never reached";
    }
}

INSTANTIATE_TEST_SUITE_P(line, ModeTables, ::testing::ValuesIn(modes()),
                         param_name());
