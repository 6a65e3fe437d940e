// register: registration of accounts and their numbers (see register.h).
#include "sip/register.h"

#include "app/app.h"
#include "gw_settime.h"
#include "line/line.h"
#include "net/resolver.h"
#include "runtime/klog.h"
#include "runtime/ktimer.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/digest.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/sip_build.h"
#include "sip/sip_build_req.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"
#include "sip/subscribe.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <time.h>

#define REGISTER_WORD_SIZE 64        // [bytes] "SVRD%d" and friends
#define REGISTER_OPTIONS_FIRST_MS 1000 // [ms] first OPTIONS probe after registration starts
#define REGISTER_HOST_SIZE 256       // [bytes] host part of a next hop

int g_register_403_count;

// --- helpers ---------------------------------------------------------------

static struct app *alias_app(struct alias *alias)
{
    return alias ? (struct app *)obj_find_parent(alias, "app") : nullptr;
}

static struct ktimer *alias_timers(struct alias *alias)
{
    struct app *app = alias_app(alias);
    return app ? &app->timers : nullptr;
}

static struct group *alias_group(struct alias *alias)
{
    return alias ? (struct group *)obj_find_parent(alias, "group") : nullptr;
}

static int status_of(osip_message_t *msg)
{
    return msg ? msg->status_code : 0;
}

static int is_challenge(osip_message_t *msg)
{
    return status_of(msg) == 401 || status_of(msg) == 407;
}

// Delay arithmetic in 64 bits: seconds times a factor [ms].
static int64_t seconds_ms(int seconds, int factor)
{
    return (int64_t)seconds * (int64_t)factor;
}

static int64_t rereg_ms(void)
{
    int seconds = gi_register_retry_interval >= 1 ? gi_register_retry_interval : 1;
    return seconds_ms(seconds, 1000);
}

// Re-arming cancels a pending timer of the same callback and record first.
static void rearm(struct ktimer *timers, int64_t ms, ktimer_fn fn, void *arg)
{
    if (!timers)
        return;
    ktimer_reset(timers, fn, arg);
    if (ktimer_set(timers, ms, fn, arg) != 0)
        kwarn("set timer error!");
}

static void arm_account(struct alias *alias, int64_t ms)
{
    rearm(alias_timers(alias), ms, alias_register_timer, alias);
}

static void arm_contact(struct contact *contact, int64_t ms)
{
    struct alias *alias = contact ? (struct alias *)contact->hdr.owner : nullptr;
    rearm(alias_timers(alias), ms, contact_register_timer, contact);
}

void alias_ui_all(struct alias *alias, const char *text)
{
    struct group *group = alias_group(alias);
    if (!group || !text)
        return;
    for (struct klist_node *n = group->lines.head; n; n = n->next)
        sip_line_ops->ui_cmd((struct line *)n->element, text);
}

static void alias_ui_allf(struct alias *alias, const char *fmt, int value)
{
    char word[REGISTER_WORD_SIZE];
    snprintf(word, sizeof(word), fmt, value);
    alias_ui_all(alias, word);
}

void alias_event_all(struct alias *alias, int event)
{
    struct group *group = alias_group(alias);
    if (group)
        klist_do(&group->lines, &event, sip_line_ops->change_state);
}

static void alias_event_first(struct alias *alias, int event)
{
    struct group *group = alias_group(alias);
    struct line *line = group ? (struct line *)klist_first(&group->lines) : nullptr;
    if (line)
        sip_line_ops->raise_event(line, event);
}

// The lost-registration event of a group: mode 2 under newui has its own.
static int registry_lost_event(void)
{
    return gi_old_ui == LINE_UI_NEWUI && gi_omode == 2 ? lne_registry_fail : lne_disconnect;
}

static int backup_mode(void)
{
    return (gi_backup_svr || gi_pmode == 2) && !gi_mul_svr;
}

static void contact_drop_credentials(struct contact *contact)
{
    if (!contact)
        return;
    if (contact->www_challenge)
        osip_www_authenticate_free(contact->www_challenge);
    if (contact->proxy_challenge)
        osip_proxy_authenticate_free(contact->proxy_challenge);
    if (contact->authorization)
        osip_authorization_free(contact->authorization);
    if (contact->proxy_authorization)
        osip_proxy_authorization_free(contact->proxy_authorization);
    contact->www_challenge = nullptr;
    contact->proxy_challenge = nullptr;
    contact->authorization = nullptr;
    contact->proxy_authorization = nullptr;
}

static void contact_forget_trans(struct contact *contact)
{
    if (!contact)
        return;
    contact->reg_trans = nullptr;
    contact->reg_retries = 0;
}

static struct contact *contact_by_trans(struct alias *alias, osip_transaction_t *tr)
{
    if (!alias)
        return nullptr;
    return (struct contact *)klist_search_ex(&alias->contacts, tr, contact_transaction_cmp);
}

// Whether the removal of one of the account's numbers is still under way.
static int alias_unregistering(struct alias *alias)
{
    for (struct klist_node *n = alias->contacts.head; n; n = n->next)
        if (((struct contact *)n->element)->unregistering)
            return 1;
    return 0;
}

// --- parsing ---------------------------------------------------------------

long register_parse_seconds(const char *text, long cap)
{
    if (!text)
        return -1;
    while (*text == ' ' || *text == '\t')
        text++;
    if (!isdigit((unsigned char)*text))
        return -1;
    long value = 0;
    for (; isdigit((unsigned char)*text); text++) {
        if (value <= cap)
            value = value * 10 + (*text - '0');
    }
    while (*text == ' ' || *text == '\t')
        text++;
    if (*text != '\0')
        return -1;
    return value > cap ? cap : value;
}

long long register_parse_date(const char *text)
{
    if (!text)
        return -1;
    struct tm tm;
    memset(&tm, 0, sizeof(tm));
    const char *end = strptime(text, "%a, %d %b %Y %H:%M:%S", &tm);
    if (!end)
        return -1;
    while (*end == ' ')
        end++;
    if (*end != '\0' && strcasecmp(end, "GMT") != 0 && strcasecmp(end, "UTC") != 0)
        return -1;
    time_t when = timegm(&tm);
    if (when == (time_t)-1 || (long long)when < REGISTER_DATE_MIN ||
        (long long)when > REGISTER_DATE_MAX)
        return -1;
    return (long long)when;
}

// Host and port of "host[:port]" (port 5060 when none); 0 or -1.
static int split_host_port(const char *text, char *host, size_t size, int *port)
{
    if (!text)
        return -1;
    const char *colon = strchr(text, ':');
    size_t len = colon ? (size_t)(colon - text) : strlen(text);
    if (len == 0 || len >= size)
        return -1;
    memcpy(host, text, len);
    host[len] = '\0';
    *port = colon ? atoi(colon + 1) : 5060;
    return 0;
}

// Our own binding among the answer's Contacts: the From user at the host and
// port of our public address (5060 when a port is missing on either side).
static osip_contact_t *own_binding(struct phone *phone, osip_message_t *answer)
{
    char host[REGISTER_HOST_SIZE];
    int port = 0;
    if (!phone || split_host_port(phone->public_addr, host, sizeof(host), &port) != 0)
        return nullptr;
    const char *user = get_username_from_msg(answer);
    osip_contact_t *contact = nullptr;
    for (int i = 0; osip_message_get_contact(answer, i, &contact) >= 0; i++) {
        if (!contact || !contact->url)
            continue;
        osip_uri_t *uri = contact->url;
        int uri_port = uri->port && *uri->port ? atoi(uri->port) : 5060;
        if (uri_port != port || !uri->host || strcasecmp(uri->host, host) != 0)
            continue;
        if (!uri->username || !user || strcmp(uri->username, user) != 0)
            continue;
        return contact;
    }
    return nullptr;
}

int get_expires_in_response(struct phone *phone, osip_message_t *answer, int requested)
{
    if (!answer)
        return -1;
    long result = -1;
    osip_header_t *expires = nullptr;
    if (osip_message_get_expires(answer, 0, &expires) >= 0 && expires) {
        result = register_parse_seconds(expires->hvalue, REGISTER_EXPIRES_CAP);
        if (result < 0)
            result = 0; // not a number: nothing was granted
    } else {
        osip_contact_t *own = own_binding(phone, answer);
        osip_generic_param_t *param = nullptr;
        if (own && osip_contact_param_get_byname(own, (char *)"expires", &param) >= 0 && param) {
            result = register_parse_seconds(param->gvalue, REGISTER_EXPIRES_CAP);
            if (result < 0)
                result = 0;
        }
    }
    if (gi_exp_mode && result > requested)
        result = requested;
    return (int)result;
}

// --- start of registration ---------------------------------------------------

int group_register(void *record, void *timers_arg)
{
    struct group *group = (struct group *)record;
    struct ktimer *timers = (struct ktimer *)timers_arg;
    if (!group || gi_p2p == 2)
        return 0;
    if (gi_mul_svr) {
        for (struct klist_node *n = group->aliases.head; n; n = n->next)
            alias_register((struct alias *)n->element, timers);
        return 0;
    }
    struct alias *alias = (struct alias *)klist_first(&group->aliases);
    if (!alias)
        return 0;
    alias->register_expires = alias->real_expires;
    if (alias->real_expires == 0) {
        alias->state = 1;
        alias_ui_all(alias, "SVRD");
        alias_event_all(alias, lne_connect);
    } else if (timers) {
        ktimer_set(timers, 0, alias_register_timer, alias);
    }
    if (gi_reg_mode && timers)
        ktimer_set(timers, REGISTER_OPTIONS_FIRST_MS, alias_options_timer, alias);
    return 0;
}

int alias_register(struct alias *alias, struct ktimer *timers)
{
    if (!alias)
        return 0;
    if (alias->real_expires != 0) {
        if (gi_mul_svr && alias->rsip_sent == 0)
            alias_ui_allf(alias, "RSIP%d", alias->i_id);
        alias->rsip_sent = 1;
        alias->register_expires = alias->real_expires;
        if (timers)
            ktimer_set(timers, 0, alias_register_timer, alias);
        return 0;
    }
    alias->state = 1;
    if (gi_mul_svr)
        alias_ui_allf(alias, "SVRD%d", alias->i_id);
    else if (gi_mul_num)
        for (struct klist_node *n = alias->contacts.head; n; n = n->next)
            alias_ui_allf(alias, "SVRD%d", ((struct contact *)n->element)->id + 2);
    if (gi_mul_svr || gi_mul_num)
        alias_event_all(alias, lne_connect);
    return 0;
}

int alias_unregister(struct alias *alias, struct ktimer *timers)
{
    if (!alias)
        return 0;
    alias->state = 3;
    alias->register_expires = 0;
    if (timers)
        ktimer_set(timers, 0, alias_register_timer, alias);
    return 0;
}

int alias_register_timer(void *arg)
{
    struct alias *alias = (struct alias *)arg;
    if (!alias)
        return 0;
    for (struct klist_node *n = alias->contacts.head; n; n = n->next) {
        struct contact *contact = (struct contact *)n->element;
        if (gi_mul_num && contact->registering == 0)
            alias_ui_allf(alias, "RSIP%d", contact->id + 2);
        contact->registering = 1;
        alias_register_send(alias, nullptr, contact);
    }
    return 0;
}

int contact_register_timer(void *arg)
{
    struct contact *contact = (struct contact *)arg;
    if (!contact)
        return 0;
    contact->registering = 1;
    alias_register_send((struct alias *)contact->hdr.owner, nullptr, contact);
    return 0;
}

// --- one REGISTER --------------------------------------------------------------

// A copy of a cached credentials header goes first in the message's list.
static int put_cached(osip_list_t *list, osip_authorization_t *cached)
{
    osip_authorization_t *copy = nullptr;
    if (osip_authorization_clone(cached, &copy) != 0 || !copy)
        return -1;
    osip_list_add(list, copy, 0);
    return 0;
}

static int register_add_credentials(osip_message_t *msg, struct alias *alias,
                                    struct contact *contact)
{
    if (contact->www_challenge) {
        if (contact->authorization)
            return put_cached(&msg->authorizations, contact->authorization);
        if (add_www_auth(msg, alias, nullptr, contact, contact->www_challenge) != 0) {
            kwarn("add www authorization error!");
            return -1;
        }
    } else if (contact->proxy_challenge) {
        if (contact->proxy_authorization)
            return put_cached(&msg->proxy_authorizations, contact->proxy_authorization);
        if (add_proxy_auth(msg, alias, nullptr, contact, contact->proxy_challenge) != 0) {
            kwarn("add proxy authorization error!");
            return -1;
        }
    }
    return 0;
}

// Star mode: "*" with Expires 0 until a challenge is cached, then the real
// Contact with real_expires.
static void register_star_form(osip_message_t *msg, struct alias *alias, struct contact *contact)
{
    struct phone *phone = (struct phone *)obj_find_parent(alias, "phone");
    char text[REGISTER_HOST_SIZE + 64];
    if (contact->www_challenge || contact->proxy_challenge) {
        snprintf(text, sizeof(text), "<sip:%s@%s>", contact->dial_digits ? contact->dial_digits : "",
                 phone && phone->public_addr ? phone->public_addr : "");
        osip_message_set_contact(msg, text);
        snprintf(text, sizeof(text), "%d", alias->real_expires);
        osip_message_set_expires(msg, text);
    } else {
        osip_message_set_contact(msg, "*");
        osip_message_set_expires(msg, "0");
    }
}

int alias_register_send(struct alias *alias, const char *target, struct contact *contact)
{
    if (!alias || !contact) {
        kwarn("critical:parameter is null!");
        return -1;
    }
    struct phone *phone = (struct phone *)obj_find_parent(alias, "phone");
    if (!phone)
        return -1;
    if (!contact->reg_call_id)
        contact->reg_call_id = osip_call_id_new_random();

    osip_message_t *msg = nullptr;
    if (build_register_msg(&msg, alias, target, contact->dial_digits, contact->last_from) != 0 ||
        !msg) {
        kwarn("build registration message error!");
        return -1;
    }
    if (contact->last_from) {
        osip_from_free(contact->last_from);
        contact->last_from = nullptr;
    }
    if (register_add_credentials(msg, alias, contact) != 0) {
        osip_message_free(msg);
        return -1;
    }
    if (gi_reg_send_star == 1)
        register_star_form(msg, alias, contact);

    osip_transaction_t *tr = nullptr;
    if (sip_send_request(phone, msg, &tr) != 0) {
        osip_message_free(msg);
        return -1;
    }
    if (gi_auth_mode == 0)
        contact_drop_credentials(contact);
    contact->reg_trans = tr;
    contact->unregistering = alias->state == 3;
    return 0;
}

// --- answers -------------------------------------------------------------------

// The clock is set from a Date header only with "update-systime", only from
// an answer that came from where the REGISTER went, and only when the header
// parses to a sane second.
static void register_take_date(osip_transaction_t *tr,
                               osip_message_t *answer)
{
    if (!gi_update_system_time)
        return;
    osip_header_t *date = nullptr;
    if (osip_message_header_get_byname(answer, "date", 0, &date) < 0 || !date || !date->hvalue)
        return;
    // From the first Date on the program runs on GMT, the zone a registrar's
    // Date is written in.
    set_tz();
    struct app *app = sip_trans_app(tr);
    char *host = nullptr;
    int port = 0;
    if (!app || sipmsg_get_destination(tr->orig_request, &host, &port) != 0 || !host) {
        if (host)
            osip_free(host);
        return;
    }
    struct in_addr addr;
    char expected[REGISTER_HOST_SIZE + 16] = "";
    if (inet_pton(AF_INET, host, &addr) != 1)
        addr.s_addr = resolver_lookup(&app->resolver, host);
    if (addr.s_addr != 0) {
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr, dotted, sizeof(dotted));
        snprintf(expected, sizeof(expected), "%s:%d", dotted, port);
    }
    osip_free(host);
    if (!*expected || strcmp(expected, app->last_source) != 0) {
        klog("Date from %s ignored: the REGISTER went to %s", app->last_source, expected);
        return;
    }
    long long when = register_parse_date(date->hvalue);
    if (when < 0) {
        klog("Date \"%s\" ignored: not a sane time", date->hvalue);
        return;
    }
    // Read as GMT (timegm), whatever zone the program started in.
    if (gw_set_wall_seconds((time_t)when) != 0)
        kwarn("set system time failed");
    else
        klog("system time set from Date: %s", date->hvalue);
}

// Another account of the group that is registered.
static int group_has_other_registered(struct alias *alias)
{
    struct group *group = alias_group(alias);
    if (!group)
        return 0;
    for (struct klist_node *n = group->aliases.head; n; n = n->next) {
        struct alias *other = (struct alias *)n->element;
        if (other != alias && other->state == 1)
            return 1;
    }
    return 0;
}

static void register_tell_lines(struct alias *alias, struct contact *contact, int handed_back)
{
    char word[REGISTER_WORD_SIZE];
    if (alias->state == 0) {
        // A backup unregistered because its primary came back: the lines
        // stay logged in through the primary.
        if (handed_back)
            return;
        snprintf(word, sizeof(word), "logout");
    } else if (gi_mul_num && contact) {
        snprintf(word, sizeof(word), "SVRD%d", contact->id + 2);
    } else {
        snprintf(word, sizeof(word), "SVRD%d", alias->i_id);
    }
    if (gi_old_ui == LINE_UI_DEFAULT) {
        alias_ui_all(alias, word);
    } else if (gi_old_ui == LINE_UI_NEWUI) {
        char buf[LINE_UI_CCP_SIZE];
        sip_line_ops->build_register_state(buf, "LOGIN");
        alias_ui_all(alias, buf);
    }
}

// A 200 to a REGISTER that removed a number's binding. Every number of the
// account is removed by its own REGISTER: the account stays unregistering
// (state 3) until the last of them is answered, and only then is it
// unregistered and are its lines told. A late answer for a number of an
// account that already left state 3 changes nothing more.
static void register_removed(struct phone *phone, osip_transaction_t *tr, struct alias *alias,
                             struct contact *sender, struct contact *contact)
{
    if (sender) {
        contact_forget_trans(sender);
        sender->unregistering = 0;
    }
    phone_trans_finished(phone, tr);
    if (alias->state != 3 || alias_unregistering(alias))
        return;
    alias->state = 0;
    ktimer_reset(alias_timers(alias), alias_register_timer, alias);
    int handed_back = backup_mode() && group_has_other_registered(alias);
    register_tell_lines(alias, contact, handed_back);
}

// Backup handover after the 200: every later account of the group stops
// its timer and, when registered, unregisters.
static void register_hand_back(struct alias *alias)
{
    struct group *group = alias_group(alias);
    struct ktimer *timers = alias_timers(alias);
    if (!group || !timers)
        return;
    for (struct alias *next = (struct alias *)klist_next(&group->aliases, alias); next;
         next = (struct alias *)klist_next(&group->aliases, next)) {
        ktimer_reset(timers, alias_register_timer, next);
        if (next->state == 1)
            alias_unregister(next, timers);
    }
}

void register_status_2xx_received(struct phone *phone, osip_transaction_t *tr,
                                  osip_message_t *answer)
{
    if (!phone || !tr || status_of(answer) != 200)
        return;
    register_take_date(tr, answer);
    struct alias *alias = phone_search_alias_by_transaction(phone, tr);
    if (!alias) {
        kwarn("crtical error: alias not found!");
        return;
    }
    struct contact *contact = get_contact_from_msg(answer, alias);
    struct contact *sender = contact_by_trans(alias, tr);

    if (alias->state == 3 || (sender && sender->unregistering)) {
        register_removed(phone, tr, alias, sender, contact);
        return;
    }

    int e = get_expires_in_response(phone, answer, alias->real_expires);
    if (e == 0) {
        contact_forget_trans(sender ? sender : contact);
        phone_trans_finished(phone, tr);
        if (gi_reg_send_star == 1) {
            // The "*" REGISTER of star mode removed the old bindings: star
            // mode ends and the real Contact is registered at once (once).
            gi_reg_send_star = 0;
            arm_account(alias, 0);
            return;
        }
        // The registrar kept no binding for us: not registered. Retry later
        // instead of refreshing at once.
        kwarn("no binding granted by %s; retry in %d s", alias->registrar ? alias->registrar : "",
              gi_register_retry_interval);
        arm_account(alias, rereg_ms());
        return;
    }
    alias->state = 1;
    if (e > 0 && e >= alias->min_expires) {
        alias->real_expires = e;
        alias->register_expires = e;
    }
    int64_t refresh = gi_exp_mode && alias->real_expires > 299
                          ? seconds_ms(alias->real_expires, 300)
                          : seconds_ms(alias->real_expires, 500);
    arm_account(alias, refresh);
    phone_trans_finished(phone, tr);
    if (backup_mode())
        register_hand_back(alias);
    contact_forget_trans(sender ? sender : contact);
    alias_event_all(alias, lne_connect);
    gi_reg_send_star = 0;
    register_tell_lines(alias, contact, 0);
}

// Caches the challenge of a 401/407 on the contact and arms its retry.
static void register_challenged(struct phone *phone, osip_transaction_t *tr,
                                osip_message_t *answer, struct alias *alias)
{
    struct contact *contact = get_contact_from_msg(answer, alias);
    if (!contact)
        return;
    if ((gi_pmode == 2 || gi_login_logout) && (!contact->login_name || !*contact->login_name)) {
        alias_event_first(alias, lne_auth);
        arm_account(alias, REGISTER_AUTH_WAIT_MS);
        phone_trans_finished(phone, tr);
        return;
    }
    contact_drop_credentials(contact);
    int cached = 0;
    osip_www_authenticate_t *www = nullptr;
    osip_proxy_authenticate_t *proxy = nullptr;
    if (osip_message_get_www_authenticate(answer, 0, &www) >= 0 && www) {
        if (osip_www_authenticate_clone(www, &contact->www_challenge) == 0 &&
            contact->www_challenge) {
            if (!osip_www_authenticate_get_realm(contact->www_challenge))
                osip_www_authenticate_set_realm(contact->www_challenge, osip_strdup("\"\""));
            cached = 1;
        }
    } else if (osip_message_get_proxy_authenticate(answer, 0, &proxy) >= 0 && proxy) {
        if (osip_proxy_authenticate_clone(proxy, &contact->proxy_challenge) == 0 &&
            contact->proxy_challenge) {
            if (!osip_proxy_authenticate_get_realm(contact->proxy_challenge))
                osip_proxy_authenticate_set_realm(contact->proxy_challenge, osip_strdup("\"\""));
            cached = 1;
        }
    }
    if (contact->last_from)
        osip_from_free(contact->last_from);
    contact->last_from = nullptr;
    if (answer->from)
        osip_from_clone(answer->from, &contact->last_from);

    if (contact->reg_retries == 0) {
        arm_contact(contact, 0);
        contact->reg_retries = 1;
    } else {
        int64_t delay = contact->reg_retries > 4 ? rereg_ms() : REGISTER_CHALLENGE_MS;
        contact->reg_retries++;
        klog("re-register expire is %lld", (long long)delay);
        arm_contact(contact, delay);
    }
    phone_trans_finished(phone, tr);
    if (cached && contact->reg_trans == tr)
        contact->reg_trans = nullptr;
}

static void register_403(osip_message_t *answer, struct alias *alias)
{
    if (!(gi_pmode == 2 || gi_login_logout))
        return;
    struct contact *contact = get_contact_from_msg(answer, alias);
    if (!contact)
        return;
    if (++g_register_403_count > 2) {
        g_register_403_count = 0;
        alias_event_first(alias, contact->reg_retries != 0 ? lne_reauth : lne_errid);
    }
}

static void register_423(osip_message_t *answer, struct alias *alias)
{
    osip_header_t *header = nullptr;
    const char *value = nullptr;
    if (osip_message_header_get_byname(answer, "min-expires", 0, &header) >= 0 && header)
        value = header->hvalue;
    else if (osip_message_get_expires(answer, 0, &header) >= 0 && header)
        value = header->hvalue;
    long asked = alias->register_expires;
    long wanted = register_parse_seconds(value, REGISTER_EXPIRES_CAP);
    // Followed only when it asks for more than we did: anything else would
    // be answered with the same 423 again at once.
    if (wanted <= asked) {
        kwarn("423 ignored: min-expires %s is not above %ld", value ? value : "(none)", asked);
        return;
    }
    klog("min-expires=%ld", wanted);
    alias->real_expires = alias->register_expires = alias->min_expires = (int)wanted;
    arm_account(alias, 0);
}

void register_status_4xx_received(struct phone *phone, osip_transaction_t *tr,
                                  osip_message_t *answer)
{
    if (!phone || !tr || !answer)
        return;
    struct alias *alias = phone_search_alias_by_transaction(phone, tr);
    if (!alias)
        return;
    if (is_challenge(tr->last_response)) {
        register_challenged(phone, tr, answer, alias);
        return;
    }
    switch (status_of(answer)) {
    case 403:
        register_403(answer, alias);
        break;
    case 423:
        register_423(answer, alias);
        break;
    case 409:
        if (gi_ignore_reg_409)
            arm_account(alias, seconds_ms(alias->real_expires, 500));
        else
            alias_ui_all(alias, "LOGOUT");
        break;
    default:
        contact_drop_credentials(get_contact_from_msg(answer, alias));
        break;
    }
}

// --- end of a REGISTER transaction ---------------------------------------------

static void register_failed_backup(struct alias *alias)
{
    klog("register failed.  login to backup server");
    struct group *group = alias_group(alias);
    if (!group)
        return;
    if (klist_next(&group->aliases, alias) == nullptr)
        alias_event_all(alias, registry_lost_event());
    struct alias *next = (struct alias *)klist_next(&group->aliases, alias);
    if (next && next->state == 0) {
        // A retry of its own may be pending already: one round of REGISTERs.
        next->register_expires = next->real_expires;
        arm_account(next, 0);
    }
}

static void register_failed(struct alias *alias, struct contact *contact)
{
    if (gi_mul_svr || gi_mul_num) {
        alias_ui_allf(alias, "RSIP%d", gi_mul_num ? contact->id + 2 : alias->i_id);
        alias->state = 0;
    }
    int registered = 0;
    struct group *group = alias_group(alias);
    if (group)
        klist_do(&group->aliases, &registered, alias_registered_count);
    if (registered == 0)
        alias_event_all(alias, registry_lost_event());
}

void register_answer_received(struct phone *phone, osip_transaction_t *tr,
                              osip_message_t *answer, int kind)
{
    if (kind == NICT_ANSWER_2XX)
        register_status_2xx_received(phone, tr, answer);
    else if (kind == NICT_ANSWER_4XX)
        register_status_4xx_received(phone, tr, answer);
}

void register_kill_transaction(struct phone *phone, osip_transaction_t *tr)
{
    if (!phone || !tr)
        return;
    struct alias *alias = phone_search_alias_by_transaction(phone, tr);
    struct contact *contact = contact_by_trans(alias, tr);
    if (!alias || !contact) {
        phone_trans_finished(phone, tr);
        return;
    }
    if (tr->last_response && !is_challenge(tr->last_response)) {
        arm_contact(contact, REGISTER_OTHER_FINAL_MS);
    } else if (alias->state == 3) {
        klog("%s unregister timedout", alias->registrar ? alias->registrar : "");
        ktimer_reset(alias_timers(alias), alias_register_timer, alias);
        alias_ui_all(alias, "LOGOUT");
    } else if (contact->unregistering) {
        // Another number's removal already ended the unregistration.
        klog("%s unregister timedout", alias->registrar ? alias->registrar : "");
    } else {
        arm_account(alias, rereg_ms());
        if (backup_mode())
            register_failed_backup(alias);
        else
            register_failed(alias, contact);
    }
    klog("%s register timedout", alias->registrar ? alias->registrar : "");
    contact_forget_trans(contact);
    contact->unregistering = 0;
    alias->state = 0;
    phone_trans_finished(phone, tr);
}

// --- account lookups ---------------------------------------------------------------

struct alias *get_registered_alias(struct group *group)
{
    if (!group)
        return nullptr;
    for (struct klist_node *n = group->aliases.head; n; n = n->next) {
        struct alias *alias = (struct alias *)n->element;
        if (alias->state == 1)
            return alias;
    }
    // Only the peer-to-peer account made at start-up (mode 2: nothing
    // registers) stands for the group without a registration.
    if (gi_p2p == 2)
        return (struct alias *)klist_first(&group->aliases);
    return nullptr;
}

struct alias *get_alias_by_id(struct group *group, int n)
{
    int id = n + 2;
    return group ? group_get_alias_by_id(group, &id) : nullptr;
}
