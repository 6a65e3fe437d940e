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

// The three dialect tests compare the one setting gi_old_ui at the moment of the call, so the
// answer does not depend on the line. At most one of them is true.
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

// The word is formatted on the stack, which is enough because line_ui_cmd lets its caller reuse
// the buffer at once. Text beyond 511 characters is cut.
void line_cmdf(struct line *line, const char *fmt, ...)
{
    char word[WORD_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(word, sizeof word, fmt, ap);
    va_end(ap);
    line_ui_cmd(line, word);
}

// Sends nothing: the text replaces the line's previous ui_detail and is cut to that field.
void line_detail(struct line *line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line->ui_detail, sizeof line->ui_detail, fmt, ap);
    va_end(ap);
}

// Takes copies, so the names stay as they were at this moment even if later steps of a report
// change the line.
void line_take_names(struct line *line, struct line_names *names)
{
    snprintf(names->number, sizeof names->number, "%s", line_get_user_name(line));
    snprintf(names->name, sizeof names->name, "%s", line_get_display_name(line));
}

void line_caller_id(struct line *line, const char *number, char *out, size_t size)
{
    // The smaller of the caller's size and LINE_CALLER_ID_SIZE bounds the result. With id 2 and
    // number "100" it is "#2100"; an id of -1 leaves the plain "100".
    if (size > LINE_CALLER_ID_SIZE)
        size = LINE_CALLER_ID_SIZE;
    int id = get_line_id(line);
    if (id != -1)
        snprintf(out, size, "#%d%s", id, number);
    else
        snprintf(out, size, "%s", number);
}

// Does nothing in the other dialects, so it can be called without a test. The record is sent from
// gs_buffer, hence the check that the buffer exists.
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

// A missing call or dialog gives 0, so its record is worded as an outgoing call.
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
    // An end time that is unset or not after the start leaves the duration 0. Start 1000 and end
    // 1065 give 65.
    if (call->end_time > call->start_time)
        *duration = static_cast<long>(call->end_time - call->start_time);
}

// Measures up to the present, unlike line_call_times, which needs end_time. A missing or
// unanswered call has age 0.
long line_call_age(const struct call *call)
{
    long now = static_cast<long>(line_clock());
    return call && call->start_time > 0 ? now - static_cast<long>(call->start_time) : 0;
}

// Set call->end_time before calling this, or the duration is wrong. Both senders are called, but
// each tests its own dialect, so at most one record goes out and oldui gets none.
void line_ended_call_cdr(struct line *line, struct call *call, const struct line_names *names)
{
    long start, duration;
    line_call_times(call, &start, &duration);
    int in = line_call_incoming(call);
    line_cdr_default(line, in ? "I" : "O", names, start, duration);
    line_cdr_newui(line, in ? "IN" : "OUT", names, start, duration);
}

void line_show_idle(struct line *line)
{
    if (line_dialect_default()) {
        line_ui_cmd(line, "idle");
        line_show_pending_call(line);
    } else if (line_dialect_newui()) {
        line_show_pending_call(line);
    }
}

// The end time is stamped in every dialect and before any record is built. The default dialect
// shows the pending call before the record, newui after it, and oldui gets no words here.
void line_hang_up_words(struct line *line)
{
    struct call *call = line->cur_call;
    if (call)
        call->end_time = line_clock();
    struct line_names names;
    line_take_names(line, &names);
    if (line_dialect_default()) {
        line_ui_cmd(line, "idle");
        line_show_pending_call(line);
        line_ended_call_cdr(line, call, &names);
    } else if (line_dialect_newui()) {
        line_ended_call_cdr(line, call, &names);
        line_show_pending_call(line);
    }
}

// The caller supplies the names, so the call need not be the line's current one. Unlike the
// hang-up words, this also informs an oldui controller, and the pending call is not shown.
void line_call_end_words(struct line *line, struct call *call, const struct line_names *names)
{
    if (call)
        call->end_time = line_clock();
    if (line_dialect_default()) {
        line_ui_cmd(line, "bz");
        line_ui_cmd(line, "display CALL END");
        line_ended_call_cdr(line, call, names);
    } else if (line_dialect_newui()) {
        line_ended_call_cdr(line, call, names);
    } else {
        line_ui_cmd(line, "REASON CALLEND");
        line_ui_cmd(line, "hu");
    }
}

// detail_fmt is used as a printf format in newui only and must take a string, a string and a long,
// in that order: number, name, duration. The pending call and the alias state follow in every
// dialect.
void line_report_call(struct line *line, const char *detail_fmt)
{
    struct line_names names;
    line_take_names(line, &names);
    long duration = line_call_age(line->cur_call);
    if (line_dialect_default())
        line_cmdf(line, "callstate %s,%s,%ld", names.number, names.name, duration);
    else if (line_dialect_newui())
        line_detail(line, detail_fmt, names.number, names.name, duration);
    line_show_pending_call(line);
    report_used_alias_state(line, "USED", names.number);
}
