// Requests of the far end that a transfer session takes, through the real
// stack: the refer NOTIFY that reports how our REFER went (its fragment's
// status, an Event with parameters, a provisional status), a BYE on a
// transferred call, and the BYE of a held call while the line holds, which
// marks the call for the line's refresh handler.
#include "incoming_fixture.h"

#include "sip/ct_session.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace inworld;

namespace {

class transfer_request : public incoming {
protected:
    struct call *held = nullptr;
    struct ct_session *session = nullptr;

    // An answered incoming call that the line holds and REFERred (role 0,
    // blind): the session holds it now.
    void SetUp() override
    {
        incoming::SetUp();
        held = ring(request());
        ASSERT_NE(held, nullptr);
        line()->cur_call = nullptr;
        held->flags = CALL_FLAG_HELD;
        line()->nm_state = LS_IDLE;
        session = ct_session_start(line(), 0, held, nullptr);
        ASSERT_NE(session, nullptr);
        events().clear();
    }

    request in_dialog(const char *method, int cseq)
    {
        request r;
        r.method = method;
        r.to_tag = held->dialog->local_tag;
        r.cseq = cseq;
        r.branch = std::string("z9hG4bKt") + std::to_string(cseq);
        return r;
    }

    request notify(const std::string &fragment, const char *event = "refer", int cseq = 2)
    {
        request r = in_dialog("NOTIFY", cseq);
        r.extra = std::string("Event: ") + event + "\r\nSubscription-State: terminated\r\n";
        r.content_type = "message/sipfrag";
        r.body = fragment;
        return r;
    }
};

TEST_F(transfer_request, failure_notify_gives_the_call_back_and_rings)
{
    deliver(notify("SIP/2.0 486 Busy Here\r\n"));
    EXPECT_EQ(statuses(), std::vector<int>{200});
    EXPECT_EQ(line()->cur_call, held);
    EXPECT_EQ(session->first_call, nullptr);
    EXPECT_EQ(session->state, ct_finished);
    EXPECT_EQ(raised_on(line()), std::vector<int>{lne_local_ring});
}

struct ignored_row {
    const char *name;
    const char *event;
    const char *fragment;
};

class ignored_notify : public transfer_request,
                       public ::testing::WithParamInterface<ignored_row> {};

// Answered, and the session goes on waiting.
TEST_P(ignored_notify, is_answered_and_changes_nothing)
{
    const ignored_row &row = GetParam();
    deliver(notify(row.fragment, row.event));
    EXPECT_EQ(statuses(), std::vector<int>{200});
    EXPECT_EQ(session->state, ct_waiting_refer_response);
    EXPECT_EQ(session->first_call, held);
    EXPECT_TRUE(raised_on(line()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    table, ignored_notify,
    ::testing::Values(ignored_row{"provisional", "refer", "SIP/2.0 180 Ringing\r\n"},
                      ignored_row{"server_error", "refer", "SIP/2.0 503 Unavailable\r\n"},
                      ignored_row{"event_with_parameters", "refer;id=2", "SIP/2.0 486 Busy\r\n"},
                      ignored_row{"no_status_line", "refer", "hello\r\n"}),
    param_name());

// The transferred party hung up before our REFER was answered: its call is
// released by the session, which can never finish and is released too.
TEST_F(transfer_request, bye_on_the_transferred_call_is_answered_and_releases_it)
{
    deliver(in_dialog("BYE", 2));
    EXPECT_EQ(statuses(), std::vector<int>{200});
    EXPECT_EQ(session->first_call, nullptr);
    EXPECT_EQ(line()->cur_call, nullptr);
    bool armed = false;
    for (struct klist_node *n = w->app.timers.items.head; n; n = n->next)
        armed |= static_cast<struct ktimer_item *>(n->element)->callback == ct_session_release_timer;
    EXPECT_TRUE(armed);
}

// While the line holds, a held call whose far end hangs up stays on the
// pending list for the line's refresh handler, marked as ended.
TEST_F(incoming, bye_of_a_held_call_while_holding_marks_it_for_the_line)
{
    struct call *call = ring(request());
    ASSERT_NE(call, nullptr);
    line()->cur_call = nullptr;
    call->flags = CALL_FLAG_HELD;
    klist_push_back(&line()->pending_calls, call);
    line()->nm_state = LS_HOLDING;
    events().clear();
    request bye;
    bye.method = "BYE";
    bye.to_tag = call->dialog->local_tag;
    bye.cseq = 2;
    bye.branch = "z9hG4bKbye2";
    deliver(bye);
    EXPECT_EQ(statuses(), std::vector<int>{200});
    EXPECT_EQ(klist_first(&line()->pending_calls), call);
    EXPECT_EQ(call->remote_ended, 1);
    EXPECT_EQ(raised_on(line()), std::vector<int>{lne_refresh});
}

} // namespace
