#include "gw_clock.h"

#include <cstdlib>

int64_t gw_monotonic_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t gw_monotonic_ms(void)
{
    return gw_monotonic_us() / 1000;
}

static long wall_offset(void)
{
    const char *s = getenv("GW_TIME_OFFSET");
    return s ? strtol(s, nullptr, 10) : 0;
}

void gw_wall_time(struct timeval *tv)
{
    gettimeofday(tv, nullptr);
    tv->tv_sec += wall_offset();
}

time_t gw_wall_seconds(void)
{
    struct timeval tv;
    gw_wall_time(&tv);
    return tv.tv_sec;
}
