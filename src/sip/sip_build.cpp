// sip_build: the headers all builders write the same way, dialog CSeq and
// Route rules, and the next hop of an outgoing request.
#include "sip/sip_build.h"

#include "app/app.h"
#include "line/line.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "syscfg.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#define SIP_RANDOM_TEXT_SIZE 33 // [bytes] "%u" of a 32-bit number, with room to spare

// A request whose strict Route was rewritten carries this mark, with the
// fallback port of its original Request-URI, in its application_data slot:
// its retransmissions (and the stack's ACK built from it) then keep the
// rewritten form and go to the same next hop.
#define SIP_STRICT_MARK 0x57e10000u
#define SIP_STRICT_MASK 0xffff0000u

// The scratch buffer for one header text. gs_buffer once the application
// exists; a private one before (unit tests, start-up).
static char *build_buf(void)
{
    static char fallback[GS_BUFFER_SIZE];
    return gs_buffer ? gs_buffer : fallback;
}

static const char *nz(const char *text)
{
    return text ? text : "";
}

char *osip_call_id_new_random(void)
{
    char *text = static_cast<char *>(osip_malloc(SIP_RANDOM_TEXT_SIZE));
    if (!text)
        return nullptr;
    snprintf(text, SIP_RANDOM_TEXT_SIZE, "%u", osip_build_random_number());
    return text;
}

const char *get_client_ip(const char *addr)
{
    static char host[SIP_CLIENT_IP_SIZE];
    size_t len = 0;
    if (addr)
        while (addr[len] && addr[len] != ':' && len < SIP_CLIENT_IP_SIZE - 1)
            len++;
    if (len)
        memcpy(host, addr, len);
    host[len] = '\0';
    return host;
}

struct phone *sip_build_phone(void *record)
{
    return record ? static_cast<struct phone *>(obj_find_parent(record, "phone")) : nullptr;
}

int call_id_set_host(osip_call_id_t *call_id, struct phone *phone)
{
    if (!call_id || !phone)
        return -1;
    if (call_id->host)
        osip_free(call_id->host);
    call_id->host = osip_strdup(get_client_ip(phone->public_addr));
    return 0;
}

int vias_copy(osip_message_t *request, osip_message_t *response)
{
    if (!request || !response)
        return -1;
    for (int pos = 0; !osip_list_eol(&request->vias, pos); pos++) {
        osip_via_t *via = static_cast<osip_via_t *>(osip_list_get(&request->vias, pos));
        char *text = nullptr;
        if (osip_via_to_str(via, &text) != 0 || !text)
            return -1;
        int ok = osip_message_set_via(response, text);
        osip_free(text);
        if (ok != 0)
            return -1;
    }
    return 0;
}

int record_routes_copy(osip_message_t *request, osip_message_t *response)
{
    if (!request || !response)
        return -1;
    for (int pos = 0; !osip_list_eol(&request->record_routes, pos); pos++) {
        osip_record_route_t *rr =
            static_cast<osip_record_route_t *>(osip_list_get(&request->record_routes, pos));
        osip_record_route_t *copy = nullptr;
        if (osip_record_route_clone(rr, &copy) != 0)
            return -1;
        osip_list_add(&response->record_routes, copy, -1);
    }
    response->message_property = 2;
    return 0;
}

char *unq(const char *text)
{
    if (!text)
        return strdup("");
    const char *open = strchr(text, '"');
    if (!open)
        return strdup(text);
    const char *start = open + 1;
    const char *close = strchr(start, '"');
    size_t len = close ? static_cast<size_t>(close - start) : strlen(start);
    return strndup(start, len);
}

// The first account, in group then account order, with a contact of this
// number.
static struct alias *phone_alias_by_number(struct phone *phone, const char *number)
{
    if (!phone || !number)
        return nullptr;
    for (struct klist_node *g = phone->groups.head; g; g = g->next) {
        struct group *group = static_cast<struct group *>(g->element);
        for (struct klist_node *a = group->aliases.head; a; a = a->next)
            if (alias_cmp(a->element, const_cast<char *>(number)) == 0)
                return static_cast<struct alias *>(a->element);
    }
    return nullptr;
}

// Puts a Route "<sip:%s;lr>" for the outbound proxy before all Routes.
static int put_outbound_route(osip_message_t *msg, const char *proxy)
{
    char *text = build_buf();
    snprintf(text, GS_BUFFER_SIZE, "<sip:%s;lr>", proxy);
    osip_route_t *route = nullptr;
    if (osip_route_init(&route) != 0 || osip_route_parse(route, text) != 0) {
        if (route)
            osip_route_free(route);
        kwarn("sip route init error!");
        return -1;
    }
    osip_list_add(&msg->routes, route, 0);
    msg->message_property = 2;
    return 0;
}

int set_route_by_alias(osip_message_t *msg, struct alias *alias)
{
    if (!alias) {
        klog("apst_alias is NULL");
        return -1;
    }
    if (!alias->s_outbound_proxy) {
        klog("apst_alias->s_outbound_proxy is NULL");
        return -1;
    }
    if (!*alias->s_outbound_proxy || !msg)
        return -1;
    return put_outbound_route(msg, alias->s_outbound_proxy);
}

// Route of the account of `user`, when it has an outbound proxy.
static int set_route_by_user(osip_message_t *msg, struct phone *phone, const char *user)
{
    struct alias *alias = phone_alias_by_number(phone, user);
    if (!alias || !alias->s_outbound_proxy || !*alias->s_outbound_proxy)
        return -1;
    if (put_outbound_route(msg, alias->s_outbound_proxy) != 0)
        return -1;
    klog("ls_user_name:%s", user);
    return 0;
}

static const char *request_uri_user(osip_message_t *request)
{
    return request && request->req_uri ? request->req_uri->username : nullptr;
}

int set_route(osip_message_t *msg, struct phone *phone, osip_message_t *request)
{
    if (!msg || !phone)
        return -1;
    const char *from_user = msg->from && msg->from->url ? msg->from->url->username : nullptr;
    if (set_route_by_user(msg, phone, from_user) == 0)
        return 0;
    if (request)
        return set_route_by_user(msg, phone, request_uri_user(request));
    return -1;
}

int set_route2(osip_message_t *msg, struct phone *phone, osip_message_t *request)
{
    if (!msg || !phone || !request)
        return -1;
    return set_route_by_user(msg, phone, request_uri_user(request));
}

int sipmsg_set_contact(osip_message_t *msg, const char *number, struct phone *phone)
{
    if (!msg || !phone)
        return -1;
    char *text = build_buf();
    snprintf(text, GS_BUFFER_SIZE, "<sip:%s@%s>", nz(number), nz(phone->public_addr));
    return osip_message_set_contact(msg, text) == 0 ? 0 : -1;
}

int set_contact_by_alias(osip_message_t *msg, struct alias *alias)
{
    if (!alias || !alias->default_contact)
        return -1;
    return sipmsg_set_contact(msg, alias->default_contact->dial_digits, sip_build_phone(alias));
}

int set_contact(osip_message_t *msg, struct group *group)
{
    if (!group)
        return -1;
    struct alias *alias = static_cast<struct alias *>(klist_first(&group->aliases));
    if (!alias)
        return -1;
    return set_contact_by_alias(msg, alias);
}

// The remote target of a dialog: its remote Contact's URI, else the remote URI.
static osip_uri_t *dialog_target(osip_dialog_t *dialog)
{
    if (dialog->remote_contact_uri && dialog->remote_contact_uri->url)
        return dialog->remote_contact_uri->url;
    return dialog->remote_uri ? dialog->remote_uri->url : nullptr;
}

int request_fill_request_uri_from_dialog(struct alias *alias, osip_message_t *msg,
                                         osip_dialog_t *dialog)
{
    if (!msg || !dialog)
        return -1;
    osip_uri_t *target = dialog_target(dialog);
    osip_uri_t *uri = nullptr;
    if (gi_ignore_contact && alias) {
        char *text = build_buf();
        snprintf(text, GS_BUFFER_SIZE, "sip:%s@%s", target ? nz(target->username) : "",
                 nz(alias->proxy));
        klog("Request-url:%s", text);
        if (osip_uri_init(&uri) != 0 || osip_uri_parse(uri, text) != 0) {
            if (uri)
                osip_uri_free(uri);
            kwarn("clone uri error!");
            return -1;
        }
    } else if (!target || osip_uri_clone(target, &uri) != 0) {
        kwarn("clone uri error!");
        return -1;
    }
    if (msg->req_uri)
        osip_uri_free(msg->req_uri);
    msg->req_uri = uri;
    msg->message_property = 2;
    return 0;
}

int request_fill_route_from_dialog(osip_message_t *msg, osip_dialog_t *dialog)
{
    if (!msg || !dialog)
        return -1;
    // The stack keeps a caller's route set already reversed (the last
    // Record-Route first) and a callee's in Record-Route order: both are the
    // order the Routes go on the wire, so the set is copied as kept.
    for (int pos = 0; !osip_list_eol(&dialog->route_set, pos); pos++) {
        osip_route_t *route = static_cast<osip_route_t *>(osip_list_get(&dialog->route_set, pos));
        osip_route_t *copy = nullptr;
        if (osip_route_clone(route, &copy) != 0) {
            kwarn("clone route error!");
            return -1;
        }
        osip_list_add(&msg->routes, copy, -1);
    }
    msg->message_property = 2;
    return 0;
}

int is_ipaddr(const char *text)
{
    if (!text)
        return -1;
    int dots = 0;
    for (const char *p = text; *p; p++)
        if (*p == '.' || *p == '*')
            dots++;
    return dots == 3 ? 0 : -1;
}

static int uri_has_lr(osip_uri_t *uri)
{
    for (int pos = 0; uri && !osip_list_eol(&uri->url_params, pos); pos++) {
        osip_uri_param_t *param =
            static_cast<osip_uri_param_t *>(osip_list_get(&uri->url_params, pos));
        if (param && param->gname && strcasecmp(param->gname, "lr") == 0)
            return 1;
    }
    return 0;
}

static int uri_port(osip_uri_t *uri, int fallback)
{
    if (uri && uri->port && *uri->port) {
        int port = atoi(uri->port);
        if (port > 0 && port < 65536)
            return port;
    }
    return fallback;
}

static int strict_done(osip_message_t *msg, int *fallback)
{
    uintptr_t mark = reinterpret_cast<uintptr_t>(msg->application_data);
    if ((mark & SIP_STRICT_MASK) != SIP_STRICT_MARK)
        return 0;
    *fallback = static_cast<int>(mark & 0xffffu);
    return 1;
}

// Strict routing: the Request-URI goes last in the Route set, the first
// Route becomes the Request-URI. Done once per request.
static int strict_rewrite(osip_message_t *msg, osip_route_t *first, int fallback)
{
    char *old_uri = nullptr;
    if (!msg->req_uri || osip_uri_to_str(msg->req_uri, &old_uri) != 0 || !old_uri)
        return -1;
    char *text = build_buf();
    snprintf(text, GS_BUFFER_SIZE, "<%s>", old_uri);
    osip_free(old_uri);
    if (osip_message_set_route(msg, text) != 0) {
        kwarn("set route error!");
        return -1;
    }
    osip_uri_t *uri = nullptr;
    if (osip_uri_clone(first->url, &uri) != 0) {
        kwarn("clone uri error!");
        return -1;
    }
    osip_uri_free(msg->req_uri);
    msg->req_uri = uri;
    osip_list_remove(&msg->routes, 0);
    osip_route_free(first);
    msg->message_property = 2;
    msg->application_data =
        reinterpret_cast<void *>(static_cast<uintptr_t>(SIP_STRICT_MARK | (fallback & 0xffff)));
    return 0;
}

void sipmsg_copy_routing_mark(osip_message_t *to, const osip_message_t *from)
{
    if (!to || !from)
        return;
    uintptr_t mark = reinterpret_cast<uintptr_t>(from->application_data);
    if ((mark & SIP_STRICT_MASK) == SIP_STRICT_MARK)
        to->application_data = from->application_data;
}

int sipmsg_get_destination(osip_message_t *msg, char **host, int *port)
{
    klog("sipmsg get destination...");
    if (!msg || !host || !port)
        return -1;
    int fallback = uri_port(msg->req_uri, SIP_DEFAULT_PORT);
    int rewritten = strict_done(msg, &fallback);

    osip_route_t *first = nullptr;
    if (!rewritten && osip_message_get_route(msg, 0, &first) >= 0 && first && first->url) {
        if (uri_has_lr(first->url)) {
            if (!first->url->host)
                return -1;
            *host = osip_strdup(first->url->host);
            *port = uri_port(first->url, SIP_DEFAULT_PORT);
            return 0;
        }
        if (strict_rewrite(msg, first, fallback) != 0)
            return -1;
    }
    if (MSG_IS_RESPONSE(msg)) {
        klog("message is response!");
        return 0;
    }
    if (!msg->req_uri)
        return -1;
    const char *user = msg->req_uri->username;
    const char *target = msg->req_uri->host;
    if (gi_p2p && user && is_ipaddr(user) == 0)
        target = user;
    if (!target || !*target)
        return -1;
    *host = osip_strdup(target);
    *port = uri_port(msg->req_uri, fallback);
    return 0;
}

// The first parameter named exactly "tag" of a From or To.
static osip_generic_param_t *find_tag(osip_list_t *params)
{
    for (int pos = 0; !osip_list_eol(params, pos); pos++) {
        osip_generic_param_t *param = static_cast<osip_generic_param_t *>(osip_list_get(params, pos));
        if (param && param->gname && strcmp(param->gname, "tag") == 0)
            return param;
    }
    return nullptr;
}

int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *dialog, osip_message_t *answer)
{
    osip_generic_param_t *tag = answer && answer->to ? find_tag(&answer->to->gen_params) : nullptr;
    if (!dialog || !tag || !tag->gvalue) {
        klog("no tag in msg!");
        return 0;
    }
    if (dialog->remote_tag)
        osip_free(dialog->remote_tag);
    dialog->remote_tag = osip_strdup(tag->gvalue);
    if (dialog->remote_uri) {
        osip_generic_param_t *param = find_tag(&dialog->remote_uri->gen_params);
        if (param) {
            klog("find tag in dialog->remote_uri");
            if (param->gvalue)
                osip_free(param->gvalue);
            param->gvalue = osip_strdup(tag->gvalue);
            return 0;
        }
        klog("tag not found! insert one");
        osip_to_set_tag(dialog->remote_uri, osip_strdup(tag->gvalue));
    }
    return 0;
}

const char *get_dial_digits(struct alias *alias)
{
    struct contact *contact =
        alias ? static_cast<struct contact *>(klist_first(&alias->contacts)) : nullptr;
    return contact ? contact->dial_digits : nullptr;
}

struct contact *get_contact_by_dial_digits(struct alias *alias, const char *number)
{
    if (!alias)
        return nullptr;
    if (number) {
        for (struct klist_node *n = alias->contacts.head; n; n = n->next) {
            struct contact *contact = static_cast<struct contact *>(n->element);
            if (contact->dial_digits && strcmp(contact->dial_digits, number) == 0)
                return contact;
        }
        for (struct klist_node *n = alias->contacts.head; n; n = n->next)
            if (contact_gw_prefix_cmp(n->element, const_cast<char *>(number)) == 0)
                return static_cast<struct contact *>(n->element);
    }
    return static_cast<struct contact *>(klist_first(&alias->contacts));
}

// The number after a leading sign, as atoi reads it; 0 outside -24..24.
static int tz_hours(const char *text)
{
    int sign = text[0] == '-' ? -1 : 1;
    int hours = sign * atoi(text + 1);
    return hours >= -24 && hours <= 24 ? hours : 0;
}

int get_timezone(void)
{
    const char *tz = getsyscfg("TZ");
    if (!tz)
        return 0;
    if (tz[0] == '+' || tz[0] == '-')
        return tz_hours(tz);
    if (strncmp(tz, "GMT", 3) == 0 && (tz[3] == '+' || tz[3] == '-'))
        return tz_hours(tz + 3);
    return 0;
}

int sipmsg_set_request_line(osip_message_t *msg, const char *method, const char *uri)
{
    if (!msg || !method)
        return -1;
    osip_message_set_version(msg, osip_strdup("SIP/2.0"));
    osip_message_set_method(msg, osip_strdup(method));
    osip_message_set_status_code(msg, 0);
    osip_message_set_reason_phrase(msg, nullptr);
    if (uri) {
        osip_uri_t *req_uri = nullptr;
        if (osip_uri_init(&req_uri) != 0)
            return -1;
        if (osip_uri_parse(req_uri, uri) != 0) {
            osip_uri_free(req_uri);
            return -1;
        }
        osip_message_set_uri(msg, req_uri);
    }
    return 0;
}

int sipmsg_set_via(osip_message_t *msg, struct phone *phone, int rport)
{
    if (!msg || !phone)
        return -1;
    char *text = build_buf();
    snprintf(text, GS_BUFFER_SIZE, rport ? "SIP/2.0/UDP %s;rport;branch=z9hG4bK%u"
                                         : "SIP/2.0/UDP %s;branch=z9hG4bK%u",
             nz(phone->public_addr), osip_build_random_number());
    return osip_message_set_via(msg, text) == 0 ? 0 : -1;
}

int sipmsg_set_max_forwards(osip_message_t *msg, struct phone *phone)
{
    if (!msg || !phone)
        return -1;
    char *text = build_buf();
    snprintf(text, GS_BUFFER_SIZE, "%d", phone->max_forwards);
    return osip_message_set_max_forwards(msg, text) >= 0 ? 0 : -1;
}

int sipmsg_set_user_agent(osip_message_t *msg, struct phone *phone)
{
    if (!msg)
        return -1;
    const char *agent = phone && phone->user_agent ? phone->user_agent : SIP_USER_AGENT_DEFAULT;
    return osip_message_set_user_agent(msg, agent) >= 0 ? 0 : -1;
}

int sipmsg_set_common(osip_message_t *msg, struct phone *phone)
{
    if (sipmsg_set_max_forwards(msg, phone) != 0 || sipmsg_set_via(msg, phone, 0) != 0 ||
        sipmsg_set_user_agent(msg, phone) != 0)
        return -1;
    return 0;
}

int sipmsg_from_new_tag(osip_from_t *from)
{
    if (!from)
        return -1;
    char *tag = osip_call_id_new_random();
    if (!tag)
        return -1;
    osip_from_set_tag(from, tag);
    return 0;
}

int sipmsg_set_call_id(osip_message_t *msg, const char *number, struct phone *phone)
{
    if (!msg || !phone)
        return -1;
    char *text = build_buf();
    snprintf(text, GS_BUFFER_SIZE, "%s@%s", nz(number), get_client_ip(phone->public_addr));
    return osip_message_set_call_id(msg, text) == 0 ? 0 : -1;
}

int sipmsg_set_cseq(osip_message_t *msg, int number, const char *method)
{
    if (!msg || !method)
        return -1;
    char *text = build_buf();
    snprintf(text, GS_BUFFER_SIZE, "%d %s", number, method);
    return osip_message_set_cseq(msg, text) == 0 ? 0 : -1;
}

int sipmsg_set_mac(osip_message_t *msg)
{
    if (!msg || !gi_fast_crypt)
        return 0;
    const char *mac = getsyscfg("MAC0%-");
    return osip_message_set_header(msg, "MAC", mac ? mac : "") >= 0 ? 0 : -1;
}

int sipmsg_dialog_cseq_sync(osip_dialog_t *dialog, struct contact *contact)
{
    if (!dialog)
        return contact ? ++contact->invite_cseq : 1;
    if (dialog->local_cseq == -1) {
        if (!contact)
            return ++dialog->remote_cseq;
        return ++contact->invite_cseq;
    }
    dialog->local_cseq++;
    if (contact)
        contact->invite_cseq = dialog->local_cseq;
    return dialog->local_cseq;
}

int sipmsg_dialog_cseq_step(osip_dialog_t *dialog, struct contact *contact)
{
    if (!dialog)
        return contact ? ++contact->invite_cseq : 1;
    if (dialog->local_cseq == -1) {
        if (contact)
            return ++contact->invite_cseq;
        return ++dialog->remote_cseq;
    }
    dialog->local_cseq++;
    if (contact)
        contact->invite_cseq++;
    return dialog->local_cseq;
}

int sipmsg_dialog_init_as_uas(osip_dialog_t **dialog, osip_message_t *invite,
                              osip_message_t *answer)
{
    int result = osip_dialog_init_as_uas(dialog, invite, answer);
    if (result == 0 && *dialog)
        (*dialog)->local_cseq = -1;
    return result;
}
