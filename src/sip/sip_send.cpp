// sip_send: the stack's send callback, the end of transactions, the REFER
// and BYE sides of the answers to our non-INVITE requests, and contact
// lookups from messages.
#include "sip/sip_send.h"

#include "gw_clock.h"
#include "line/line.h"
#include "net/resend.h"
#include "runtime/app.h"
#include "runtime/klog.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/digest.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/register.h"
#include "sip/sip_adapt.h"
#include "sip/sip_build.h"
#include "sip/subscribe.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#define SIP_TEL_EVENT_TYPE "audio/telephone-event"
#define SIP_TEL_EVENT_MARK "Content-Length:     4"
#define SIP_TEL_EVENT_BODY_OFFSET 25 // [bytes] from the marker to the first body byte
#define SIP_TEL_EVENT_BODY_LEN 4     // [bytes]
#define RESEND_2XX_FIRST_MS 500      // [ms] first re-send of a 2xx answer
#define RESEND_180_FIRST_MS 60000    // [ms] first re-send of a 180 answer
#define RESEND_2XX_LIFE_S 10         // [s] a 2xx answer is re-sent this long

// --- helpers ---------------------------------------------------------------

static const char *nz(const char *text)
{
    return text ? text : "";
}

osip_message_t *sip_trans_request(osip_transaction_t *tr)
{
    return tr ? tr->orig_request : nullptr;
}

struct app *sip_trans_app(osip_transaction_t *tr)
{
    return tr ? static_cast<struct app *>(osip_transaction_get_reserved1(tr)) : nullptr;
}

static int status_of(osip_message_t *msg)
{
    return msg ? msg->status_code : 0;
}

static int is_challenge(osip_message_t *msg)
{
    int status = status_of(msg);
    return status == 401 || status == 407;
}

// Visits every call a line holds (current, then pending) over the phone's
// groups; the first call for which `cmp` gives 0, with its line.
static struct call *phone_find_call(struct phone *phone, void *key, klist_cmp_fn cmp,
                                    struct line **line_out)
{
    if (!phone)
        return nullptr;
    for (struct klist_node *g = phone->groups.head; g; g = g->next) {
        struct group *group = static_cast<struct group *>(g->element);
        for (struct klist_node *l = group->lines.head; l; l = l->next) {
            struct line *line = static_cast<struct line *>(l->element);
            struct call *found = nullptr;
            if (line->cur_call && cmp(line->cur_call, key) == 0)
                found = line->cur_call;
            for (struct klist_node *c = line->pending_calls.head; !found && c; c = c->next)
                if (cmp(c->element, key) == 0)
                    found = static_cast<struct call *>(c->element);
            if (found) {
                if (line_out)
                    *line_out = line;
                return found;
            }
        }
    }
    return nullptr;
}

// Run on every transaction before the phone frees it: no call keeps a
// pointer to it (or to the request it owns) afterwards.
static int call_forget_walk(void *record, void *tr)
{
    call_forget_transaction(static_cast<struct call *>(record),
                            static_cast<osip_transaction_t *>(tr));
    return 0;
}

void call_trans_forget(struct phone *phone, osip_transaction_t *tr)
{
    for (struct klist_node *g = phone->groups.head; g; g = g->next) {
        struct group *group = static_cast<struct group *>(g->element);
        for (struct klist_node *l = group->lines.head; l; l = l->next) {
            struct line *line = static_cast<struct line *>(l->element);
            if (line->cur_call)
                call_forget_transaction(line->cur_call, tr);
            klist_do(&line->pending_calls, tr, call_forget_walk);
        }
    }
}

static void sip_send_bind_forget(void)
{
    static int bound;
    if (!bound) {
        phone_set_trans_forget(call_trans_forget);
        bound = 1;
    }
}

// --- send path -----------------------------------------------------------

int cal_message_len(osip_message_t *msg, char **text)
{
    if (!msg || !text)
        return -1;
    *text = nullptr;
    char *type = nullptr;
    int tel_event = 0;
    if (msg->content_type && osip_content_type_to_str(msg->content_type, &type) == 0 && type) {
        tel_event = strncasecmp(type, SIP_TEL_EVENT_TYPE, strlen(SIP_TEL_EVENT_TYPE)) == 0;
        osip_free(type);
    }

    size_t length = 0;
    if (tel_event) {
        // The body is four raw bytes that may hold zeros: the datagram ends
        // right after them, measured from the Content-Length line.
        if (osip_message_to_str2_route(msg, text, &length, gi_disable_route_field) != 0 || !*text)
            return -1;
        const char *mark = static_cast<const char *>(
            memmem(*text, length, SIP_TEL_EVENT_MARK, strlen(SIP_TEL_EVENT_MARK)));
        size_t end = mark ? static_cast<size_t>(mark - *text) + SIP_TEL_EVENT_BODY_OFFSET +
                                SIP_TEL_EVENT_BODY_LEN
                          : 0;
        if (!mark || end > length) {
            osip_free(*text);
            *text = nullptr;
            return -1;
        }
        return static_cast<int>(end);
    }
    if (osip_message_to_str_route(msg, text, gi_disable_route_field, &length) != 0 || !*text)
        return -1;
    return static_cast<int>(strlen(*text));
}

int msg_send(struct app *app, const char *text, int length, const char *host, int port)
{
    if (!app || !text || !host)
        return -1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    if (inet_pton(AF_INET, host, &to.sin_addr) == 1) {
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        return ksock_sendto(&app->socks, app->phone.sock, text, length,
                            reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
    }
    return ksock_dns_sendto(&app->socks, app->phone.sock, text, length, host, port,
                            &app->resolver);
}

int send_msg_resend_interval(osip_message_t *request, osip_message_t *msg)
{
    if (!msg || !MSG_IS_RESPONSE(msg) || !request || !request->sip_method ||
        strncmp(request->sip_method, "INVITE", 6) != 0)
        return 0;
    if (msg->status_code == 180)
        return RESEND_180_FIRST_MS;
    if (msg->status_code >= 200 && msg->status_code <= 299)
        return RESEND_2XX_FIRST_MS;
    return 0;
}

// A 180 or 2xx answer to INVITE goes to the re-send records: the stack never
// repeats those itself.
static void send_msg_keep_answer(struct app *app, osip_message_t *msg, const char *host, int port,
                                 int interval)
{
    struct phone *phone = &app->phone;
    int status = msg->status_code;
    struct resend_msg *record = resend_msg_create(phone);
    if (!record)
        return;
    if (osip_message_clone(msg, &record->message) != 0)
        record->message = nullptr;
    record->host = host ? strdup(host) : nullptr;
    record->port = port;
    record->app = app;
    gw_wall_time(&record->expiry);
    if (status == 180)
        record->expiry.tv_sec += unanswer_exp / 1000 - 10;
    else
        record->expiry.tv_sec += RESEND_2XX_LIFE_S;
    klist_push(&phone->resend_list, record);
    ktimer_set(&app->timers, interval, transport_resend, record);
}

int send_msg(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int out_socket)
{
    (void)out_socket;
    sip_send_bind_forget();
    struct app *app = sip_trans_app(tr);
    if (!app || !msg) {
        klog("your intance is NULL.");
        return -1;
    }

    // The stack's own ACK of a 3xx-6xx answer goes where its INVITE went:
    // the INVITE keeps its (possibly strict-rewritten) routing.
    osip_message_t *route_msg = msg;
    if (MSG_IS_REQUEST(msg) && msg->sip_method && strcmp(msg->sip_method, "ACK") == 0 && tr &&
        tr->ctx_type == ICT && tr->orig_request)
        route_msg = tr->orig_request;

    char *dest = nullptr;
    int dest_port = port;
    if (sipmsg_get_destination(route_msg, &dest, &dest_port) != 0) {
        klog("get destination error!");
        if (dest)
            osip_free(dest);
        return -1;
    }
    if (!dest) {
        // A response without a loose Route goes where the stack says (its Via).
        if (!host) {
            klog("get destination error!");
            return -1;
        }
        dest = osip_strdup(host);
        dest_port = port;
    }

    char *text = nullptr;
    int length = cal_message_len(msg, &text);
    if (length < 1) {
        if (text)
            osip_free(text);
        osip_free(dest);
        return -1;
    }
    msg_send(app, text, length, dest, dest_port);
    osip_free(text);

    int interval = send_msg_resend_interval(sip_trans_request(tr), msg);
    if (interval > 0)
        send_msg_keep_answer(app, msg, dest, dest_port, interval);
    osip_free(dest);
    return 0;
}

int sip_send_request(struct phone *phone, osip_message_t *msg, osip_transaction_t **out)
{
    if (out)
        *out = nullptr;
    if (!phone || !msg || !phone->osip) {
        kwarn("transaction init error!");
        return -1;
    }
    sip_send_bind_forget();
    osip_fsm_type_t type = MSG_IS_INVITE(msg) ? ICT : NICT;
    osip_transaction_t *tr = nullptr;
    if (osip_transaction_init(&tr, type, phone->osip, msg) != 0 || !tr) {
        kwarn("transaction init error!");
        return -1;
    }
    sip_trans_set_timers(tr);
    osip_transaction_set_reserved1(tr, obj_find_parent(phone, "app"));
    osip_event_t *evt = osip_new_outgoing_sipmessage(msg);
    if (!evt) {
        klog("CHECKPOINT");
        osip_remove_transaction(phone->osip, tr);
        osip_transaction_free(tr);
        return -1;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    if (out)
        *out = tr;
    return 0;
}

// --- transaction end ---------------------------------------------------------

// Registration of an account again at once (cancelling a pending timer).
static void restart_registration(struct app *app, struct alias *alias)
{
    ktimer_reset(&app->timers, alias_register_timer, alias);
    ktimer_set(&app->timers, 0, alias_register_timer, alias);
}

// An INVITE that ended before any answer with a To-tag: the line hears of
// the time-out and the group's registration is checked at once.
static void invite_ended_without_dialog(struct app *app, struct line *line,
                                        osip_transaction_t *tr)
{
    line_raise_event(line, lne_timeout);
    struct group *group = static_cast<struct group *>(obj_find_parent(line, "group"));
    struct alias *alias = group ? get_registered_alias(group) : nullptr;
    if (!alias)
        return;
    alias->state = 0;
    restart_registration(app, alias);
    struct alias *next = static_cast<struct alias *>(klist_next(&group->aliases, alias));
    if (next && next->state == 0)
        restart_registration(app, next);
    // Only this INVITE is forgotten: another call of the account may still
    // be waiting for its answer.
    if (alias->inv_trans == tr)
        alias->inv_trans = nullptr;
}

static void kill_invite_transaction(struct app *app, osip_transaction_t *tr)
{
    struct phone *phone = &app->phone;
    struct line *line = phone_search_line_by_transaction(phone, tr);
    if (!line)
        klog("line not found!");
    else if (line->cur_call && !line->cur_call->dialog)
        invite_ended_without_dialog(app, line, tr);

    struct call *call = phone_find_call(phone, tr, call_search_inv_trans_cmp, nullptr);
    if (call) {
        klog("remove call's inv trans!");
        call_forget_transaction(call, tr);
        return;
    }
    call = phone_find_call(phone, tr, call_search_reinv_trans_cmp, nullptr);
    if (call) {
        klog("remove call's reinv trans!");
        call->reinv_trans = nullptr;
    }
}

void kill_transaction(int type, osip_transaction_t *tr)
{
    (void)type;
    sip_send_bind_forget();
    struct app *app = sip_trans_app(tr);
    if (!app) {
        klog("your intance is NULL.");
        return;
    }
    struct phone *phone = &app->phone;
    osip_message_t *request = sip_trans_request(tr);
    const char *method = request ? nz(request->sip_method) : "";

    if (strcmp(method, "REGISTER") == 0)
        register_kill_transaction(phone, tr);
    else if (strcmp(method, "INVITE") == 0)
        kill_invite_transaction(app, tr);
    else if (strcmp(method, "SUBSCRIBE") == 0 && phone->mwi)
        subscribe_kill_transaction(phone, tr);
    phone_trans_finished(phone, tr);
}

// --- answers to our non-INVITE requests -------------------------------------

enum answer_kind {
    ANSWER_2XX = 0, // 2xx
    ANSWER_4XX = 1, // 4xx
    ANSWER_ERR = 2  // 5xx and 6xx
};

static const char *answer_method(osip_message_t *answer)
{
    return answer && answer->cseq ? answer->cseq->method : nullptr;
}

// The conference REFER of a call outside any transfer session.
static void refer_answer_without_session(struct phone *phone, osip_message_t *answer, int kind)
{
    klog("no transfer session found for refer response!");
    struct line *line = nullptr;
    struct call *call = phone_find_call(phone, answer, call_dialog_uac_cmp, &line);
    if (!call) {
        klog("no call found for refer response!");
        return;
    }
    if (line->cur_call != call) {
        klog("not current call!");
        return;
    }
    line_raise_event(line, kind == ANSWER_2XX ? lne_conf_success : lne_conf_fail);
}

static void refer_answer(struct phone *phone, osip_transaction_t *tr, osip_message_t *answer,
                         int kind)
{
    struct ct_session *session = phone_search_ct_session_by_dialog_uac(phone, answer);
    if (!session) {
        refer_answer_without_session(phone, answer, kind);
        return;
    }
    struct call *first = ct_session_get_first_call(session);
    if (kind == ANSWER_4XX && is_challenge(tr->last_response)) {
        if (digest_challenge_refused(tr->orig_request, answer)) {
            kwarn("credentials refused for REFER, not sent again");
        } else {
            struct call *call = ct_session_get_second_call(session);
            if (!call)
                call = first;
            if (call)
                build_refer_msg_with_auth(tr->orig_request, tr->last_response, answer,
                                          call->contact, call);
            return;
        }
    }
    if (ct_session_get_role(session) != 0 || !first || call_dialog_uac_cmp(first, answer) != 0)
        return;
    if (kind == ANSWER_2XX) {
        klog("refer successful!");
        ct_session_refer_success(session);
    } else {
        if (kind == ANSWER_4XX)
            klog("refer fail!");
        else
            klog("refer failed!");
        ct_session_refer_failed(session);
    }
}

static void bye_answer(struct phone *phone, osip_transaction_t *tr, osip_message_t *answer,
                       int kind)
{
    struct alias *alias = phone_search_alias_by_bye_transaction(phone, tr);
    if (!alias)
        return;
    if (kind == ANSWER_2XX) {
        alias->bye_trans = nullptr;
    } else if (kind == ANSWER_4XX && is_challenge(tr->last_response)) {
        if (digest_challenge_refused(tr->orig_request, answer)) {
            kwarn("credentials refused for BYE, not sent again");
            return;
        }
        // The builder sends it and makes its transaction the account's bye_trans.
        build_bye_msg_with_auth(tr->orig_request, tr->last_response, answer, alias);
    }
}

static void nict_answer(osip_transaction_t *tr, osip_message_t *answer, int kind)
{
    struct app *app = sip_trans_app(tr);
    const char *method = answer_method(answer);
    if (!app || !method)
        return;
    struct phone *phone = &app->phone;
    if (strcmp(method, "REGISTER") == 0) {
        if (kind == ANSWER_2XX)
            register_status_2xx_received(phone, tr, answer);
        else if (kind == ANSWER_4XX)
            register_status_4xx_received(phone, tr, answer);
    } else if (strcmp(method, "SUBSCRIBE") == 0) {
        if (!phone->mwi)
            return;
        if (kind == ANSWER_2XX)
            subscribe_status_2xx_received(phone, tr, answer);
        else if (kind == ANSWER_4XX)
            subscribe_status_4xx_received(phone, tr, answer);
    } else if (strcmp(method, "REFER") == 0) {
        refer_answer(phone, tr, answer, kind);
    } else if (strcmp(method, "BYE") == 0) {
        bye_answer(phone, tr, answer, kind);
    }
}

void nict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *msg)
{
    (void)type;
    nict_answer(tr, msg, ANSWER_2XX);
}

void nict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *msg)
{
    (void)type;
    nict_answer(tr, msg, ANSWER_4XX);
}

void nict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *msg)
{
    (void)type;
    nict_answer(tr, msg, ANSWER_ERR);
}

// --- contacts of messages ------------------------------------------------------

static char *uri_user(osip_uri_t *uri)
{
    return uri && uri->username && *uri->username ? uri->username : nullptr;
}

char *get_username_from_msg(osip_message_t *msg)
{
    return msg && msg->from ? uri_user(msg->from->url) : nullptr;
}

static struct contact *alias_contact_by_number(struct alias *alias, const char *number)
{
    if (!alias || !number)
        return nullptr;
    for (struct klist_node *n = alias->contacts.head; n; n = n->next) {
        struct contact *contact = static_cast<struct contact *>(n->element);
        if (contact->dial_digits && strcmp(contact->dial_digits, number) == 0)
            return contact;
    }
    return nullptr;
}

struct contact *get_contact_from_msg(osip_message_t *msg, struct alias *alias)
{
    const char *user = get_username_from_msg(msg);
    if (!user || !alias)
        return nullptr;
    struct contact *contact = alias_contact_by_number(alias, user);
    if (!contact && gi_cid_fw_mode)
        contact = alias->default_contact;
    return contact;
}

struct contact *get_contact_from_received_msg(osip_message_t *msg, struct alias *alias)
{
    const char *user = msg && msg->to ? uri_user(msg->to->url) : nullptr;
    return alias_contact_by_number(alias, user);
}

int clear_alias_reg_trans(struct alias *alias)
{
    if (!alias)
        return -1;
    for (struct klist_node *n = alias->contacts.head; n; n = n->next) {
        struct contact *contact = static_cast<struct contact *>(n->element);
        contact->reg_trans = nullptr;
        contact->reg_retries = 0;
    }
    return 0;
}

void set_tz(void)
{
    static int done;
    if (done)
        return;
    done = 1;
    setenv("TZ", "GMT+0", 1);
    tzset();
}
