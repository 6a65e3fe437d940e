// lc_app: the application framework linectl runs on: one poll loop on the
// monotonic clock with millisecond timers, one periodic interval callback,
// readable-descriptor callbacks and the levelled log. It owns the loop; the
// program owns every record it hands in as an argument. sip-agent has its own
// runtime and does not use this module.
#ifndef GW_PLATFORM_LC_APP_H
#define GW_PLATFORM_LC_APP_H

#include <cstdint>

struct lc_timer;

typedef void (*lc_timer_cb)(void *arg);
// Descriptor callback: the argument, a readiness mask and the descriptor.
typedef void (*lc_sock_cb)(void *arg, int mask, int fd);

// Readiness mask bits handed to a descriptor callback.
enum {
    LC_READABLE = 1, // data (or end of file) can be read
    LC_WRITABLE = 2, // not used by linectl
    LC_ERROR = 4     // the descriptor reported an error or hang-up
};

// Registers the program with the framework: keeps the program name for the
// log and clears every table. Gives 0.
int app_init(int argc, char **argv, int flags, const char *name);

// Runs the loop until app_stop() is called (linectl never calls it).
void app_run(void);
// One turn of the loop waiting at most `max_wait_ms` (0: do not wait, -1:
// until something happens); gives the number of callbacks run.
int app_run_once(int max_wait_ms);
// Makes app_run return after the current turn.
void app_stop(void);
// Makes SIGTERM and SIGINT call app_stop: the handler wakes the loop through
// a pipe the framework watches, so the program ends on its normal path.
// 0, or -1 when the signals cannot be caught.
int app_stop_on_signals(void);
// Closes what app_stop_on_signals opened (at exit, after the loop ended).
void app_stop_signals_release(void);

// Timers: created stopped. start_timer with count 1 fires once after the
// interval counted from the call; with -1 every interval until stopped.
// Starting a running timer starts its interval again.
struct lc_timer *create_timer(int interval_ms, void *arg, lc_timer_cb cb);
int start_timer(struct lc_timer *t, int count);
int stop_timer(struct lc_timer *t);
int set_timer_interval(struct lc_timer *t, int interval_ms);
int destroy_timer(struct lc_timer *t);
// 1 while the timer is armed, 0 when stopped or null.
int timer_running(const struct lc_timer *t);
// The interval of the timer [ms], -1 for null.
int timer_interval(const struct lc_timer *t);

// The one periodic interval callback (the prompt pump). start_itimer arms it
// with a first delay and a period [ms]; with `periodic` 0 it fires once.
// `flags` is kept for the board's interval timer and has no meaning here.
int register_itimer(lc_timer_cb cb, void *arg);
int start_itimer(int first_ms, int period_ms, int periodic, int flags);
int stop_itimer(void);

// Readable-descriptor callbacks. `events` bit 0 asks for readability.
// A descriptor is registered once; registering it again replaces its callback.
int register_sock(int fd, int events, void *arg, lc_sock_cb cb);
int unregister_sock(int fd);
// Number of registered descriptors (for checks by tests).
int registered_sock_count(void);
// 1 when `fd` is registered.
int sock_registered(int fd);

// Levelled log: 1 failed system call, 2 rejected input, 3 check point,
// 4 tracing. Lines above the current level are not written.
void __debug_log(int level, const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
void set_debug_level(int level);

#endif
