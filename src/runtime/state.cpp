// state: one step of a table-driven state machine.
#include "runtime/state.h"

int state_proc_event(const struct state_handle *handle, int event, int *state, void *object)
{
    if (handle == nullptr || handle->entries == nullptr || state == nullptr)
        return -1;
    // Several rows may name one state; they are searched in table order and
    // the first op of the event wins.
    for (const struct state_entry *entry = handle->entries; entry->ops != nullptr; entry++) {
        if (entry->state != *state)
            continue;
        for (const struct state_op *op = entry->ops; op->handler != nullptr; op++) {
            if (op->event != event)
                continue;
            if (op->handler(object) != 0)
                return -1;
            *state = op->next_state;
            if (handle->on_change != nullptr)
                handle->on_change(object);
            return 0;
        }
    }
    return -1;
}
