// gw_clock: the clocks of both programs. Timers run on the monotonic clock;
// the wall clock is read only where the system shows or sends a time. The
// environment variable GW_TIME_OFFSET (seconds, may be negative) shifts the
// wall clock so a test can reach a scheduled time without waiting for it.
//
// The test clock: on the host, a test steps time forward for every program
// under its root by writing the total step in milliseconds (a decimal number)
// to GW_CLOCK_STEP_FILE under GW_ROOT. A program sees a new step only when
// its loop calls gw_clock_refresh at the start of a turn, so the clock never
// jumps inside a callback or a bounded wait; the step moves both clocks, as
// time passing would, and never goes back. While the file exists the loops
// wait at most GW_CLOCK_STEP_POLL_MS per turn (gw_clock_wait_ms), so a timer
// that a step makes due fires promptly. Without GW_ROOT there is no test
// clock and nothing is read.
#ifndef GW_PLATFORM_CLOCK_H
#define GW_PLATFORM_CLOCK_H

#include <cstdint>
#include <ctime>
#include <sys/time.h>

#define GW_CLOCK_STEP_FILE "/tmp/gw_clock_step"
#define GW_CLOCK_STEP_POLL_MS 50 // [ms] longest wait of a turn while a test steps the clock

// Milliseconds and microseconds of CLOCK_MONOTONIC, plus the test step.
int64_t gw_monotonic_ms(void);
int64_t gw_monotonic_us(void);

// Time of day, with the test offset and the test step applied.
void gw_wall_time(struct timeval *tv);
time_t gw_wall_seconds(void);

// Takes a new test step when the step file changed (its size, time or inode);
// called once at the start of every loop turn. A step smaller than the one
// in force is ignored.
void gw_clock_refresh(void);
// The test step in force [ms]; 0 without a test clock.
int64_t gw_clock_step_ms(void);
// A loop's wait `timeout_ms` (-1: without limit) cut to GW_CLOCK_STEP_POLL_MS
// while the step file exists; unchanged otherwise.
int gw_clock_wait_ms(int timeout_ms);

#endif
