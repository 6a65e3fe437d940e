// state_machine: the engine every linectl machine runs on (the FXO machine of
// each line, the LED machines). A machine is a record that begins with a
// state_header; a state is a name and a table of event_entry rows; events are
// texts dispatched to the first row whose name matches ignoring case. Only a
// handler loading a state changes it; the state timer raises the state's
// time-out event.
#ifndef LINECTL_STATE_MACHINE_H
#define LINECTL_STATE_MACHINE_H

struct lc_timer;

enum {
    STATE_EVENT_LEN = 128,  // time-out event name, NUL included [bytes]
    STATE_DIGITS_LEN = 128, // digit buffer, NUL included [bytes]
    STATE_TIME_MS = 0x40000000 // bit of a state time given in milliseconds
};

// Handler of one row: the machine record, the event name and the event's
// data (or null). Its result goes back to whoever raised the event.
typedef int (*event_handler)(void *record, const char *event, void *arg);

struct event_entry {
    const char *event;     // matched ignoring case; null ends the table
    event_handler handler;
};

// First member of every machine record.
struct state_header {
    struct lc_timer *timer;              // state timer, raises timeout_event
    const char *state_name;              // for people; never compared
    const struct event_entry *table;     // rows of the current state, or null
    char timeout_event[STATE_EVENT_LEN]; // raised when the state timer fires
    char digits[STATE_DIGITS_LEN];       // what the caller keyed in
};

// Zeroes the header of `record` and creates its state timer.
void linectl_state_machine_init(void *record);
// Destroys the state timer (the one timer that holds the record) and
// leaves the record without a state; the record's own destroy calls it.
void linectl_state_machine_destroy(void *record);

// Enters a state: stops the state timer, keeps name and table, keeps the
// time-out event (null: "OnTimedOut"), arms the timer when `time` > 0
// (seconds; with STATE_TIME_MS set, milliseconds in the other bits) and
// clears the digit buffer when `clear` is not 0.
void _linectl_load_state(void *record, const char *name, const struct event_entry *table, int time, int clear,
                         const char *timeout_event);

// Dispatches an event: the handler's result, or -1 when the record has no
// table yet or no row matches (the event is then dropped).
int linectl_emit_event(void *record, const char *event, void *arg);

// The state timer's interval for a state time [ms], 0 for no timer.
int linectl_state_time_ms(int time);

// Checks a state table for the table tests of each machine: gives the
// index of the first row that has no handler or repeats an earlier row's
// name (ignoring case, so it could never be reached), or -1 when none does.
int linectl_table_fault(const struct event_entry *table);

// Operations on writable tables of `cap` rows (the end row included). Each
// keeps an end row inside the table; they give the number of rows before it,
// or -1 when the result would not fit (the table is then left as it was).
// Clears every row.
int linectl_table_clear(struct event_entry *table, int cap);
// Clears `dst` and copies the rows of `src` into it.
int linectl_table_copy(struct event_entry *dst, int cap, const struct event_entry *src);
// A row of `src` whose name matches a row of `dst` (ignoring case) replaces
// that row's handler; any other row is added at the end.
int linectl_table_merge(struct event_entry *dst, int cap, const struct event_entry *src);

#endif
