// sip_adapt: our layer around libosip2 (see sip_adapt.h).
#include "sip/sip_adapt.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Defaults of the transaction timers [ms].
int retransmit_t1 = 500;
int retransmit_t2 = 4000;
int invite_ts_exp = 32000;
int non_invite_ts_exp = 32000;
int osip_pound_as_alphanum = 0;

static void tv_add_ms(struct timeval *tv, int64_t ms);
static void trace_nothing(const char *fi, int li, osip_trace_level_t level, const char *chfr,
                          va_list ap);
static size_t header_section_end(const char *text, size_t length);
static size_t keep_pound_in_uris(char *text, size_t length);
static void set_cached_text(osip_message_t *msg, const char *text, size_t length);

// --- settings -------------------------------------------------------------

void set_osip_timer_value(int t1, int t2, int non_invite_exp, int invite_exp)
{
    if (t1 > 0)
        retransmit_t1 = t1;
    if (t2 > 0)
        retransmit_t2 = t2;
    if (non_invite_exp > 0)
        non_invite_ts_exp = non_invite_exp;
    if (invite_exp > 0)
        invite_ts_exp = invite_exp;
    printf("t1=%d t2=%d iv_ts=%d non_iv_ts=%d\n", retransmit_t1, retransmit_t2, invite_ts_exp,
           non_invite_ts_exp);
    fflush(stdout);
}

int set_osip_pound_as_alphanum(int flag)
{
    if (flag)
        osip_pound_as_alphanum = 1;
    return flag;
}

int osip_is_alphanum(int c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return 1;
    return c == '#' && osip_pound_as_alphanum == 1;
}

// --- trace ----------------------------------------------------------------

static void trace_nothing(const char *, int, osip_trace_level_t, const char *, va_list) {}

void sip_adapt_silence_trace(void)
{
    // The library traces to standard output at every level by default; the
    // program writes its own diagnostics instead.
    osip_trace_initialize_func(END_TRACE_LEVEL, trace_nothing);
    for (int level = TRACE_LEVEL0; level < END_TRACE_LEVEL; level++)
        osip_trace_disable_level((osip_trace_level_t)level);
}

int sip_adapt_bind(osip_t *osip)
{
    if (osip == nullptr)
        return -1;
    sip_adapt_silence_trace();
    osip_set_message_callback(osip, OSIP_NICT_REQUEST_SENT_AGAIN, sip_adapt_nict_sent_again);
    return 0;
}

// --- timers ---------------------------------------------------------------

static void tv_add_ms(struct timeval *tv, int64_t ms)
{
    int64_t us = (int64_t)tv->tv_sec * 1000000 + tv->tv_usec + ms * 1000;
    if (us < 0)
        us = 0;
    tv->tv_sec = (time_t)(us / 1000000);
    tv->tv_usec = (suseconds_t)(us % 1000000);
}

// Changes a timer's length; a timer already armed (start set) moves with it.
static void retime(int *length, struct timeval *start, int new_length)
{
    if (start->tv_sec != -1)
        tv_add_ms(start, (int64_t)new_length - *length);
    *length = new_length;
}

int sip_trans_is_reliable(osip_transaction_t *tr)
{
    if (tr == nullptr || tr->topvia == nullptr)
        return 0;
    const char *proto = via_get_protocol(tr->topvia);
    return proto != nullptr && strncasecmp(proto, "TCP", 3) == 0;
}

void sip_trans_set_timers(osip_transaction_t *tr)
{
    if (tr == nullptr || sip_trans_is_reliable(tr))
        return;
    switch (tr->ctx_type) {
    case ICT:
        if (tr->ict_context == nullptr)
            return;
        retime(&tr->ict_context->timer_a_length, &tr->ict_context->timer_a_start, retransmit_t1);
        retime(&tr->ict_context->timer_b_length, &tr->ict_context->timer_b_start, invite_ts_exp);
        break;
    case NICT:
        if (tr->nict_context == nullptr)
            return;
        retime(&tr->nict_context->timer_e_length, &tr->nict_context->timer_e_start, retransmit_t1);
        retime(&tr->nict_context->timer_f_length, &tr->nict_context->timer_f_start,
               non_invite_ts_exp);
        tr->reserved6 = (void *)(intptr_t)retransmit_t1;
        break;
    case IST:
        if (tr->ist_context == nullptr)
            return;
        retime(&tr->ist_context->timer_g_length, &tr->ist_context->timer_g_start, retransmit_t1);
        break;
    default:
        break;
    }
}

void sip_adapt_nict_sent_again(int, osip_transaction_t *tr, osip_message_t *)
{
    // The library has just doubled timer E with its own ceiling of 4000 ms
    // (in Trying) or set it to 4000 ms (in Proceeding), and re-armed it from
    // now. In Trying we hold the doubling to the configured T2 instead.
    if (tr == nullptr || tr->nict_context == nullptr || sip_trans_is_reliable(tr))
        return;
    if (tr->state != NICT_TRYING)
        return;
    int previous = (int)(intptr_t)tr->reserved6;
    if (previous <= 0)
        previous = retransmit_t1;
    int64_t next = (int64_t)previous * 2;
    if (next > retransmit_t2)
        next = retransmit_t2;
    retime(&tr->nict_context->timer_e_length, &tr->nict_context->timer_e_start, (int)next);
    tr->reserved6 = (void *)(intptr_t)next;
}

// --- serialisation --------------------------------------------------------

// Offset of the first byte after the empty line ending the headers, or
// `length` when there is none.
static size_t header_section_end(const char *text, size_t length)
{
    for (size_t i = 0; i + 1 < length; i++) {
        if (text[i] == '\n' && text[i + 1] == '\n')
            return i + 2;
        if (i + 3 < length && text[i] == '\r' && text[i + 1] == '\n' && text[i + 2] == '\r' &&
            text[i + 3] == '\n')
            return i + 4;
    }
    return length;
}

// The library escapes "#" in every URI part it writes. With
// osip_pound_as_alphanum on, "%23" inside a URI of the start line or a header
// is written back as "#" (the library stores URI parts unescaped, so "%23" in
// a written URI always stands for "#"). Returns the new length.
static size_t keep_pound_in_uris(char *text, size_t length)
{
    if (!osip_is_alphanum('#'))
        return length;
    size_t head = header_section_end(text, length);
    size_t out = 0;
    int in_uri = 0;
    for (size_t i = 0; i < length; i++) {
        if (i < head) {
            if (!in_uri && (i + 4 <= head) &&
                (strncasecmp(text + i, "sip:", 4) == 0 || strncasecmp(text + i, "sips:", 5) == 0 ||
                 strncasecmp(text + i, "tel:", 4) == 0))
                in_uri = 1;
            else if (in_uri && (text[i] == '>' || text[i] == ' ' || text[i] == '\r' ||
                                text[i] == '\n' || text[i] == ',' || text[i] == '"'))
                in_uri = 0;
            if (in_uri && i + 3 <= head && text[i] == '%' && text[i + 1] == '2' &&
                text[i + 2] == '3') {
                text[out++] = '#';
                i += 2;
                continue;
            }
        }
        text[out++] = text[i];
    }
    if (out < length)
        text[out] = '\0';
    return out;
}

// Replaces the message's cached text with `text` (as the library keeps it).
static void set_cached_text(osip_message_t *msg, const char *text, size_t length)
{
    if (msg->message == nullptr)
        return;
    char *copy = (char *)osip_malloc(length + 1);
    if (copy == nullptr) {
        osip_message_force_update(msg);
        return;
    }
    memcpy(copy, text, length);
    copy[length] = '\0';
    osip_free(msg->message);
    msg->message = copy;
    msg->message_length = length;
}

int osip_message_to_str_route(osip_message_t *msg, char **dest, int route_flag, size_t *length)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (msg == nullptr || msg->to == nullptr || msg->from == nullptr)
        return -1;
    size_t len = 0;
    int rc;
    if (route_flag) {
        // Detach the Route list while the library writes the message.
        osip_list_t saved = msg->routes;
        osip_list_init(&msg->routes);
        osip_message_force_update(msg);
        rc = osip_message_to_str(msg, dest, &len);
        msg->routes = saved;
    } else {
        rc = osip_message_to_str(msg, dest, &len);
    }
    if (rc != 0 || *dest == nullptr) {
        if (*dest != nullptr)
            osip_free(*dest);
        *dest = nullptr;
        return -1;
    }
    size_t kept = keep_pound_in_uris(*dest, len);
    if (kept != len)
        set_cached_text(msg, *dest, kept);
    if (length != nullptr)
        *length = kept;
    return 0;
}

int sip_message_to_str(osip_message_t *msg, char **dest, size_t *length)
{
    return osip_message_to_str_route(msg, dest, 0, length);
}

int osip_body_parse2(osip_body_t *body, const char *bytes, size_t length)
{
    if (body == nullptr || bytes == nullptr || body->headers == nullptr)
        return -1;
    char *copy = (char *)osip_malloc(length + 1);
    if (copy == nullptr)
        return -1;
    memcpy(copy, bytes, length);
    copy[length] = '\0';
    if (body->body != nullptr)
        osip_free(body->body);
    body->body = copy;
    body->length = length;
    return 0;
}

int osip_message_set_body2(osip_message_t *msg, const char *bytes, size_t length)
{
    if (msg == nullptr || bytes == nullptr)
        return -1;
    osip_body_t *body = nullptr;
    if (osip_body_init(&body) != 0 || body == nullptr)
        return -1;
    if (osip_body_parse2(body, bytes, length) != 0 ||
        osip_list_add(&msg->bodies, body, -1) < 0) {
        osip_body_free(body);
        return -1;
    }
    osip_message_force_update(msg);
    return 0;
}

int osip_message_to_str2_route(osip_message_t *msg, char **dest, size_t *length, int route_flag)
{
    if (dest == nullptr)
        return -1;
    *dest = nullptr;
    if (msg == nullptr)
        return -1;
    osip_body_t *body = (osip_body_t *)osip_list_get(&msg->bodies, 0);
    if (body == nullptr || body->body == nullptr)
        return -1;
    // Write the headers without the bodies, then our own Content-Length line
    // and the raw bytes: the library would write the body as text.
    osip_list_t saved_bodies = msg->bodies;
    osip_list_init(&msg->bodies);
    osip_content_length_t *saved_cl = msg->content_length;
    msg->content_length = nullptr;
    char *head = nullptr;
    size_t head_len = 0;
    osip_message_force_update(msg);
    int rc = osip_message_to_str_route(msg, &head, route_flag, &head_len);
    msg->bodies = saved_bodies;
    msg->content_length = saved_cl;
    osip_message_force_update(msg);
    if (rc != 0 || head == nullptr)
        return -1;
    // Drop the library's Content-Length line and the empty line after it.
    size_t end = header_section_end(head, head_len);
    size_t cut = end;
    const char *cl = nullptr;
    const char *p = head;
    while (p < head + end) {
        if (strncasecmp(p, "Content-Length:", 15) == 0) {
            cl = p;
            break;
        }
        const char *eol = (const char *)memchr(p, '\n', (size_t)(head + end - p));
        if (eol == nullptr)
            break;
        p = eol + 1;
    }
    if (cl != nullptr)
        cut = (size_t)(cl - head);
    else
        cut = end >= 2 && head[end - 2] == '\r' ? end - 2 : (end >= 1 ? end - 1 : end);
    const char *value = saved_cl != nullptr && saved_cl->value != nullptr ? saved_cl->value : "";
    char line[64];
    int line_len = snprintf(line, sizeof(line), "Content-Length: %5s\r\n\r\n", value);
    if (line_len < 0 || (size_t)line_len >= sizeof(line)) {
        osip_free(head);
        return -1;
    }
    size_t total = cut + (size_t)line_len + body->length;
    char *out = (char *)osip_malloc(total + 1);
    if (out == nullptr) {
        osip_free(head);
        return -1;
    }
    memcpy(out, head, cut);
    memcpy(out + cut, line, (size_t)line_len);
    memcpy(out + cut + line_len, body->body, body->length);
    out[total] = '\0';
    osip_free(head);
    *dest = out;
    if (length != nullptr)
        *length = total;
    return 0;
}

int osip_message_to_str2(osip_message_t *msg, char **dest, size_t *length)
{
    return osip_message_to_str2_route(msg, dest, length, 0);
}

int str_n_cmp(const char *a, const char *b, const char *pattern)
{
    if (a == nullptr || b == nullptr || pattern == nullptr)
        return 0;
    return strstr(a, pattern) != nullptr && strstr(b, pattern) != nullptr;
}

// --- parsing --------------------------------------------------------------

// 1 for a header line named Content-Length or its compact form "l".
static int is_content_length_line(const char *p, size_t n)
{
    const char *colon = (const char *)memchr(p, ':', n);
    if (colon == nullptr)
        return 0;
    size_t name = (size_t)(colon - p);
    while (name > 0 && (p[name - 1] == ' ' || p[name - 1] == '\t'))
        name--;
    return (name == 14 && strncasecmp(p, "Content-Length", 14) == 0) ||
           (name == 1 && (p[0] == 'l' || p[0] == 'L'));
}

// Copy of the header section of `buf` without its Content-Length lines, so
// that the library accepts the message without a body.
static char *headers_without_body(const char *buf, size_t length, size_t *out_len)
{
    size_t end = header_section_end(buf, length);
    char *copy = (char *)osip_malloc(end + 3);
    if (copy == nullptr)
        return nullptr;
    size_t out = 0;
    size_t i = 0;
    while (i < end) {
        size_t eol = i;
        while (eol < end && buf[eol] != '\n')
            eol++;
        size_t next = eol < end ? eol + 1 : end;
        const char *p = buf + i;
        size_t n = next - i;
        int is_cl = is_content_length_line(p, n);
        if (!is_cl) {
            memcpy(copy + out, p, n);
            out += n;
        }
        i = next;
    }
    if (out < 2 || copy[out - 1] != '\n') {
        memcpy(copy + out, "\r\n", 2);
        out += 2;
    }
    copy[out] = '\0';
    *out_len = out;
    return copy;
}

osip_event_t *sip_parse(const char *buf, size_t length)
{
    if (buf == nullptr || length == 0)
        return nullptr;
    osip_event_t *evt = osip_parse(buf, length);
    if (evt != nullptr)
        return evt;
    // Retry on the start line and headers alone: a message whose body does
    // not parse goes on without it.
    size_t head_len = 0;
    char *head = headers_without_body(buf, length, &head_len);
    if (head == nullptr)
        return nullptr;
    evt = osip_parse(head, head_len);
    osip_free(head);
    if (evt == nullptr)
        printf("%s:%d: could not parse message\n", __FILE__, __LINE__);
    return evt;
}

int sip_message_parse(osip_message_t *msg, const char *buf, size_t length)
{
    if (msg == nullptr || buf == nullptr)
        return -1;
    if (osip_message_parse(msg, buf, length) == 0)
        return 0;
    size_t head_len = 0;
    char *head = headers_without_body(buf, length, &head_len);
    if (head == nullptr)
        return -1;
    // The failed attempt may have left parts behind: start from a clean record.
    osip_message_t *fresh = nullptr;
    int rc = -1;
    if (osip_message_init(&fresh) == 0) {
        rc = osip_message_parse(fresh, head, head_len);
        if (rc == 0) {
            // Swap the parsed contents into the caller's record.
            osip_message_t tmp = *msg;
            *msg = *fresh;
            *fresh = tmp;
        }
        osip_message_free(fresh);
    }
    osip_free(head);
    if (rc != 0)
        printf("%s:%d: error in msg_header_parse().\n", __FILE__, __LINE__);
    return rc == 0 ? 0 : -1;
}
