// The line record, its state tables, searches and the STATE announcement.
#include "line_fixture.h"

#include "line/line_int.h"
#include "line/line_ui.h"
#include "runtime/klist.h"
#include "shared/param_name.h"

#include <map>
#include <set>

using linetest::events;
using linetest::LineTest;
using linetest::test_call;

namespace {

// One mode's state machine with the states expected in it, checked by the table tests below.
struct handle_row {
    const char *name;
    const struct state_handle *handle;
    // States with rows, in table order; a mode's tables end with the default
    // rows of the states it can enter but gives no rows of its own.
    std::vector<int> states;
};

const std::vector<handle_row> &handle_rows()
{
    // The numbers are compared as a sequence, so their order counts: the default table has 21
    // between 11 and 12. Adding, dropping or moving a state in a table means editing its row here
    // too.
    static const std::vector<handle_row> rows = {
        {"default", &default_line_state_handle,
         {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 21, 12, 13, 24, 25, 14, 15, 17, 18, 19, 26}},
        {"mode1", &mode1_line_state_handle,
         {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 21, 12, 13, 24, 14, 17, 18, 19, 25, 26}},
        {"mode2", &mode2_line_state_handle,
         {22, 0, 2, 23, 3, 4, 5, 6, 7, 8, 9, 10, 11, 21, 12, 13, 24, 14, 15, 16, 17, 19, 25, 26}},
        {"mode3", &mode3_line_state_handle,
         {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 21, 12, 13, 24, 14, 15, 17, 18, 19, 25, 26}},
        {"mode4", &mode4_line_state_handle,
         {0, 1, 2, 3, 20, 4, 5, 6, 7, 8, 9, 10, 11, 21, 12, 13, 24, 14, 15, 17, 18, 19, 25, 26}},
        {"mode5", &mode5_line_state_handle,
         {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 21, 12, 13, 14, 15, 17, 18, 19, 26}},
    };
    return rows;
}

} // namespace

// --- record ---------------------------------------------------------------

TEST_F(LineTest, InitLeavesDescriptorsUnsetAndListsEmpty)
{
    EXPECT_STREQ(line_->hdr.type, "line");
    EXPECT_EQ(line_->hdr.owner, &app_);
    EXPECT_EQ(line_->hdr.magic, OBJ_MAGIC_CREATE);
    // Unset descriptors are -1 because 0 is a valid descriptor, and closing it by mistake would
    // hit an unrelated file.
    EXPECT_EQ(line_->ui_fd, -1);
    EXPECT_EQ(line_->mg_fd, -1);
    EXPECT_NE(line_->codec_ctx, nullptr);
    EXPECT_EQ(line_->pending_calls.count, 0);
    EXPECT_EQ(line_->ct_sessions.count, 0);
    EXPECT_EQ(line_->cur_call, nullptr);
    EXPECT_EQ(line_->ui_detail[0], '\0');
    EXPECT_EQ(line_->call_count, 0);
}

struct initial_state_row {
    const char *name;
    int old_ui;
    int omode;
    int state;
};

class LineInitialState : public LineTest, public ::testing::WithParamInterface<initial_state_row> {};

// The start state is chosen inside line_init from the two globals, so they are set before the
// record is initialised. A record set up in place carries the INIT magic, where one from
// line_create carries CREATE.
TEST_P(LineInitialState, DependsOnDialectAndMode)
{
    gi_old_ui = GetParam().old_ui;
    gi_omode = GetParam().omode;
    struct line line;
    ASSERT_EQ(line_init(&line, nullptr), 0);
    EXPECT_EQ(line.nm_state, GetParam().state);
    EXPECT_EQ(line.hdr.magic, OBJ_MAGIC_INIT);
    line_destroy(&line); // an in-place record is released, not freed
}

// Only dialect 2 together with mode 2 starts in START-IN-PROGRESS. Changing either one, as in
// newui_mode1 or oldui_mode2, gives IDLE-ERROR.
INSTANTIATE_TEST_SUITE_P(line, LineInitialState,
                         ::testing::Values(initial_state_row{"newui_mode2", 2, 2, LS_START_IN_PROGRESS},
                                           initial_state_row{"newui_mode1", 2, 1, LS_IDLE_ERROR},
                                           initial_state_row{"newui_default", 2, 0, LS_IDLE_ERROR},
                                           initial_state_row{"oldui_mode2", 1, 2, LS_IDLE_ERROR},
                                           initial_state_row{"default_mode2", 0, 2, LS_IDLE_ERROR}),
                         param_name());

TEST_F(LineTest, DestroyOfNullFailsAndDestroyReleasesTextsAndPendingCalls)
{
    EXPECT_EQ(line_destroy(nullptr), -1);
    struct line *l = line_create(reinterpret_cast<struct group *>(&app_));
    ASSERT_NE(l, nullptr);
    // The texts are heap copies since the line frees them when it is destroyed.
    l->input = strdup("123");
    l->rpid = strdup("555");
    l->ui_addr = strdup("/tmp/.ippui3");
    struct call *waiting = static_cast<struct call *>(calloc(1, sizeof(struct call)));
    call_init(waiting, l);
    // The CREATE magic marks the call as a heap record, so destroying the line's pending list
    // frees the record itself and not just its contents.
    waiting->hdr.magic = OBJ_MAGIC_CREATE;
    klist_push_back(&l->pending_calls, waiting);
    // The sanitizer build reports anything left behind.
    EXPECT_EQ(line_destroy(l), 0);
}

// --- state tables -----------------------------------------------------------

TEST(line, HandlesListTheirStatesAndAnnounceChanges)
{
    for (const handle_row &row : handle_rows()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.handle->on_change, line_state_changed);
        std::vector<int> states;
        // A table ends at the first entry whose ops pointer is null, and the walks over the tables
        // below rely on the same end mark.
        for (const state_entry *e = row.handle->entries; e->ops; e++)
            states.push_back(e->state);
        EXPECT_EQ(states, row.states);
    }
}

TEST(line, TablesHaveNoDuplicateRowsAndStayInRange)
{
    for (const handle_row &row : handle_rows()) {
        SCOPED_TRACE(row.name);
        std::set<int> seen_states;
        std::set<std::pair<int, int>> seen_rows;
        for (const state_entry *e = row.handle->entries; e->ops; e++) {
            // The second member of the insert result is false when the value was already there,
            // which is how a repeat shows up.
            EXPECT_TRUE(seen_states.insert(e->state).second) << "state " << e->state << " twice";
            for (const state_op *op = e->ops; op->handler; op++) {
                // Each state is listed once, so a repeated pair means two rows for one event
                // inside the same op array.
                EXPECT_TRUE(seen_rows.insert({e->state, op->event}).second)
                    << "row " << e->state << "/" << op->event << " twice";
                EXPECT_GE(op->event, 0);
                EXPECT_LT(op->event, LINE_EVENT_COUNT);
                // The upper bounds are exclusive: with 27 states, 26 is the highest next state a
                // row may name.
                EXPECT_GE(op->next_state, 0);
                EXPECT_LT(op->next_state, LINE_STATE_COUNT);
            }
        }
    }
}

// Rows per state of the default tables for the states whose handlers are
// built: a null handler would end its op array early and silently drop the
// rows after it.
TEST(line, DefaultRowsOfIdleDialAndProgressStatesAreAllPresent)
{
    const std::pair<int, int> counts[] = {
        {LS_IDLE, 11},          {LS_IDLE_ERROR, 8},     {LS_DIAL, 10},
        {LS_DIAL_ERROR, 3},     {LS_LOGOUT, 1},         {LS_HW_FAIL, 2},
        {LS_DIALING, 9},        {LS_REMOTE_BUSY, 6},    {LS_REMOTE_RINGING, 9},
        {LS_REMOTE_IN_PROG, 8}, {LS_CALL_END, 6},       {LS_RINGING, 7},
        {LS_RETRIEVING, 4},     {LS_HELD_ON_DIALING, 3}, {LS_HELD_ON_REMOTE_RINGING, 3},
    };
    for (const auto &[state, count] : counts) {
        // The count starts at -1 so that a state missing from the table reads differently from one
        // that is listed with no rows, which gives 0.
        int rows = -1;
        for (const state_entry *e = default_line_state_handle.entries; e->ops; e++)
            if (e->state == state) {
                rows = 0;
                for (const state_op *op = e->ops; op->handler; op++)
                    rows++;
            }
        EXPECT_EQ(rows, count) << "state " << state;
    }
}

// From the initial state every state of the default tables that has rows
// is reached, and every row leads to a state of the tables (REGISTRY-FAIL
// aside: only mode 2 has rows for it; the default tables enter it and then
// ignore every event).
TEST(line, EveryStateOfTheDefaultTablesIsReachable)
{
    // A state can be listed with an empty op array. Such a state is a valid target for a row, but
    // only those in with_rows must be reached.
    std::set<int> listed, with_rows;
    std::map<int, std::vector<int>> next;
    for (const state_entry *e = default_line_state_handle.entries; e->ops; e++) {
        listed.insert(e->state);
        for (const state_op *op = e->ops; op->handler; op++) {
            with_rows.insert(e->state);
            next[e->state].push_back(op->next_state);
        }
    }
    // The search starts where a line of the default mode starts, in IDLE-ERROR, and follows the
    // rows' next states until no new one turns up.
    std::set<int> seen = {LS_IDLE_ERROR};
    std::vector<int> todo = {LS_IDLE_ERROR};
    while (!todo.empty()) {
        int state = todo.back();
        todo.pop_back();
        // A state without rows gets an empty list from the map here, so the walk just ends there,
        // as it does for REGISTRY-FAIL.
        for (int to : next[state]) {
            EXPECT_TRUE(listed.count(to) || to == LS_REGISTRY_FAIL)
                << "row " << state << " leads to " << to << ", a state without rows";
            // A state is queued only when first seen. The tables contain cycles and
            // self-transitions, so without this test the loop would not end.
            if (seen.insert(to).second)
                todo.push_back(to);
        }
    }
    for (int state : with_rows)
        EXPECT_TRUE(seen.count(state)) << "state " << state << " is never reached";
}

TEST(line, ReservedEventsAreRefusedEverywhere)
{
    const int reserved[] = {lue_reserved9, lne_reserved29, lne_reserved30,
                            lne_reserved34, lne_reserved35, lne_held_timer};
    for (const handle_row &row : handle_rows()) {
        SCOPED_TRACE(row.name);
        // All state numbers are tried, including those a mode does not list, so an unknown state
        // has to refuse the event as well as a known one.
        for (int state = 0; state < LINE_STATE_COUNT; state++) {
            for (int event : reserved) {
                // The machine gets the address of a copy, which shows that a refused event leaves
                // the state untouched. The null context does no harm as long as no handler runs.
                int s = state;
                EXPECT_EQ(state_proc_event(row.handle, event, &s, nullptr), -1)
                    << "state " << state << " event " << event;
                EXPECT_EQ(s, state);
            }
        }
    }
}

TEST(line, StateTextsAndUnknownStates)
{
    int texts = 0;
    // The text table ends at a row with state -1, not at a null text.
    for (const line_state_cmd *row = line_state_cmd_array; row->state != -1; row++)
        texts++;
    EXPECT_EQ(texts, 22);
    // These five states have no text. With the 22 rows counted above they make up the 27 states,
    // so a new state needs either a text or a place in this list.
    const int unknown[] = {LS_IDLE_IN_HELD, LS_REFERRING, LS_HELD_ON_DIALING,
                           LS_HELD_ON_REMOTE_RINGING, LS_HW_FAIL};
    for (int state : unknown)
        EXPECT_STREQ(line_state_text(state), "UNKNOWN") << state;
    EXPECT_STREQ(line_state_text(LS_CT_WAITING), "CT-WAITING");
    EXPECT_STREQ(line_state_text(LS_START_IN_PROGRESS), "START-IN-PROGRESS");
    EXPECT_STREQ(line_state_text(LS_REMOTE_IN_PROG), "REMOTE-IN-PROG");
}

TEST_F(LineTest, ChangeStateReachesEveryLineEvenWhenOneRefuses)
{
    struct klist lines;
    klist_init(&lines, KLIST_UNSORTED, nullptr, nullptr);
    struct line *second = make_line();
    struct line *third = make_line();
    klist_push_back(&lines, line_);
    klist_push_back(&lines, second);
    klist_push_back(&lines, third);
    record_events();
    // The recording machine has no state 27: the second line refuses.
    second->nm_state = LINE_STATE_COUNT;
    // The event is handed to each line through the list walk's argument pointer. Three lines but
    // two recorded events prove that the refusal in the middle did not stop the walk before the
    // third line.
    int event = lne_connect;
    EXPECT_EQ(klist_do(&lines, &event, line_change_state), 0);
    EXPECT_EQ(events(), (std::vector<int>{lne_connect, lne_connect}));
    klist_destroy(&lines);
}

// --- STATE announcement ---------------------------------------------------

TEST_F(LineTest, NewuiSendsStateAfterEveryTransitionAndClearsDetail)
{
    gi_old_ui = LINE_UI_NEWUI;
    int peer = link_unix();
    // The recording machine calls line_send_state as its change hook, so raising an event
    // exercises the real announcement without the real handlers.
    record_events(line_send_state);
    line_->nm_state = LS_CONNECTED;
    // The detail carries its own line ends, and the message adds two more newlines after it. That
    // is why the expected text closes with three in a row, with or without detail.
    snprintf(line_->ui_detail, sizeof line_->ui_detail, "number: 123\nname: Ann\n");
    // A self-transition (CONNECTED to CONNECTED) is announced too.
    ASSERT_EQ(line_raise_event(line_, lne_refresh), 0);
    pump();
    std::string want = "STATE CCP/1.0\nphone-state: CONNECTED\nnumber: 123\nname: Ann\n\n\n";
    // The terminating NUL is sent as part of the word, so the comparison includes it.
    EXPECT_EQ(recv_word(peer), want + '\0');
    // The whole buffer is checked, not just its first byte, so no rest of an old number or name
    // stays behind.
    for (char c : line_->ui_detail)
        ASSERT_EQ(c, '\0');

    // HW-FAIL has no text and is announced as UNKNOWN. The earlier number and name are absent,
    // since the detail goes out only once.
    line_->nm_state = LS_HW_FAIL;
    ASSERT_EQ(line_raise_event(line_, lue_hw_fail), 0);
    pump();
    EXPECT_EQ(recv_word(peer), std::string("STATE CCP/1.0\nphone-state: UNKNOWN\n\n\n") + '\0');
}

TEST_F(LineTest, OtherDialectsSendNoState)
{
    int peer = link_unix();
    record_events(line_send_state);
    snprintf(line_->ui_detail, sizeof line_->ui_detail, "number: 1\n");
    // The transition itself succeeds, so the silence that follows comes from the dialect and not
    // from a refused event.
    ASSERT_EQ(line_raise_event(line_, lne_refresh), 0);
    pump();
    EXPECT_EQ(recv_word(peer, 100), "<none>");
}

TEST_F(LineTest, FullDetailStaysWithinTheMessageBound)
{
    gi_old_ui = LINE_UI_NEWUI;
    int peer = link_unix();
    // With no terminator in the buffer, the sender has to stop at the buffer's size by itself;
    // treating the detail as a plain C string would read past its end.
    memset(line_->ui_detail, 'd', sizeof line_->ui_detail); // no NUL at all
    line_send_state(line_);
    pump();
    std::string got = recv_word(peer);
    // The received size includes the NUL, so text and terminator together must fit in
    // LINE_UI_CCP_SIZE.
    EXPECT_LE(got.size(), static_cast<size_t>(LINE_UI_CCP_SIZE));
    EXPECT_EQ(got.back(), '\0');
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(got.rfind("STATE CCP/1.0\nphone-state: IDLE-ERROR\nddd", 0), 0u);
}

// --- searches -------------------------------------------------------------

struct idle_row {
    const char *name;
    int state;
    int user_type;
    int idle;       // line_search_idle matches
    int error_idle; // line_search_error_idle matches
    int notin_dial; // line_search_notin_dial result
};

class LineIdleSearch : public LineTest, public ::testing::WithParamInterface<idle_row> {};

TEST_P(LineIdleSearch, Predicates)
{
    const idle_row &row = GetParam();
    gi_user_type = row.user_type;
    line_->nm_state = row.state;
    // The searches return 0 for a match, so each result is turned into a truth value before it is
    // compared with the row's flag.
    EXPECT_EQ(line_search_idle(line_, nullptr) == 0, row.idle != 0);
    EXPECT_EQ(line_search_error_idle(line_, nullptr) == 0, row.error_idle != 0);
    EXPECT_EQ(line_search_notin_dial(line_, nullptr), row.notin_dial);
    line_->line_id = 2;
    int two = 2, three = 3;
    // The searches by line number ignore the user type. In dial_user_type2 line_search_idle
    // accepts the line, yet both searches by number still refuse it.
    int idle_strict = row.state == LS_IDLE || row.state == LS_IDLE_IN_HELD;
    EXPECT_EQ(line_search_default_and_idle(line_, &two) == 0, idle_strict != 0);
    EXPECT_EQ(match_idle_line_by_id(line_, &two) == 0, idle_strict != 0);
    // A wrong line number gives 1 in every row, even when the line is idle.
    EXPECT_EQ(line_search_default_and_idle(line_, &three), 1);
}

// The rows mark the borders: IDLE-IN-HELD is idle but not error-idle, IDLE-ERROR is the reverse,
// and user type 2 makes DIAL count as idle but not DIALING.
INSTANTIATE_TEST_SUITE_P(
    line, LineIdleSearch,
    ::testing::Values(idle_row{"idle", LS_IDLE, 0, 1, 1, 0},
                      idle_row{"idle_in_held", LS_IDLE_IN_HELD, 0, 1, 0, 0},
                      idle_row{"idle_error", LS_IDLE_ERROR, 0, 0, 1, 0},
                      idle_row{"dial", LS_DIAL, 0, 0, 0, 1},
                      idle_row{"dial_user_type2", LS_DIAL, 2, 1, 0, 1},
                      idle_row{"dialing", LS_DIALING, 0, 0, 0, 1},
                      idle_row{"dialing_user_type2", LS_DIALING, 2, 0, 0, 1},
                      idle_row{"connected", LS_CONNECTED, 0, 0, 0, 0}),
    param_name());

TEST_F(LineTest, CallSearches)
{
    // The transaction pointers are made-up addresses that serve only for comparison. A search that
    // looked inside one would crash.
    osip_transaction_t *tr = reinterpret_cast<osip_transaction_t *>(0x1234);
    EXPECT_EQ(line_search_trans_cmp(line_, tr), 1); // no current call
    EXPECT_EQ(line_search_replaces(line_, const_cast<char *>("abc")), 1);
    EXPECT_EQ(line_search_dialog_uac(line_, nullptr), 1);

    test_call nodialog;
    nodialog.call.inv_trans = tr;
    line_->cur_call = &nodialog.call;
    EXPECT_EQ(line_search_trans_cmp(line_, tr), 0);
    EXPECT_EQ(line_search_trans_cmp(line_, reinterpret_cast<osip_transaction_t *>(0x99)), 1);
    EXPECT_EQ(line_search_replaces(line_, const_cast<char *>("abc")), 1); // no dialog

    test_call c("<sip:100@h>", "abc@host");
    c.dialog->local_tag = strdup("1");
    c.dialog->remote_tag = strdup("2");
    line_->cur_call = &c.call;
    // A Replaces text names the dialog only by its exact Call-ID and both tags.
    const struct {
        // The rows are string literals behind a const_cast, so the search must not write into the
        // text, for instance to split it at the semicolons.
        const char *replaces;
        int result;
    } replaces_rows[] = {
        {"abc@host;to-tag=1;from-tag=2", 0},
        {"abc@host;from-tag=2;to-tag=1", 0},
        {"abc@host", 1},
        {"abc@host;to-tag=1", 1},
        {"abc@host;to-tag=9;from-tag=2", 1},
        {"abc@host;to-tag=1;from-tag=22", 1},
        {"abc@hos;to-tag=1;from-tag=2", 1},
        {"abc@host2;to-tag=1;from-tag=2", 1},
        {"xbc@host;to-tag=1;from-tag=2", 1},
    };
    // The near misses rule out prefix matching: abc@hos is shorter than the Call-ID, abc@host2 is
    // longer, and from-tag=22 begins with the right tag 2.
    for (const auto &row : replaces_rows)
        EXPECT_EQ(line_search_replaces(line_, const_cast<char *>(row.replaces)), row.result)
            << row.replaces;
    // The current call is a local of this test, so the line must let go of it before it leaves
    // scope.
    line_->cur_call = nullptr;
    free(c.dialog->local_tag);
    free(c.dialog->remote_tag);
    // Clearing the pointers keeps a later release of the dialog from freeing the tags again.
    c.dialog->local_tag = c.dialog->remote_tag = nullptr;
}

TEST_F(LineTest, Accumulators)
{
    struct klist lines;
    klist_init(&lines, KLIST_UNSORTED, nullptr, nullptr);
    // The accumulator searches see every line of the list and keep the best one so far in choice,
    // so the order of the lines decides ties.
    struct line *l[3] = {line_, make_line(), make_line()};
    const int counts[3] = {2, 1, 1};
    for (int i = 0; i < 3; i++) {
        l[i]->nm_state = LS_IDLE;
        l[i]->call_count = counts[i];
        klist_push_back(&lines, l[i]);
    }
    struct line *choice = nullptr;
    klist_do(&lines, &choice, line_search_idle2);
    EXPECT_EQ(choice, l[2]); // smallest count, the later line on a tie

    l[2]->nm_state = LS_CONNECTED;
    // The choice is reset before each walk, because a line left from the last one would compete as
    // a candidate.
    choice = nullptr;
    klist_do(&lines, &choice, line_search_idle2);
    // With the third line connected, the counts left are 2 and 1, so the second line wins.
    EXPECT_EQ(choice, l[1]);

    // User type 2 lets a line in DIAL count as idle. The third line is back in the contest with
    // count 1, ties with the second and wins as the later one.
    gi_user_type = 2;
    l[2]->nm_state = LS_DIAL;
    choice = nullptr;
    klist_do(&lines, &choice, line_search_idle2);
    EXPECT_EQ(choice, l[2]);

    // Pending calls 1, 0, 0: the second line, the earlier one on a tie.
    test_call pending;
    klist_push_back(&l[0]->pending_calls, &pending.call);
    choice = nullptr;
    klist_do(&lines, &choice, line_search_min_pending);
    EXPECT_EQ(choice, l[1]);
    // The pending call is a local, and destroying a line also releases its pending calls, so it is
    // taken off the list before the line goes.
    klist_pop(&l[0]->pending_calls);
    klist_destroy(&lines);
}
