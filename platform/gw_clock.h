// gw_clock: the clocks of both programs. Timers run on the monotonic clock;
// the wall clock is read only where the system shows or sends a time. The
// environment variable GW_TIME_OFFSET (seconds, may be negative) shifts the
// wall clock so a test can reach a scheduled time without waiting for it.
#ifndef GW_PLATFORM_CLOCK_H
#define GW_PLATFORM_CLOCK_H

#include <cstdint>
#include <ctime>
#include <sys/time.h>

// Milliseconds and microseconds of CLOCK_MONOTONIC.
int64_t gw_monotonic_ms(void);
int64_t gw_monotonic_us(void);

// Time of day, with the test offset applied.
void gw_wall_time(struct timeval *tv);
time_t gw_wall_seconds(void);

#endif
