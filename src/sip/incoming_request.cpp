// incoming_request: incoming requests other than INVITE (CANCEL, INFO,
// REGISTER, BYE, OPTIONS, NOTIFY, and REFER and MESSAGE among the others),
// each answered through its own server transaction; what they mean goes to
// the line as events and words. Also the answers both request modules send.
//
// Every text from the request that goes into a word for the line
// controller has its control characters blanked first (sip_word_text): a
// peer cannot put a second word, or a cut one, on the controller's link.
#include "sip/sip_int.h"

#include "app/app.h"
#include "line/line.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/contact.h"
#include "sip/ct_session.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/phone_call.h"
#include "sip/sip_build.h"
#include "sip/sip_build_resp.h"
#include "sip/sip_send.h"
#include "syscfg.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <time.h>

#define ALLOW_METHODS "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE"
#define REGISTER_ANSWER_EXPIRES "300" // [s] Expires of our 200 to a REGISTER
#define TEL_EVENT_TYPE "audio/telephone-event"
#define INFO_DTMF_COUNTER_WRAP 10     // "DTMF %d" of bodiless telephone events runs 0..9
#define MESSAGE_WORD_MAX 1023         // characters of a "MSG" word
#define NOTIFY_DATE_SIZE 64           // [bytes] the Date of our 200 to a NOTIFY
// The store key that lets a received REFER call any target; otherwise only
// the account's domain, proxy or registrar, or the dialog's far end.
#define REFER_ANY_TARGET_KEY "SIP_REFER_ANY_TARGET"

// Kinds of the "event" header (get_header_byname).
#define EVENT_REFER 1
#define EVENT_MESSAGE_SUMMARY 2

// The telephone-event counter of bodiless INFO requests, over the whole
// program.
static int info_dtmf_counter;

// --- answers --------------------------------------------------------------------

static struct phone *trans_phone(osip_transaction_t *tr)
{
    struct app *app = sip_trans_app(tr);
    return app ? &app->phone : nullptr;
}

int sip_answer_new_tag(osip_message_t *answer)
{
    if (!answer || !answer->to)
        return -1;
    char *tag = osip_call_id_new_random();
    if (!tag)
        return -1;
    return osip_to_set_tag(answer->to, tag) == 0 ? 0 : -1;
}

int sip_answer_send(osip_transaction_t *tr, osip_message_t *answer)
{
    if (!answer)
        return -1;
    osip_event_t *evt = tr ? osip_new_outgoing_sipmessage(answer) : nullptr;
    if (!evt) {
        klog("answer %d not sent", answer->status_code);
        osip_message_free(answer);
        return -1;
    }
    evt->transactionid = tr->transactionid;
    if (osip_transaction_add_event(tr, evt) != 0) {
        klog("answer %d not sent", answer->status_code);
        osip_event_free(evt); // frees the answer with it
        return -1;
    }
    return 0;
}

// A built answer, or null after the log line.
static osip_message_t *answer_new(osip_transaction_t *tr, osip_message_t *request, int status,
                                  int random_tag)
{
    osip_message_t *answer = nullptr;
    if (build_response_msg(&answer, request, trans_phone(tr), status) != 0 || !answer) {
        kwarn("build %d response error!", status);
        return nullptr;
    }
    if (random_tag)
        sip_answer_new_tag(answer);
    return answer;
}

int sip_answer_status(osip_transaction_t *tr, osip_message_t *request, int status,
                      int random_tag)
{
    osip_message_t *answer = answer_new(tr, request, status, random_tag);
    return answer ? sip_answer_send(tr, answer) : -1;
}

static void answer_allow(osip_message_t *answer)
{
    osip_message_set_allow(answer, ALLOW_METHODS);
}

int sip_source_admitted(struct app *app, struct alias *alias)
{
    if (!alias)
        return 1;
    return alias_trunk_gw_admits(alias, app ? app->last_source : "");
}

char *sip_word_text(char *dst, size_t size, const char *src, size_t len)
{
    if (!dst || size == 0)
        return dst;
    size_t n = src ? (len < size - 1 ? len : size - 1) : 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        dst[i] = (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    dst[n] = '\0';
    return dst;
}

// A NUL-terminated clean copy of a text for a word.
static const char *word_text(char *dst, size_t size, const char *src)
{
    return sip_word_text(dst, size, src, src ? strlen(src) : 0);
}

// Formats a word (cut to MESSAGE_WORD_MAX characters) and queues it for the
// line; the line's link cuts it further to what the controller reads.
static void line_word(struct line *line, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

static void line_word(struct line *line, const char *format, ...)
{
    char word[MESSAGE_WORD_MAX + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(word, sizeof(word), format, args);
    va_end(args);
    sip_line_ops->ui_cmd(line, word);
}

// --- small readers ---------------------------------------------------------------

static struct line *call_line(struct call *call)
{
    return call ? static_cast<struct line *>(obj_find_parent(call, "line")) : nullptr;
}

static const char *request_user(osip_message_t *request)
{
    if (!request || !request->req_uri || !request->req_uri->username ||
        !request->req_uri->username[0])
        return nullptr;
    return request->req_uri->username;
}

static struct group *group_of_user(struct phone *phone, const char *user)
{
    if (!phone || !user)
        return nullptr;
    return static_cast<struct group *>(
        klist_search_ex(&phone->groups, const_cast<char *>(user), group_search_by_alias));
}

static struct alias *alias_of_user(struct group *group, const char *user)
{
    if (!group || !user)
        return nullptr;
    return static_cast<struct alias *>(
        klist_search_ex(&group->aliases, const_cast<char *>(user), alias_cmp));
}

// The first body of a request as a NUL-terminated text of the stack, or null.
static const char *body_text(osip_message_t *request)
{
    osip_body_t *body = nullptr;
    if (osip_message_get_body(request, 0, &body) < 0 || !body || !body->body)
        return nullptr;
    return body->body;
}

static const char *header_value(osip_message_t *msg, const char *name)
{
    osip_header_t *header = nullptr;
    if (osip_message_header_get_byname(msg, name, 0, &header) < 0 || !header)
        return nullptr;
    return header->hvalue;
}

const char *get_mid(osip_message_t *request)
{
    const char *mid = request ? header_value(request, "message-id") : nullptr;
    return mid ? mid : "0";
}

int get_header_byname(osip_message_t *request, const char *name)
{
    const char *value = request && name ? header_value(request, name) : nullptr;
    if (!value)
        return -1;
    if (strncasecmp(value, "refer", 5) == 0)
        return EVENT_REFER;
    if (strcasecmp(value, "message-summary") == 0)
        return EVENT_MESSAGE_SUMMARY;
    return -1;
}

// --- CANCEL ------------------------------------------------------------------------

// The missed-call record of a waiting call whose caller gave up.
static void send_missed_call(struct phone *phone, struct line *line, struct call *call,
                             osip_message_t *cancel)
{
    const char *user = sip_line_ops->call_user_name(call);
    const char *name = sip_line_ops->call_display_name(call);
    char user_copy[LINE_UI_WORD_MAX + 1];
    char name_copy[LINE_UI_WORD_MAX + 1];
    word_text(user_copy, sizeof(user_copy), user);
    word_text(name_copy, sizeof(name_copy), name);
    if (gi_old_ui == LINE_UI_OLDUI)
        return;
    if (gi_old_ui == LINE_UI_NEWUI) {
        char buf[LINE_UI_CCP_SIZE];
        sip_line_ops->build_cdr(buf, "IN", user_copy, name_copy, 0, 0);
        sip_line_ops->ui_cmd(line, buf);
        return;
    }
    struct group *group = group_of_user(phone, user_copy);
    if (!group)
        group = static_cast<struct group *>(klist_first(&phone->groups));
    struct alias *alias = alias_of_user(group, request_user(cancel));
    if (!alias)
        return;
    if (gi_mul_svr)
        line_word(line, "CDR I #%d%s \"%s\" %d %d", alias->i_id - 1, user_copy, name_copy, 0, 0);
    else
        line_word(line, "CDR I %s \"%s\" %d %d", user_copy, name_copy, 0, 0);
}

void nist_cancel_received(int, osip_transaction_t *tr, osip_message_t *cancel)
{
    struct phone *phone = trans_phone(tr);
    if (!phone || !cancel)
        return;
    struct call *call = phone_search_call_by_dialog_uas(phone, cancel);
    if (!call) {
        sip_answer_status(tr, cancel, 481, 0);
        return;
    }
    sip_answer_status(tr, cancel, 200, 0);
    if (call->inv_trans && call->dialog) {
        osip_message_t *terminated = answer_new(call->inv_trans, call->inv_trans->orig_request, 487, 0);
        if (terminated) {
            osip_to_set_tag(terminated->to, osip_strdup(call->dialog->local_tag));
            sip_answer_send(call->inv_trans, terminated);
        }
    }
    struct line *line = call_line(call);
    if (!line)
        return;
    if (line->cur_call == call) {
        sip_line_ops->raise_event(line, lne_call_end);
        // The ringing handlers normally release the call themselves.
        if (line->cur_call == call) {
            phone_close_media(phone, call);
            call_destroy(call);
            line->cur_call = nullptr;
        }
        return;
    }
    send_missed_call(phone, line, call, cancel);
    call_close_media(call);
    klist_remove_get(&line->pending_calls, call, call_simple_cmp);
    call_destroy(call);
    sip_line_ops->raise_event(line, lne_refresh);
}

// --- INFO ----------------------------------------------------------------------------

// A line of an INFO body: [start, end) of text that ended at a carriage
// return (or the whole body when it has none).
struct body_line {
    const char *start;
    size_t len;
};

// The value after the first `sep` of the line, leading blanks skipped, up to
// the line's end; 0 when there is no separator or nothing after it.
static int line_value(const struct body_line *line, char sep, struct body_line *value)
{
    const char *found = static_cast<const char *>(memchr(line->start, sep, line->len));
    if (!found)
        return 0;
    const char *start = found + 1;
    const char *end = line->start + line->len;
    while (start < end && *start == ' ')
        start++;
    if (start == end)
        return 0;
    value->start = start;
    value->len = static_cast<size_t>(end - start);
    return 1;
}

static int line_begins(const struct body_line *line, const char *word)
{
    size_t n = strlen(word);
    return line->len >= n && strncasecmp(line->start, word, n) == 0;
}

// One key: a single character of [0-9A-D*#]; blanks and control characters
// after it are ignored.
static int dtmf_key(const struct body_line *value, char *key)
{
    size_t len = value->len;
    while (len > 1 && static_cast<unsigned char>(value->start[len - 1]) <= ' ')
        len--;
    char c = value->start[0];
    if (len != 1 || !(isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'D') ||
                      c == '*' || c == '#'))
        return 0;
    *key = c;
    return 1;
}

// What one body line meant for the reading.
enum info_line_result {
    INFO_LINE_OTHER = 0,   // not a key line: the next line is read
    INFO_LINE_SENT = 1,    // its word was sent: the reading ends
    INFO_LINE_REFUSED = 2  // a key line whose value is refused: the reading ends
};

static int info_line(const struct body_line *line, struct line *target)
{
    struct body_line value;
    if (line_begins(line, "signal")) {
        if (!line_value(line, '=', &value))
            return INFO_LINE_OTHER;
        char key;
        if (!dtmf_key(&value, &key)) {
            klog("INFO Signal is not one key: ignored");
            return INFO_LINE_REFUSED;
        }
        line_word(target, "DTMF %c", key);
        return INFO_LINE_SENT;
    }
    if (line_begins(line, "calling-number")) {
        if (!line_value(line, ':', &value))
            return INFO_LINE_OTHER;
        char number[LINE_UI_WORD_MAX + 1];
        sip_word_text(number, sizeof(number), value.start, value.len);
        line_word(target, "SCRI %s pending", number);
        return INFO_LINE_SENT;
    }
    if (line_begins(line, "stop CallWaitingTone")) {
        sip_line_ops->ui_cmd(target, "SCRI");
        return INFO_LINE_SENT;
    }
    return INFO_LINE_OTHER;
}

int parse_sip_body(const char *body, struct line *line)
{
    if (!body || !line)
        return -1;
    const char *p = body;
    const char *cr = strchr(p, '\r');
    if (!cr) {
        // Without any carriage return the whole body is the one line.
        struct body_line whole = {p, strlen(p)};
        return info_line(&whole, line) == INFO_LINE_SENT ? 0 : -1;
    }
    // Only lines ended by a carriage return are read: text after the last
    // one is not.
    while (cr) {
        struct body_line current = {p, static_cast<size_t>(cr - p)};
        int result = info_line(&current, line);
        if (result != INFO_LINE_OTHER)
            return result == INFO_LINE_SENT ? 0 : -1;
        p = cr + 1;
        if (*p == '\n')
            p++;
        // Blanks before the next line are skipped, but of several one stays.
        size_t blanks = 0;
        while (p[blanks] == ' ')
            blanks++;
        p += blanks > 1 ? blanks - 1 : blanks;
        cr = strchr(p, '\r');
    }
    return -1;
}

static int content_type_begins(osip_message_t *request, const char *prefix)
{
    char *type = nullptr;
    if (!request->content_type || osip_content_type_to_str(request->content_type, &type) != 0 ||
        !type)
        return 0;
    int match = strncasecmp(type, prefix, strlen(prefix)) == 0;
    osip_free(type);
    return match;
}

void nist_info_received(int, osip_transaction_t *tr, osip_message_t *info)
{
    struct app *app = sip_trans_app(tr);
    if (!app || !info)
        return;
    struct call *call = phone_search_call_by_dialog_uas(&app->phone, info);
    if (!call) {
        sip_answer_status(tr, info, 481, 0);
        return;
    }
    if (!sip_source_admitted(app, call->alias)) {
        klog("INFO from %s refused: not a trusted gateway", app->last_source);
        sip_answer_status(tr, info, 403, 0);
        return;
    }
    struct line *line = call_line(call);
    const char *body = body_text(info);
    if (!body && content_type_begins(info, TEL_EVENT_TYPE) && line) {
        line_word(line, "DTMF %d", info_dtmf_counter);
        info_dtmf_counter = (info_dtmf_counter + 1) % INFO_DTMF_COUNTER_WRAP;
    }
    if (body && line)
        parse_sip_body(body, line);
    sip_answer_status(tr, info, 200, 0);
}

// --- REGISTER ----------------------------------------------------------------------

void nist_register_received(int, osip_transaction_t *tr, osip_message_t *request)
{
    if (!request)
        return;
    osip_message_t *answer = answer_new(tr, request, 200, 0);
    if (!answer)
        return;
    osip_message_set_expires(answer, REGISTER_ANSWER_EXPIRES);
    answer_allow(answer);
    sip_answer_send(tr, answer);
}

// --- BYE -----------------------------------------------------------------------------

void nist_bye_received(int, osip_transaction_t *tr, osip_message_t *bye)
{
    struct app *app = sip_trans_app(tr);
    if (!app || !bye)
        return;
    struct phone *phone = &app->phone;
    // The calls of a transfer session first: the session releases them.
    struct ct_session *session = phone_search_ct_session_by_dialog_uas(phone, bye);
    if (session) {
        struct call *first = ct_session_get_first_call(session);
        struct call *of = first && call_dialog_uas_cmp(first, bye) == 0
                              ? first
                              : ct_session_get_second_call(session);
        if (!sip_source_admitted(app, of ? of->alias : nullptr)) {
            klog("BYE from %s refused: not a trusted gateway", app->last_source);
            sip_answer_status(tr, bye, 403, 0);
            return;
        }
        sip_answer_status(tr, bye, 200, 0);
        if (of == first)
            ct_session_first_call_bye(session);
        else
            ct_session_second_call_bye(session);
        return;
    }
    struct call *call = phone_search_call_by_dialog_uas(phone, bye);
    if (!call) {
        sip_answer_status(tr, bye, gi_pmode == 1 ? 200 : 481, 0);
        return;
    }
    if (!sip_source_admitted(app, call->alias)) {
        klog("BYE from %s refused: not a trusted gateway", app->last_source);
        sip_answer_status(tr, bye, 403, 0);
        return;
    }
    sip_answer_status(tr, bye, 200, 0);
    struct line *line = call_line(call);
    if (!line)
        return;
    if (line->cur_call == call) {
        // Off the pending list before the event whose handler may release
        // the call.
        int listed = klist_remove_get(&line->pending_calls, call, call_simple_cmp) != nullptr;
        sip_line_ops->raise_event(line, lne_call_end);
        if (listed)
            sip_line_ops->show_pending_call(line);
        return;
    }
    call_close_media(call);
    // While HOLDING, the line's refresh handler releases the held call: the
    // mark tells it which one ended.
    call->remote_ended = 1;
    if (line->nm_state != LS_HOLDING) {
        klist_remove_get(&line->pending_calls, call, call_simple_cmp);
        call_destroy(call);
    }
    sip_line_ops->raise_event(line, lne_refresh);
}

// --- OPTIONS -------------------------------------------------------------------------

void nist_options_received(int, osip_transaction_t *tr, osip_message_t *options)
{
    struct phone *phone = trans_phone(tr);
    if (!phone || !options)
        return;
    const char *user = request_user(options);
    if (!user) {
        sip_answer_status(tr, options, 400, 1);
        return;
    }
    struct group *group = group_of_user(phone, user);
    if (!group || group->lines.count == 0) {
        sip_answer_status(tr, options, 404, 1);
        return;
    }
    osip_message_t *answer = answer_new(tr, options, 200, 1);
    if (!answer)
        return;
    set_contact(answer, group);
    answer_allow(answer);
    sip_answer_send(tr, answer);
}

// --- NOTIFY ----------------------------------------------------------------------------

// Reads the message-summary body. 0 with *waiting and *count (-1: not
// given), -1 for a Voice-Message line without ":" or "/".
static int read_summary(const char *body, int *waiting, int *count)
{
    *waiting = -1;
    *count = -1;
    const char *p = body;
    while (*p && isspace(static_cast<unsigned char>(*p)))
        p++;
    // Text after the last line feed is not read.
    for (const char *lf = strchr(p, '\n'); lf; p = lf + 1, lf = strchr(p, '\n')) {
        size_t len = static_cast<size_t>(lf - p);
        if (len >= 16 && strncasecmp(p, "Messages-Waiting", 16) == 0) {
            const char *colon = static_cast<const char *>(memchr(p, ':', len));
            const char *v = colon ? colon + 1 : lf;
            while (v < lf && isspace(static_cast<unsigned char>(*v)))
                v++;
            *waiting = (lf - v >= 3 && strncasecmp(v, "yes", 3) == 0) ? 1 : 0;
            continue;
        }
        if ((len >= 13 && strncasecmp(p, "Voice-Message", 13) == 0) ||
            (len >= 9 && strncasecmp(p, "Voicemail", 9) == 0)) {
            const char *colon = static_cast<const char *>(memchr(p, ':', len));
            const char *slash = colon ? static_cast<const char *>(
                                            memchr(colon, '/', static_cast<size_t>(lf - colon)))
                                      : nullptr;
            if (!slash)
                return -1;
            *count = atoi(colon + 1); // stops at the "/"
            return 0;
        }
    }
    return 0;
}

// The word for the summary, or "" for none.
static void summary_word(char *word, size_t size, int waiting, int count, struct phone *phone,
                         struct alias *alias)
{
    char base[32] = "";
    if (waiting == 1 && count == -1)
        snprintf(base, sizeof(base), "MWI1");
    else if ((waiting == 0 && count == -1) || count == 0)
        snprintf(base, sizeof(base), "MWI");
    else if (count > 0 && phone->mwi)
        snprintf(base, sizeof(base), "MWI%d", count);
    word[0] = '\0';
    if (!base[0])
        return;
    if (gi_mul_svr) {
        if (alias)
            snprintf(word, size, "LINE%d %s", alias->i_id - 1, base);
        return;
    }
    snprintf(word, size, "%s", base);
}

int process_notify_for_message_summary(int, osip_transaction_t *tr, osip_message_t *notify)
{
    struct phone *phone = trans_phone(tr);
    const char *body = notify ? body_text(notify) : nullptr;
    if (!phone || !body)
        return -1;
    int waiting, count;
    if (read_summary(body, &waiting, &count) != 0)
        return -1;
    const char *user = request_user(notify);
    struct group *group = group_of_user(phone, user);
    if (!group)
        return -1;
    struct line *line = static_cast<struct line *>(klist_first(&group->lines));
    if (!line || gi_old_ui != LINE_UI_DEFAULT)
        return 0;
    char word[64];
    summary_word(word, sizeof(word), waiting, count, phone, alias_of_user(group, user));
    if (word[0])
        sip_line_ops->ui_cmd(line, word);
    return 0;
}

// 1 when the host text `addr` ("host[:port]") names the IPv4 address `ip`.
static int host_is(struct app *app, const char *addr, const char *ip)
{
    if (!addr || !*addr)
        return 0;
    const char *host = get_client_ip(addr);
    struct in_addr in;
    if (inet_pton(AF_INET, host, &in) != 1)
        in.s_addr = resolver_lookup(&app->resolver, host);
    if (in.s_addr == 0)
        return 0;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in, dotted, sizeof(dotted));
    return strcmp(dotted, ip) == 0;
}

// A message-summary NOTIFY is taken only in the dialog of one of our
// SUBSCRIBEs (its To tag is the From tag of our SUBSCRIBE) or from a
// registrar's address.
static int summary_trusted(struct app *app, osip_message_t *notify)
{
    char ip[APP_LAST_SOURCE_LEN];
    snprintf(ip, sizeof(ip), "%s", app->last_source);
    char *colon = strchr(ip, ':');
    if (colon)
        *colon = '\0';
    const char *to_tag = nullptr;
    osip_generic_param_t *tag = nullptr;
    if (notify->to && osip_to_get_tag(notify->to, &tag) == 0 && tag)
        to_tag = tag->gvalue;
    if (host_is(app, app->phone.registrar, ip))
        return 1;
    for (struct klist_node *g = app->phone.groups.head; g; g = g->next) {
        struct group *group = static_cast<struct group *>(g->element);
        for (struct klist_node *a = group->aliases.head; a; a = a->next) {
            struct alias *alias = static_cast<struct alias *>(a->element);
            if (to_tag && alias->mwi_from_tag && strcmp(alias->mwi_from_tag, to_tag) == 0)
                return 1;
            if (host_is(app, alias->registrar, ip))
                return 1;
        }
    }
    return 0;
}

static void answer_with_date(osip_transaction_t *tr, osip_message_t *notify)
{
    osip_message_t *answer = answer_new(tr, notify, 200, 0);
    if (!answer)
        return;
    char date[NOTIFY_DATE_SIZE];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(date, sizeof(date), "%a,  %d  %b  %Y  %H:%M:%S GMT", &local);
    osip_message_set_header(answer, "Date", date);
    sip_answer_send(tr, answer);
}

// The status of a NOTIFY's message fragment ("SIP/2.0 200 OK"), or -1.
static int sipfrag_status(osip_message_t *notify)
{
    osip_body_t *body = nullptr;
    if (osip_message_get_body(notify, 0, &body) != 0 || !body || !body->body ||
        body->length < 11 || strncasecmp(body->body, "SIP/2.0 ", 8) != 0)
        return -1;
    const char *code = body->body + 8;
    if (!isdigit((unsigned char)code[0]) || !isdigit((unsigned char)code[1]) ||
        !isdigit((unsigned char)code[2]))
        return -1;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// The outcome of our REFER: a NOTIFY with the Event exactly "refer" on the
// transferred call of a session that sent the REFER.
static void refer_progress(struct app *app, osip_message_t *notify)
{
    const char *event = header_value(notify, "event");
    if (!event || strcasecmp(event, "refer") != 0)
        return;
    struct ct_session *session = phone_search_ct_session_by_dialog_uas(&app->phone, notify);
    struct call *first = ct_session_get_first_call(session);
    if (!session || ct_session_get_role(session) != 0 || !first ||
        call_dialog_uas_cmp(first, notify) != 0)
        return;
    ct_session_notify_result(session, sipfrag_status(notify));
}

void nist_notify_received(int type, osip_transaction_t *tr, osip_message_t *notify)
{
    struct app *app = sip_trans_app(tr);
    if (!app || !notify)
        return;
    int kind = get_header_byname(notify, "event");
    if (kind == EVENT_MESSAGE_SUMMARY) {
        if (!summary_trusted(app, notify)) {
            klog("message-summary NOTIFY from %s refused: no subscription of ours",
                 app->last_source);
            sip_answer_status(tr, notify, 403, 0);
            return;
        }
        answer_with_date(tr, notify);
        process_notify_for_message_summary(type, tr, notify);
        return;
    }
    if (kind == EVENT_REFER) {
        sip_answer_status(tr, notify, 200, 1);
        refer_progress(app, notify);
        return;
    }
    // Neither: no answer; the transaction ends on its own.
}

// --- REFER and MESSAGE --------------------------------------------------------------

// 1 when `host` is one of the account's own servers or its domain, or the
// far end of the call's dialog.
static int refer_host_allowed(struct call *call, const char *host)
{
    struct alias *alias = call->alias;
    const char *own[] = {alias ? alias->domain : nullptr, alias ? alias->proxy : nullptr,
                         alias ? alias->registrar : nullptr};
    for (const char *text : own)
        if (text && *text && strcasecmp(get_client_ip(text), host) == 0)
            return 1;
    osip_dialog_t *dialog = call->dialog;
    const osip_to_t *peers[] = {dialog ? dialog->remote_uri : nullptr,
                                dialog ? dialog->remote_contact_uri : nullptr};
    for (const osip_to_t *peer : peers)
        if (peer && peer->url && peer->url->host && strcasecmp(peer->url->host, host) == 0)
            return 1;
    return 0;
}

// A Refer-To target is called only within the account's domain or servers,
// or at the dialog's far end, unless the store allows any target. A target
// without user part is a number at the registrar, so it passes.
static int refer_target_allowed(struct call *call, const char *refer_to)
{
    const char *any = getsyscfg(REFER_ANY_TARGET_KEY);
    if (any && strcmp(any, "1") == 0)
        return 1;
    osip_to_t *to = nullptr;
    if (osip_to_init(&to) != 0)
        return 0;
    int allowed = 0;
    if (osip_to_parse(to, refer_to) == 0 && to->url && to->url->host)
        allowed = !to->url->username || refer_host_allowed(call, to->url->host);
    osip_to_free(to);
    return allowed;
}

int refer_process(struct app *app, osip_message_t *refer, osip_transaction_t *tr)
{
    if (!app || !refer)
        return -1;
    struct call *call = phone_search_call_by_dialog_uas(&app->phone, refer);
    struct line *line = call_line(call);
    if (!call || !line || line->cur_call != call)
        return -1;
    if (!sip_source_admitted(app, call->alias)) {
        klog("REFER from %s refused: not a trusted gateway", app->last_source);
        sip_answer_status(tr, refer, 403, 1);
        return 0;
    }
    const char *refer_to = header_value(refer, "refer-to");
    if (!refer_to)
        return -1;
    if (!refer_target_allowed(call, refer_to)) {
        klog("REFER to a target outside the account's domain refused");
        sip_answer_status(tr, refer, 403, 1);
        return 0;
    }
    // One transfer of a call at a time: a second session would own the
    // same call.
    if (phone_search_ct_session_by_call(&app->phone, call)) {
        klog("REFER refused: the call is being transferred already");
        return -1;
    }
    if (phone_transfer_invite(&app->phone, line, refer_to) != 0)
        return -1;
    sip_answer_status(tr, refer, 202, 1);
    return 0;
}

int message_process(struct app *app, osip_message_t *message, osip_transaction_t *tr)
{
    if (!app || !message)
        return -1;
    const char *user = request_user(message);
    struct group *group = group_of_user(&app->phone, user);
    struct line *line = group ? static_cast<struct line *>(klist_first(&group->lines)) : nullptr;
    osip_body_t *body = nullptr;
    if (!line || osip_message_get_body(message, 0, &body) < 0 || !body || !body->body)
        return -1;

    char text[MESSAGE_WORD_MAX + 1];
    char mid[LINE_UI_WORD_MAX + 1];
    char from[LINE_UI_WORD_MAX + 1];
    sip_word_text(text, sizeof(text), body->body, body->length);
    word_text(mid, sizeof(mid), get_mid(message));
    word_text(from, sizeof(from), get_username_from_msg(message));
    struct alias *alias = alias_of_user(group, user);

    if (gi_mul_svr || gi_mul_num) {
        int n = 1;
        if (gi_mul_svr) {
            n = alias ? alias->i_id - 1 : 0;
        } else {
            struct contact *contact = get_contact_from_received_msg(message, alias);
            n = contact ? contact->id + 1 : 1;
        }
        line_word(line, "MSG#%d %s %s %s", n, from, mid, text);
    } else {
        line_word(line, "MSG %s %s %s", from, mid, text);
    }
    sip_answer_status(tr, message, 200, 1);
    return 0;
}

void nist_unknown_request_received(int, osip_transaction_t *tr, osip_message_t *request)
{
    struct app *app = sip_trans_app(tr);
    if (!app || !request || !request->sip_method)
        return;
    int result;
    if (strncmp(request->sip_method, "REFER", 5) == 0)
        result = refer_process(app, request, tr);
    else if (strncmp(request->sip_method, "MESSAGE", 7) == 0)
        result = message_process(app, request, tr);
    else
        return; // no answer: the transaction ends on its own
    if (result == -1)
        sip_answer_status(tr, request, 400, 1);
}
