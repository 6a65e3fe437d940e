// Transfer sessions against a far end on loopback and tools/mgsim. Role 1
// (we received a REFER and call the target): the target answers (NOTIFY
// 200, the new call current, BYE of the old one 2 s later), is busy before
// or after ringing (NOTIFY 480; "REPLACE" and BYE after ringing), never
// answers (taken as 408), or the referrer hangs up first (CANCEL). Role 0
// (our REFER): its answer and the outcomes that end or give back the held
// call. The record-level cases are in ct_session_test.cpp.
#include "call_fixture.h"

#include "sip/ct_session.h"
#include "sip/phone_call.h"

#include "gw_clock.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace callworld;

namespace {

const char *const NOTIFY_OK_FRAG = "SIP/2.0 200 OK\r\n";
const char *const NOTIFY_BUSY_FRAG = "SIP/2.0 480 Remote Busy\r\n";

// --- sessions on a line ---------------------------------------------------------------

class transfer : public call_world {
protected:
    std::string invite; // our INVITE of the first call
    struct call *first = nullptr;

    void SetUp() override
    {
        call_world::SetUp();
        invite = dial();
        ASSERT_FALSE(invite.empty());
        ASSERT_FALSE(connect(invite).empty());
        first = line->cur_call;
        ASSERT_NE(first, nullptr);
        raised().clear();
        words_heard.clear();
    }

    struct ct_session *session()
    {
        return static_cast<struct ct_session *>(klist_first(&line->ct_sessions));
    }

    // Moves the test clock `ms` on and runs the loop.
    void step(int64_t ms)
    {
        // The step in force only grows, whatever the earlier tests stepped.
        int64_t step_ms = gw_clock_step_ms() + ms + 1;
        std::string path = root + GW_CLOCK_STEP_FILE;
        FILE *f = fopen((path + ".tmp").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "%lld\n", static_cast<long long>(step_ms));
        fclose(f);
        ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
        gw_clock_refresh();
        turn(2);
    }

    // Role 1: the call a REFER on the first call asks for; the INVITE the
    // target reads.
    std::string refer_asks(const char *user = "4004")
    {
        std::string refer_to = std::string("<sip:") + user + "@" + far_host() + ">";
        EXPECT_EQ(phone_transfer_invite(&app.phone, line, refer_to.c_str()), 0);
        return expect(std::string("INVITE sip:") + user + "@");
    }

    // The NOTIFY that reports the outcome to the referrer, checked.
    void expect_notify(const char *fragment)
    {
        std::string notify = expect("NOTIFY ");
        ASSERT_FALSE(notify.empty());
        EXPECT_EQ(header(notify, "Call-ID"), header(invite, "Call-ID"));
        EXPECT_EQ(header(notify, "Event"), "refer");
        EXPECT_EQ(header(notify, "Subscription-State"), "terminated");
        EXPECT_EQ(header(notify, "Content-Type"), "message/sipfrag");
        EXPECT_EQ(body(notify), fragment);
        send(answer(notify, 200, "OK", ""));
    }

    // Role 0: the first call held and REFERred to 3003; the session the line
    // makes for it (with `second` as the consultation call).
    std::string refer_held(struct call *second = nullptr)
    {
        line->cur_call = second;
        first->flags = CALL_FLAG_HELD;
        char target[] = "3003";
        EXPECT_EQ(phone_refer(&app.phone, first, target, nullptr, nullptr), 0);
        EXPECT_NE(ct_session_start(line, 0, first, second), nullptr);
        if (second)
            line->cur_call = nullptr;
        return expect("REFER ");
    }

    // A datagram the far end read already whose start line begins with
    // `start`, in the dialog of `request`.
    bool heard_before(const std::string &start, const std::string &request)
    {
        for (const std::string &m : far_heard)
            if (m.rfind(start, 0) == 0 && header(m, "Call-ID") == header(request, "Call-ID"))
                return true;
        return false;
    }

    bool heard_bye_of(const std::string &request, int ms)
    {
        for (const std::string &m : heard_for(ms))
            if (start_line(m).rfind("BYE ", 0) == 0 &&
                header(m, "Call-ID") == header(request, "Call-ID"))
                return true;
        return false;
    }
};

TEST_F(transfer, target_answer_notifies_200_then_ends_the_first_call_2s_later)
{
    std::string target = refer_asks();
    ASSERT_FALSE(target.empty());
    send(answer(target, 180, "Ringing", "t4"));
    EXPECT_EQ(session()->state, ct_remote_ringing);
    struct call *second = session()->second_call;

    send(answer(target, 200, "OK", "t4", "", far_sdp("127.0.0.1", 43000)));
    expect_notify(NOTIFY_OK_FRAG);
    // The ACK leaves at once, the NOTIFY with its transaction.
    EXPECT_TRUE(heard_before("ACK ", target));
    EXPECT_EQ(line->cur_call, second);
    EXPECT_EQ(events_of(line), std::vector<int>({lne_retrieve, lne_refresh}));
    ASSERT_NE(session(), nullptr);
    EXPECT_EQ(session()->state, ct_finished);
    EXPECT_EQ(session()->second_call, nullptr);

    EXPECT_FALSE(heard_bye_of(invite, 300));
    step(CT_SESSION_RELEASE_MS);
    EXPECT_TRUE(heard_bye_of(invite, 500));
    EXPECT_EQ(line->ct_sessions.count, 0);
    EXPECT_EQ(line->cur_call, second);
}

TEST_F(transfer, target_busy_before_ringing_notifies_480_and_keeps_the_call)
{
    std::string target = refer_asks();
    send(answer(target, 486, "Busy Here", "t4"));
    expect_notify(NOTIFY_BUSY_FRAG);
    EXPECT_EQ(line->cur_call, first);
    EXPECT_TRUE(raised().empty());
    EXPECT_EQ(session()->first_call, nullptr);
    EXPECT_EQ(session()->second_call, nullptr);
    step(CT_SESSION_RELEASE_MS);
    EXPECT_FALSE(heard_bye_of(invite, 300));
    EXPECT_EQ(line->ct_sessions.count, 0);
    EXPECT_EQ(line->cur_call, first);
}

TEST_F(transfer, target_busy_after_ringing_replaces_notifies_and_ends_the_call)
{
    std::string target = refer_asks();
    send(answer(target, 180, "Ringing", "t4"));
    send(answer(target, 486, "Busy Here", "t4"));
    expect_notify(NOTIFY_BUSY_FRAG);
    EXPECT_TRUE(heard_bye_of(invite, 500));
    drain_words();
    EXPECT_NE(std::find(words_heard.begin(), words_heard.end(), "REPLACE 4004"), words_heard.end());
    EXPECT_EQ(events_of(line), std::vector<int>({lne_remote_busy}));
    EXPECT_EQ(line->cur_call, nullptr);
    EXPECT_EQ(line->ct_sessions.count, 0);
}

// A target that never answers ends the transfer as a 408 would: the referrer
// hears 480 and nothing keeps the ended INVITE transaction.
TEST_F(transfer, target_that_never_answers_ends_the_session)
{
    std::string target = refer_asks();
    struct call *second = session()->second_call;
    osip_transaction_t *tr = second->inv_trans;
    ASSERT_NE(tr, nullptr);
    osip_gettimeofday(&tr->ict_context->timer_b_start, nullptr); // timer B due now
    expect_notify(NOTIFY_BUSY_FRAG);
    EXPECT_EQ(session()->second_call, nullptr);
    EXPECT_EQ(line->cur_call, first);
    while (app.phone.finished_trans.count > 0)
        phone_trans_remove(&app.phone);
    step(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(line->ct_sessions.count, 0);
    EXPECT_EQ(line->cur_call, first);
}

TEST_F(transfer, bye_of_the_referrer_cancels_the_call_to_the_target)
{
    std::string target = refer_asks();
    ASSERT_EQ(ct_session_first_call_bye(session()), 0);
    std::string cancel = expect("CANCEL ");
    ASSERT_FALSE(cancel.empty());
    EXPECT_EQ(header(cancel, "Call-ID"), header(target, "Call-ID"));
    // The line hears that its call ended; the session holds nothing.
    EXPECT_EQ(events_of(line), std::vector<int>({lne_call_end}));
    EXPECT_EQ(line->cur_call, nullptr);
    EXPECT_EQ(session()->first_call, nullptr);
    EXPECT_EQ(session()->second_call, nullptr);
    step(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(line->ct_sessions.count, 0);
}

// --- role 0 ---------------------------------------------------------------------------

TEST_F(transfer, accepted_refer_and_success_notify_end_the_held_call)
{
    std::string refer = refer_held();
    ASSERT_FALSE(refer.empty());
    send(answer(refer, 202, "Accepted", ""));
    EXPECT_EQ(session()->state, ct_waiting_notify);
    ASSERT_EQ(ct_session_notify_result(session(), 200), 0);
    EXPECT_TRUE(heard_bye_of(invite, 500));
    EXPECT_EQ(session()->first_call, nullptr);
    step(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(line->ct_sessions.count, 0);
}

TEST_F(transfer, success_notify_before_the_refers_answer_ends_the_held_call)
{
    refer_held();
    ASSERT_EQ(ct_session_notify_result(session(), 200), 0);
    EXPECT_TRUE(heard_bye_of(invite, 500));
    EXPECT_EQ(session()->state, ct_finished);
}

struct failure_row {
    const char *name;
    int refer_status; // answer to the REFER, 0: none
    int notify_status; // fragment status of the NOTIFY, 0: none
};

class failed_transfer : public transfer, public ::testing::WithParamInterface<failure_row> {};

// A failed transfer gives the held call back to the line, which rings the
// phone.
TEST_P(failed_transfer, gives_the_held_call_back_and_rings)
{
    const failure_row &row = GetParam();
    std::string refer = refer_held();
    if (row.refer_status)
        send(answer(refer, row.refer_status, "Refused", ""));
    if (row.notify_status)
        ct_session_notify_result(session(), row.notify_status);
    EXPECT_EQ(line->cur_call, first);
    EXPECT_EQ(events_of(line), std::vector<int>({lne_local_ring}));
    EXPECT_EQ(session()->first_call, nullptr);
    EXPECT_FALSE(heard_bye_of(invite, 300));
    step(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(line->ct_sessions.count, 0);
    EXPECT_EQ(line->cur_call, first);
}

INSTANTIATE_TEST_SUITE_P(ct_session, failed_transfer,
                         ::testing::Values(failure_row{"notify_486", 202, 486},
                                           failure_row{"refer_403", 403, 0},
                                           failure_row{"notify_before_answer", 0, 404}),
                         param_name());

} // namespace
