// line_modes: what the dialling handlers of the default and "mode" tables
// share: the number a dialling takes from the controller's word, the call
// to it, the words of a call that could not be placed and the window of
// the blind transfer. The mode tables and handlers themselves are in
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

char *line_input_copy(struct line *line)
{
    char *number = strdup(line->input ? line->input : "");
    if (!number) {
        kwarn("malloc fail: %m");
        return nullptr;
    }
    // The blank that ended the controller's word is not part of the number.
    size_t len = strlen(number);
    while (len > 0 && number[len - 1] == ' ')
        number[--len] = '\0';
    return number;
}

void line_cut_at_pound(char *number)
{
    if (!number || gi_pound_key_as_digit || gi_mul_svr || gi_mul_num || strlen(number) <= 1)
        return;
    char *pound = strrchr(number, '#');
    if (pound)
        *pound = '\0';
}

int line_take_dial_number(struct line *line, int cut)
{
    char *number = line_input_copy(line);
    if (!number)
        return -1;
    if (cut)
        line_cut_at_pound(number);
    free(line->dial_number);
    line->dial_number = number;
    return 0;
}

int line_invite_dial_number(struct line *line)
{
    int rc = line_phone->invite(line_phone_of(line), line, line->dial_number);
    if (rc < 0) {
        if (line_dialect_default())
            line_show_invite_failure(line, rc);
        return rc;
    }
    line_show_connecting(line);
    return 0;
}

void line_show_connecting(struct line *line)
{
    if (line_dialect_default()) {
        line_ui_cmd(line, "ss");
        line_cmdf(line, "display CONNECTING %s", line->dial_number);
    } else if (line_dialect_newui()) {
        line_detail(line, "number: %s\n", line->dial_number);
    }
}

void line_open_transfer_window(struct line *line)
{
    if (line_dialect_default()) {
        line_ui_cmd(line, "ss");
        line_ui_cmd(line, "display HANGUP FOR BLNDXFR");
    } else if (line_dialect_newui()) {
        line_detail(line, "message: HANGUP FOR BLIND TRANSFER\n");
    }
    line_timer_arm(line, LINE_CT_WINDOW_MS, line_ct_waiting_timeout);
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
