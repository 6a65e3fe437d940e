// Timing of the linectl framework loop: how long a turn takes to start and
// dispatch many due timers (eight lines each run about a dozen timers), and
// how late a 40 ms repeating timer fires under that load.
#include "gw_clock.h"
#include "lc_app.h"

#include <cstdio>
#include <vector>

static long g_fired;
static void on_timer(void *) { g_fired++; }

static int64_t g_last_us, g_worst_late_us;
static int g_ticks;
static void on_tick(void *)
{
    int64_t now = gw_monotonic_us();
    if (g_last_us) {
        int64_t late = now - g_last_us - 40000;
        if (late > g_worst_late_us)
            g_worst_late_us = late;
    }
    g_last_us = now;
    g_ticks++;
}

int main()
{
    app_init(0, nullptr, 0, "bench");
    set_debug_level(0);
    for (int n : {100, 1000, 10000}) {
        std::vector<lc_timer *> t;
        for (int i = 0; i < n; i++)
            t.push_back(create_timer(0, nullptr, on_timer));
        g_fired = 0;
        int64_t start = gw_monotonic_us();
        for (lc_timer *x : t)
            start_timer(x, 1);
        while (g_fired < n)
            app_run_once(0);
        int64_t us = gw_monotonic_us() - start;
        printf("%6d timers started and dispatched: %8lld us (%.2f us each)\n", n, (long long)us, (double)us / n);
        for (lc_timer *x : t)
            destroy_timer(x);
    }

    // 100 idle repeating timers of 1 s beside one 40 ms tick for 2 s
    std::vector<lc_timer *> idle;
    for (int i = 0; i < 100; i++) {
        idle.push_back(create_timer(1000, nullptr, on_timer));
        start_timer(idle.back(), -1);
    }
    lc_timer *tick = create_timer(40, nullptr, on_tick);
    start_timer(tick, -1);
    int64_t end = gw_monotonic_ms() + 2000;
    while (gw_monotonic_ms() < end)
        app_run_once(50);
    printf("40 ms tick: %d ticks in 2 s, worst lateness %lld us\n", g_ticks, (long long)g_worst_late_us);
    destroy_timer(tick);
    for (lc_timer *x : idle)
        destroy_timer(x);
    return 0;
}
