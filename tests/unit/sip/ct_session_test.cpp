// Transfer sessions as records: the machine's table, the start of each
// role on its line, the compare callbacks and the phone's searches, the
// destroy (a role-1 call shared with the line is left to it, the release
// timer goes with the session), and events refused once a session is over.
// Their SIP side against a far end is in transfer_test.cpp.
#include "build_fixture.h"

#include "gw_clock.h"
#include "sip/call.h"
#include "sip/ct_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using sipworld::world;

namespace {

int same_record(void *element, void *key)
{
    return element == key ? 0 : 1;
}

// --- the table -------------------------------------------------------------------

TEST(ct_session, table_rows_are_unique_complete_and_reach_every_state)
{
    const std::set<int> states = {ct_connecting, ct_remote_ringing, ct_waiting_refer_response,
                                  ct_waiting_notify, ct_finished};
    std::set<std::pair<int, int>> rows;
    std::set<int> reached = {ct_connecting, ct_waiting_refer_response}; // the two starts
    int count = 0;
    for (const state_entry *e = ct_session_state_handle.entries; e->ops; e++) {
        EXPECT_TRUE(states.count(e->state)) << e->state;
        EXPECT_NE(e->state, ct_finished) << "ct_finished takes no event";
        for (const state_op *op = e->ops; op->handler; op++, count++) {
            EXPECT_TRUE(rows.insert({e->state, op->event}).second)
                << "row " << e->state << "/" << op->event << " twice";
            EXPECT_GE(op->event, cte_refer_success);
            EXPECT_LE(op->event, cte_notify_failed);
            EXPECT_TRUE(states.count(op->next_state)) << op->next_state;
            reached.insert(op->next_state);
        }
    }
    EXPECT_EQ(count, 16);
    EXPECT_EQ(reached, states);
    EXPECT_EQ(ct_session_state_handle.on_change, nullptr);
}

TEST(ct_session, finished_session_refuses_every_event)
{
    struct ct_session session;
    ct_session_init(&session, nullptr);
    session.state = ct_finished;
    for (int event = cte_refer_success; event <= cte_notify_failed; event++)
        EXPECT_EQ(ct_session_raise_event(&session, event), -1) << event;
    EXPECT_EQ(session.state, ct_finished);
    EXPECT_EQ(ct_session_raise_event(nullptr, cte_refer_success), -1);
}

// --- sessions on a line -----------------------------------------------------------

struct sessions : ::testing::Test {
    world w;
    std::string root;
    struct line *line = nullptr;

    void SetUp() override
    {
        char dir[] = "/tmp/gwct.XXXXXX";
        root = mkdtemp(dir);
        mkdir((root + "/tmp").c_str(), 0700);
        setenv("GW_ROOT", root.c_str(), 1);
        line = w.add_line();
    }

    void TearDown() override
    {
        unsetenv("GW_ROOT");
        std::string cmd = "rm -rf " + root;
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }

    struct call *call_of(struct line *l) { return call_create(l); }

    // Moves the test clock `ms` on and runs the timers then due.
    void step(int64_t ms)
    {
        std::string path = root + GW_CLOCK_STEP_FILE;
        FILE *f = fopen((path + ".tmp").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "%lld\n", static_cast<long long>(gw_clock_step_ms() + ms + 1));
        fclose(f);
        ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
        gw_clock_refresh();
        ktimer_run(&w.app.timers);
    }

    bool release_armed()
    {
        for (struct klist_node *n = w.app.timers.items.head; n; n = n->next)
            if (static_cast<struct ktimer_item *>(n->element)->callback == ct_session_release_timer)
                return true;
        return false;
    }
};

TEST_F(sessions, roles_start_in_their_states_at_their_ends_of_the_list)
{
    struct call *held = call_of(line);
    struct call *current = call_of(line);
    struct call *target = call_of(line);
    struct ct_session *ours = ct_session_start(line, 0, held, nullptr);
    line->cur_call = current;
    struct ct_session *theirs = ct_session_start(line, 1, current, target);
    ASSERT_NE(ours, nullptr);
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(ours->state, ct_waiting_refer_response);
    EXPECT_EQ(theirs->state, ct_connecting);
    EXPECT_EQ(klist_first(&line->ct_sessions), theirs); // a received REFER's at the head
    EXPECT_EQ(klist_last(&line->ct_sessions), ours);
    EXPECT_STREQ(ours->hdr.type, "ct_session");
    EXPECT_EQ(ours->hdr.owner, line);
    EXPECT_EQ(ours->hdr.magic, OBJ_MAGIC_CREATE);
}

TEST_F(sessions, searches_find_a_session_by_its_calls_and_their_transactions)
{
    struct line *other_line = w.add_line();
    struct call *a = call_of(other_line);
    struct call *b = call_of(other_line);
    osip_transaction_t *tr = reinterpret_cast<osip_transaction_t *>(&b->ses_id); // a key only
    b->inv_trans = tr;
    struct ct_session *s = ct_session_start(other_line, 0, a, b);
    struct call *stranger = call_of(line);
    EXPECT_EQ(phone_search_ct_session_by_call(&w.app.phone, a), s);
    EXPECT_EQ(phone_search_ct_session_by_call(&w.app.phone, b), s);
    EXPECT_EQ(phone_search_ct_session_by_call(&w.app.phone, stranger), nullptr);
    EXPECT_EQ(phone_search_ct_session_by_transaction(&w.app.phone, tr), s);
    EXPECT_EQ(ct_session_cmp_common(s, s), 0);
    EXPECT_EQ(ct_session_cmp_call(s, stranger), 1);
    // Calls without a dialog never match a dialog search.
    EXPECT_EQ(ct_session_cmp_dialog_uas(s, stranger), 1);
    b->inv_trans = nullptr;
    call_destroy(stranger);
}

// The call a received REFER came on is the session's first call and the
// line's current call at once: destroying the line releases it once.
TEST_F(sessions, line_destroy_releases_a_call_shared_with_a_session_once)
{
    struct line *l = w.add_line();
    l->cur_call = call_of(l);
    ct_session_start(l, 1, l->cur_call, call_of(l));
    // The sanitizer build reports a double free.
    ASSERT_EQ(klist_delete_ex(&w.group->lines, l, same_record), 0);
    EXPECT_EQ(w.group->lines.count, 1);
}

// A session destroyed with its release timer pending takes the timer with
// it: the timer never runs on the freed record.
TEST_F(sessions, destroyed_session_never_runs_its_release)
{
    struct ct_session *s = ct_session_start(line, 0, call_of(line), nullptr);
    ASSERT_EQ(ct_session_refer_success(s), 0);
    ASSERT_EQ(ct_session_raise_event(s, cte_first_call_end), 0); // release in 2000 ms
    EXPECT_TRUE(release_armed());
    klist_destroy(&line->ct_sessions);
    klist_init(&line->ct_sessions, KLIST_UNSORTED, ct_session_destroy, nullptr);
    EXPECT_FALSE(release_armed());
    step(CT_SESSION_RELEASE_MS);
}

TEST_F(sessions, release_removes_the_session_from_its_line)
{
    struct ct_session *s = ct_session_start(line, 0, call_of(line), nullptr);
    ct_session_refer_success(s);
    ct_session_raise_event(s, cte_first_call_end);
    step(CT_SESSION_RELEASE_MS - 100);
    EXPECT_EQ(line->ct_sessions.count, 1);
    step(200);
    EXPECT_EQ(line->ct_sessions.count, 0);
}

// The transferred call's far end hung up before our REFER was answered:
// the session can never finish, so it is released.
TEST_F(sessions, bye_before_the_refer_answer_releases_the_session)
{
    struct ct_session *s = ct_session_start(line, 0, call_of(line), nullptr);
    EXPECT_EQ(ct_session_first_call_bye(s), -1); // no row in this state
    EXPECT_EQ(s->first_call, nullptr);
    EXPECT_TRUE(release_armed());
    step(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(line->ct_sessions.count, 0);
}

TEST_F(sessions, bye_on_the_consultation_call_releases_it_and_keeps_waiting)
{
    struct call *held = call_of(line);
    struct ct_session *s = ct_session_start(line, 0, held, call_of(line));
    ct_session_refer_success(s);
    EXPECT_EQ(ct_session_second_call_bye(s), 0);
    EXPECT_EQ(s->second_call, nullptr);
    EXPECT_EQ(s->first_call, held);
    EXPECT_EQ(s->state, ct_waiting_notify);
    EXPECT_FALSE(release_armed());
}

// A failed transfer gives the transferred call back to the line; a line
// that took another current call meanwhile keeps it, and the call comes
// back as a held pending call instead.
TEST_F(sessions, failed_transfer_gives_the_call_back_without_taking_a_current_calls_place)
{
    struct call *held = call_of(line);
    struct ct_session *s = ct_session_start(line, 0, held, nullptr);
    ASSERT_EQ(ct_session_notify_result(s, 486), 0);
    EXPECT_EQ(line->cur_call, held);
    EXPECT_EQ(s->first_call, nullptr);
    EXPECT_TRUE(release_armed());

    line->cur_call = nullptr;
    struct call *again = call_of(line);
    struct ct_session *s2 = ct_session_start(line, 0, again, nullptr);
    struct call *other = call_of(line);
    line->cur_call = other;
    ASSERT_EQ(ct_session_refer_failed(s2), 0);
    EXPECT_EQ(line->cur_call, other);
    EXPECT_EQ(klist_first(&line->pending_calls), again);
    EXPECT_EQ(again->flags, CALL_FLAG_HELD);
    call_destroy(held);
}

TEST_F(sessions, notify_statuses_other_than_200_and_4xx_change_nothing)
{
    struct ct_session *s = ct_session_start(line, 0, call_of(line), nullptr);
    for (int status : {100, 180, 299, 500, 603, -1})
        EXPECT_EQ(ct_session_notify_result(s, status), -1) << status;
    EXPECT_EQ(s->state, ct_waiting_refer_response);
}

} // namespace
