// sip_build_call: INVITE, the two re-INVITEs, the ACK of a 2xx and CANCEL,
// and the cleaning of outside texts before they reach a header. The
// requests inside a call are in sip_build_dialog.cpp.
#include "sip/sip_build_call.h"

#include "line/line.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/register.h"
#include "sip/sip_build.h"
#include "sip/sip_int.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#define SIP_TEXT_SIZE 1024 // [bytes] one URI or header text, NUL included
#define SIP_PART_SIZE 512  // [bytes] one cleaned part of such a text, NUL included

// Characters a URI user part carries unescaped besides letters and digits
// (RFC 3261 unreserved and user-unreserved).
static const char kUserChars[] = "-_.!~*'()&=+$,;?/";

char *gs_dial_digits = nullptr;

static const char *nz(const char *text)
{
    return text ? text : "";
}

static int nonempty(const char *text)
{
    return text && *text;
}

static int is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

// --- texts from outside ------------------------------------------------------

char *sip_quoted_text(char *buf, size_t size, const char *text)
{
    size_t out = 0;
    if (!size)
        return buf;
    for (const char *p = nz(text); *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (is_control(c))
            continue;
        size_t need = (c == '"' || c == '\\') ? 2 : 1;
        if (out + need >= size)
            break;
        if (need == 2)
            buf[out++] = '\\';
        buf[out++] = static_cast<char>(c);
    }
    buf[out] = '\0';
    return buf;
}

char *sip_uri_user(char *buf, size_t size, const char *text)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t out = 0;
    if (!size)
        return buf;
    for (const char *p = nz(text); *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (is_control(c))
            continue;
        int plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    strchr(kUserChars, c) != nullptr;
        size_t need = plain ? 1 : 3;
        if (out + need >= size)
            break;
        if (plain) {
            buf[out++] = static_cast<char>(c);
        } else {
            buf[out++] = '%';
            buf[out++] = hex[c >> 4];
            buf[out++] = hex[c & 0x0f];
        }
    }
    buf[out] = '\0';
    return buf;
}

// RFC 3261 token characters besides letters and digits.
static int is_token_char(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && strchr("-.!%*_+`'~", c) != nullptr);
}

// RFC 3261 "word" characters (a Call-ID is word ["@" word]).
static int is_word_char(unsigned char c)
{
    return is_token_char(c) || (c != '\0' && strchr("()<>:\\\"/[]?{}", c) != nullptr);
}

static const char *skip_blanks(const char *p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    return p;
}

// A run of at least one character that `accept` takes; null when empty.
static const char *span(const char *p, int (*accept)(unsigned char))
{
    const char *start = p;
    while (accept(static_cast<unsigned char>(*p)))
        p++;
    return p == start ? nullptr : p;
}

static int is_host_char(unsigned char c)
{
    return is_token_char(c) || c == ':' || c == '[' || c == ']';
}

// A quoted string with quoted pairs; the position after it, or null.
static const char *quoted_string(const char *p)
{
    if (*p != '"')
        return nullptr;
    for (p++; *p; p++) {
        if (*p == '"')
            return p + 1;
        if (*p == '\\') {
            p++;
            if (!*p || is_control(static_cast<unsigned char>(*p)))
                return nullptr;
        }
    }
    return nullptr;
}

// One parameter "name[=value]" with token, host or quoted-string value.
static const char *replaces_param(const char *p)
{
    p = span(p, is_token_char);
    if (!p)
        return nullptr;
    const char *q = skip_blanks(p);
    if (*q != '=')
        return p;
    q = skip_blanks(q + 1);
    if (*q == '"')
        return quoted_string(q);
    return span(q, is_host_char);
}

int sip_replaces_valid(const char *value)
{
    if (!value)
        return 0;
    for (const char *p = value; *p; p++)
        if (is_control(static_cast<unsigned char>(*p)) && *p != '\t')
            return 0;
    const char *p = span(skip_blanks(value), is_word_char);
    if (!p)
        return 0;
    if (*p == '@') {
        p = span(p + 1, is_word_char);
        if (!p)
            return 0;
    }
    for (p = skip_blanks(p); *p == ';'; p = skip_blanks(p)) {
        p = replaces_param(skip_blanks(p + 1));
        if (!p)
            return 0;
    }
    return *p == '\0';
}

// --- shared by the call builders ---------------------------------------------

int sipmsg_call_new(osip_message_t **msg, const char *log_text)
{
    if (osip_message_init(msg) != 0) {
        *msg = nullptr;
        kwarn("%s", log_text);
        return -1;
    }
    return 0;
}

int sipmsg_call_fail(osip_message_t **dest, osip_message_t *msg)
{
    if (msg)
        osip_message_free(msg);
    if (dest)
        *dest = nullptr;
    return -1;
}

int sipmsg_set_dialog_ids(osip_message_t *msg, osip_dialog_t *dialog)
{
    if (!dialog->remote_uri || !dialog->local_uri || !dialog->call_id ||
        osip_to_clone(dialog->remote_uri, &msg->to) != 0 ||
        osip_from_clone(dialog->local_uri, &msg->from) != 0 ||
        osip_message_set_call_id(msg, dialog->call_id) != 0)
        return -1;
    // The tags the dialog knows, where its URIs do not carry them (a callee
    // dialog keeps our tag apart from the local URI).
    osip_generic_param_t *tag = nullptr;
    if (dialog->local_tag && osip_from_get_tag(msg->from, &tag) != 0)
        osip_from_set_tag(msg->from, osip_strdup(dialog->local_tag));
    tag = nullptr;
    if (dialog->remote_tag && osip_to_get_tag(msg->to, &tag) != 0)
        osip_to_set_tag(msg->to, osip_strdup(dialog->remote_tag));
    return 0;
}

int sipmsg_set_own_contact(osip_message_t *msg, struct phone *phone)
{
    char user[SIP_PART_SIZE];
    const char *from_user = msg->from && msg->from->url ? msg->from->url->username : nullptr;
    return sipmsg_set_contact(msg, sip_uri_user(user, sizeof(user), from_user), phone);
}

int sipmsg_set_request_uri_transport_udp(osip_message_t *msg)
{
    if (!msg->req_uri)
        return -1;
    osip_uri_uparam_add(msg->req_uri, osip_strdup("transport"), osip_strdup("udp"));
    return 0;
}

struct alias *sipmsg_call_alias(struct line *line)
{
    if (!line)
        return nullptr;
    if (line->cur_alias)
        return line->cur_alias;
    return get_registered_alias(static_cast<struct group *>(obj_find_parent(line, "group")));
}

struct line *sipmsg_call_line(struct call *call)
{
    return call ? static_cast<struct line *>(obj_find_parent(call, "line")) : nullptr;
}

struct contact *sipmsg_alias_first_contact(struct alias *alias)
{
    return alias ? static_cast<struct contact *>(klist_first(&alias->contacts)) : nullptr;
}

// A generic header whose value must stay one header: -1 (nothing added)
// for a value holding a control character other than a tab.
int sipmsg_set_text_header(osip_message_t *msg, const char *name, const char *value)
{
    for (const char *p = nz(value); *p; p++)
        if (is_control(static_cast<unsigned char>(*p)) && *p != '\t') {
            kwarn("%s value with a control character refused", name);
            return -1;
        }
    return osip_message_set_header(msg, name, nz(value)) == 0 ? 0 : -1;
}

// --- INVITE ------------------------------------------------------------------

// The account of a new INVITE: the line's, the group's registered one, or
// in peer-to-peer mode the group's first.
static struct alias *invite_alias(struct line *line)
{
    struct alias *alias = sipmsg_call_alias(line);
    if (!alias && gi_p2p) {
        struct group *group = static_cast<struct group *>(obj_find_parent(line, "group"));
        alias = group ? static_cast<struct alias *>(klist_first(&group->aliases)) : nullptr;
    }
    return alias;
}

// The stack writes a URI's scheme, host and port as they are (only user,
// password and parameters are escaped): none of them may hold a control
// character or a blank, which would break the line they are written on.
static int printable_part(const char *text)
{
    for (const char *p = nz(text); *p; p++)
        if (is_control(static_cast<unsigned char>(*p)) || *p == ' ')
            return 0;
    return 1;
}

static int target_printable(osip_uri_t *uri)
{
    return printable_part(uri->scheme) && printable_part(uri->host) && printable_part(uri->port);
}

// A To naming the target's URI only: scheme, host, user, password, port.
// A target without host is called at the account's proxy (as its
// Request-URI is), so the To names that host too: the stack cannot write a
// To without one.
static int invite_set_to(osip_message_t *msg, osip_uri_t *target, struct alias *alias)
{
    osip_to_t *to = nullptr;
    osip_uri_t *uri = nullptr;
    if (osip_to_init(&to) != 0)
        return -1;
    if (osip_uri_init(&uri) != 0) {
        osip_to_free(to);
        return -1;
    }
    osip_to_set_url(to, uri);
    msg->to = to;
    if (!nonempty(target->host)) {
        char user[SIP_PART_SIZE];
        char text[SIP_TEXT_SIZE];
        snprintf(text, sizeof(text), "sip:%s@%s", sip_uri_user(user, sizeof(user), target->username),
                 nz(alias->proxy));
        return osip_uri_parse(uri, text) == 0 ? 0 : -1;
    }
    uri->scheme = osip_strdup(target->scheme ? target->scheme : "sip");
    uri->host = osip_strdup(target->host);
    uri->username = target->username ? osip_strdup(target->username) : nullptr;
    uri->password = target->password ? osip_strdup(target->password) : nullptr;
    uri->port = target->port ? osip_strdup(target->port) : nullptr;
    return 0;
}

// A "replaces" URI header of the target (name in any case) becomes a header
// of that name. 0 without one or after adding it; -1 for a value that is not
// a Replaces value, which must never reach our INVITE.
static int invite_set_replaces(osip_message_t *msg, osip_uri_t *target)
{
    for (int pos = 0; !osip_list_eol(&target->url_headers, pos); pos++) {
        osip_uri_header_t *header =
            static_cast<osip_uri_header_t *>(osip_list_get(&target->url_headers, pos));
        if (!header || !header->gname || strcasecmp(header->gname, "replaces") != 0)
            continue;
        if (!sip_replaces_valid(header->gvalue)) {
            kwarn("Replaces of the target refused: not a Replaces value");
            return -1;
        }
        return sipmsg_set_text_header(msg, header->gname, header->gvalue);
    }
    return 0;
}

static int invite_set_request_uri(osip_message_t *msg, osip_uri_t *target, struct alias *alias)
{
    char user[SIP_PART_SIZE];
    char text[SIP_TEXT_SIZE];
    sip_uri_user(user, sizeof(user), target->username);
    int n;
    if (nonempty(target->host))
        n = snprintf(text, sizeof(text), "sip:%s@%s:%s", user, target->host,
                     nonempty(target->port) ? target->port : "5060");
    else
        n = snprintf(text, sizeof(text), "sip:%s@%s", user, nz(alias->proxy));
    klog("Request-url:%s", text);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text) ||
        sipmsg_set_request_line(msg, "INVITE", text) != 0) {
        kwarn("bad Request-URI %s", text);
        return -1;
    }
    return sipmsg_set_request_uri_transport_udp(msg);
}

// The From of a new INVITE (not re-sent): caller ID forwarded, anonymous,
// with display name, or plain, each with a new tag.
static int invite_set_from(osip_message_t *msg, struct line *line, struct alias *alias,
                           struct contact *contact, const char *number, const char *port,
                           int anonymous)
{
    char text[SIP_TEXT_SIZE];
    char display[SIP_PART_SIZE];
    char user[SIP_PART_SIZE];
    const char *domain = nz(alias->domain);
    int n;
    if (nonempty(line->rpid) && gi_cid_fw_mode)
        n = snprintf(text, sizeof(text), "\"%s\" <sip:%s@%s:%s>",
                     sip_quoted_text(display, sizeof(display), line->rpid),
                     sip_uri_user(user, sizeof(user), line->rpid), domain, port);
    else if (anonymous && gi_pmode == 1)
        n = snprintf(text, sizeof(text), "Anonymous <sip:%s@%s>",
                     sip_uri_user(user, sizeof(user), number), domain);
    else if (anonymous)
        n = snprintf(text, sizeof(text), "Anonymous <sip:anonymous@%s>", domain);
    else if (contact && nonempty(contact->display_name))
        n = snprintf(text, sizeof(text), "\"%s\" <sip:%s@%s:%s;user=phone>",
                     sip_quoted_text(display, sizeof(display), contact->display_name),
                     sip_uri_user(user, sizeof(user), number), domain, port);
    else
        n = snprintf(text, sizeof(text), "sip:%s@%s:%s;user=phone",
                     sip_uri_user(user, sizeof(user), number), domain, port);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
        kwarn("From too long");
        return -1;
    }
    klog("%s", text);
    if (osip_message_set_from(msg, text) != 0 || sipmsg_from_new_tag(msg->from) != 0) {
        kwarn("bad From %s", text);
        return -1;
    }
    return 0;
}

static int invite_set_call_id(osip_message_t *msg, osip_call_id_t *call_id, struct phone *phone)
{
    if (call_id)
        return osip_call_id_clone(call_id, &msg->call_id) == 0 ? 0 : -1;
    char *number = osip_call_id_new_random();
    if (!number)
        return -1;
    int result = sipmsg_set_call_id(msg, number, phone);
    osip_free(number);
    return result;
}

// "Remote-Party-ID" with the caller number the line controller gave, its
// whole value cut to SIP_RPID_MAX characters.
static int set_rpid(osip_message_t *msg, const char *rpid, const char *user_text,
                    const char *domain, const char *format)
{
    char display[SIP_PART_SIZE];
    char user[SIP_PART_SIZE];
    char text[SIP_TEXT_SIZE];
    snprintf(text, sizeof(text), format, sip_quoted_text(display, sizeof(display), rpid),
             sip_uri_user(user, sizeof(user), user_text), nz(domain));
    text[SIP_RPID_MAX] = '\0';
    return sipmsg_set_text_header(msg, "Remote-Party-ID", text);
}

// The headers after the identities, in wire order for the added ones:
// Max-Forwards, Via, User-Agent, Remote-Party-ID, Contact, Allow, Route, MAC.
static int invite_set_rest(osip_message_t *msg, struct phone *phone, struct line *line,
                           struct alias *alias, const char *number)
{
    char user[SIP_PART_SIZE];
    int forward_rpid = nonempty(line->rpid) && gi_cid_fw_mode;
    if (sipmsg_set_max_forwards(msg, phone) != 0 || sipmsg_set_via(msg, phone, 1) != 0 ||
        sipmsg_set_user_agent(msg, phone) != 0)
        return -1;
    if (nonempty(line->rpid) &&
        set_rpid(msg, line->rpid, line->rpid, alias->domain,
                 "\"%s\" <sip:%s@%s>;party=calling;screen=no;privacy=off") != 0)
        return -1;
    sip_uri_user(user, sizeof(user), forward_rpid ? line->rpid : number);
    if (sipmsg_set_contact(msg, user, phone) != 0 || osip_message_set_allow(msg, SIP_ALLOW_CALL) != 0)
        return -1;
    set_route_by_alias(msg, alias);
    return sipmsg_set_mac(msg);
}

int build_invite_msg(osip_message_t **dest, struct phone *phone, struct line *line,
                     osip_to_t *target, osip_call_id_t *call_id, osip_from_t *from,
                     int anonymous)
{
    osip_message_t *msg = nullptr;
    if (!dest)
        return -1;
    *dest = nullptr;
    if (sipmsg_call_new(&msg, "sip message init error!") != 0)
        return -1;
    struct alias *alias = line ? invite_alias(line) : nullptr;
    if (!alias) {
        klog("alias not found!");
        return sipmsg_call_fail(dest, msg);
    }
    if (!phone || !target || !target->url) {
        kwarn("no target to call");
        return sipmsg_call_fail(dest, msg);
    }
    osip_uri_t *uri = target->url;
    if (!target_printable(uri)) {
        kwarn("target refused: control characters in its host or port");
        return sipmsg_call_fail(dest, msg);
    }
    if (invite_set_to(msg, uri, alias) != 0 || invite_set_replaces(msg, uri) != 0 ||
        invite_set_request_uri(msg, uri, alias) != 0)
        return sipmsg_call_fail(dest, msg);

    struct contact *contact = line->cur_call && line->cur_call->contact
                                  ? line->cur_call->contact
                                  : sipmsg_alias_first_contact(alias);
    if (!contact) {
        kwarn("contact not found!");
        return sipmsg_call_fail(dest, msg);
    }
    const char *number = nonempty(gs_dial_digits) ? gs_dial_digits : contact->dial_digits;
    const char *port = nonempty(uri->port) ? uri->port : "5060";
    if (from) {
        if (osip_from_clone(from, &msg->from) != 0)
            return sipmsg_call_fail(dest, msg);
    } else if (invite_set_from(msg, line, alias, contact, number, port, anonymous) != 0) {
        return sipmsg_call_fail(dest, msg);
    }
    if (invite_set_call_id(msg, call_id, phone) != 0 ||
        sipmsg_set_cseq(msg, ++contact->invite_cseq, "INVITE") != 0 ||
        invite_set_rest(msg, phone, line, alias, number) != 0)
        return sipmsg_call_fail(dest, msg);

    // A PNUM number serves one INVITE.
    free(gs_dial_digits);
    gs_dial_digits = nullptr;
    *dest = msg;
    return 0;
}

// --- re-INVITE -----------------------------------------------------------------

static int reinvite_build(osip_message_t **dest, struct phone *phone, struct line *line,
                          struct call *call, struct alias *alias, int with_rpid)
{
    *dest = nullptr;
    if (!call) {
        klog("current call is empty!");
        return -1;
    }
    if (!call->dialog) {
        klog("dialog is empty");
        return -1;
    }
    // The account comes first: without a number of the call the account's
    // first one is taken.
    if (!alias) {
        klog("alias not found!");
        return -1;
    }
    struct contact *contact = call->contact ? call->contact : sipmsg_alias_first_contact(alias);
    osip_message_t *msg = nullptr;
    if (sipmsg_call_new(&msg, "sip message init error!") != 0)
        return -1;
    osip_dialog_t *dialog = call->dialog;
    if (!phone || sipmsg_set_request_line(msg, "INVITE", nullptr) != 0 ||
        request_fill_request_uri_from_dialog(nullptr, msg, dialog) != 0 ||
        sipmsg_set_request_uri_transport_udp(msg) != 0 || sipmsg_set_dialog_ids(msg, dialog) != 0)
        return sipmsg_call_fail(dest, msg);
    const char *number = contact ? contact->dial_digits : nullptr;
    if (sipmsg_set_cseq(msg, sipmsg_dialog_cseq_sync(dialog, contact), "INVITE") != 0 ||
        sipmsg_set_common(msg, phone) != 0)
        return sipmsg_call_fail(dest, msg);
    if (with_rpid && line && nonempty(line->rpid) &&
        set_rpid(msg, line->rpid, number, alias->domain,
                 "\"%s\"<sip:%s@%s>;party=calling;screen=no;privacy=off") != 0)
        return sipmsg_call_fail(dest, msg);

    char user[SIP_PART_SIZE];
    char text[SIP_TEXT_SIZE];
    snprintf(text, sizeof(text), "<sip:%s@%s; transport=udp>",
             sip_uri_user(user, sizeof(user), number), nz(phone->public_addr));
    if (osip_message_set_contact(msg, text) != 0 || sipmsg_set_mac(msg) != 0 ||
        request_fill_route_from_dialog(msg, dialog) != 0)
        return sipmsg_call_fail(dest, msg);
    *dest = msg;
    return 0;
}

int build_reinvite_msg(osip_message_t **dest, struct phone *phone, struct line *line,
                       struct alias *alias)
{
    if (!dest)
        return -1;
    return reinvite_build(dest, phone, line, line ? line->cur_call : nullptr, alias, 1);
}

int build_reinvite_msg2(osip_message_t **dest, struct phone *phone, struct call *call,
                        struct alias *alias)
{
    if (!dest)
        return -1;
    return reinvite_build(dest, phone, sipmsg_call_line(call), call, alias, 0);
}

// --- ACK of a 2xx ----------------------------------------------------------------

// A copy of the call's stored Proxy-Authorization, first of the message's.
static int ack_add_proxy_auth(osip_message_t *msg, struct call *call)
{
    if (!call->proxy_auth)
        return 0;
    osip_proxy_authorization_t *copy = nullptr;
    if (osip_proxy_authorization_clone(call->proxy_auth, &copy) != 0)
        return -1;
    osip_list_add(&msg->proxy_authorizations, copy, 0);
    osip_message_force_update(msg);
    return 0;
}

int build_ack_msg(osip_message_t **dest, struct phone *phone, struct call *call)
{
    osip_message_t *msg = nullptr;
    if (!dest)
        return -1;
    *dest = nullptr;
    klog("CHECKPOINT");
    if (sipmsg_call_new(&msg, "sip message init error!") != 0)
        return -1;
    osip_dialog_t *dialog = call ? call->dialog : nullptr;
    if (!dialog) {
        klog("dialog is null!");
        return sipmsg_call_fail(dest, msg);
    }
    sipmsg_set_request_line(msg, "ACK", nullptr);
    struct alias *alias = sipmsg_call_alias(sipmsg_call_line(call));
    if (!alias) {
        klog("alias not found!");
        return sipmsg_call_fail(dest, msg);
    }
    if (!phone || request_fill_request_uri_from_dialog(alias, msg, dialog) != 0 ||
        sipmsg_set_dialog_ids(msg, dialog) != 0)
        return sipmsg_call_fail(dest, msg);
    int cseq = call->ack_cseq ? call->ack_cseq : dialog->local_cseq;
    call->ack_cseq = 0;
    if (sipmsg_set_cseq(msg, cseq, "ACK") != 0 || sipmsg_set_max_forwards(msg, phone) != 0 ||
        sipmsg_set_via(msg, phone, 1) != 0 || sipmsg_set_user_agent(msg, phone) != 0 ||
        osip_message_set_content_length(msg, "0") != 0 ||
        request_fill_route_from_dialog(msg, dialog) != 0 || ack_add_proxy_auth(msg, call) != 0 ||
        sipmsg_set_own_contact(msg, phone) != 0)
        return sipmsg_call_fail(dest, msg);
    *dest = msg;
    return 0;
}

// --- CANCEL ------------------------------------------------------------------------

// Every Route of the INVITE, in order, through its text.
static int cancel_copy_routes(osip_message_t *msg, osip_message_t *invite)
{
    for (int pos = 0; !osip_list_eol(&invite->routes, pos); pos++) {
        osip_route_t *route = static_cast<osip_route_t *>(osip_list_get(&invite->routes, pos));
        char *text = nullptr;
        if (osip_route_to_str(route, &text) != 0 || !text)
            return -1;
        int result = osip_message_set_route(msg, text);
        osip_free(text);
        if (result != 0)
            return -1;
    }
    return 0;
}

static int cancel_copy_ids(osip_message_t *msg, osip_message_t *invite)
{
    if (!invite->to || !invite->from || !invite->req_uri || !invite->call_id || !invite->cseq ||
        osip_to_clone(invite->to, &msg->to) != 0 ||
        osip_from_clone(invite->from, &msg->from) != 0 ||
        osip_uri_clone(invite->req_uri, &msg->req_uri) != 0 ||
        osip_call_id_clone(invite->call_id, &msg->call_id) != 0)
        return -1;
    return sipmsg_set_cseq(msg, atoi(nz(invite->cseq->number)), "CANCEL");
}

int build_cancel_msg(osip_message_t **dest, struct phone *phone, struct call *call)
{
    osip_message_t *msg = nullptr;
    if (!dest)
        return -1;
    *dest = nullptr;
    if (!call) {
        klog("call not exist");
        return -1;
    }
    if (sipmsg_call_new(&msg, "sip message init error!") != 0)
        return -1;
    if (!call->inv_trans) {
        klog("invite transaction is null!");
        return sipmsg_call_fail(dest, msg);
    }
    osip_message_t *invite = call->inv_trans->orig_request ? call->inv_trans->orig_request
                                                            : call->invite_msg;
    if (!invite) {
        klog("Cannot find orig sip msg!");
        return sipmsg_call_fail(dest, msg);
    }
    sipmsg_set_request_line(msg, "CANCEL", nullptr);
    if (!phone || cancel_copy_ids(msg, invite) != 0 || sipmsg_set_max_forwards(msg, phone) != 0)
        return sipmsg_call_fail(dest, msg);
    osip_via_t *via = nullptr;
    osip_via_t *copy = nullptr;
    if (osip_message_get_via(invite, 0, &via) < 0 || !via || osip_via_clone(via, &copy) != 0) {
        klog("something wrong!");
        return sipmsg_call_fail(dest, msg);
    }
    osip_list_add(&msg->vias, copy, -1);
    if (sipmsg_set_user_agent(msg, phone) != 0 || osip_message_set_content_length(msg, "0") != 0 ||
        cancel_copy_routes(msg, invite) != 0)
        return sipmsg_call_fail(dest, msg);
    // The CANCEL follows the INVITE's hop, also after a strict-route rewrite.
    sipmsg_copy_routing_mark(msg, invite);
    *dest = msg;
    return 0;
}
