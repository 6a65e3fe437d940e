/*
 * Turns the configured schedule into two timers. linectl_auto_reboot_init parses the setting and
 * starts the check timer; its callback linectl_rebooting decides whether the reboot is due and,
 * once it is, starts the retry timer. That timer's callback, reboot_linectl, looks only at the
 * lines and no longer at the clock, so a reboot put off by a call can come well after the set
 * minute.
 */
#include "auto_reload.h"

#include "coordinator.h"
#include "gw_clock.h"
#include "lc_app.h"
#include "lc_log.h"
#include "lc_proc.h"
#include "syscfg.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

uint8_t reboot_mode = REBOOT_DAILY;
uint8_t rb_h = 4;
uint8_t rb_m = 0;
static struct lc_timer *timer;   // check timer
static struct lc_timer *r_timer; // retry timer

int reboot_plan_parse(const char *text, struct reboot_plan *plan)
{
    plan->mode = REBOOT_DAILY;
    plan->hour = 4;
    plan->minute = 0;
    plan->interval_ms = 0;
    if (text && *text) {
        const char *colon = strchr(text, ':');
        if (colon) {
            // the hour and minute are 8-bit values, as the board keeps them
            plan->hour = (uint8_t)atoi(text);
            plan->minute = (uint8_t)atoi(colon + 1);
        } else {
            plan->mode = REBOOT_INTERVAL;
            int64_t minutes = strtoll(text, nullptr, 10);
            int64_t ms = minutes > 0 && minutes < INT64_MAX / 60000 ? minutes * 60000 : 0;
            plan->interval_ms = ms < (int64_t)REBOOT_MIN_INTERVAL_MS ? (int64_t)REBOOT_MIN_INTERVAL_MS : ms;
            // The first test catches counts whose product was never computed and which by now
            // stand as one hour. The largest count that fits is 35791 minutes, or 2147460000 ms;
            // 35792 gives -1.
            if (minutes >= INT64_MAX / 60000 || plan->interval_ms > INT_MAX)
                return -1;
        }
    }
    // Fields out of range fall back one by one: "25:30" becomes 04:30 and "23:75" becomes 23:00.
    if (plan->mode == REBOOT_DAILY) {
        if (plan->hour > 23)
            plan->hour = 4;
        if (plan->minute > 59)
            plan->minute = 0;
    }
    return 0;
}

void linectl_auto_reboot_init(void)
{
    const char *on = getsyscfg("AUTO_REBOOT");
    if (!on || strcmp(on, "0") == 0)
        return;
    struct reboot_plan plan;
    const char *text = getsyscfg("REBOOT_TIME");
    // Parsed before the old timers are touched, so a rejected value leaves an earlier schedule in
    // place.
    if (reboot_plan_parse(text, &plan) < 0) {
        LC_LOG(2, "FAILED");
        return;
    }
    // scheduling again replaces the timers of an earlier schedule
    if (timer)
        destroy_timer(timer);
    if (r_timer)
        destroy_timer(r_timer);
    timer = r_timer = nullptr;
    reboot_mode = (uint8_t)plan.mode;
    rb_h = (uint8_t)plan.hour;
    rb_m = (uint8_t)plan.minute;
    if (reboot_mode == REBOOT_DAILY) {
        // The first check waits 70 s, longer than the due minute, so a program started within that
        // minute does not reboot again in it.
        timer = create_timer(REBOOT_FIRST_CHECK_MS, nullptr, linectl_rebooting);
    } else {
        LC_LOG(4, "reboot time is %d", (int)plan.interval_ms);
        timer = create_timer((int)plan.interval_ms, nullptr, linectl_rebooting);
    }
    r_timer = create_timer(REBOOT_RETRY_MS, nullptr, reboot_linectl);
    start_timer(timer, -1);
}

int reboot_due_at(time_t t)
{
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return 0;
    // a clock still at 1970 has not been set
    return tm.tm_year > 70 && tm.tm_hour == rb_h && tm.tm_min == rb_m;
}

void linectl_rebooting(void *)
{
    stop_timer(timer);
    int due = reboot_mode == REBOOT_INTERVAL || reboot_due_at(gw_wall_seconds());
    if (due && all_lines_idle()) {
        linectl_reboot();
        // The check timer stays stopped; should the reboot not happen, the
        // retry timer tries again every 10 s.
        start_timer(r_timer, 1);
        return;
    }
    if (due)
        start_timer(r_timer, 1);
    // Checks 25 s apart fall at least twice into the due minute.
    set_timer_interval(timer, REBOOT_CHECK_MS);
    start_timer(timer, -1);
}

void reboot_linectl(void *)
{
    stop_timer(r_timer);
    if (all_lines_idle())
        linectl_reboot();
    // Restarted even after linectl_reboot, which only logs a failed start and returns.
    start_timer(r_timer, 1);
}

void linectl_reboot(void)
{
    LC_LOG(4, "It is time to reboot!");
    char arg0[] = "reboot";
    char *argv[] = {arg0, nullptr};
    if (lc_proc_start("/sbin/reboot", argv) < 0)
        LC_LOG(1, "SYS ERROR: %m");
}
