// subscribe: message waiting, OPTIONS probe and account messages (see
// subscribe.h).
#include "sip/subscribe.h"

#include "app/app.h"
#include "line/line.h"
#include "runtime/klog.h"
#include "runtime/ktimer.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/digest.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/register.h"
#include "sip/sip_build_req.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define NTF_BODY_SIZE 68 // [bytes] message-status body, NUL included

static struct ktimer *alias_timers(struct alias *alias)
{
    struct app *app = alias ? (struct app *)obj_find_parent(alias, "app") : nullptr;
    return app ? &app->timers : nullptr;
}

static struct phone *alias_phone(struct alias *alias)
{
    return alias ? (struct phone *)obj_find_parent(alias, "phone") : nullptr;
}

static void rearm(struct alias *alias, int64_t ms, ktimer_fn fn)
{
    struct ktimer *timers = alias_timers(alias);
    if (!timers)
        return;
    ktimer_reset(timers, fn, alias);
    if (ktimer_set(timers, ms, fn, alias) != 0)
        kwarn("set timer error!");
}

static int64_t subscribe_refresh_ms(struct alias *alias)
{
    return (int64_t)alias->subscribe_expires * 500;
}

static void take_to_tag(struct alias *alias, osip_message_t *answer)
{
    osip_generic_param_t *tag = nullptr;
    if (!answer || !answer->to || osip_to_get_tag(answer->to, &tag) != 0 || !tag || !tag->gvalue)
        return;
    free(alias->mwi_to_tag);
    alias->mwi_to_tag = strdup(tag->gvalue);
}

// --- SUBSCRIBE -------------------------------------------------------------------

int alias_subscriber(struct alias *alias, struct ktimer *timers)
{
    if (alias && timers)
        ktimer_set(timers, SUBSCRIBE_FIRST_MS, alias_subscriber_timer, alias);
    return 0;
}

int alias_subscriber_timer(void *arg)
{
    struct alias *alias = (struct alias *)arg;
    if (!alias)
        return 0;
    if (alias->state != 1) {
        klog("Alias not registered! state=%d", alias->state);
        rearm(alias, SUBSCRIBE_NOT_REGISTERED_MS, alias_subscriber_timer);
        return -1;
    }
    osip_message_t *msg = nullptr;
    if (build_subscribe_msg(&msg, alias, "message-summary") != 0 || !msg) {
        kwarn("build subcriber message error!");
        return -1;
    }
    osip_transaction_t *tr = nullptr;
    if (sip_send_request(alias_phone(alias), msg, &tr) != 0) {
        osip_message_free(msg);
        return -1;
    }
    alias->sub_trans = tr;
    return 0;
}

void subscribe_status_2xx_received(struct phone *phone, osip_transaction_t *tr,
                                   osip_message_t *answer)
{
    if (!phone || !tr || !answer || answer->status_code != 200)
        return;
    struct alias *alias = phone_search_alias_by_sub_trans(phone, tr);
    if (!alias)
        return;
    int e = get_expires_in_response(phone, answer, alias->subscribe_expires);
    take_to_tag(alias, answer);
    // A subscription is never refreshed at 0 ms: 0 keeps the last expiry.
    if (e >= 1)
        alias->subscribe_expires = e;
    alias->subscribe_failures = 0;
    rearm(alias, subscribe_refresh_ms(alias), alias_subscriber_timer);
    phone_trans_finished(phone, tr);
}

void subscribe_status_4xx_received(struct phone *phone, osip_transaction_t *tr,
                                   osip_message_t *answer)
{
    if (!phone || !tr || !answer)
        return;
    struct alias *alias = phone_search_alias_by_sub_trans(phone, tr);
    if (!alias)
        return;
    take_to_tag(alias, answer);
    int status = tr->last_response ? tr->last_response->status_code : 0;
    if (status == 401 || status == 407)
        build_subscribe_msg_with_auth(tr->orig_request, answer, alias);
}

void subscribe_answer_received(struct phone *phone, osip_transaction_t *tr,
                               osip_message_t *answer, int kind)
{
    if (!phone || !phone->mwi)
        return;
    if (kind == NICT_ANSWER_2XX)
        subscribe_status_2xx_received(phone, tr, answer);
    else if (kind == NICT_ANSWER_4XX)
        subscribe_status_4xx_received(phone, tr, answer);
}

void subscribe_kill_transaction(struct phone *phone, osip_transaction_t *tr)
{
    if (!phone || !tr)
        return;
    struct alias *alias = phone_search_alias_by_sub_trans(phone, tr);
    if (!alias) {
        phone_trans_finished(phone, tr);
        return;
    }
    int status = tr->last_response ? tr->last_response->status_code : 0;
    if (status == 200) {
        alias->subscribe_failures = 0;
        rearm(alias, subscribe_refresh_ms(alias), alias_subscriber_timer);
    } else if (status == 403 || status == 405) {
        alias->subscribe_failures = 0;
        struct ktimer *timers = alias_timers(alias);
        if (timers)
            ktimer_reset(timers, alias_subscriber_timer, alias);
    } else {
        int64_t delay;
        if (alias->subscribe_failures < SUBSCRIBE_FAILURE_MAX - 1) {
            alias->subscribe_failures++;
            delay = (int64_t)alias->subscribe_failures * SUBSCRIBE_FAILURE_STEP_MS;
        } else {
            alias->subscribe_failures = SUBSCRIBE_FAILURE_MAX;
            delay = SUBSCRIBE_FAILURE_LATE_MS;
        }
        klog("l_timeout=%lld", (long long)delay);
        rearm(alias, delay, alias_subscriber_timer);
    }
    alias->sub_trans = nullptr;
    phone_trans_finished(phone, tr);
}

// --- OPTIONS probe -----------------------------------------------------------------

int alias_options_send(struct alias *alias, struct contact *contact)
{
    osip_message_t *msg = nullptr;
    if (build_options_msg(&msg, alias, contact) != 0 || !msg) {
        kwarn("build registration message error!");
        return -1;
    }
    if (sip_send_request(alias_phone(alias), msg, nullptr) != 0) {
        osip_message_free(msg);
        return -1;
    }
    return 0;
}

int alias_options_timer(void *arg)
{
    struct alias *alias = (struct alias *)arg;
    if (!alias)
        return 0;
    struct ktimer *timers = alias_timers(alias);
    if (timers)
        ktimer_reset(timers, alias_options_timer, alias);
    if (alias->state != 1) {
        klog("Alias not registered! state=%d", alias->state);
        if (timers)
            ktimer_set(timers, SUBSCRIBE_NOT_REGISTERED_MS, alias_options_timer, alias);
        return -1;
    }
    for (struct klist_node *n = alias->contacts.head; n; n = n->next)
        alias_options_send(alias, (struct contact *)n->element);
    if (timers)
        ktimer_set(timers, OPTIONS_PERIOD_MS, alias_options_timer, alias);
    return 0;
}

// --- MESSAGE and NOTIFY of the line controller -----------------------------------------

int subscribe_is_user_part(const char *text)
{
    if (!text || !*text)
        return 0;
    for (const char *p = text; *p; p++)
        if (!isalnum((unsigned char)*p) && !strchr("-_.!~*'()&=+$,;?/", *p))
            return 0;
    return 1;
}

// Splits the command at the first `mark`; picks the account (and, in
// several-number mode with "#n", the contact) for the target.
static int account_of_command(struct line *line, char *text, char mark, char **target,
                              char **rest, struct alias **alias, struct contact **contact)
{
    *alias = nullptr;
    *contact = nullptr;
    char *cut = text ? strchr(text, mark) : nullptr;
    if (!cut)
        return -1;
    *cut = '\0';
    *target = text;
    *rest = cut + 1;
    struct group *group = line ? (struct group *)obj_find_parent(line, "group") : nullptr;
    if (!group)
        return -1;
    if ((*target)[0] == '#' && isdigit((unsigned char)(*target)[1])) {
        int n = (*target)[1] - '0';
        *target += 2;
        if (gi_mul_svr) {
            *alias = get_alias_by_id(group, n - 1);
        } else if (gi_mul_num) {
            *alias = (struct alias *)klist_first(&group->aliases);
            int id = n - 1;
            *contact = *alias ? alias_get_contact_by_id(*alias, &id) : nullptr;
        } else {
            *alias = get_registered_alias(group);
        }
    } else {
        *alias = get_registered_alias(group);
    }
    if (!*alias)
        return -1;
    if (!subscribe_is_user_part(*target)) {
        klog("target \"%.32s\" is not a user part, nothing sent", *target);
        return -1;
    }
    return 0;
}

static int send_account_request(struct alias *alias, osip_message_t *msg)
{
    if (sip_send_request(alias_phone(alias), msg, nullptr) != 0) {
        osip_message_free(msg);
        return -1;
    }
    return 0;
}

int alias_message(struct line *line, char *text)
{
    char *target = nullptr;
    char *body = nullptr;
    struct alias *alias = nullptr;
    struct contact *contact = nullptr;
    if (account_of_command(line, text, '\n', &target, &body, &alias, &contact) != 0)
        return -1;
    osip_message_t *msg = nullptr;
    if (build_message_msg(&msg, alias, contact, target, body) != 0 || !msg) {
        kwarn("build message message error!");
        return -1;
    }
    if (contact && gi_auth_mode)
        contact_add_authorization(contact, alias, msg);
    return send_account_request(alias, msg);
}

int alias_notify(struct line *line, char *text)
{
    char *target = nullptr;
    char *id = nullptr;
    struct alias *alias = nullptr;
    struct contact *contact = nullptr;
    if (account_of_command(line, text, ' ', &target, &id, &alias, &contact) != 0)
        return -1;
    size_t len = strlen(id);
    if (len > NTF_MESSAGE_ID_MAX) {
        klog("message id of %zu characters is too long (at most %d), nothing sent", len,
             NTF_MESSAGE_ID_MAX);
        return -1;
    }
    for (const char *p = id; *p; p++)
        if (iscntrl((unsigned char)*p)) {
            klog("message id with a control character, nothing sent");
            return -1;
        }
    char body[NTF_BODY_SIZE];
    snprintf(body, sizeof(body), "Messages-Read: yes\r\nMessage-ID: %s", id);
    osip_message_t *msg = nullptr;
    if (build_notify_msg2(&msg, alias, contact, target, "message-status",
                          "application/simple-message-status", body) != 0 ||
        !msg) {
        kwarn("build message message error!");
        return -1;
    }
    return send_account_request(alias, msg);
}
