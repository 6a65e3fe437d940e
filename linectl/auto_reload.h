// auto_reload: the scheduled reboot of the board, daily at a set time
// ("REBOOT_TIME" hours:minutes, 04:00 by default) or after a set interval
// (minutes, at least one hour), deferred until all lines are idle. The
// reboot program is started and never waited for; the retry timer keeps
// trying every 10 s until the board restarts.
#ifndef LINECTL_AUTO_RELOAD_H
#define LINECTL_AUTO_RELOAD_H

#include <cstdint>
#include <ctime>

struct lc_timer;

enum {
    REBOOT_DAILY = 0,
    REBOOT_INTERVAL = 1,
    REBOOT_FIRST_CHECK_MS = 70000, // first daily check [ms]
    REBOOT_CHECK_MS = 25000,       // later checks [ms]
    REBOOT_RETRY_MS = 10000,       // retry while lines are busy [ms]
    REBOOT_MIN_INTERVAL_MS = 3600000
};

extern uint8_t reboot_mode;
extern uint8_t rb_h;
extern uint8_t rb_m;

// What "REBOOT_TIME" schedules: the mode, hour and minute, or the interval.
struct reboot_plan {
    int mode;
    int hour;
    int minute;
    int64_t interval_ms;
};

// Reads a "REBOOT_TIME" value (null: none); 0, or -1 when the interval does
// not fit a timer.
int reboot_plan_parse(const char *text, struct reboot_plan *plan);

void linectl_auto_reboot_init(void);
void linectl_rebooting(void *arg);
void reboot_linectl(void *arg);
void linectl_reboot(void);
// 1 when the daily reboot is due at the wall-clock time t.
int reboot_due_at(time_t t);

#endif
