// sip_send: the stack's send callback and the end of transactions (see
// sip_send.h).
#include "sip/sip_send.h"

#include "app/app.h"
#include "line/line.h"
#include "net/resend.h"
#include "net/resolver.h"
#include "runtime/klog.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/ct_session.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/register.h"
#include "sip/sip_adapt.h"
#include "sip/sip_build.h"
#include "sip/sip_int.h"
#include "sip/strans.h"
#include "sip/subscribe.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#define SIP_TEL_EVENT_TYPE "audio/telephone-event"
#define SIP_TEL_EVENT_MARK "Content-Length:     4"
#define SIP_TEL_EVENT_BODY_OFFSET 25 // [bytes] from the marker to the first body byte
#define SIP_TEL_EVENT_BODY_LEN 4     // [bytes]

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
                            resolver_send_lookup, &app->resolver);
}

int send_msg_resend_interval(osip_message_t *request, osip_message_t *msg)
{
    if (!msg || !MSG_IS_RESPONSE(msg) || !request || !request->sip_method ||
        strncmp(request->sip_method, "INVITE", 6) != 0)
        return 0;
    if (msg->status_code == 180)
        return RESEND_180_INTERVAL_MS;
    if (msg->status_code >= 200 && msg->status_code <= 299)
        return RESEND_2XX_INTERVAL_MS;
    return 0;
}

// A 180 or 2xx answer to INVITE goes to the re-send records: the stack never
// repeats those itself. A 180 is kept while the call may ring.
static void send_msg_keep_answer(struct app *app, osip_message_t *msg, const char *host, int port,
                                 int interval)
{
    int life = msg->status_code == 180 ? unanswer_exp / 1000 - 10 : RESEND_2XX_LIFE_S;
    resend_keep_answer(app, &app->phone, msg, host, port, interval, life);
}

int send_msg(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int out_socket)
{
    (void)out_socket;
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
    // An answer of a server transaction starts its life again.
    if (tr && MSG_IS_RESPONSE(msg))
        strans_touch(tr);

    // A final answer ends what the transaction's earlier answers were
    // re-sent for: a 486 is never followed by a re-sent 180.
    if (tr && tr->ctx_type == IST && MSG_IS_RESPONSE(msg) && msg->status_code >= 200)
        resend_stop_transaction(app, msg);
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
    sip_line_ops->raise_event(line, lne_timeout);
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

    struct call *call = phone_search_call_by_inv_trans(phone, tr);
    if (call) {
        klog("remove call's inv trans!");
        call_forget_transaction(call, tr);
        return;
    }
    call = phone_search_call_by_reinv_trans(phone, tr);
    if (call) {
        klog("remove call's reinv trans!");
        call->reinv_trans = nullptr;
        return;
    }
    // The INVITE to a transfer target that was never answered.
    ct_session_transaction_ended(phone, tr);
}

void kill_transaction(int type, osip_transaction_t *tr)
{
    (void)type;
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

// --- time zone ---------------------------------------------------------------

void set_tz(void)
{
    static int done;
    if (done)
        return;
    done = 1;
    setenv("TZ", "GMT+0", 1);
    tzset();
}
