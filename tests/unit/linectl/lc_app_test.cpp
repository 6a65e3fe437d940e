#include "lc_app.h"

#include "gw_clock.h"
#include "gw_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns the loop for about `ms` milliseconds.
void run_for(int ms)
{
    int64_t end = gw_monotonic_ms() + ms;
    while (gw_monotonic_ms() < end)
        app_run_once(5);
}

std::vector<std::string> g_fired;

void record_cb(void *arg)
{
    g_fired.push_back((const char *)arg);
}

class lc_app_loop : public ::testing::Test {
protected:
    void SetUp() override
    {
        app_init(0, nullptr, 0, "lc_app_test");
        g_fired.clear();
    }
};

TEST_F(lc_app_loop, timers_fire_in_expiry_order)
{
    lc_timer *a = create_timer(60, (void *)"a", record_cb);
    lc_timer *b = create_timer(20, (void *)"b", record_cb);
    lc_timer *c = create_timer(40, (void *)"c", record_cb);
    start_timer(a, 1);
    start_timer(b, 1);
    start_timer(c, 1);
    run_for(120);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"b", "c", "a"}));
    destroy_timer(a);
    destroy_timer(b);
    destroy_timer(c);
}

TEST_F(lc_app_loop, equal_expiries_fire_in_start_order)
{
    // Both are started with interval 0 in the same millisecond or the second
    // later; either way the first started fires first.
    lc_timer *a = create_timer(0, (void *)"x", record_cb);
    lc_timer *b = create_timer(0, (void *)"y", record_cb);
    start_timer(b, 1);
    start_timer(a, 1);
    run_for(20);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"y", "x"}));
    destroy_timer(a);
    destroy_timer(b);
}

TEST_F(lc_app_loop, created_timer_does_not_run_until_started)
{
    lc_timer *a = create_timer(5, (void *)"a", record_cb);
    run_for(40);
    EXPECT_TRUE(g_fired.empty());
    EXPECT_EQ(timer_running(a), 0);
    destroy_timer(a);
}

TEST_F(lc_app_loop, once_timer_fires_once_and_repeating_until_stopped)
{
    lc_timer *once = create_timer(10, (void *)"once", record_cb);
    lc_timer *rep = create_timer(10, (void *)"rep", record_cb);
    start_timer(once, 1);
    start_timer(rep, -1);
    run_for(105);
    stop_timer(rep);
    size_t reps = 0, onces = 0;
    for (auto &s : g_fired)
        (s == "rep" ? reps : onces)++;
    EXPECT_EQ(onces, 1u);
    EXPECT_GE(reps, 4u);
    EXPECT_LE(reps, 11u);
    size_t before = g_fired.size();
    run_for(40);
    EXPECT_EQ(g_fired.size(), before) << "a stopped timer fired";
    destroy_timer(once);
    destroy_timer(rep);
}

TEST_F(lc_app_loop, starting_a_running_timer_restarts_its_interval)
{
    lc_timer *a = create_timer(60, (void *)"a", record_cb);
    start_timer(a, 1);
    run_for(40);
    start_timer(a, 1); // due 60 ms from here, not 20
    run_for(40);
    EXPECT_TRUE(g_fired.empty());
    run_for(60);
    EXPECT_EQ(g_fired.size(), 1u);
    destroy_timer(a);
}

TEST_F(lc_app_loop, interval_change_applies_to_the_next_start)
{
    lc_timer *a = create_timer(500, (void *)"a", record_cb);
    EXPECT_EQ(set_timer_interval(a, 10), 0);
    EXPECT_EQ(timer_interval(a), 10);
    start_timer(a, 1);
    run_for(50);
    EXPECT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(set_timer_interval(a, -1), -1);
    destroy_timer(a);
}

TEST_F(lc_app_loop, refuses_bad_arguments)
{
    EXPECT_EQ(create_timer(-5, nullptr, record_cb), nullptr);
    EXPECT_EQ(create_timer(5, nullptr, nullptr), nullptr);
    EXPECT_EQ(start_timer(nullptr, 1), -1);
    lc_timer *a = create_timer(5, nullptr, record_cb);
    EXPECT_EQ(start_timer(a, 2), -1) << "only 1 (once) and -1 (repeating) are counts";
    EXPECT_EQ(register_sock(-1, 1, nullptr, [](void *, int, int) {}), -1);
    destroy_timer(a);
}

// A repeating timer whose callback stops and destroys itself: the classic
// use-after-free in a loop that still holds the timer.
lc_timer *g_self;
int g_self_calls;
void destroy_self_cb(void *)
{
    g_self_calls++;
    stop_timer(g_self);
    destroy_timer(g_self);
}

TEST_F(lc_app_loop, callback_may_destroy_its_own_timer)
{
    g_self_calls = 0;
    g_self = create_timer(5, nullptr, destroy_self_cb);
    start_timer(g_self, -1);
    run_for(60);
    EXPECT_EQ(g_self_calls, 1);
}

// The first of two timers due in the same pass destroys the second: the
// second never runs.
lc_timer *g_victim;
void destroy_other_cb(void *arg)
{
    g_fired.push_back((const char *)arg);
    destroy_timer(g_victim);
    g_victim = nullptr;
}

TEST_F(lc_app_loop, callback_may_destroy_a_timer_due_in_the_same_pass)
{
    lc_timer *killer = create_timer(10, (void *)"killer", destroy_other_cb);
    g_victim = create_timer(10, (void *)"victim", record_cb);
    start_timer(killer, 1);
    start_timer(g_victim, 1);
    usleep(30000); // both due before the next turn
    run_for(30);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"killer"}));
    destroy_timer(killer);
}

// A zero-interval repeating timer must not spin one pass forever.
int g_zero_calls;
void zero_cb(void *) { g_zero_calls++; }

TEST_F(lc_app_loop, zero_interval_repeating_timer_fires_once_per_pass)
{
    g_zero_calls = 0;
    lc_timer *z = create_timer(0, nullptr, zero_cb);
    start_timer(z, -1);
    app_run_once(0);
    EXPECT_GE(g_zero_calls, 1);
    EXPECT_LE(g_zero_calls, 2);
    destroy_timer(z);
}

// ---- descriptors ----------------------------------------------------------

struct pipe_pair {
    int r = -1, w = -1;
    pipe_pair()
    {
        int p[2];
        if (pipe(p) == 0) {
            r = p[0];
            w = p[1];
        }
    }
    ~pipe_pair()
    {
        if (r >= 0)
            close(r);
        if (w >= 0)
            close(w);
    }
};

struct sock_seen {
    int calls = 0;
    int mask = 0;
    int fd = -1;
};

void count_sock_cb(void *arg, int mask, int fd)
{
    auto *s = (sock_seen *)arg;
    s->calls++;
    s->mask = mask;
    s->fd = fd;
    char buf[64];
    (void)!read(fd, buf, sizeof(buf));
}

TEST_F(lc_app_loop, readable_descriptor_gets_argument_mask_and_descriptor)
{
    pipe_pair p;
    sock_seen seen;
    ASSERT_EQ(register_sock(p.r, 1, &seen, count_sock_cb), 0);
    EXPECT_EQ(sock_registered(p.r), 1);
    app_run_once(0);
    EXPECT_EQ(seen.calls, 0);
    ASSERT_EQ(write(p.w, "x", 1), 1);
    app_run_once(100);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.mask & LC_READABLE, LC_READABLE);
    EXPECT_EQ(seen.fd, p.r);
    EXPECT_EQ(unregister_sock(p.r), 0);
    EXPECT_EQ(unregister_sock(p.r), -1);
}

// A callback that unregisters and closes its own descriptor, then opens a new
// one that may take the same number, registered with another callback.
struct reopen_state {
    int old_calls = 0;
    int new_calls = 0;
    int new_r = -1, new_w = -1;
};
reopen_state g_reopen;

void new_cb(void *, int, int fd)
{
    g_reopen.new_calls++;
    char buf[8];
    (void)!read(fd, buf, sizeof(buf));
}

void reopen_cb(void *, int, int fd)
{
    g_reopen.old_calls++;
    unregister_sock(fd);
    close(fd);
    int p[2];
    if (pipe(p) == 0) {
        g_reopen.new_r = p[0];
        g_reopen.new_w = p[1];
        register_sock(p[0], 1, nullptr, new_cb);
    }
}

TEST_F(lc_app_loop, callback_may_unregister_its_own_descriptor_and_register_anew)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    g_reopen = reopen_state();
    register_sock(p[0], 1, nullptr, reopen_cb);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    app_run_once(100);
    app_run_once(20);
    EXPECT_EQ(g_reopen.old_calls, 1);
    EXPECT_EQ(g_reopen.new_calls, 0);
    ASSERT_GE(g_reopen.new_w, 0);
    ASSERT_EQ(write(g_reopen.new_w, "y", 1), 1);
    app_run_once(100);
    EXPECT_EQ(g_reopen.new_calls, 1);
    EXPECT_EQ(g_reopen.old_calls, 1);
    unregister_sock(g_reopen.new_r);
    close(g_reopen.new_r);
    close(g_reopen.new_w);
    close(p[1]);
}

// Two ready descriptors; the first callback unregisters the second, which
// must not be called with the readiness polled for it.
int g_second_fd;
int g_second_calls;
void first_cb(void *, int, int fd)
{
    char buf[8];
    (void)!read(fd, buf, sizeof(buf));
    unregister_sock(g_second_fd);
}
void second_cb(void *, int, int) { g_second_calls++; }

TEST_F(lc_app_loop, callback_may_unregister_another_ready_descriptor)
{
    pipe_pair a, b;
    g_second_fd = b.r;
    g_second_calls = 0;
    register_sock(a.r, 1, nullptr, first_cb);
    register_sock(b.r, 1, nullptr, second_cb);
    ASSERT_EQ(write(a.w, "x", 1), 1);
    ASSERT_EQ(write(b.w, "x", 1), 1);
    app_run_once(100);
    EXPECT_EQ(g_second_calls, 0);
    EXPECT_EQ(sock_registered(b.r), 0);
    unregister_sock(a.r);
}

// A descriptor closed behind the registry's back is dropped, not called
// forever.
int g_stale_calls;
void stale_cb(void *, int, int) { g_stale_calls++; }

TEST_F(lc_app_loop, descriptor_closed_while_registered_is_dropped)
{
    // the capture opens a file first, so it cannot take the closed number
    testing::internal::CaptureStderr();
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    g_stale_calls = 0;
    register_sock(p[0], 1, nullptr, stale_cb);
    close(p[0]);
    app_run_once(20);
    app_run_once(20);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_stale_calls, 0);
    EXPECT_EQ(sock_registered(p[0]), 0);
    EXPECT_NE(log.find("closed while registered"), std::string::npos) << log;
    close(p[1]);
}

// ---- interval callback ----------------------------------------------------

int g_itimer_calls;
int g_itimer_stop_at;
void itimer_cb(void *arg)
{
    g_itimer_calls++;
    EXPECT_EQ(arg, (void *)&g_itimer_calls);
    if (g_itimer_calls == g_itimer_stop_at)
        stop_itimer();
}

TEST_F(lc_app_loop, interval_callback_runs_every_period_until_stopped)
{
    g_itimer_calls = 0;
    g_itimer_stop_at = 3;
    ASSERT_EQ(register_itimer(itimer_cb, &g_itimer_calls), 0);
    ASSERT_EQ(start_itimer(10, 10, 1, 0), 0);
    run_for(150);
    EXPECT_EQ(g_itimer_calls, 3);
}

TEST_F(lc_app_loop, interval_callback_restarts_after_a_stop)
{
    g_itimer_calls = 0;
    g_itimer_stop_at = 1;
    register_itimer(itimer_cb, &g_itimer_calls);
    start_itimer(5, 5, 1, 0);
    run_for(40);
    EXPECT_EQ(g_itimer_calls, 1);
    g_itimer_stop_at = 2;
    start_itimer(5, 5, 1, 0);
    run_for(40);
    EXPECT_EQ(g_itimer_calls, 2);
}

// ---- the test clock ---------------------------------------------------------

// The step file under a private root, as the system tests' clock writes it.
void write_step(const std::string &root, int64_t ms)
{
    std::string path = root + GW_CLOCK_STEP_FILE, tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "%lld\n", (long long)ms);
    fclose(f);
    ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

TEST_F(lc_app_loop, a_stepped_timer_fires_at_the_next_turn_which_waits_briefly)
{
    char tmpl[] = "/tmp/gwl.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string root = tmpl;
    mkdir((root + "/tmp").c_str(), 0755);
    setenv("GW_ROOT", root.c_str(), 1);
    write_step(root, gw_clock_step_ms());
    lc_timer *t = create_timer(60000, (void *)"late", record_cb);
    start_timer(t, 1);
    int64_t t0 = gw_monotonic_ms();
    app_run_once(-1); // the step file cuts the wait
    EXPECT_LT(gw_monotonic_ms() - t0, 1000);
    EXPECT_TRUE(g_fired.empty());
    write_step(root, gw_clock_step_ms() + 60001);
    app_run_once(-1);
    EXPECT_EQ(g_fired, (std::vector<std::string>{"late"}));
    destroy_timer(t);
    unlink((root + GW_CLOCK_STEP_FILE).c_str());
    gw_clock_refresh();
    unsetenv("GW_ROOT");
    rmdir((root + "/tmp").c_str());
    rmdir(root.c_str());
}

// ---- log ------------------------------------------------------------------

TEST(lc_app_log, writes_levels_up_to_the_threshold_with_the_callers_error)
{
    app_init(0, nullptr, 0, "linectl");
    set_debug_level(3);
    testing::internal::CaptureStderr();
    errno = ENOENT;
    __debug_log(1, "open_dsp", "/x/y/fxo.cpp", 42, "SYS ERROR: %m");
    __debug_log(4, "fxo_create", "fxo.cpp", 7, "hidden %d", 1);
    __debug_log(3, "f", "f.cpp", 1, "ends with newline\n");
    std::string out = testing::internal::GetCapturedStderr();
    set_debug_level(4);
    EXPECT_NE(out.find("open_dsp(fxo.cpp:42): SYS ERROR: No such file or directory\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("ends with newline\n"), std::string::npos);
    EXPECT_EQ(out.find("newline\n\n"), std::string::npos);
}

// The count of write calls of this process (/proc/self/io "syscw").
long write_calls(void)
{
    FILE *f = fopen("/proc/self/io", "r");
    if (!f)
        return -1;
    char line[128];
    long n = -1;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "syscw: %ld", &n) == 1)
            break;
    fclose(f);
    return n;
}

TEST(lc_app_log, the_lines_of_a_turn_leave_in_one_write_before_the_loop_waits)
{
    app_init(0, nullptr, 0, "linectl");
    gw_log_init();
    fflush(stdout);
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    dup2(null, 2);
    // Earlier tests of this process wrote to the unbuffered standard error;
    // the first line after it became buffered is written in two parts
    // (glibc), which a program that starts with gw_log_init never sees. One
    // turn's worth of lines first puts the stream in the state a running
    // program's log is in.
    __debug_log(4, "f", "f.cpp", 0, "first line");
    gw_log_flush();
    long before = write_calls();
    for (int i = 0; i < 5; i++)
        __debug_log(4, "f", "f.cpp", i, "line %d", i);
    long during = write_calls();
    app_run_once(0);
    long after = write_calls();
    dup2(saved, 2);
    close(saved);
    close(null);
    EXPECT_EQ(during, before);
    EXPECT_EQ(after, before + 1);
}

} // namespace
