// Host form of setting the wall clock: the process's offset (GW_TIME_OFFSET,
// read by gw_wall_time) is changed so that its wall clock reads the second.
#include "gw_settime.h"

#include "gw_clock.h"

#include <cstdio>
#include <cstdlib>
#include <sys/time.h>

int gw_set_wall_seconds(time_t when)
{
    struct timeval real;
    if (gettimeofday(&real, nullptr) != 0)
        return -1;
    // the test step moves the wall clock too (gw_wall_time adds both)
    long long offset = (long long)when - (long long)real.tv_sec - (long long)(gw_clock_step_ms() / 1000);
    char text[32];
    snprintf(text, sizeof(text), "%lld", offset);
    return setenv("GW_TIME_OFFSET", text, 1) == 0 ? 0 : -1;
}
