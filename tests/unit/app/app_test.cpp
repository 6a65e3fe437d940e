#include "app/app.h"

#include "gw_clock.h"
#include "shared/test_clock.h"
#include "runtime/ksock.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// --- relay-server list -------------------------------------------------------

struct relay_list_case {
    const char *name;
    const char *list;
    int prepared_port;
    // the entries the cursor yields, as "result address:port", then "0"
    std::vector<std::string> yields;
};

const relay_list_case relay_lists[] = {
    {"two_entries_port_rule", "127.0.0.1,127.0.0.2:7000", 6000,
     {"1 127.0.0.1:6000", "1 127.0.0.2:7000", "0"}},
    {"port_modulo_65536", "127.0.0.3:70000", 0, {"1 127.0.0.3:4464", "0"}},
    {"port_not_a_number", "127.0.0.3:x", 5000, {"1 127.0.0.3:0", "0"}},
    {"empty_list", "", 6000, {"0"}},
    {"trailing_comma", "127.0.0.4,", 1, {"1 127.0.0.4:1", "0"}},
    {"too_long_name_then_next",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa,127.0.0.5",
     9, {"-1", "1 127.0.0.5:9", "0"}},
};

class relay_list : public ::testing::TestWithParam<relay_list_case> {};

TEST_P(relay_list, cursor_yields_each_entry)
{
    const relay_list_case &c = GetParam();
    const char *cursor = c.list;
    for (const std::string &want : c.yields) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(c.prepared_port));
        int rc = get_next_relay_server_addr(&cursor, &addr);
        std::string got = std::to_string(rc);
        if (rc == 1)
            got += std::string(" ") + inet_ntoa(addr.sin_addr) + ":" + std::to_string(ntohs(addr.sin_port));
        EXPECT_EQ(got, want);
    }
}

INSTANTIATE_TEST_SUITE_P(app, relay_list, ::testing::ValuesIn(relay_lists),
                         param_name());

TEST(app, relay_list_failed_name_keeps_the_prepared_port)
{
    // A name that does not resolve must not leave its port behind for the
    // next entry (a label over 63 characters fails without a name server).
    std::string list = std::string(70, 'b') + ".invalid:7000,127.0.0.2";
    const char *cursor = list.c_str();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(6000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_next_relay_server_addr(&cursor, &addr), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ntohs(addr.sin_port), 6000);
    EXPECT_EQ(get_next_relay_server_addr(&cursor, &addr), 1);
    EXPECT_STREQ(inet_ntoa(addr.sin_addr), "127.0.0.2");
    EXPECT_EQ(ntohs(addr.sin_port), 6000);
}

TEST(app, relay_list_null_cursor_is_exhausted)
{
    sockaddr_in addr{};
    const char *cursor = nullptr;
    EXPECT_EQ(get_next_relay_server_addr(&cursor, &addr), 0);
    EXPECT_EQ(get_next_relay_server_addr(nullptr, &addr), 0);
}

// --- one turn of the main loop --------------------------------------------------

// An application record with its lists set up by hand and no SIP stack, so
// a turn runs only the timer list and the socket registry.
class app_turn : public ::testing::Test {
protected:
    app a;
    void SetUp() override
    {
        memset(&a, 0, sizeof(a));
        a.hdr.type = "app";
        a.resolver.fd = -1;
        ASSERT_EQ(ktimer_init(&a.timers, nullptr), 0);
        ASSERT_EQ(klist_init(&a.socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp), 0);
    }
    void TearDown() override
    {
        ktimer_destroy(&a.timers);
        klist_destroy(&a.socks);
    }
};

int fired;
int count_fire(void *arg)
{
    (void)arg;
    fired++;
    return 0;
}

TEST_F(app_turn, idle_loop_waits_the_longest_poll)
{
    EXPECT_EQ(app_poll_timeout(&a), INT_MAX);
}

TEST_F(app_turn, timer_bounds_the_poll)
{
    ASSERT_EQ(ktimer_set(&a.timers, 1500, count_fire, nullptr), 0);
    int t = app_poll_timeout(&a);
    EXPECT_LE(t, 1500);
    EXPECT_GE(t, 1400);
}

TEST_F(app_turn, due_timer_gives_zero_and_fires_in_the_turn)
{
    fired = 0;
    ASSERT_EQ(ktimer_set(&a.timers, 0, count_fire, nullptr), 0);
    usleep(1000);
    EXPECT_EQ(app_poll_timeout(&a), 0);
    app_run_once(&a);
    EXPECT_EQ(fired, 1);
}

// A 0 ms timer armed by a socket callback fires after that poll.
struct ktimer *turn_timers;
void arm_on_read(ksock *sock)
{
    char buf[16];
    (void)recv(sock->fd, buf, sizeof(buf), MSG_DONTWAIT);
    ktimer_set(turn_timers, 0, count_fire, nullptr);
}

TEST_F(app_turn, timer_armed_by_a_socket_callback_fires_after_the_poll)
{
    fired = 0;
    turn_timers = &a.timers;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    ASSERT_EQ(ksock_register(&a.socks, sv[0], nullptr, arm_on_read, nullptr, nullptr), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    for (int i = 0; i < 100 && fired == 0; i++)
        app_run_once(&a);
    EXPECT_EQ(fired, 1);
    close(sv[0]);
    close(sv[1]);
}

// --- the test clock ---------------------------------------------------------

// A root with the step file, as the system tests' clock makes it.
class app_clock : public app_turn {
protected:
    std::string root;
    void SetUp() override
    {
        app_turn::SetUp();
        root = test_clock::make_root("/tmp/gwa.XXXXXX");
        ASSERT_FALSE(root.empty());
        step(0);
    }
    void TearDown() override
    {
        app_turn::TearDown();
        test_clock::remove_root(root);
    }
    void step(int64_t ms) { test_clock::step(root, ms); }
};

TEST_F(app_clock, a_turn_waits_at_most_the_step_poll_while_a_test_steps_time)
{
    fired = 0;
    ASSERT_EQ(ktimer_set(&a.timers, 60000, count_fire, nullptr), 0);
    int64_t t0 = gw_monotonic_ms();
    app_run_once(&a);
    EXPECT_LT(gw_monotonic_ms() - t0, 1000);
    EXPECT_EQ(fired, 0);
}

TEST_F(app_clock, a_stepped_timer_fires_in_the_next_turn)
{
    fired = 0;
    ASSERT_EQ(ktimer_set(&a.timers, 60000, count_fire, nullptr), 0);
    step(60001);
    app_run_once(&a);
    EXPECT_EQ(fired, 1);
}

} // namespace
