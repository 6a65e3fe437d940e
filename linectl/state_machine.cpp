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

void linectl_state_machine_destroy(void *record)
{
    struct state_header *h = (struct state_header *)record;
    if (!h)
        return;
    if (h->timer)
        destroy_timer(h->timer);
    h->timer = nullptr;
    h->table = nullptr;
    h->state_name = nullptr;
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

static int table_rows(const struct event_entry *t)
{
    int n = 0;
    while (t[n].event)
        n++;
    return n;
}

int linectl_table_clear(struct event_entry *table, int cap)
{
    if (!table || cap < 1)
        return -1;
    for (int i = 0; i < cap; i++) {
        table[i].event = nullptr;
        table[i].handler = nullptr;
    }
    return 0;
}

int linectl_table_copy(struct event_entry *dst, int cap, const struct event_entry *src)
{
    if (!dst || !src || cap < 1)
        return -1;
    int n = table_rows(src);
    if (n + 1 > cap)
        return -1;
    linectl_table_clear(dst, cap);
    for (int i = 0; i < n; i++)
        dst[i] = src[i];
    return n;
}

int linectl_table_merge(struct event_entry *dst, int cap, const struct event_entry *src)
{
    if (!dst || !src || cap < 1)
        return -1;
    int n = table_rows(dst);
    // count the rows to add first, so a merge that does not fit changes nothing
    int added = 0;
    for (const struct event_entry *r = src; r->event; r++) {
        int found = 0;
        for (int i = 0; i < n && !found; i++)
            found = strcasecmp(dst[i].event, r->event) == 0;
        for (const struct event_entry *q = src; q != r && !found; q++)
            found = strcasecmp(q->event, r->event) == 0;
        added += !found;
    }
    if (n + added + 1 > cap)
        return -1;
    for (const struct event_entry *r = src; r->event; r++) {
        int i = 0;
        while (i < n && strcasecmp(dst[i].event, r->event) != 0)
            i++;
        if (i < n) {
            dst[i].handler = r->handler;
        } else {
            dst[n++] = *r;
            dst[n].event = nullptr;
            dst[n].handler = nullptr;
        }
    }
    return n;
}

int linectl_table_fault(const struct event_entry *table)
{
    for (int i = 0; table && table[i].event; i++) {
        if (!table[i].handler)
            return i;
        for (int j = 0; j < i; j++)
            if (strcasecmp(table[j].event, table[i].event) == 0)
                return i;
    }
    return -1;
}
