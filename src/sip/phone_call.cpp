// phone_call: the phone's call requests (see phone_call.h).
#include "sip/phone_call.h"

#include "app/app.h"
#include "line/line.h"
#include "net/resend.h"
#include "net/transport.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/contact.h"
#include "sip/ct_session.h"
#include "sip/digest.h"
#include "sip/group.h"
#include "sip/incoming_invite.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/register.h"
#include "sip/sip_adapt.h"
#include "sip/sdp_ops.h"
#include "sip/sip_build.h"
#include "sip/sip_build_call.h"
#include "sip/sip_build_resp.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define CALL_TARGET_SIZE 1024        // [bytes] a target text built from a dialled text, NUL included
#define FLASHHOOK_TYPE "application/broadsoft"
#define FLASHHOOK_BODY "event flashhook\r\n"

// The account and number a call is placed under.
struct call_account {
    struct alias *alias;
    struct contact *contact;
};

// --- helpers ------------------------------------------------------------------

static struct group *line_group(struct line *line)
{
    return static_cast<struct group *>(obj_find_parent(line, "group"));
}

// Removes the first n characters of the text.
static void text_drop(char *text, size_t n)
{
    size_t len = strlen(text);
    if (n > len)
        n = len;
    memmove(text, text + n, len - n + 1);
}

// A "#" and a digit at the start of the text: the digit's value, else -1.
static int hash_digit(const char *text)
{
    if (text[0] == '#' && isdigit(static_cast<unsigned char>(text[1])))
        return text[1] - '0';
    return -1;
}

// A new To from a text, or null when it does not parse.
static osip_to_t *to_parse(const char *text)
{
    osip_to_t *to = nullptr;
    if (osip_to_init(&to) != 0)
        return nullptr;
    if (osip_to_parse(to, text) != 0 || !to->url) {
        osip_to_free(to);
        return nullptr;
    }
    return to;
}

// The text as a To, else "sip:" and the text as a To.
static osip_to_t *to_parse_or_sip(const char *text)
{
    osip_to_t *to = to_parse(text);
    if (to)
        return to;
    char uri[CALL_TARGET_SIZE];
    int n = snprintf(uri, sizeof(uri), "sip:%s", text);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(uri))
        return nullptr;
    return to_parse(uri);
}

// A target without user part (a bare number parses as a host) becomes
// "sip:<that host>@<server>". The To itself, or a new one (the old freed);
// null when it cannot be rebuilt.
static osip_to_t *to_complete(osip_to_t *to, const char *server)
{
    if (!to || to->url->username)
        return to;
    char uri[CALL_TARGET_SIZE];
    int n = snprintf(uri, sizeof(uri), "sip:%s@%s", to->url->host ? to->url->host : "",
                     server ? server : "");
    osip_to_free(to);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(uri))
        return nullptr;
    return to_parse(uri);
}

// Frees a message that could not be handed to a transaction; always -1.
static int request_drop(osip_message_t *msg)
{
    if (msg)
        osip_message_free(msg);
    return -1;
}

// Starts the client transaction of a request and hands it the request; the
// message is freed when that fails. 0 with *tr set, or -1.
static int request_send(struct phone *phone, osip_message_t *msg, osip_transaction_t **tr)
{
    if (sip_send_request(phone, msg, tr) != 0)
        return request_drop(msg);
    return 0;
}

int sip_set_body(osip_message_t *msg, const char *bytes, size_t len, const char *type)
{
    if (!msg || !bytes)
        return -1;
    char length[24];
    snprintf(length, sizeof(length), "%zu", len);
    if (msg->content_length) {
        osip_content_length_free(msg->content_length);
        msg->content_length = nullptr;
    }
    if (type && msg->content_type) {
        osip_content_type_free(msg->content_type);
        msg->content_type = nullptr;
    }
    // The adaptation's body setter takes the bytes as they are: a binary
    // payload with a zero byte passes as well as a text.
    return osip_message_set_body2(msg, bytes, len) == 0 &&
                   (!type || osip_message_set_content_type(msg, type) == 0) &&
                   osip_message_set_content_length(msg, length) == 0
               ? 0
               : -1;
}

int sip_set_sdp_body(osip_message_t *msg, sdp_message_t *sdp)
{
    char *text = nullptr;
    if (!msg || !sdp || sdp_message_to_str(sdp, &text) != 0 || !text) {
        klog("sdp message to str error!");
        return -1;
    }
    int result = sip_set_body(msg, text, strlen(text), "application/sdp");
    osip_free(text);
    return result;
}

// --- choosing the account of a new call ----------------------------------------

// "mul-svr": "#d" names the account whose i_id is d + 1, else i_id 2; it
// must be registered; its first number.
static int choose_by_server(struct group *group, char *dial, struct call_account *out)
{
    int d = hash_digit(dial);
    struct alias *alias = get_alias_by_id(group, d >= 0 ? d - 1 : 0);
    if (d >= 0)
        text_drop(dial, 2);
    if (!alias || alias->state != 1)
        return -1;
    out->alias = alias;
    out->contact = sipmsg_alias_first_contact(alias);
    return out->contact ? 0 : -1;
}

// "mul-num": "#d" names the number whose id is d - 1 of the registered
// account, else id 0. A number the account does not have: no account.
static int choose_by_number(struct group *group, char *dial, struct call_account *out)
{
    int d = hash_digit(dial);
    int id = d >= 0 ? d - 1 : 0;
    if (d >= 0)
        text_drop(dial, 2);
    struct alias *alias = get_registered_alias(group);
    if (!alias)
        return -1;
    out->alias = alias;
    out->contact = alias_get_contact_by_id(alias, &id);
    return out->contact ? 0 : -1;
}

static int choose_registered(struct group *group, struct call_account *out)
{
    out->alias = get_registered_alias(group);
    out->contact = sipmsg_alias_first_contact(out->alias);
    return out->contact ? 0 : -1;
}

// The account and number for a call dialled as `dial` (the "#d" prefix is
// removed from it). 0, or -1 when there is no usable account.
static int choose_account(struct line *line, char *dial, struct call_account *out)
{
    struct group *group = line_group(line);
    out->alias = nullptr;
    out->contact = nullptr;
    if (!group)
        return -1;
    if (gi_p2p == 2)
        return choose_registered(group, out);
    if (gi_mul_svr)
        return choose_by_server(group, dial, out);
    if (gi_mul_num)
        return choose_by_number(group, dial, out);
    return choose_registered(group, out);
}

// --- placing a call ---------------------------------------------------------------

// Undoes a placed call that failed after call_create; always -1.
static int invite_undo(struct phone *phone, struct line *line, struct call *call,
                       osip_message_t *msg, int media_open)
{
    if (msg)
        osip_message_free(msg);
    if (media_open)
        phone_close_media(phone, call);
    if (line->cur_call == call)
        line->cur_call = nullptr;
    call_destroy(call);
    return -1;
}

// The INVITE of the line's new current call: built, media opened, offer
// attached, sent.
static int invite_send(struct phone *phone, struct line *line, struct call *call, osip_to_t *to,
                       int anonymous)
{
    osip_message_t *msg = nullptr;
    if (build_invite_msg(&msg, phone, line, to, nullptr, nullptr, anonymous) != 0)
        return invite_undo(phone, line, call, nullptr, 0);
    get_vos_key(msg, call);
    if (phone_open_media(phone, call) != 0)
        return invite_undo(phone, line, call, msg, 0);
    call->local_sdp = sip_line_ops->create_sdp(line);
    if (!call->local_sdp || sip_set_sdp_body(msg, call->local_sdp) != 0)
        return invite_undo(phone, line, call, msg, 1);
    call_add_authorization(call, msg);
    osip_transaction_t *tr = nullptr;
    if (sip_send_request(phone, msg, &tr) != 0)
        return invite_undo(phone, line, call, msg, 1);
    call->alias->inv_trans = tr;
    call->inv_trans = tr;
    call->invite_msg = msg;
    return 0;
}

int phone_invite_redirected(struct phone *phone, struct line *line, char *text, int redirects)
{
    if (!phone || !line || !text)
        return PHONE_INVITE_FAILED;
    if (line->cur_call) {
        // The line's call is not ours to drop: placing another would lose
        // it. Nothing is changed, so that call goes on under the account
        // and number it was placed with.
        kwarn("line %d already has a current call", line->line_id);
        return PHONE_INVITE_FAILED;
    }
    sdp_working_ptime_restore();
    int anonymous = text[0] == '_';
    if (anonymous)
        text[0] = ' ';
    char *dial = text + strspn(text, " \t");

    struct call_account account;
    if (choose_account(line, dial, &account) != 0) {
        klog("no registered account to call from");
        return PHONE_INVITE_NO_ACCOUNT;
    }
    account.alias->default_contact = account.contact;
    line->cur_alias = account.alias;

    osip_to_t *to = to_complete(to_parse_or_sip(dial), account.alias->proxy);
    if (!to) {
        kwarn("cannot call %s: not a SIP address", dial);
        return PHONE_INVITE_FAILED;
    }
    struct call *call = call_create(line);
    if (!call) {
        osip_to_free(to);
        return PHONE_INVITE_FAILED;
    }
    line->cur_call = call;
    call->alias = account.alias;
    call->redirects = redirects;
    call_set_contact(call, account.contact);
    int result = invite_send(phone, line, call, to, anonymous);
    osip_to_free(to);
    return result;
}

int phone_invite(struct phone *phone, struct line *line, char *text)
{
    return phone_invite_redirected(phone, line, text, 0);
}

// --- answering the ringing call ----------------------------------------------------

// The answer to the line's current call's INVITE: To-tag of the dialog (a
// fresh one without dialog) and the Contact of the line's account or group.
static osip_message_t *answer_build(struct phone *phone, struct line *line, struct call *call,
                                    int status)
{
    osip_message_t *invite = sip_trans_request(call->inv_trans);
    osip_message_t *answer = nullptr;
    if (!invite || build_response_msg(&answer, invite, phone, status) != 0)
        return nullptr;
    osip_generic_param_t *has_tag = nullptr;
    if (answer->to && osip_to_get_tag(answer->to, &has_tag) != 0) {
        const char *tag = call->dialog ? call->dialog->local_tag : nullptr;
        char *fresh = tag ? nullptr : osip_call_id_new_random();
        osip_to_set_tag(answer->to, osip_strdup(tag ? tag : fresh));
        osip_free(fresh);
    }
    if (line->cur_alias)
        set_contact_by_alias(answer, line->cur_alias);
    else
        set_contact(answer, line_group(line));
    return answer;
}

// The media of an answered INVITE that carried an offer starts now, unless
// STUN is in use: it then waits for the ACK.
static void connect_start_media(struct phone *phone, struct call *call)
{
    if (!call->i_sdp_flag || gi_is_stun)
        return;
    if (call->t38_flag)
        phone_init_t38_media(phone, call, 1, 0);
    else
        phone_init_media(phone, call, 1, 0);
}

// The answered media of our SDP: the first one with a port, else the first.
static sdp_media_t *answered_media(sdp_message_t *sdp)
{
    for (int pos = 0; sdp_media_at(sdp, pos); pos++) {
        sdp_media_t *med = sdp_media_at(sdp, pos);
        if (med->m_port && strcmp(med->m_port, "0") != 0)
            return med;
    }
    return sdp_media_at(sdp, 0);
}

int phone_connect(struct phone *phone, struct line *line)
{
    struct call *call = line ? line->cur_call : nullptr;
    if (!phone || !call || !call->inv_trans) {
        klog("no call to answer");
        return -1;
    }
    connect_start_media(phone, call);
    osip_message_t *answer = answer_build(phone, line, call, 200);
    if (!answer)
        return -1;
    if (call->local_sdp) {
        sdp_set_acrypt_key(answered_media(call->local_sdp), call->remote_sdp);
        sip_set_sdp_body(answer, call->local_sdp); // else Content-Length stays 0
    }
    osip_message_t *invite = sip_trans_request(call->inv_trans);
    osip_message_t *copy = nullptr;
    if (sip_answer_send(call->inv_trans, answer) != 0)
        return -1;
    // A byte-identical retransmission of the INVITE goes no further.
    if (invite && osip_message_clone(invite, &copy) == 0)
        rerecv_keep(static_cast<struct app *>(obj_find_parent(phone, "app")), line, copy, nullptr, 0);
    return 0;
}

int phone_unanswer(struct phone *phone, struct line *line, int status)
{
    struct call *call = line ? line->cur_call : nullptr;
    if (!phone || !call || !call->inv_trans) {
        klog("no call to answer");
        return -1;
    }
    osip_message_t *answer = answer_build(phone, line, call, status);
    if (!answer)
        return -1;
    return sip_answer_send(call->inv_trans, answer);
}

// --- ending a call ---------------------------------------------------------------

// Takes the call off its line when it is the current call and destroys it.
static void call_release(struct call *call)
{
    struct line *line = sipmsg_call_line(call);
    if (line && line->cur_call == call)
        line->cur_call = nullptr;
    call_destroy(call);
}

int phone_bye(struct phone *phone, struct call *call)
{
    osip_message_t *msg = nullptr;
    if (build_bye_msg(&msg, phone, call) != 0)
        return -1;
    call_add_authorization(call, msg);
    osip_transaction_t *tr = nullptr;
    if (request_send(phone, msg, &tr) != 0)
        return -1;
    phone_close_media(phone, call);
    struct line *line = sipmsg_call_line(call);
    struct alias *alias = call->alias ? call->alias : sipmsg_call_alias(line);
    if (alias)
        alias->bye_trans = tr;
    call_release(call);
    return 0;
}

int phone_cancel(struct phone *phone, struct call *call)
{
    osip_message_t *msg = nullptr;
    if (build_cancel_msg(&msg, phone, call) != 0)
        return -1;
    osip_transaction_t *tr = nullptr;
    if (request_send(phone, msg, &tr) != 0)
        return -1;
    // A 2xx may already be on its way: it is then ACKed and ended with BYE.
    invite_cancelled_keep(call);
    phone_close_media(phone, call);
    call_release(call);
    return 0;
}

int phone_ack(struct phone *phone, struct call *call)
{
    osip_message_t *ack = nullptr;
    if (build_ack_msg(&ack, phone, call) != 0)
        return -1;
    char *host = nullptr;
    int port = 0;
    if (sipmsg_get_destination(ack, &host, &port) != 0 || !host) {
        klog("no destination for the ACK, not sent");
        osip_free(host);
        osip_message_free(ack);
        return 0;
    }
    struct app *app = static_cast<struct app *>(obj_find_parent(phone, "app"));
    struct rerecv_msg *kept = rerecv_keep(app, sipmsg_call_line(call), ack, host, port);
    osip_free(host);
    if (!kept) {
        kwarn("ACK not kept, not sent");
        return 0;
    }
    rerecv_send(kept);
    return 0;
}

// --- re-INVITE -----------------------------------------------------------------

// What the re-INVITE of each mode does to the channel and offers: 0 with
// *body (owned by the caller when *owned) or -1.
static int reinvite_hold(struct phone *phone, struct line *, struct call *call,
                         sdp_message_t **body)
{
    if (phone_disable_media(phone, call) != 0)
        return -1;
    *body = sip_line_ops->create_hold_sdp(call->local_sdp);
    call->hold_sdp = 1;
    return 0;
}

static int reinvite_retrieve(struct phone *phone, struct line *, struct call *call,
                             sdp_message_t **body)
{
    if (phone_enable_media(phone, call) != 0)
        return -1;
    sdp_message_t *copy = nullptr;
    if (call->local_sdp && sdp_message_clone(call->local_sdp, &copy) == 0 && copy &&
        sdp_media_attr_add(sdp_media_at(copy, 0), "sendrecv", nullptr) != 0) {
        sdp_message_free(copy);
        copy = nullptr;
    }
    *body = copy;
    return 0;
}

static int reinvite_conf(struct phone *phone, struct line *, struct call *call,
                         sdp_message_t **body)
{
    if (phone_enable_media_conf(phone, call) != 0)
        return -1;
    *body = nullptr; // local_sdp itself
    return 0;
}

static int reinvite_t38(struct phone *phone, struct line *line, struct call *call,
                        sdp_message_t **body)
{
    if (phone_disable_media(phone, call) != 0)
        return -1;
    sdp_message_t *t38 = sip_line_ops->create_t38_sdp(line);
    if (t38) {
        if (call->local_sdp)
            sdp_message_free(call->local_sdp);
        call->local_sdp = t38;
    }
    *body = nullptr; // local_sdp itself
    return 0;
}

typedef int (*reinvite_mode_fn)(struct phone *phone, struct line *line, struct call *call,
                                sdp_message_t **body);

// By mode (PHONE_REINVITE_*): the mode's step, and whether its body is a
// copy the step made (1) or the call's local_sdp (0).
static const struct {
    reinvite_mode_fn step;
    int body_is_copy;
} reinvite_modes[] = {
    {reinvite_hold, 1},     // PHONE_REINVITE_HOLD
    {reinvite_retrieve, 1}, // PHONE_REINVITE_RETRIEVE
    {reinvite_conf, 0},     // PHONE_REINVITE_CONF
    {reinvite_t38, 0},      // PHONE_REINVITE_T38
};

int phone_reinvite(struct phone *phone, struct line *line, int mode)
{
    struct call *call = line ? line->cur_call : nullptr;
    if (!phone || !call || mode < 0 ||
        mode >= static_cast<int>(sizeof(reinvite_modes) / sizeof(reinvite_modes[0])))
        return -1;
    struct alias *alias = sipmsg_call_alias(line);
    if (!alias) {
        klog("alias not found!");
        return -1;
    }
    osip_message_t *msg = nullptr;
    if (build_reinvite_msg(&msg, phone, line, alias) != 0)
        return -1;
    call->hold_sdp = 0;
    call->reinvite_pending = 1;
    sdp_message_t *copy = nullptr;
    if (reinvite_modes[mode].step(phone, line, call, &copy) != 0)
        return request_drop(msg);
    sdp_message_t *body = reinvite_modes[mode].body_is_copy ? copy : call->local_sdp;
    int attached = body ? sip_set_sdp_body(msg, body) : -1;
    if (copy)
        sdp_message_free(copy);
    if (attached != 0)
        return request_drop(msg);
    call_add_authorization(call, msg);
    osip_transaction_t *tr = nullptr;
    if (request_send(phone, msg, &tr) != 0)
        return -1;
    alias->inv_trans = tr;
    call->reinv_trans = tr;
    return 0;
}

// --- the call a received REFER asks for -------------------------------------------

// Undoes a transfer INVITE that failed: the new call goes, and the current
// call's channel, disabled for it, is enabled again. Always -1.
static int transfer_undo(struct phone *phone, struct line *line, struct call *call,
                         osip_message_t *msg, int media_open, int disabled)
{
    if (msg)
        osip_message_free(msg);
    if (media_open)
        phone_close_media(phone, call);
    call_destroy(call);
    if (disabled && line->cur_call)
        phone_enable_media(phone, line->cur_call);
    return -1;
}

int phone_transfer_invite(struct phone *phone, struct line *line, const char *refer_to)
{
    if (!phone || !line || !refer_to)
        return -1;
    osip_to_t *to = to_complete(to_parse(refer_to), phone->registrar);
    if (!to) {
        kwarn("Refer-To %s refused: not a SIP address", refer_to);
        return -1;
    }
    struct alias *alias = sipmsg_call_alias(line);
    struct call *call = alias ? call_create(line) : nullptr;
    if (!call) {
        if (!alias)
            klog("alias not found!");
        osip_to_free(to);
        return -1;
    }
    call->alias = alias;
    call_set_contact(call, alias->default_contact);
    osip_message_t *msg = nullptr;
    int built = build_invite_msg(&msg, phone, line, to, nullptr, nullptr, 0);
    osip_to_free(to);
    if (built != 0)
        return transfer_undo(phone, line, call, nullptr, 0, 0);
    get_vos_key(msg, call);
    int disabled = line->cur_call && phone_disable_media(phone, line->cur_call) == 0;
    if (phone_open_media(phone, call) != 0)
        return transfer_undo(phone, line, call, msg, 0, disabled);
    call->local_sdp = sip_line_ops->create_sdp_with_call(line, call);
    if (!call->local_sdp || sip_set_sdp_body(msg, call->local_sdp) != 0)
        return transfer_undo(phone, line, call, msg, 1, disabled);
    struct ct_session *session = ct_session_create(line);
    if (!session)
        return transfer_undo(phone, line, call, msg, 1, disabled);
    call_add_authorization(call, msg);
    osip_transaction_t *tr = nullptr;
    if (sip_send_request(phone, msg, &tr) != 0) {
        ct_session_destroy(session);
        return transfer_undo(phone, line, call, msg, 1, disabled);
    }
    alias->inv_trans = tr;
    call->inv_trans = tr;
    call->invite_msg = msg;
    session->role = 1;
    session->first_call = line->cur_call;
    session->second_call = call;
    session->state = ct_connecting;
    klist_push(&line->ct_sessions, session);
    return 0;
}

// --- REFER and flash ---------------------------------------------------------------

int phone_refer(struct phone *phone, struct call *call, char *target, const char *replaces,
                const char *request_uri)
{
    if (!phone || !call || !target)
        return -1;
    osip_to_t *to = to_parse(target);
    if (!to) {
        if ((gi_mul_svr || gi_mul_num) && target[0] == '#' && target[1])
            text_drop(target, 2);
        to = to_parse_or_sip(target);
    }
    to = to_complete(to, call->alias ? call->alias->proxy : nullptr);
    if (!to) {
        kwarn("cannot refer to %s: not a SIP address", target);
        return -1;
    }
    if (replaces && osip_uri_header_add(&to->url->url_headers, osip_strdup("Replaces"),
                                        osip_strdup(replaces)) != 0) {
        osip_to_free(to);
        return -1;
    }
    osip_message_t *msg = nullptr;
    int built = build_refer_msg(&msg, phone, call, to, replaces, request_uri);
    osip_to_free(to);
    if (built != 0)
        return -1;
    call_add_authorization(call, msg);
    osip_transaction_t *tr = nullptr;
    return request_send(phone, msg, &tr);
}

int phone_flashhook(struct phone *phone, struct line *line)
{
    osip_message_t *msg = nullptr;
    if (!phone || build_info_msg(&msg, line, FLASHHOOK_TYPE) != 0)
        return -1;
    if (sip_set_body(msg, FLASHHOOK_BODY, strlen(FLASHHOOK_BODY), nullptr) != 0)
        return request_drop(msg);
    osip_transaction_t *tr = nullptr;
    return request_send(phone, msg, &tr);
}
