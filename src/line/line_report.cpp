// line_report: the texts a line sends about its calls (see line_report.h).
#include "line/line_report.h"

#include "app/app.h"
#include "line/line.h"
#include "line/line_int.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"

#include <cstdio>
#include <cstring>

#define NAME_SIZE 256   // caller-name buffers [bytes], at most 255 characters
#define NAME_RING 4     // buffers per getter, so one word may name several calls
#define REPORT_SIZE 512 // account and pending-call lines [bytes]

// ---------------------------------------------------------------------------
// Helpers

// The length of what snprintf wrote into a buffer of `size` bytes.
static int written(int n, size_t size)
{
    if (n < 0)
        return 0;
    return n >= static_cast<int>(size) ? static_cast<int>(size) - 1 : n;
}

static char *name_buffer(char (*ring)[NAME_SIZE], int *next)
{
    char *buf = ring[*next];
    *next = (*next + 1) % NAME_RING;
    return buf;
}

// A display name as the words show it: the text between the first double
// quote and the next one (or the end), else the whole name.
static const char *display_of(const char *display, char *out)
{
    if (!display || !*display) {
        out[0] = '\0';
        return out;
    }
    const char *quote = strchr(display, '"');
    if (!quote)
        return line_ui_safe_text(out, NAME_SIZE, display);
    const char *start = quote + 1;
    const char *end = strchr(start, '"');
    size_t n = end ? static_cast<size_t>(end - start) : strlen(start);
    if (n > NAME_SIZE - 1)
        n = NAME_SIZE - 1;
    char tmp[NAME_SIZE];
    memcpy(tmp, start, n);
    tmp[n] = '\0';
    return line_ui_safe_text(out, NAME_SIZE, tmp);
}

static const char *dialog_call_id(const struct call *call)
{
    if (!call || !call->dialog || !call->dialog->call_id)
        return "";
    return call->dialog->call_id;
}

static const char *remote_user(const struct call *call)
{
    if (!call || !call->dialog || !call->dialog->remote_uri || !call->dialog->remote_uri->url)
        return nullptr;
    return call->dialog->remote_uri->url->username;
}

// "LINE%d <word> <number>", with the Call-ID in console-phone mode.
static void send_account_line(struct line *line, int index, const char *word,
                              const char *number, const struct call *call)
{
    char safe[NAME_SIZE];
    char text[REPORT_SIZE];
    line_ui_safe_text(safe, sizeof safe, number);
    if (gi_cs_phone)
        snprintf(text, sizeof text, "LINE%d %s %s,%s", index, word, safe, dialog_call_id(call));
    else
        snprintf(text, sizeof text, "LINE%d %s %s", index, word, safe);
    line_ui_cmd(line, text);
}

// The account a call belongs to in multi-server or multi-number mode, as the
// "LINE%d" words count them. 0 with *index, -1 when the call has none.
static int account_index(const struct call *call, int *index)
{
    if (gi_mul_svr && call && call->alias) {
        *index = call->alias->i_id - 1;
        return 0;
    }
    if (gi_mul_num && call && call->contact) {
        *index = call->contact->id + 1;
        return 0;
    }
    return -1;
}

static void detail_append(struct line *line, const char *text)
{
    size_t used = strnlen(line->ui_detail, LINE_UI_DETAIL_SIZE - 1);
    snprintf(line->ui_detail + used, LINE_UI_DETAIL_SIZE - used, "%s", text);
}

// ---------------------------------------------------------------------------
// CCP/1.0 messages

int build_ccp_message(char *buf, const char *name, const char *body)
{
    return written(snprintf(buf, LINE_UI_CCP_SIZE, "%s CCP/1.0\n%s\n", name, body),
                   LINE_UI_CCP_SIZE);
}

int build_state_message(char *buf, const char *state, const char *detail)
{
    char body[LINE_UI_STATE_BODY];
    snprintf(body, sizeof body, "phone-state: %s\n%s\n", state, detail ? detail : "");
    return build_ccp_message(buf, "STATE", body);
}

int build_cdr(char *buf, const char *direction, const char *number, const char *name,
              long start, long duration)
{
    char body[LINE_UI_INFO_BODY];
    char safe_number[NAME_SIZE];
    char safe_name[NAME_SIZE];
    snprintf(body, sizeof body,
             "info-type: CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %ld\nduration: %ld\n",
             direction, line_ui_safe_text(safe_number, sizeof safe_number, number),
             line_ui_safe_text(safe_name, sizeof safe_name, name), start, duration);
    return build_ccp_message(buf, "INFO", body);
}

int build_register_state(char *buf, const char *state)
{
    char body[LINE_UI_INFO_BODY];
    snprintf(body, sizeof body, "info-type: REGISTER\nstate: %s\n", state);
    return build_ccp_message(buf, "INFO", body);
}

// ---------------------------------------------------------------------------
// Default-dialect records and reports

int get_line_id(struct line *line)
{
    if (gi_mul_svr)
        return line->cur_alias ? line->cur_alias->i_id - 1 : -1;
    if (gi_mul_num) {
        if (!line->cur_call || !line->cur_call->contact)
            return -1;
        return line->cur_call->contact->id + 1;
    }
    return -1;
}

int build_cdr_1(struct line *line, const char *direction, const char *number,
                const char *name, long start, long duration)
{
    char safe_number[NAME_SIZE];
    char safe_name[NAME_SIZE];
    line_ui_safe_text(safe_number, sizeof safe_number, number);
    line_ui_safe_text(safe_name, sizeof safe_name, name);
    int id = get_line_id(line);
    int n;
    if (id != -1 && (gi_mul_svr || gi_mul_num))
        n = snprintf(gs_buffer, GS_BUFFER_SIZE, "CDR %s #%d%s \"%s\" %ld %ld", direction, id,
                     safe_number, safe_name, start, duration);
    else
        n = snprintf(gs_buffer, GS_BUFFER_SIZE, "CDR %s %s \"%s\" %ld %ld", direction,
                     safe_number, safe_name, start, duration);
    return written(n, GS_BUFFER_SIZE);
}

void report_used_alias_state(struct line *line, const char *word, const char *number)
{
    int index;
    if (account_index(line->cur_call, &index) == 0)
        send_account_line(line, index, word, number, line->cur_call);
}

int show_pending_call(void *record, void *line_arg)
{
    struct call *call = static_cast<struct call *>(record);
    struct line *line = static_cast<struct line *>(line_arg);
    const char *state = call->flags == 1 ? "INCOMING" : "PENDING";
    const char *number = call_get_user_name(call);
    int index;
    if (account_index(call, &index) == 0) {
        send_account_line(line, index, state, number, call);
    } else if (gi_p2p && !call->alias) {
        char text[REPORT_SIZE];
        snprintf(text, sizeof text, "LINE1 %s P2P", state);
        line_ui_cmd(line, text);
    }
    return 0;
}

void line_show_pending_call(struct line *line)
{
    char text[REPORT_SIZE];
    if (line->pending_calls.count > 0) {
        if (gi_pending_lbc) {
            line_ui_cmd(line, "LINEX NOPEND");
            klist_do(&line->pending_calls, line, show_pending_call);
            return;
        }
        struct call *first = static_cast<struct call *>(klist_first(&line->pending_calls));
        const char *number = call_get_user_name(first);
        if (gi_old_ui == LINE_UI_DEFAULT) {
            snprintf(text, sizeof text, "SCRI %s pending", number);
            line_ui_cmd(line, text);
            line_ui_cmd(line, "LED:ON");
        } else if (gi_old_ui == LINE_UI_NEWUI) {
            snprintf(text, sizeof text, "pending: %s\n", number);
            detail_append(line, text);
        }
        return;
    }
    if (gi_old_ui == LINE_UI_DEFAULT) {
        line_ui_cmd(line, "SCRI");
        line_ui_cmd(line, "LED:OFF");
    } else if (gi_old_ui == LINE_UI_NEWUI) {
        detail_append(line, "pending: \n");
    }
    if (gi_mul_svr || gi_mul_num)
        line_ui_cmd(line, "LINEX NOPEND");
}

// ---------------------------------------------------------------------------
// Caller names

const char *call_get_display_name(struct call *call)
{
    static char ring[NAME_RING][NAME_SIZE];
    static int next;
    char *out = name_buffer(ring, &next);
    out[0] = '\0';
    if (!call || !call->dialog || !call->dialog->remote_uri)
        return out;
    return display_of(call->dialog->remote_uri->displayname, out);
}

const char *call_get_user_name(struct call *call)
{
    static char ring[NAME_RING][NAME_SIZE];
    static int next;
    char *out = name_buffer(ring, &next);
    return line_ui_safe_text(out, NAME_SIZE, remote_user(call));
}

const char *line_get_display_name(struct line *line)
{
    static char ring[NAME_RING][NAME_SIZE];
    static int next;
    char *out = name_buffer(ring, &next);
    out[0] = '\0';
    struct call *call = line->cur_call;
    if (!call || !call->dialog)
        return out;
    if (call->pai_display)
        return line_ui_safe_text(out, NAME_SIZE, call->pai_display);
    if (!call->dialog->remote_uri)
        return out;
    return display_of(call->dialog->remote_uri->displayname, out);
}

const char *line_get_user_name(struct line *line)
{
    static char ring[NAME_RING][NAME_SIZE];
    static int next;
    char *out = name_buffer(ring, &next);
    struct call *call = line->cur_call;
    const char *user;
    if (call && call->dialog) {
        user = call->pai_user ? call->pai_user : call->rpid_display;
        if (!user)
            user = remote_user(call);
    } else {
        user = line->dial_number;
    }
    return line_ui_safe_text(out, NAME_SIZE, user);
}
