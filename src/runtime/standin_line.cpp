// Stand-ins for the line side that the start-up uses: the word writer and
// the six line state-machine handles, with tables that accept no event. The
// line module replaces each of them; delete each one as it lands, and this
// file when it is empty.
#include "line/line.h"
#include "line/line_ui.h"
#include "runtime/state.h"

static const struct state_entry standin_no_rows[] = {
    {0, nullptr},
};

const struct state_handle default_line_state_handle = {standin_no_rows, nullptr};
const struct state_handle mode1_line_state_handle = {standin_no_rows, nullptr};
const struct state_handle mode2_line_state_handle = {standin_no_rows, nullptr};
const struct state_handle mode3_line_state_handle = {standin_no_rows, nullptr};
const struct state_handle mode4_line_state_handle = {standin_no_rows, nullptr};
const struct state_handle mode5_line_state_handle = {standin_no_rows, nullptr};

int line_ui_cmd(struct line *line, const char *text)
{
    (void)line;
    (void)text;
    return 0;
}
