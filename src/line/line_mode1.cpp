// line_mode1: the rows of "mode" 1 that differ from the default tables: the
// transfer target entered in CT-DIAL is a blind transfer at once, without
// the 2 s window of CT-WAITING. Every other state runs the default rows
// (line.cpp picks them).
#include "line/line.h"
#include "line/line_int.h"

// event, handler, next state
const struct state_op mode1_ct_dial_state_op_array[] = {
    {lue_hook_off, on_ct_dial_lue_hook_off, LS_IDLE},
    {lue_input, on_mode1_ct_dial_lue_input, LS_IDLE},
    {lue_transfer, on_ct_dial_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};

// The number is taken whole (no "#" is cut) and the held call REFERred to
// it, as a hang-up in the window of CT-WAITING does.
int on_mode1_ct_dial_lue_input(void *arg)
{
    struct line *line = as_line(arg);
    if (line_take_dial_number(line, 0) != 0)
        return -1;
    return on_ct_waiting_lue_hook_off(line);
}
