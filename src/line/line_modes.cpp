// line_modes: what the handlers of the five "mode" tables share: the number
// a dialling takes from the controller's word, and the words of a call that
// could not be placed. The tables and handlers themselves are in
// line_mode1.cpp .. line_mode5.cpp.
#include "line/line.h"
#include "line/line_int.h"

#include "line/line_report.h"
#include "runtime/buffer.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/phone_call.h"

#include <cstdlib>
#include <cstring>

int line_take_dial_number(struct line *line, int cut)
{
    char *number = strdup(line->input ? line->input : "");
    if (!number) {
        kwarn("malloc fail: %m");
        return -1;
    }
    // The blank that ended the controller's word is not part of the number.
    size_t len = strlen(number);
    while (len > 0 && number[len - 1] == ' ')
        number[--len] = '\0';
    // "#" ends a number, unless "#" is a digit or the text is one character.
    if (cut && !gi_pound_key_as_digit && !gi_mul_svr && !gi_mul_num && len > 1) {
        char *pound = strrchr(number, '#');
        if (pound)
            *pound = '\0';
    }
    free(line->dial_number);
    line->dial_number = number;
    return 0;
}

void line_show_invite_failure(struct line *line, int rc)
{
    const char *text = rc == PHONE_INVITE_NO_ACCOUNT ? "NOT REGISTERED" : "LINE ERROR";
    if (line_dialect_default()) {
        line_ui_cmd(line, "ss");
        line_cmdf(line, "display %s", text);
        line_ui_cmd(line, "bz");
    } else if (line_dialect_newui()) {
        line_detail(line, "reason: %s\n", text);
    }
}

void line_cdr_word(struct line *line, const char *direction, const struct line_names *names,
                   long start, long duration)
{
    if (!gs_buffer)
        return;
    build_cdr_1(line, direction, names->number, names->name, start, duration);
    line_ui_cmd(line, gs_buffer);
}
