// Server transactions end whatever the handlers do: one that nothing
// answers is removed 64 x T1 after its last request or answer; one that a
// call holds waits for the call. Time is stepped with the test clock.
#include "build_fixture.h"

#include "gw_clock.h"
#include "shared/test_clock.h"
#include "sip/call.h"
#include "sip/sip_int.h"
#include "sip/strans.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string request(const char *method, const char *branch)
{
    std::string m = method;
    return m + " sip:1001@192.0.2.10 SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bK" +
           branch +
           "\r\n"
           "From: <sip:2001@192.0.2.20>;tag=f1\r\n"
           "To: <sip:1001@192.0.2.10>\r\n"
           "Call-ID: " +
           branch + "@192.0.2.20\r\nCSeq: 1 " + m +
           "\r\n"
           "Contact: <sip:2001@192.0.2.20>\r\n"
           "Content-Length: 0\r\n\r\n";
}

class strans : public ::testing::Test {
protected:
    std::string root;
    std::unique_ptr<sipworld::world> w;

    void SetUp() override
    {
        root = test_clock::make_root("/tmp/gws.XXXXXX");
        ASSERT_FALSE(root.empty());
        step(0);
        w = std::make_unique<sipworld::world>();
        w->capture_sip();
    }

    void TearDown() override
    {
        w.reset();
        test_clock::remove_root(root);
    }

    // Moves the clock `ms` on and runs the due timers.
    void step(int64_t ms)
    {
        test_clock::step(root, ms);
        gw_clock_refresh();
        if (w)
            ktimer_run(&w->app.timers);
    }

    osip_t *osip() { return w->app.phone.osip; }

    // A request received as the transport takes it: a new server
    // transaction, its instance, its life started, its event run.
    osip_transaction_t *receive(const char *method, const char *branch)
    {
        std::string text = request(method, branch);
        osip_event_t *evt = osip_parse(text.data(), text.size());
        EXPECT_NE(evt, nullptr);
        osip_transaction_t *tr = osip_create_transaction(osip(), evt);
        EXPECT_NE(tr, nullptr);
        osip_transaction_set_reserved1(tr, &w->app);
        strans_touch(tr);
        osip_transaction_add_event(tr, evt);
        osip_ist_execute(osip());
        osip_nist_execute(osip());
        return tr;
    }

    int alive(osip_list_t *list) { return osip_list_size(list); }

    // Delay of the armed expiry timer [ms], or -1.
    int64_t armed()
    {
        for (struct klist_node *n = w->app.timers.items.head; n; n = n->next) {
            auto *item = static_cast<struct ktimer_item *>(n->element);
            if (item->callback == strans_expire)
                return item->interval_ms;
        }
        return -1;
    }
};

// PUBLISH has no handler: nothing answers it.
TEST_F(strans, unanswered_requests_end_64_t1_after_their_last_request)
{
    osip_transaction_t *again = receive("PUBLISH", "p1");
    receive("PUBLISH", "p2");
    EXPECT_TRUE(w->queued(w->app.phone.sock).empty());
    EXPECT_EQ(armed(), 32000);
    step(20000);
    strans_touch(again); // its request came again
    step(12001);
    EXPECT_EQ(alive(&osip()->osip_nist_transactions), 1);
    step(20000);
    EXPECT_EQ(alive(&osip()->osip_nist_transactions), 0);
    EXPECT_EQ(w->app.phone.finished_trans.count, 0);
    EXPECT_EQ(armed(), -1);
    EXPECT_EQ(w->app.phone.strans_armed, 0);
}

TEST_F(strans, life_follows_the_configured_t1)
{
    retransmit_t1 = 200;
    receive("PUBLISH", "p3");
    EXPECT_EQ(armed(), 12800);
    step(12801);
    EXPECT_EQ(alive(&osip()->osip_nist_transactions), 0);
    retransmit_t1 = 500;
}

// The OPTIONS is answered at once (404: no line here). When its request
// comes again the stack sends the answer again, and the life starts again
// from there; the stack would end it after its own timer J, we end it
// 64 x T1 after the last answer.
TEST_F(strans, an_answered_transaction_ends_64_t1_after_its_last_answer)
{
    receive("OPTIONS", "o2");
    ASSERT_EQ(w->queued(w->app.phone.sock).size(), 1u);
    step(30000);
    std::string text = request("OPTIONS", "o2");
    ASSERT_EQ(osip_find_transaction_and_add_event(osip(), osip_parse(text.data(), text.size())),
              0);
    osip_nist_execute(osip());
    EXPECT_EQ(w->queued(w->app.phone.sock).size(), 2u);
    step(3000);
    EXPECT_EQ(alive(&osip()->osip_nist_transactions), 1);
    step(29001);
    EXPECT_EQ(alive(&osip()->osip_nist_transactions), 0);
}

// A ringing call holds its INVITE transaction: the call's own time-outs end
// it. Once the call lets go, the transaction ends 64 x T1 later.
TEST_F(strans, an_invite_a_call_holds_waits_for_the_call)
{
    osip_transaction_t *tr = receive("INVITE", "i2");
    w->add_line();
    struct call *call = call_create(w->line);
    ASSERT_NE(call, nullptr);
    call->inv_trans = tr;
    w->line->cur_call = call;
    step(40000);
    EXPECT_EQ(alive(&osip()->osip_ist_transactions), 1);
    EXPECT_EQ(armed(), 32000);
    call->inv_trans = nullptr;
    step(32001);
    EXPECT_EQ(alive(&osip()->osip_ist_transactions), 0);
}

// The end goes through the stack's end path; a transaction the stack ended
// itself (queued for freeing) is left to that path.
TEST_F(strans, an_ended_transaction_is_left_to_the_queue)
{
    osip_transaction_t *tr = receive("OPTIONS", "o3");
    kill_transaction(OSIP_NIST_KILL_TRANSACTION, tr);
    EXPECT_EQ(w->app.phone.finished_trans.count, 1);
    step(32001);
    EXPECT_EQ(w->app.phone.finished_trans.count, 1);
    EXPECT_EQ(alive(&osip()->osip_nist_transactions), 1);
    phone_trans_remove(&w->app.phone);
    EXPECT_EQ(alive(&osip()->osip_nist_transactions), 0);
}

} // namespace
