// state: one step of a table-driven state machine. The tables are constant
// data; the state lives in the object and is written only by the step.
#ifndef GW_RUNTIME_STATE_H
#define GW_RUNTIME_STATE_H

typedef int (*state_handler_fn)(void *object);
typedef void (*state_change_fn)(void *object);

struct state_op {
    int event;
    state_handler_fn handler; // null ends the op array
    int next_state;
};

struct state_entry {
    int state;
    const struct state_op *ops; // null ends the table
};

struct state_handle {
    const struct state_entry *entries;
    state_change_fn on_change; // called after every taken transition, or null
};

// 0 when a transition was taken; -1 when the event was refused or its handler declined.
int state_proc_event(const struct state_handle *handle, int event, int *state, void *object);

#endif
