#include "state_machine.h"

#include "lc_app.h"

#include <cstring>
#include <strings.h>

static const char *DEFAULT_TIMEOUT_EVENT = "OnTimedOut";

static void state_timed_out(void *record);

// State timer: raises the time-out event of the state that armed it; every
// load stops or restarts the timer, so it always reaches that state's table.
static void state_timed_out(void *record)
{
    struct state_header *h = (struct state_header *)record;
    stop_timer(h->timer);
    char event[STATE_EVENT_LEN];
    memcpy(event, h->timeout_event, sizeof(event)); // a handler may reload it
    event[STATE_EVENT_LEN - 1] = '\0';
    linectl_emit_event(record, event, nullptr);
}

void linectl_state_machine_init(void *record)
{
    struct state_header *h = (struct state_header *)record;
    memset(h, 0, sizeof(*h));
    h->timer = create_timer(0, record, state_timed_out);
}

int linectl_state_time_ms(int time)
{
    if (time <= 0)
        return 0;
    if (time & STATE_TIME_MS)
        return time & ~STATE_TIME_MS;
    // seconds; the largest count that fits the timer's millisecond interval
    if (time > 0x7FFFFFFF / 1000)
        return 0x7FFFFFFF / 1000 * 1000;
    return time * 1000;
}

void _linectl_load_state(void *record, const char *name, const struct event_entry *table, int time, int clear,
                         const char *timeout_event)
{
    struct state_header *h = (struct state_header *)record;
    stop_timer(h->timer);
    h->state_name = name;
    h->table = table;
    const char *ev = timeout_event ? timeout_event : DEFAULT_TIMEOUT_EVENT;
    if (ev != h->timeout_event) {
        // the caller may hand in our own buffer when it keeps the event
        size_t n = strnlen(ev, STATE_EVENT_LEN - 1);
        memmove(h->timeout_event, ev, n);
        h->timeout_event[n] = '\0';
    }
    int ms = linectl_state_time_ms(time);
    if (ms > 0) {
        set_timer_interval(h->timer, ms);
        start_timer(h->timer, 1);
    }
    if (clear)
        memset(h->digits, 0, sizeof(h->digits));
}

int linectl_emit_event(void *record, const char *event, void *arg)
{
    struct state_header *h = (struct state_header *)record;
    if (!h || !h->table || !event)
        return -1;
    for (const struct event_entry *row = h->table; row->event; row++)
        if (strcasecmp(row->event, event) == 0)
            return row->handler ? row->handler(record, event, arg) : -1;
    return -1;
}
