#include "lc_app.h"

#include "gw_clock.h"
#include "gw_log.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <vector>

struct lc_timer {
    int interval;     // [ms]
    void *arg;
    lc_timer_cb cb;
    int armed;        // 1 while waiting to fire
    int repeat;       // 1: fires every interval until stopped
    int64_t due;      // monotonic [ms]
    uint64_t seq;     // start order: equal expiries fire in the order started
    uint64_t gen;     // dispatch pass in which it was last armed
    int dead;         // destroyed while the loop dispatched; freed after it
};

struct lc_sock {
    int fd;
    int events;
    void *arg;
    lc_sock_cb cb;
    int dead;         // unregistered while the loop dispatched
};

struct lc_app {
    const char *name;
    int running;
    int stop;
    int dispatching;  // >0 while callbacks run: deletions only mark
    uint64_t seq;
    uint64_t gen;
    int debug_level;
    std::vector<lc_timer *> timers;
    std::vector<lc_sock *> socks;
    lc_timer *itimer;
    int itimer_period;
};

static lc_app g_app = {"linectl", 0, 0, 0, 0, 0, 4, {}, {}, nullptr, 0};

static void itimer_fire(void *arg);

// ---- timers ---------------------------------------------------------------

struct lc_timer *create_timer(int interval_ms, void *arg, lc_timer_cb cb)
{
    if (interval_ms < 0 || !cb)
        return nullptr;
    lc_timer *t = (lc_timer *)calloc(1, sizeof(*t));
    if (!t)
        return nullptr;
    t->interval = interval_ms;
    t->arg = arg;
    t->cb = cb;
    g_app.timers.push_back(t);
    return t;
}

static int timer_is_live(const lc_timer *t)
{
    return t && !t->dead;
}

int start_timer(struct lc_timer *t, int count)
{
    if (!timer_is_live(t) || (count != 1 && count != -1))
        return -1;
    t->armed = 1;
    t->repeat = count == -1;
    t->due = gw_monotonic_ms() + t->interval;
    t->seq = ++g_app.seq;
    t->gen = g_app.gen;
    return 0;
}

int stop_timer(struct lc_timer *t)
{
    if (!timer_is_live(t))
        return -1;
    t->armed = 0;
    return 0;
}

int set_timer_interval(struct lc_timer *t, int interval_ms)
{
    if (!timer_is_live(t) || interval_ms < 0)
        return -1;
    t->interval = interval_ms;
    return 0;
}

int timer_running(const struct lc_timer *t)
{
    return timer_is_live(t) && t->armed;
}

int timer_interval(const struct lc_timer *t)
{
    return timer_is_live(t) ? t->interval : -1;
}

static void timer_unlink(lc_timer *t)
{
    for (size_t i = 0; i < g_app.timers.size(); i++)
        if (g_app.timers[i] == t) {
            g_app.timers.erase(g_app.timers.begin() + i);
            return;
        }
}

int destroy_timer(struct lc_timer *t)
{
    if (!timer_is_live(t))
        return -1;
    t->armed = 0;
    if (g_app.dispatching) {
        t->dead = 1; // the loop may hold it; freed after the dispatch
        return 0;
    }
    timer_unlink(t);
    free(t);
    return 0;
}

// ---- interval callback ----------------------------------------------------

static lc_timer_cb g_itimer_cb;
static void *g_itimer_arg;

// The interval callback rides on an ordinary timer that re-arms itself with
// the period before it calls the program, so a callback that stops the
// interval stops it for good.
static void itimer_fire(void *arg)
{
    (void)arg;
    if (g_app.itimer_period > 0) {
        set_timer_interval(g_app.itimer, g_app.itimer_period);
        start_timer(g_app.itimer, 1);
    }
    if (g_itimer_cb)
        g_itimer_cb(g_itimer_arg);
}

int register_itimer(lc_timer_cb cb, void *arg)
{
    if (!cb)
        return -1;
    if (!g_app.itimer) {
        g_app.itimer = create_timer(0, nullptr, itimer_fire);
        if (!g_app.itimer)
            return -1;
    }
    g_itimer_cb = cb;
    g_itimer_arg = arg;
    return 0;
}

int start_itimer(int first_ms, int period_ms, int periodic, int flags)
{
    (void)flags;
    if (!g_app.itimer || first_ms < 0 || period_ms < 0)
        return -1;
    set_timer_interval(g_app.itimer, first_ms);
    g_app.itimer_period = periodic ? period_ms : 0;
    return start_timer(g_app.itimer, 1);
}

int stop_itimer(void)
{
    if (!g_app.itimer)
        return -1;
    return stop_timer(g_app.itimer);
}

// ---- descriptors ------------------------------------------------------------

static lc_sock *sock_find(int fd)
{
    for (lc_sock *s : g_app.socks)
        if (!s->dead && s->fd == fd)
            return s;
    return nullptr;
}

int register_sock(int fd, int events, void *arg, lc_sock_cb cb)
{
    if (fd < 0 || !cb)
        return -1;
    lc_sock *s = sock_find(fd);
    if (!s) {
        s = (lc_sock *)calloc(1, sizeof(*s));
        if (!s)
            return -1;
        s->fd = fd;
        g_app.socks.push_back(s);
    }
    s->events = events;
    s->arg = arg;
    s->cb = cb;
    return 0;
}

static void sock_unlink(lc_sock *s)
{
    for (size_t i = 0; i < g_app.socks.size(); i++)
        if (g_app.socks[i] == s) {
            g_app.socks.erase(g_app.socks.begin() + i);
            return;
        }
}

int unregister_sock(int fd)
{
    lc_sock *s = sock_find(fd);
    if (!s)
        return -1;
    if (g_app.dispatching) {
        // the poll set of this turn may still name it: only mark it, so a
        // descriptor number reused at once by a new registration is not
        // mistaken for the old one
        s->dead = 1;
        return 0;
    }
    sock_unlink(s);
    free(s);
    return 0;
}

int registered_sock_count(void)
{
    int n = 0;
    for (lc_sock *s : g_app.socks)
        n += !s->dead;
    return n;
}

int sock_registered(int fd)
{
    return sock_find(fd) != nullptr;
}

// ---- the loop ---------------------------------------------------------------

int app_init(int argc, char **argv, int flags, const char *name)
{
    (void)argc;
    (void)argv;
    (void)flags;
    g_app.name = name ? name : "linectl";
    g_app.stop = 0;
    return 0;
}

// Frees what was destroyed or unregistered while callbacks ran.
static void reap(void)
{
    for (size_t i = 0; i < g_app.timers.size();) {
        lc_timer *t = g_app.timers[i];
        if (t->dead) {
            g_app.timers.erase(g_app.timers.begin() + i);
            free(t);
        } else {
            i++;
        }
    }
    for (size_t i = 0; i < g_app.socks.size();) {
        lc_sock *s = g_app.socks[i];
        if (s->dead) {
            g_app.socks.erase(g_app.socks.begin() + i);
            free(s);
        } else {
            i++;
        }
    }
}

// The earliest armed timer due at `now` and not armed during this pass;
// equal expiries in start order.
static lc_timer *next_due(int64_t now)
{
    lc_timer *best = nullptr;
    for (lc_timer *t : g_app.timers) {
        if (t->dead || !t->armed || t->due > now || t->gen >= g_app.gen)
            continue;
        if (!best || t->due < best->due || (t->due == best->due && t->seq < best->seq))
            best = t;
    }
    return best;
}

static int run_timers(void)
{
    int n = 0;
    int64_t now = gw_monotonic_ms();
    // A timer re-armed inside this pass (a repeating timer, or one a
    // callback starts again with interval 0) waits for the next pass.
    g_app.gen++;
    g_app.dispatching++;
    for (lc_timer *t; (t = next_due(now)) != nullptr;) {
        if (t->repeat) {
            t->due += t->interval;
            if (t->due <= now)
                t->due = now + t->interval;
            t->seq = ++g_app.seq;
            t->gen = g_app.gen;
        } else {
            t->armed = 0;
        }
        t->cb(t->arg);
        n++;
    }
    g_app.dispatching--;
    return n;
}

// Milliseconds until the earliest armed timer, -1 when none is armed.
static int next_timeout(void)
{
    int64_t now = gw_monotonic_ms(), best = -1;
    for (lc_timer *t : g_app.timers) {
        if (t->dead || !t->armed)
            continue;
        int64_t d = t->due > now ? t->due - now : 0;
        if (best < 0 || d < best)
            best = d;
    }
    return best > INT_MAX ? INT_MAX : (int)best;
}

/*
 * One turn of the loop, in this order:
 *  0. take the test clock's step, when a test steps it (host only);
 *  1. run the timers that are due (earliest first, equal expiries in the
 *     order they were started);
 *  2. write out the log of the turn, then wait in poll() for the registered
 *     descriptors until the next timer is due (or at most the caller's
 *     limit);
 *  3. call the callback of every descriptor that is ready and still
 *     registered, in registration order;
 *  4. run the timers that became due while waiting;
 *  5. free the timers and descriptors deleted during the turn.
 */
int app_run_once(int max_wait_ms)
{
    gw_clock_refresh();
    int n = run_timers();

    int timeout = next_timeout();
    if (max_wait_ms >= 0 && (timeout < 0 || timeout > max_wait_ms))
        timeout = max_wait_ms;
    timeout = gw_clock_wait_ms(timeout);

    std::vector<lc_sock *> polled;
    std::vector<struct pollfd> pfd;
    for (lc_sock *s : g_app.socks) {
        if (s->dead)
            continue;
        polled.push_back(s);
        pfd.push_back({s->fd, (short)((s->events & LC_READABLE) ? POLLIN : 0), 0});
    }
    gw_log_flush();
    int r = poll(pfd.data(), pfd.size(), timeout);
    if (r > 0) {
        g_app.dispatching++;
        for (size_t i = 0; i < pfd.size(); i++) {
            lc_sock *s = polled[i];
            if (!pfd[i].revents || s->dead)
                continue;
            if (pfd[i].revents & POLLNVAL) {
                // closed without being unregistered: calling it would spin
                // the loop on a descriptor that no longer exists
                __debug_log(2, __func__, __FILE__, __LINE__, "descriptor %d closed while registered: FAILED", s->fd);
                s->dead = 1;
                continue;
            }
            int mask = 0;
            if (pfd[i].revents & POLLIN)
                mask |= LC_READABLE;
            if (pfd[i].revents & (POLLERR | POLLHUP))
                mask |= LC_ERROR;
            s->cb(s->arg, mask, s->fd);
            n++;
        }
        g_app.dispatching--;
    }

    n += run_timers();
    reap();
    return n;
}

void app_run(void)
{
    g_app.running = 1;
    while (!g_app.stop)
        app_run_once(-1);
    g_app.stop = 0;
    g_app.running = 0;
}

void app_stop(void)
{
    g_app.stop = 1;
}

// ---- stop signals -----------------------------------------------------------

static int g_stop_pipe[2] = {-1, -1};

static void on_stop_signal(int)
{
    int saved = errno;
    ssize_t n = write(g_stop_pipe[1], "", 1);
    (void)n; // a full pipe has woken the loop already
    errno = saved;
}

static void stop_pipe_readable(void *, int, int fd)
{
    char drain[64];
    while (read(fd, drain, sizeof(drain)) > 0) {
    }
    __debug_log(4, __func__, __FILE__, __LINE__, "stop signal: ending");
    app_stop();
}

int app_stop_on_signals(void)
{
    if (g_stop_pipe[0] < 0) {
        if (pipe2(g_stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
            return -1;
        if (register_sock(g_stop_pipe[0], LC_READABLE, nullptr, stop_pipe_readable) != 0) {
            app_stop_signals_release();
            return -1;
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART; // pauses and device waits go on; the loop's poll wakes
    if (sigaction(SIGTERM, &sa, nullptr) != 0 || sigaction(SIGINT, &sa, nullptr) != 0)
        return -1;
    return 0;
}

void app_stop_signals_release(void)
{
    if (g_stop_pipe[0] < 0)
        return;
    unregister_sock(g_stop_pipe[0]);
    close(g_stop_pipe[0]);
    close(g_stop_pipe[1]);
    g_stop_pipe[0] = g_stop_pipe[1] = -1;
}

// ---- log --------------------------------------------------------------------

void set_debug_level(int level)
{
    g_app.debug_level = level;
}

void __debug_log(int level, const char *func, const char *file, int line, const char *fmt, ...)
{
    int saved = errno; // "%m" in the format names the caller's error
    if (level > g_app.debug_level)
        return;
    const char *base = file ? strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    errno = saved;
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    size_t len = strlen(text);
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
        text[--len] = '\0';
    // buffered: the loop writes the log out before it waits (gw_log)
    fprintf(stderr, "%s: <%d> %s(%s:%d): %s\n", g_app.name, level, func ? func : "", base, line, text);
    errno = saved;
}
