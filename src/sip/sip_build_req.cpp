// sip_build_req: the account requests REGISTER, SUBSCRIBE, MESSAGE, NOTIFY
// and OPTIONS.
#include "sip/sip_build_req.h"

#include "app/app.h"
#include "gw_clock.h"
#include "net/resolver.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/digest.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"
#include "sip/sip_build.h"
#include "sip/sip_config.h"
#include "sip/sip_send.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#define SIP_TEXT_SIZE 1024      // [bytes] one URI or header text, NUL included
#define SIP_DATE_TEXT_SIZE 64   // [bytes] Date header text, NUL included
#define SIP_HOST_TEXT_SIZE 256  // [bytes] registration host, NUL included

static const char *nz(const char *text)
{
    return text ? text : "";
}

static int nonempty(const char *text)
{
    return text && *text;
}

const char *alias_server(struct alias *alias)
{
    if (alias && nonempty(alias->registrar))
        return alias->registrar;
    struct phone *phone = sip_build_phone(alias);
    if (phone && nonempty(phone->registrar))
        return phone->registrar;
    klog("server not set!");
    return nullptr;
}

const char *alias_domain(struct alias *alias)
{
    if (!alias)
        return "";
    return nonempty(alias->domain) ? alias->domain : nz(alias->registrar);
}

// "\"display\" <sip:number@host>", or "sip:number@host" without a display name.
static void identity_text(char *buf, size_t size, struct contact *contact, const char *number,
                          const char *host)
{
    if (contact && nonempty(contact->display_name))
        snprintf(buf, size, "\"%s\" <sip:%s@%s>", contact->display_name, nz(number), nz(host));
    else
        snprintf(buf, size, "sip:%s@%s", nz(number), nz(host));
}

// The contact's Call-ID number, made once when it has none yet.
static const char *contact_call_id(struct contact *contact)
{
    if (!contact->reg_call_id)
        contact->reg_call_id = osip_call_id_new_random();
    return contact->reg_call_id;
}

static int new_message(osip_message_t **msg, const char *log_text)
{
    if (osip_message_init(msg) != 0) {
        *msg = nullptr;
        kwarn("%s", log_text);
        return -1;
    }
    return 0;
}

static int fail(osip_message_t *msg)
{
    if (msg)
        osip_message_free(msg);
    return -1;
}

char *sipmsg_date_text(char *buf, size_t size, time_t now)
{
    time_t shifted = now + static_cast<time_t>(get_timezone()) * 3600;
    struct tm tm;
    gmtime_r(&shifted, &tm);
    if (strftime(buf, size, "%a,  %d  %b  %Y  %H:%M:%S GMT", &tm) == 0 && size)
        buf[0] = '\0';
    return buf;
}

// "reg-mode" 1: the registration host becomes its dotted address (a ":port"
// is cut). A name is looked up as resolve_domain looks up names (the
// resolver's cache, else a lookup of at most 5 s); failing that, the
// account's proxy when it is dotted or cached. 0.0.0.0 when nothing gives an
// address.
static void registration_host_address(struct phone *phone, struct alias *alias, char *host,
                                      size_t size)
{
    char *colon = strchr(host, ':');
    if (colon)
        *colon = '\0';
    const char *found = resolve_domain(phone, host);
    char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
    if (found) {
        snprintf(dotted, sizeof(dotted), "%s", found);
    } else if (alias->proxy && *alias->proxy) {
        char proxy[SIP_HOST_TEXT_SIZE];
        snprintf(proxy, sizeof(proxy), "%s", alias->proxy);
        if ((colon = strchr(proxy, ':')) != nullptr)
            *colon = '\0';
        struct in_addr addr;
        addr.s_addr = 0;
        struct app *app = (struct app *)obj_find_parent(phone, "app");
        if (inet_pton(AF_INET, proxy, &addr) != 1)
            addr.s_addr = app ? resolver_lookup(&app->resolver, proxy) : 0;
        inet_ntop(AF_INET, &addr, dotted, sizeof(dotted));
    }
    snprintf(host, size, "%s", dotted);
}

int build_register_msg(osip_message_t **dest, struct alias *alias, const char *redirect,
                       const char *number, osip_from_t *from)
{
    osip_message_t *msg = nullptr;
    if (!dest)
        return -1;
    *dest = nullptr;
    if (new_message(&msg, "OSIP message init error!") != 0)
        return -1;
    if (!alias)
        return fail(msg);
    struct phone *phone = sip_build_phone(alias);

    char redirect_host[SIP_HOST_TEXT_SIZE] = "";
    if (redirect) {
        klog("contact:%s", redirect);
        osip_to_t *to = nullptr;
        if (osip_to_init(&to) != 0 || osip_to_parse(to, redirect) != 0 || !to->url ||
            !nonempty(to->url->host)) {
            if (to)
                osip_to_free(to);
            kwarn("contact error!");
            return fail(msg);
        }
        snprintf(redirect_host, sizeof(redirect_host), "%s", to->url->host);
        osip_to_free(to);
    }

    if (!number)
        number = get_dial_digits(alias);
    struct contact *contact = get_contact_by_dial_digits(alias, number);
    if (!contact || !number) {
        kwarn("contact not found!");
        return fail(msg);
    }

    const char *server = *redirect_host ? redirect_host : alias_server(alias);
    if (!server)
        return fail(msg);
    char text[SIP_TEXT_SIZE];
    snprintf(text, sizeof(text), "sip:%s", server);
    if (sipmsg_set_request_line(msg, "REGISTER", text) != 0) {
        kwarn("bad Request-URI %s", text);
        return fail(msg);
    }

    char host[SIP_HOST_TEXT_SIZE];
    snprintf(host, sizeof(host), "%s", *redirect_host ? redirect_host : alias_domain(alias));
    if (gi_reg_mode == 1)
        registration_host_address(phone, alias, host, sizeof(host));

    identity_text(text, sizeof(text), contact, number, host);
    if (osip_message_set_to(msg, text) != 0) {
        kwarn("bad To %s", text);
        return fail(msg);
    }
    if (from) {
        if (osip_from_clone(from, &msg->from) != 0)
            return fail(msg);
    } else if (osip_message_set_from(msg, text) != 0 || sipmsg_from_new_tag(msg->from) != 0) {
        return fail(msg);
    }

    sipmsg_set_call_id(msg, contact_call_id(contact), phone);
    sipmsg_set_cseq(msg, ++contact->cseq, "REGISTER");
    sipmsg_set_common(msg, phone);

    if (gi_reg_send_star != 1) {
        const char *public_addr = phone ? nz(phone->public_addr) : "";
        if (alias->state == 3)
            snprintf(text, sizeof(text), "<sip:%s@%s>;expires=0", number, public_addr);
        else if (alias->register_expires > 0)
            snprintf(text, sizeof(text), "<sip:%s@%s>;expires=%d", number, public_addr,
                     alias->register_expires);
        else
            snprintf(text, sizeof(text), "<sip:%s@%s>", number, public_addr);
        osip_message_set_contact(msg, text);
        if (gi_exp_mode == 0 && (alias->register_expires > 0 || alias->state == 3)) {
            snprintf(text, sizeof(text), "%d", alias->register_expires);
            osip_message_set_expires(msg, text);
        }
    }
    sipmsg_set_mac(msg);
    osip_message_set_content_length(msg, "0");
    set_route_by_alias(msg, alias);
    *dest = msg;
    return 0;
}

// The headers shared by the SUBSCRIBE and its re-send after the common ones.
static void subscribe_tail(osip_message_t *msg, struct alias *alias, struct contact *contact,
                           const char *event, struct phone *phone)
{
    char text[SIP_TEXT_SIZE];
    sipmsg_set_contact(msg, contact->dial_digits, phone);
    osip_message_set_header(msg, "Event", event);
    snprintf(text, sizeof(text), "%d", alias->subscribe_expires);
    osip_message_set_expires(msg, text);
    osip_message_set_accept(msg, "application/simple-message-summary");
    osip_message_set_content_length(msg, "0");
    set_route_by_alias(msg, alias);
}

int build_subscribe_msg(osip_message_t **dest, struct alias *alias, const char *event)
{
    osip_message_t *msg = nullptr;
    if (!dest)
        return -1;
    *dest = nullptr;
    if (new_message(&msg, "sip message init error!") != 0)
        return -1;
    struct contact *contact =
        alias ? static_cast<struct contact *>(klist_first(&alias->contacts)) : nullptr;
    if (!contact)
        return fail(msg);
    struct phone *phone = sip_build_phone(alias);
    const char *server = alias_server(alias);
    if (!server)
        return fail(msg);

    char text[SIP_TEXT_SIZE];
    snprintf(text, sizeof(text), "sip:%s@%s", nz(contact->dial_digits), server);
    if (sipmsg_set_request_line(msg, "SUBSCRIBE", text) != 0)
        return fail(msg);

    identity_text(text, sizeof(text), contact, contact->dial_digits, alias_domain(alias));
    if (osip_message_set_to(msg, text) != 0 || osip_message_set_from(msg, text) != 0)
        return fail(msg);
    // Tags are kept whole: a peer's tag cut short would no longer match.
    if (alias->mwi_to_tag)
        osip_to_set_tag(msg->to, osip_strdup(alias->mwi_to_tag));
    if (!alias->mwi_from_tag)
        alias->mwi_from_tag = osip_call_id_new_random();
    osip_from_set_tag(msg->from, osip_strdup(nz(alias->mwi_from_tag)));

    char date[SIP_DATE_TEXT_SIZE];
    osip_message_set_header(msg, "Date", sipmsg_date_text(date, sizeof(date), gw_wall_seconds()));
    sipmsg_set_call_id(msg, contact_call_id(contact), phone);
    sipmsg_set_cseq(msg, ++contact->cseq, "SUBSCRIBE");
    sipmsg_set_common(msg, phone);
    subscribe_tail(msg, alias, contact, event ? event : "message-summary", phone);
    *dest = msg;
    return 0;
}

int build_subscribe_msg_with_auth(osip_message_t *request, osip_message_t *answer,
                                  struct alias *alias)
{
    if (!request || !answer || !alias)
        return -1;
    if (digest_challenge_refused(request, answer)) {
        kwarn("credentials refused for SUBSCRIBE, not sent again");
        return -1;
    }
    struct contact *contact = static_cast<struct contact *>(klist_first(&alias->contacts));
    struct phone *phone = sip_build_phone(alias);
    if (!contact || !phone)
        return -1;
    osip_message_t *msg = nullptr;
    if (new_message(&msg, "sip message init error!") != 0)
        return -1;
    sipmsg_set_request_line(msg, "SUBSCRIBE", nullptr);
    if ((request->req_uri && osip_uri_clone(request->req_uri, &msg->req_uri) != 0) ||
        (request->to && osip_to_clone(request->to, &msg->to) != 0) ||
        (request->from && osip_from_clone(request->from, &msg->from) != 0) ||
        (request->call_id && osip_call_id_clone(request->call_id, &msg->call_id) != 0))
        return fail(msg);
    sipmsg_set_cseq(msg, ++contact->cseq, "SUBSCRIBE");
    sipmsg_set_common(msg, phone);
    subscribe_tail(msg, alias, contact, "message-summary", phone);

    osip_proxy_authenticate_t *proxy = nullptr;
    osip_www_authenticate_t *www = nullptr;
    if (osip_message_get_proxy_authenticate(answer, 0, &proxy) >= 0 && proxy) {
        if (add_proxy_auth2(msg, alias, alias, contact, proxy) != 0) {
            kwarn("add proxy auth error!");
            return fail(msg);
        }
    } else if (osip_message_get_www_authenticate(answer, 0, &www) >= 0 && www) {
        if (add_www_auth2(msg, alias, alias, contact, www) != 0) {
            kwarn("add www auth error!");
            return fail(msg);
        }
    }

    osip_transaction_t *tr = nullptr;
    if (sip_send_request(phone, msg, &tr) != 0)
        return fail(msg);
    alias->sub_trans = tr;
    return 0;
}

// Start of MESSAGE, NOTIFY and OPTIONS: Request-URI "sip:target@server" with
// the alias's server; -1 when the alias has none.
static int account_request_start(osip_message_t **msg, const char *method, const char *target,
                                 struct alias *alias)
{
    const char *server = alias_server(alias);
    if (!server)
        return -1;
    char text[SIP_TEXT_SIZE];
    if (target)
        snprintf(text, sizeof(text), "sip:%s@%s", target, server);
    else
        snprintf(text, sizeof(text), "sip:%s", server);
    return sipmsg_set_request_line(*msg, method, text);
}

// Call-ID, CSeq, common headers, Contact and Route of the account requests.
static void account_request_middle(osip_message_t *msg, struct alias *alias,
                                   struct contact *contact, const char *method)
{
    struct phone *phone = sip_build_phone(alias);
    sipmsg_set_call_id(msg, contact_call_id(contact), phone);
    sipmsg_set_cseq(msg, ++contact->cseq, method);
    sipmsg_set_common(msg, phone);
    sipmsg_set_contact(msg, contact->dial_digits, phone);
    set_route_by_alias(msg, alias);
}

// To and From both name the contact itself; From gets a new tag.
static int set_self_to_from(osip_message_t *msg, struct alias *alias, struct contact *contact)
{
    char buf[SIP_TEXT_SIZE];
    identity_text(buf, sizeof(buf), contact, contact->dial_digits, alias_domain(alias));
    if (osip_message_set_to(msg, buf) != 0 || osip_message_set_from(msg, buf) != 0 ||
        sipmsg_from_new_tag(msg->from) != 0)
        return -1;
    return 0;
}

static struct contact *contact_or_first(struct alias *alias, struct contact *contact)
{
    if (contact)
        return contact;
    return alias ? static_cast<struct contact *>(klist_first(&alias->contacts)) : nullptr;
}

// The opening shared by MESSAGE and NOTIFY to a target: clears *dest, makes
// the message, takes the account's first number when none is given, and
// writes the request line. Null after a failure (the message is freed).
static osip_message_t *account_message_open(osip_message_t **dest, const char *method,
                                            struct alias *alias, struct contact **contact,
                                            const char *target)
{
    osip_message_t *msg = nullptr;
    if (!dest)
        return nullptr;
    *dest = nullptr;
    if (new_message(&msg, "sip message init error!") != 0)
        return nullptr;
    *contact = contact_or_first(alias, *contact);
    if (!*contact || !target || account_request_start(&msg, method, target, alias) != 0) {
        fail(msg);
        return nullptr;
    }
    return msg;
}

int build_message_msg(osip_message_t **dest, struct alias *alias, struct contact *contact,
                      const char *target, const char *text)
{
    osip_message_t *msg = account_message_open(dest, "MESSAGE", alias, &contact, target);
    if (!msg)
        return -1;

    char buf[SIP_TEXT_SIZE];
    snprintf(buf, sizeof(buf), "sip:%s@%s", target, alias_domain(alias));
    if (osip_message_set_to(msg, buf) != 0)
        return fail(msg);
    identity_text(buf, sizeof(buf), contact, contact->dial_digits, alias_domain(alias));
    if (osip_message_set_from(msg, buf) != 0 || sipmsg_from_new_tag(msg->from) != 0)
        return fail(msg);
    account_request_middle(msg, alias, contact, "MESSAGE");

    size_t len = strnlen(nz(text), SIP_MESSAGE_TEXT_MAX);
    osip_message_set_content_type(msg, "text/plain");
    osip_message_set_body(msg, nz(text), len);
    snprintf(buf, sizeof(buf), "%zu", len);
    osip_message_set_content_length(msg, buf);
    *dest = msg;
    return 0;
}

int build_notify_msg2(osip_message_t **dest, struct alias *alias, struct contact *contact,
                      const char *target, const char *event, const char *content_type,
                      const char *body)
{
    osip_message_t *msg = account_message_open(dest, "NOTIFY", alias, &contact, target);
    if (!msg)
        return -1;

    if (set_self_to_from(msg, alias, contact) != 0)
        return fail(msg);
    account_request_middle(msg, alias, contact, "NOTIFY");
    char buf[SIP_TEXT_SIZE];
    osip_message_set_header(msg, "Event", nz(event));
    if (body) {
        snprintf(buf, sizeof(buf), "%zu", strlen(body));
        osip_message_set_content_length(msg, buf);
        osip_message_set_content_type(msg, nz(content_type));
        osip_message_set_body(msg, body, strlen(body));
    } else {
        osip_message_set_content_length(msg, "0");
    }
    *dest = msg;
    return 0;
}

int build_options_msg(osip_message_t **dest, struct alias *alias, struct contact *contact)
{
    osip_message_t *msg = nullptr;
    if (!dest)
        return -1;
    *dest = nullptr;
    if (new_message(&msg, "sip message init error!") != 0)
        return -1;
    if (!contact)
        return fail(msg);
    if (account_request_start(&msg, "OPTIONS", gi_link_test ? nullptr : contact->dial_digits,
                              alias) != 0 ||
        set_self_to_from(msg, alias, contact) != 0)
        return fail(msg);
    account_request_middle(msg, alias, contact, "OPTIONS");
    *dest = msg;
    return 0;
}
