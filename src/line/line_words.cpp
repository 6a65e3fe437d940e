// line_words: what the line handlers share to word their reports: the
// dialect tests, formatted words and details, caller names and caller ID,
// and the call-detail records of an ended call in each dialect.
#include "line/line.h"
#include "line/line_int.h"

#include "line/line_report.h"
#include "runtime/buffer.h"
#include "runtime/options.h"
#include "sip/call.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#define WORD_SIZE 512      // one formatted word [bytes]

int line_dialect_default(void)
{
    return gi_old_ui == LINE_UI_DEFAULT;
}

int line_dialect_oldui(void)
{
    return gi_old_ui == LINE_UI_OLDUI;
}

int line_dialect_newui(void)
{
    return gi_old_ui == LINE_UI_NEWUI;
}

void line_cmdf(struct line *line, const char *fmt, ...)
{
    char word[WORD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(word, sizeof word, fmt, ap);
    va_end(ap);
    line_ui_cmd(line, word);
}

void line_detail(struct line *line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line->ui_detail, sizeof line->ui_detail, fmt, ap);
    va_end(ap);
}

void line_take_names(struct line *line, struct line_names *names)
{
    snprintf(names->number, sizeof names->number, "%s", line_get_user_name(line));
    snprintf(names->name, sizeof names->name, "%s", line_get_display_name(line));
}

void line_caller_id(struct line *line, const char *number, char *out, size_t size)
{
    if (size > LINE_CALLER_ID_SIZE)
        size = LINE_CALLER_ID_SIZE;
    int id = get_line_id(line);
    if (id != -1)
        snprintf(out, size, "#%d%s", id, number);
    else
        snprintf(out, size, "%s", number);
}

void line_cdr_default(struct line *line, const char *direction, const struct line_names *names,
                      long start, long duration)
{
    if (!line_dialect_default() || !gs_buffer)
        return;
    build_cdr_1(line, direction, names->number, names->name, start, duration);
    line_ui_cmd(line, gs_buffer);
}

void line_cdr_newui(struct line *line, const char *direction, const struct line_names *names,
                    long start, long duration)
{
    if (!line_dialect_newui())
        return;
    char message[LINE_UI_CCP_SIZE];
    build_cdr(message, direction, names->number, names->name, start, duration);
    line_ui_cmd(line, message);
}

int line_call_incoming(const struct call *call)
{
    return call && call->dialog && call->dialog->type == CALLEE;
}

void line_call_times(const struct call *call, long *start, long *duration)
{
    *start = 0;
    *duration = 0;
    // A call never answered has no start time: its record says 0 0 rather
    // than a duration counted from 1970.
    if (!call || call->start_time <= 0)
        return;
    *start = static_cast<long>(call->start_time);
    if (call->end_time > call->start_time)
        *duration = static_cast<long>(call->end_time - call->start_time);
}
