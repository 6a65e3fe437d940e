/*
 * Exercises the link between a line and a simulated gateway daemon: connecting, learning formats,
 * noticing a broken watch connection and retrying. The fixture sets up timers and a socket
 * registry by hand, and run_until steps both in the test's own thread, so timers and sockets are
 * served while a test is inside that loop. Tests steer the daemon through control(), count the
 * events it logged, and compare them with the line's mg_fd and mg_client, the pending timers and
 * the registered sockets.
 */
#include "app/app.h"
#include "line/line_mg.h"
#include "mgsim_fixture.h"
#include "sip/call.h"
#include "sip/group.h"
#include "sip/rfc3264.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// A monotonic clock, so a change of the system time cannot upset the measured delays.
typedef std::chrono::steady_clock clk;

// An application record with just what the link uses: timers, the socket
// registry, and a group holding lines.
class line_mg_live : public mgsim_env {
protected:
    struct app app;
    struct group group;
    struct line lines[2];
    struct call call, held;
    bool call_on_line = false;

    void SetUp() override
    {
        mgsim_env::SetUp();
        memset(&app, 0, sizeof app);
        obj_header_init(&app.hdr, "app", nullptr, nullptr);
        obj_header_init(&app.phone.hdr, "phone", &app, nullptr);
        ASSERT_EQ(ktimer_init(&app.timers, nullptr), 0);
        ASSERT_EQ(klist_init(&app.socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp), 0);
        ASSERT_EQ(group_init(&group, &app.phone), 0);
        for (struct line &l : lines) {
            ASSERT_EQ(line_init(&l, &group), 0);
            l.mg_addr = strdup("unix:/tmp/mg0");
        }
    }

    void TearDown() override
    {
        if (call_on_line) {
            lines[0].cur_call = nullptr;
            klist_pop(&lines[0].pending_calls);
        }
        for (struct line &l : lines) {
            // Lines go first, while the timers and the registry they may still be entered in
            // exist.
            line_disconnect_mg(&l);
            line_destroy(&l);
        }
        // let the registry free the retired watch entries
        for (int i = 0; i < 4; i++)
            ksock_run(&app.socks, 0);
        klist_destroy(&app.socks);
        ktimer_destroy(&app.timers);
        mgsim_env::TearDown();
    }

    // Runs the loop's timer and socket steps until `done` or the time is up.
    bool run_until(std::function<bool()> done, int ms)
    {
        auto end = clk::now() + std::chrono::milliseconds(ms);
        // The condition is tested before each step and once more after the deadline, so one that
        // came true in the last step still counts. With a condition that stays false this is a
        // plain wait that keeps the link running.
        while (clk::now() < end) {
            if (done())
                return true;
            ktimer_run(&app.timers);
            ksock_run(&app.socks, 20);
        }
        return done();
    }

    int live_socks()
    {
        int n = 0;
        // A retired entry stays in the list with a negative descriptor until ksock_run removes it,
        // so the length of the list would count too many.
        for (klist_node *node = app.socks.head; node; node = node->next)
            if (static_cast<ksock *>(node->element)->fd >= 0)
                n++;
        return n;
    }

    // Both parts are needed: after the watch breaks, mg_client is still set while mg_fd is already
    // negative.
    bool linked(int i) { return lines[i].mg_client != nullptr && lines[i].mg_fd >= 0; }
};

TEST_F(line_mg_live, links_after_1000_ms_and_learns_the_formats)
{
    auto t0 = clk::now();
    line_connect_mg(&lines[0], &app.timers);
    ASSERT_TRUE(run_until([&] { return linked(0); }, 5000));
    // The link is due after 1000 ms; the lower bound leaves 100 ms of slack.
    EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(900));
    // Same pointer, not an equal copy: the line refers to the information held by its client.
    EXPECT_EQ(lines[0].gateway_info, mg_getinfo(lines[0].mg_client));
    ASSERT_NE(lines[0].gateway_info, nullptr);
    EXPECT_EQ(lines[0].gateway_info->dev[0]->nfmt, 3);
    // ulaw, g729a and alaw become three offerable codecs
    EXPECT_EQ(osip_rfc3264_audio_count(lines[0].codec_ctx), 3);
    EXPECT_EQ(app.timers.items.count, 0); // linked: the timer ended
    EXPECT_EQ(live_socks(), 1);           // the watch connection
    EXPECT_EQ(count("\"req\": \"info\""), 1);
}

TEST_F(line_mg_live, relinks_1000_ms_after_the_watch_breaks_and_ends_old_sessions)
{
    line_connect_mg(&lines[0], &app.timers);
    ASSERT_TRUE(run_until([&] { return linked(0); }, 5000));
    mgcli *old = lines[0].mg_client;

    // a call with media on the old client
    call_init(&call, &lines[0]);
    lines[0].cur_call = &call;
    call_on_line = true;
    call.ses_id = mg_create_session(old, 0);
    ASSERT_EQ(call.ses_id, 0);
    // and a held call with media
    call_init(&held, &lines[0]);
    held.ses_id = mg_create_session(old, 0);
    ASSERT_EQ(held.ses_id, 1);
    klist_push_back(&lines[0].pending_calls, &held);
    // watch, control and the two sessions
    int accepts = wait_count("\"event\": \"accept\"", 4);
    // The sessions have to be established on the daemon's side before the drop, or it would have
    // fewer than four connections to close.
    ASSERT_EQ(accepts, 4);

    control("drop"); // watch, control and session connections all close
    auto t0 = clk::now();
    ASSERT_TRUE(run_until([&] { return lines[0].mg_fd < 0; }, 3000));
    EXPECT_EQ(lines[0].mg_client, old); // kept until the relink replaces it
    ASSERT_TRUE(run_until([&] { return count("\"req\": \"info\"") == 2; }, 5000));
    // Measured from the drop, so a relink made at once would fail here.
    EXPECT_GE(clk::now() - t0, std::chrono::milliseconds(900));
    ASSERT_TRUE(run_until([&] { return linked(0); }, 1000));
    EXPECT_EQ(call.ses_id, -1); // no index of the old client survives
    EXPECT_EQ(held.ses_id, -1);
    EXPECT_EQ(live_socks(), 1);
    EXPECT_EQ(app.timers.items.count, 0);
    // Four accepts become six. A session reopened for one of the old calls would make it more.
    EXPECT_EQ(wait_count("\"event\": \"accept\"", accepts + 2), accepts + 2); // new watch and control
    // the new client hands out slot 0 afresh, to a new call only
    EXPECT_EQ(mg_create_session(lines[0].mg_client, 0), 0);
}

TEST_F(line_mg_live, retries_every_second_until_the_daemon_listens)
{
    control("down");
    line_connect_mg(&lines[0], &app.timers);
    // 2500 ms leaves room for the tries at about 1000 and 2000 ms, both of which have to fail.
    EXPECT_FALSE(run_until([&] { return linked(0); }, 2500));
    EXPECT_EQ(lines[0].mg_fd, -1);
    EXPECT_EQ(lines[0].mg_client, nullptr);
    // Failed tries leave one timer pending, not one for each try.
    EXPECT_EQ(app.timers.items.count, 1);
    control("up");
    EXPECT_TRUE(run_until([&] { return linked(0); }, 3000));
    EXPECT_EQ(app.timers.items.count, 0);
}

TEST_F(line_mg_live, a_refused_hello_leaves_no_watch_and_one_timer)
{
    control("refuse 1 not yet");
    line_connect_mg(&lines[0], &app.timers);
    ASSERT_TRUE(run_until([&] { return count("\"req\": \"info\"") >= 1; }, 3000));
    // The daemon has logged the hello by now; 100 ms more let the line handle the refusal, and
    // that is too short for the next try a second later.
    run_until([] { return false; }, 100);
    EXPECT_EQ(lines[0].mg_fd, -1);
    EXPECT_EQ(lines[0].mg_client, nullptr);
    EXPECT_EQ(live_socks(), 0);
    EXPECT_EQ(app.timers.items.count, 1);
    control("clear");
    EXPECT_TRUE(run_until([&] { return linked(0); }, 3000));
    EXPECT_EQ(app.timers.items.count, 0);
}

TEST_F(line_mg_live, two_lines_share_the_watch_name_and_both_stay_linked)
{
    for (struct line &l : lines)
        line_connect_mg(&l, &app.timers);
    ASSERT_TRUE(run_until([&] { return linked(0) && linked(1); }, 5000));
    // Time for a close to show up if the daemon let the second watch replace the first.
    run_until([] { return false; }, 300);
    EXPECT_TRUE(linked(0));
    EXPECT_TRUE(linked(1));
    EXPECT_EQ(live_socks(), 2);
    EXPECT_EQ(count("\"event\": \"close\""), 0);
}

TEST_F(line_mg_live, starting_twice_arms_one_timer)
{
    line_connect_mg(&lines[0], &app.timers);
    line_connect_mg(&lines[0], &app.timers);
    // The second start finds the pending timer and adds none.
    EXPECT_EQ(app.timers.items.count, 1);
}

TEST(line_mg, create_mg_socket_takes_streams_only)
{
    EXPECT_EQ(create_mg_socket("/tmp/mg0", SOCK_DGRAM), -1);
    // The type is valid here, so the refusal comes from the address text.
    EXPECT_EQ(create_mg_socket("10.0.0", SOCK_STREAM), -1);
}

} // namespace
