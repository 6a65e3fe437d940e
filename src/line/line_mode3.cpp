// line_mode3: the rows and handlers of "mode" 3: ":transfer" in CONNECTED is
// the attended transfer at once when a call is held, and otherwise sets a
// transfer up as in the default tables, through a 0 ms timer and its own
// event (lue_transfer_ex). The other states run the default rows (line.cpp
// picks them).
#include "line/line.h"
#include "line/line_int.h"

#include "runtime/klog.h"

// event, handler, next state
const struct state_op mode3_connected_state_op_array[] = {
    {lue_hook_off, on_connected_lue_hook_off, LS_IDLE},
    {lue_input, on_connected_lue_input, LS_CONNECTED},
    {lne_call_end, on_connected_lne_call_end, LS_CALL_END},
    {lue_hold, on_connected_lue_hold, LS_HOLDING},
    {lue_hook_flash, on_connected_lue_hook_flash, LS_DIAL},
    {lue_retrieve, on_connected_lue_hook_flash, LS_DIAL},
    {lue_transfer, on_mode3_connected_lue_transfer, LS_IDLE},
    {lue_transfer_ex, on_mode3_connected_lue_transfer_ex, LS_CT_DIAL},
    {lne_held, on_connected_lne_held, LS_HELD},
    {lne_refresh, on_connected_lne_refresh, LS_CONNECTED},
    {lue_conf, on_connected_lue_local_conf, LS_LOCAL_CONF},
    {0, nullptr, 0},
};

// ":transfer". With a held call: the attended transfer at once (IDLE).
// Without one the event is refused and the 0 ms timer raises
// lue_transfer_ex after it, whose row holds the call and gives dial tone
// for the target (CT-DIAL).
int on_mode3_connected_lue_transfer(void *arg)
{
    struct line *line = as_line(arg);
    if (line->pending_calls.count > 0)
        return on_mode2_connected_lue_transfer(line);
    line_timer_arm(line, 0, line_transfer_ex_timer);
    return -1;
}

int on_mode3_connected_lue_transfer_ex(void *line)
{
    return on_connected_lue_transfer(line);
}

int line_transfer_ex_timer(void *arg)
{
    struct line *line = as_line(arg);
    klog("line %d sets a transfer up", line->line_id);
    line_raise_event(line, lue_transfer_ex);
    return 0;
}
