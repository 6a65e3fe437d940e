// ktimer: the one timer list of sip-agent, ordered by expiry on the monotonic
// clock (the test clock's step included) and fired by the main loop after
// each poll. A callback returns 1 to run again after the same interval; any
// other result ends the timer. One pass runs each timer at most once.
#ifndef GW_RUNTIME_KTIMER_H
#define GW_RUNTIME_KTIMER_H

#include "runtime/klist.h"
#include "runtime/obj.h"

#include <cstdint>

typedef int (*ktimer_fn)(void *arg);

struct ktimer {
    struct obj_header hdr; // "ktimer"
    struct klist items;    // ktimer_item, ascending by expiry
};

struct ktimer_item {
    struct obj_header hdr; // "ktimer_item", owner is its ktimer
    int64_t expiry_us;     // monotonic expiry [us]
    int64_t interval_ms;   // delay it was armed with; period of a repeating timer [ms]
    ktimer_fn callback;
    void *arg;
};

int ktimer_init(struct ktimer *list, void *owner);
struct ktimer *ktimer_create(void *owner);
int ktimer_destroy(void *list);
// Arms `callback(arg)` after `ms` milliseconds; -1 for a negative delay or when
// the timer cannot be made.
int ktimer_set(struct ktimer *list, int64_t ms, ktimer_fn callback, void *arg);
// Deletes, without calling it, the first armed timer with this callback and argument.
int ktimer_reset(struct ktimer *list, ktimer_fn callback, void *arg);
int ktimer_run(struct ktimer *list);
// -1 with no timer armed, else the milliseconds to the earliest expiry (>= 0).
int64_t ktimer_get_timeout(struct ktimer *list);

int ktimer_item_init(struct ktimer_item *item, void *owner);
struct ktimer_item *ktimer_item_create(void *owner);
int ktimer_item_destroy(void *item);
int ktimer_item_cmp(void *a, void *b);
int ktimer_item_op_cmp(void *item, void *key);

#endif
