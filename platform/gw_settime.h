// gw_settime: setting the wall clock from outside time (a registrar's Date).
// On the board this is settimeofday; the host build never touches the
// machine's clock: it shifts this process's wall clock (gw_wall_time) so that
// it reads the given second. Timers are unaffected (they are monotonic).
#ifndef GW_PLATFORM_SETTIME_H
#define GW_PLATFORM_SETTIME_H

#include <ctime>

// Makes the wall clock read `when` (seconds since the epoch, microseconds 0).
// 0, or -1 when it cannot be set.
int gw_set_wall_seconds(time_t when);

#endif
