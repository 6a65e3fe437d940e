// incoming_invite: admission of an incoming INVITE: the group, line and
// account that take the call, forwarding, Replaces, waiting or refusal, the
// media channel, the first answers and the line's call-in event; and the
// readers of a message's SDP and of the caller's identity.
//
// The admission's checks, in this order (the first that decides ends it):
//    1 To tag: 400             2 no called user: 400
//    3 group: 404              4 "port" parameter: that idle line, else 403
//    5 default / idle line     6 account (it becomes the line's cur_alias)
//    6a trusted gateways: 403  7 forwarding: 302
//    8 Replaces (a waiting, held or transferred call: 486)
//    9 peer-to-peer line
//   10 mode 5, all busy        11 call waiting off: 503 / 486
//   12 the line with the fewest pending calls
//   13 call record            14 identity readers
//   15 account and number     17 called number (gateway)
//   18 SDP and media: 400 / 606
//   19 100 (the UAS dialog) and 180 / 183
//   20 the INVITE transaction 21 completion: replace, wait (486) or ring
// The trusted-gateway check (6a) runs before forwarding and Replaces, so a
// sender that is not trusted learns no forward number and replaces no call.
#include "sip/incoming_invite.h"

#include "app/app.h"
#include "line/line.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/call_sdp.h"
#include "sip/contact.h"
#include "sip/ct_session.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/phone_call.h"
#include "sip/sdp_ops.h"
#include "sip/sip_build.h"
#include "sip/sip_build_resp.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <time.h>

#define INVITE_MODE_BUSY_180 5 // operating mode whose busy answer is 180, then 486

// What the admission has decided so far.
struct admission {
    osip_transaction_t *tr;
    osip_message_t *invite;
    struct app *app;
    struct phone *phone;
    const char *user;        // the called user (Request-URI)
    struct group *group;
    struct line *line;
    struct alias *alias;     // the account numbered like the user (step 6)
    struct call *replaced;   // the call this INVITE replaces (step 8)
    int pending;             // 1: the call will wait on the line (step 12)
    int decided;             // 1: steps 1 to 12 ended the admission
    struct call *call;
    osip_message_t *provisional; // the 100, its Contact reused by the 180
};

// --- helpers ------------------------------------------------------------------

static void free_text(char **slot)
{
    free(*slot);
    *slot = nullptr;
}

// A heap copy of `len` bytes of outside text, control characters blanked.
static char *clean_copy(const char *src, size_t len)
{
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) {
        kwarn("malloc fail: %m");
        return nullptr;
    }
    return sip_word_text(copy, len + 1, src, len);
}

static const char *header_value(osip_message_t *msg, const char *name)
{
    osip_header_t *header = nullptr;
    if (osip_message_header_get_byname(msg, name, 0, &header) < 0 || !header)
        return nullptr;
    return header->hvalue;
}

// The account the call will run under (step 15): the account numbered like
// the user, else with "p2p" the group's first account.
static struct alias *binding_alias(struct admission *adm)
{
    if (adm->alias)
        return adm->alias;
    if (gi_p2p)
        return static_cast<struct alias *>(klist_first(&adm->group->aliases));
    return nullptr;
}

// Releases the call made for the INVITE: its media (when opened) and the
// record; the line is left as it was.
static void drop_call(struct admission *adm)
{
    if (!adm->call)
        return;
    if (adm->call->ses_id >= 0)
        phone_close_media(adm->phone, adm->call);
    call_destroy(adm->call);
    adm->call = nullptr;
}

// A failure after the 100 left: the INVITE still gets its final answer.
static int fail_after_trying(struct admission *adm, const char *what)
{
    kwarn("%s: the INVITE is answered 500", what);
    drop_call(adm);
    sip_answer_status(adm->tr, adm->invite, 500, 1);
    return 0;
}

// --- steps 3 to 12: group, line, account ------------------------------------------

static struct group *admission_group(struct phone *phone, const char *user)
{
    void *key = const_cast<char *>(user);
    struct group *group =
        static_cast<struct group *>(klist_search_ex(&phone->groups, key, group_search_by_alias));
    if (group)
        return group;
    if (gi_gateway) {
        group = static_cast<struct group *>(klist_search_ex(&phone->groups, key, group_gw_prefix_cmp));
        if (!group)
            group = static_cast<struct group *>(
                klist_search_ex(&phone->groups, key, group_gw_prefix_cmp2));
        if (!group && gi_gateway == 1)
            group = static_cast<struct group *>(klist_first(&phone->groups));
        return group;
    }
    if (gi_p2p)
        return static_cast<struct group *>(klist_first(&phone->groups));
    return nullptr;
}

// Steps 4 and 5. 0 with adm->line set or not; 403 for a "port" that names
// no idle line.
static int admission_line(struct admission *adm)
{
    struct klist *lines = &adm->group->lines;
    osip_uri_param_t *port = nullptr;
    static char port_name[] = "port";
    if (adm->invite->req_uri &&
        osip_uri_uparam_get_byname(adm->invite->req_uri, port_name, &port) == 0 && port) {
        // A "port" without value chooses no line: the call is handled as if
        // every line were busy.
        if (!port->gvalue || !port->gvalue[0])
            return 0;
        int number = static_cast<int>(strtoul(port->gvalue, nullptr, 0));
        adm->line = static_cast<struct line *>(
            klist_search_ex(lines, &number, sip_line_ops->match_idle_by_id));
        if (!adm->line) {
            klog("line %s of the Request-URI is not idle", port->gvalue);
            return 403;
        }
        return 0;
    }
    if (gi_default_line)
        adm->line = static_cast<struct line *>(
            klist_search_ex(lines, &gi_default_line, sip_line_ops->search_default_and_idle));
    if (adm->line)
        return 0;
    if (gi_gateway) {
        struct line *choice = nullptr;
        klist_do(lines, &choice, sip_line_ops->search_idle2);
        adm->line = choice;
    } else {
        adm->line = static_cast<struct line *>(klist_search_ex(lines, nullptr, sip_line_ops->search_idle));
    }
    return 0;
}

static void admission_alias(struct admission *adm)
{
    void *key = const_cast<char *>(adm->user);
    adm->alias = static_cast<struct alias *>(
        klist_search_ex(&adm->group->aliases, key, alias_search_by_dial_digits));
    if (!adm->alias && gi_gateway)
        adm->alias = static_cast<struct alias *>(
            klist_search_ex(&adm->group->aliases, key, alias_gw_prefix_cmp));
    if (adm->alias && adm->line)
        adm->line->cur_alias = adm->alias;
}

// Step 7: the account that forwards this call now, or null.
static struct alias *admission_forward(struct admission *adm)
{
    struct alias *fwd = static_cast<struct alias *>(
        klist_search_ex(&adm->group->aliases, const_cast<char *>(adm->user), alias_forward_cmp));
    if (!fwd)
        return nullptr;
    if (fwd->forward_type == 1)
        return fwd;
    if ((fwd->forward_type == 2 || fwd->forward_type == 4) && !adm->line)
        return fwd;
    return nullptr;
}

// Step 8: the call this INVITE replaces, and its line.
static void admission_replaces(struct admission *adm)
{
    const char *replaces = header_value(adm->invite, "replaces");
    if (!replaces)
        return;
    adm->replaced = group_search_call_by_replaces(adm->group, replaces);
    if (adm->replaced)
        adm->line = static_cast<struct line *>(obj_find_parent(adm->replaced, "line"));
}

// Steps 9 to 12 for a call that found no line. 0 with the line (and
// adm->pending) set, or the status that refuses the call.
static int admission_busy(struct admission *adm)
{
    if (gi_p2p)
        adm->line = static_cast<struct line *>(
            klist_search_ex(&adm->group->lines, nullptr, sip_line_ops->search_error_idle));
    if (adm->line)
        return 0;
    if (gi_omode == INVITE_MODE_BUSY_180)
        return INVITE_STATUS_MODE5_BUSY;
    int busy = gi_gateway ? 503 : 486;
    int waiting = adm->alias ? adm->alias->call_waiting : gi_is_waiting;
    if (!waiting)
        return busy;
    struct line *choice = nullptr;
    klist_do(&adm->group->lines, &choice, sip_line_ops->search_min_pending);
    if (!choice) {
        // A group without lines cannot hold a waiting call.
        klog("group has no line for a waiting call");
        return busy;
    }
    adm->line = choice;
    adm->pending = 1;
    return 0;
}

// --- steps 13 to 17: the call record --------------------------------------------

static void admission_bind(struct admission *adm)
{
    struct call *call = adm->call;
    if (adm->alias) {
        call->alias = adm->alias;
        call_set_contact(call, get_contact_by_dial_digits(adm->alias, adm->user));
    } else if (gi_p2p) {
        struct alias *first = static_cast<struct alias *>(klist_first(&adm->group->aliases));
        if (first) {
            call->alias = first;
            call_set_contact(call, static_cast<struct contact *>(klist_first(&first->contacts)));
            adm->line->cur_alias = first;
        }
    }
    if (gi_gateway && (!call->contact || !call->contact->dial_digits ||
                       strcmp(adm->user, call->contact->dial_digits) != 0))
        call->called_number = clean_copy(adm->user, strlen(adm->user));
}

// --- step 18: SDP and media -----------------------------------------------------

// 1 when the offer's session connection is this device's own public host:
// compared whole, so 10.0.0.1 is not taken for 10.0.0.12.
static int offer_from_public_host(struct phone *phone, const char *c_addr)
{
    if (!c_addr || !*c_addr || !phone->public_addr)
        return 0;
    return strcmp(get_client_ip(phone->public_addr), c_addr) == 0;
}

static int open_call_media(struct admission *adm, const char *c_addr)
{
    struct phone *phone = adm->phone;
    if (!offer_from_public_host(phone, c_addr))
        return call_open_media(adm->call);
    // The channel's fourth address is a copy of the server address: an offer
    // from our own public host must not point the media back at the server.
    struct in_addr saved = phone->server_addr.sin_addr;
    phone->server_addr.sin_addr.s_addr = 0;
    int result = call_open_media(adm->call);
    phone->server_addr.sin_addr = saved;
    return result;
}

static int admission_media(struct admission *adm)
{
    struct call *call = adm->call;
    sdp_message_t *sdp = nullptr;
    int got = get_sdp(adm->invite, &sdp);
    const char *c_addr = sdp ? sdp_message_c_addr_get(sdp, -1, 0) : nullptr;
    if (open_call_media(adm, c_addr) != 0) {
        kwarn("open media of the incoming call failed");
        if (sdp)
            sdp_message_free(sdp);
        drop_call(adm);
        return 606;
    }
    if (got == -1) {
        klog("the INVITE's SDP does not parse");
        drop_call(adm);
        return 400;
    }
    if (got == 1) {
        call->remote_sdp = nullptr;
        call->i_sdp_flag = 0;
        call->local_sdp = sip_line_ops->create_sdp_with_call(adm->line, call);
        int pt = call->local_sdp ? get_sdp_payload_type(call->local_sdp, "audio", "telephone-event") : -1;
        if (pt >= 0)
            call->dtmf_pt = pt;
    } else {
        int pt = get_sdp_payload_type(sdp, "audio", "telephone-event");
        if (pt >= 0)
            call->dtmf_pt = pt;
        call->remote_sdp = sdp;
        call->i_sdp_flag = 1;
        call->local_sdp = call_create_local_sdp(call, sdp);
    }
    if (!call->local_sdp) {
        klog("no SDP for the incoming call");
        drop_call(adm);
        return 606;
    }
    return 0;
}

// --- step 19: 100 Trying, the dialog, 180 or 183 ----------------------------------

static void answer_contact(struct admission *adm, osip_message_t *answer)
{
    struct alias *alias = static_cast<struct alias *>(
        klist_search_ex(&adm->group->aliases, const_cast<char *>(adm->user), alias_cmp));
    if (alias)
        set_contact_by_alias(answer, alias);
    else
        set_contact(answer, adm->group);
}

// 0 after the 100 left with the dialog made; -1 (nothing sent) when the
// answer or the dialog cannot be made.
static int send_trying(struct admission *adm)
{
    osip_message_t *trying = nullptr;
    if (build_response_msg(&trying, adm->invite, adm->phone, 100) != 0 || !trying) {
        drop_call(adm);
        return -1;
    }
    sip_answer_new_tag(trying);
    answer_contact(adm, trying);
    if (sipmsg_dialog_init_as_uas(&adm->call->dialog, adm->invite, trying) != 0 ||
        !adm->call->dialog) {
        kwarn("dialog init error!");
        osip_message_free(trying);
        drop_call(adm);
        return -1;
    }
    osip_dialog_update_route_set_as_uas(adm->call->dialog, adm->invite);
    if (sip_answer_send(adm->tr, trying) != 0) {
        drop_call(adm);
        return -1;
    }
    return 0;
}

static int set_sdp_body(osip_message_t *msg, sdp_message_t *sdp)
{
    char *text = nullptr;
    if (!sdp || sdp_message_to_str(sdp, &text) != 0 || !text)
        return -1;
    char length[24];
    snprintf(length, sizeof(length), "%zu", strlen(text));
    osip_message_set_body(msg, text, strlen(text));
    osip_free(text);
    osip_message_set_content_type(msg, "application/sdp");
    osip_content_length_free(msg->content_length);
    msg->content_length = nullptr;
    osip_message_set_content_length(msg, length);
    return 0;
}

// 0, or the result of the admission when the 180 / 183 cannot be made.
static int send_ringing(struct admission *adm)
{
    if (gi_gateway && !gi_early_media)
        return 0;
    int status = gi_early_media ? 183 : 180;
    osip_message_t *ringing = nullptr;
    if (build_response_msg(&ringing, adm->invite, adm->phone, status) != 0 || !ringing)
        return fail_after_trying(adm, "build ringing error!");
    osip_to_set_tag(ringing->to, osip_strdup(adm->call->dialog->local_tag));
    answer_contact(adm, ringing);
    if (gi_early_media) {
        if (set_sdp_body(ringing, adm->call->local_sdp) != 0) {
            osip_message_free(ringing);
            return fail_after_trying(adm, "early media SDP error!");
        }
        if (phone_init_media(adm->phone, adm->call, 1, 0) != 0)
            kwarn("early media of the incoming call not started");
    }
    if (sip_answer_send(adm->tr, ringing) != 0)
        return fail_after_trying(adm, "send ringing error!");
    return 0;
}

// --- step 21: completion ----------------------------------------------------

static void make_default_contact(struct line *line, struct call *call)
{
    if (line->cur_alias && call->contact)
        line->cur_alias->default_contact = call->contact;
}

static int complete_replacing(struct admission *adm)
{
    struct line *line = adm->line;
    struct call *old = adm->replaced;
    if (phone_bye(adm->phone, old) != 0 && line->cur_call == old) {
        // The replaced call ends here all the same: it must not be
        // overwritten while it still holds media.
        kwarn("BYE of the replaced call failed; the call is released");
        phone_close_media(adm->phone, old);
        call_destroy(old);
        line->cur_call = nullptr;
    }
    line->cur_call = adm->call;
    make_default_contact(line, adm->call);
    phone_connect(adm->phone, line);
    adm->call->start_time = time(nullptr);
    sip_line_ops->raise_event(line, lne_refresh);
    return 0;
}

static int complete_pending(struct admission *adm)
{
    struct line *line = adm->line;
    struct call *call = adm->call;
    int full = gi_pending_lbc ? (call->contact && call->contact->calls > gi_max_pending_call)
                              : line->pending_calls.count >= gi_max_pending_call - 1;
    if (full) {
        klog("too many waiting calls on line %d", line->line_id);
        drop_call(adm);
        return 486;
    }
    call->flags = CALL_FLAG_WAITING;
    klist_push_back(&line->pending_calls, call);
    adm->call = nullptr; // the line holds it now
    if (gi_dispatch && adm->alias) {
        char word[LINE_UI_WORD_MAX + 1];
        snprintf(word, sizeof(word), "PEND%d%s", adm->alias->i_id - 1,
                 sip_line_ops->call_user_name(call));
        sip_line_ops->ui_cmd(line, word);
        return 0;
    }
    sip_line_ops->raise_event(line, lne_refresh);
    return 0;
}

// The ring cadence of "Alert-Info": its first value as text, the number
// after the first "<" (or the whole text), cut at the first ">"; 0 and no
// header give 1.
static int alert_ring_type(osip_message_t *invite)
{
    osip_alert_info_t *alert = nullptr;
    char *value = nullptr;
    if (osip_message_get_alert_info(invite, 0, &alert) < 0 || !alert ||
        osip_alert_info_to_str(alert, &value) != 0 || !value)
        return 1;
    const char *start = strchr(value, '<');
    start = start ? start + 1 : value;
    int ring = atoi(start); // atoi stops at the ">" (or at any other non-digit)
    osip_free(value);
    return ring == 0 ? 1 : ring;
}

static int complete_ringing(struct admission *adm)
{
    struct line *line = adm->line;
    line->ring_type = alert_ring_type(adm->invite);
    line->cur_call = adm->call;
    make_default_contact(line, adm->call);
    sip_line_ops->raise_event(line, lne_call_in);
    return 0;
}

// --- the admission ------------------------------------------------------------

// Steps 1 to 12, each giving the result of the admission when it decides.
static int refuse(struct admission *adm, int result)
{
    adm->decided = 1;
    return result;
}

// Steps 1 to 12: with adm->decided, the status that refuses the INVITE or
// the result of its forwarding; else the call goes on on adm->line.
static int admission_choose(struct admission *adm)
{
    osip_generic_param_t *tag = nullptr;
    if (adm->invite->to && osip_to_get_tag(adm->invite->to, &tag) == 0 && tag) {
        klog("INVITE with a To tag and no call");
        return refuse(adm, 400);
    }
    if (!adm->invite->req_uri || !adm->invite->req_uri->username ||
        !adm->invite->req_uri->username[0]) {
        klog("INVITE without a called user");
        return refuse(adm, 400);
    }
    adm->user = adm->invite->req_uri->username;
    adm->group = admission_group(adm->phone, adm->user);
    if (!adm->group) {
        klog("no group for the called user");
        return refuse(adm, 404);
    }
    int result = admission_line(adm);
    if (result != 0)
        return refuse(adm, result);
    admission_alias(adm);
    if (!sip_source_admitted(adm->app, binding_alias(adm))) {
        klog("INVITE from %s refused: not a trusted gateway", adm->app->last_source);
        return refuse(adm, 403);
    }
    struct alias *fwd = admission_forward(adm);
    if (fwd) {
        if (fwd != binding_alias(adm) && !sip_source_admitted(adm->app, fwd)) {
            klog("INVITE from %s refused: not a trusted gateway", adm->app->last_source);
            return refuse(adm, 403);
        }
        klog("call forwarded");
        return refuse(adm, forward_process(adm->tr, fwd, adm->invite));
    }
    admission_replaces(adm);
    if (adm->replaced && (!adm->line || adm->line->cur_call != adm->replaced)) {
        // A waiting or held call is not replaced: the INVITE is refused
        // rather than left without an answer.
        klog("Replaces names a call that is not current");
        return refuse(adm, 486);
    }
    if (adm->replaced && phone_search_ct_session_by_call(adm->phone, adm->replaced)) {
        // A call being transferred belongs to its transfer session too:
        // ending it here would leave the session holding a freed call.
        klog("Replaces names a call that is being transferred");
        return refuse(adm, 486);
    }
    if (!adm->line) {
        result = admission_busy(adm);
        if (result != 0)
            return refuse(adm, result);
    }
    return 0;
}

int invite_process(osip_transaction_t *tr, osip_message_t *invite)
{
    struct admission adm;
    memset(&adm, 0, sizeof(adm));
    adm.tr = tr;
    adm.invite = invite;
    adm.app = sip_trans_app(tr);
    if (!adm.app || !invite)
        return -1;
    adm.phone = &adm.app->phone;

    int result = admission_choose(&adm);
    if (adm.decided)
        return result;

    adm.call = call_create(adm.line);
    if (!adm.call)
        return -1;
    get_vos_key(invite, adm.call);
    get_remote_party_id(invite, adm.call);
    get_p_asserted_identity(invite, adm.call);
    get_remote_party_outband_dtmf_type(invite, adm.call);
    admission_bind(&adm);

    result = admission_media(&adm);
    if (result != 0)
        return result;
    if (send_trying(&adm) != 0)
        return -1;
    result = send_ringing(&adm);
    if (!adm.call)
        return result;
    adm.call->inv_trans = tr;
    adm.line->ring_type = 1;

    if (adm.replaced)
        return complete_replacing(&adm);
    if (adm.pending)
        return complete_pending(&adm);
    return complete_ringing(&adm);
}

// --- the stack callback ------------------------------------------------------

static int send_final(osip_transaction_t *tr, osip_message_t *invite, int status)
{
    return sip_answer_status(tr, invite, status, 1);
}

void ist_invite_received(int, osip_transaction_t *tr, osip_message_t *msg)
{
    struct app *app = sip_trans_app(tr);
    if (!app || !msg) {
        klog("your intance is NULL.");
        return;
    }
    int result;
    struct call *call = phone_search_call_by_dialog_uas(&app->phone, msg);
    if (call) {
        if (!sip_source_admitted(app, call->alias)) {
            klog("re-INVITE from %s refused: not a trusted gateway", app->last_source);
            result = 403;
        } else {
            result = reinvite_process(call, tr, msg);
        }
    } else {
        result = invite_process(tr, msg);
    }
    if (result <= 0)
        return;
    if (result == INVITE_STATUS_MODE5_BUSY) {
        send_final(tr, msg, 180);
        if (gi_omode == INVITE_MODE_BUSY_180)
            send_final(tr, msg, 486);
        return;
    }
    send_final(tr, msg, result);
}

int forward_process(osip_transaction_t *tr, struct alias *alias, osip_message_t *invite)
{
    osip_message_t *answer = nullptr;
    if (build_3xx_msg(&answer, invite, alias, 302) != 0 || !answer) {
        kwarn("build 302 error!");
        return -1;
    }
    sip_answer_new_tag(answer);
    return sip_answer_send(tr, answer);
}

// --- readers -------------------------------------------------------------------

int get_sdp(osip_message_t *msg, sdp_message_t **sdp)
{
    if (sdp)
        *sdp = nullptr;
    if (!msg || !sdp)
        return 1;
    osip_body_t *body = nullptr;
    if (osip_message_get_body(msg, 0, &body) < 0 || !body || !body->body)
        return 1;
    osip_content_type_t *type = osip_message_get_content_type(msg);
    if (!type || !type->type || !type->subtype || strcasecmp(type->type, "application") != 0 ||
        strcasecmp(type->subtype, "sdp") != 0)
        return 1;
    // Never the library's parser straight: it reads past some texts' end.
    *sdp = sdp_text_parse(body->body, body->length);
    return *sdp ? 0 : -1;
}

void get_vos_key(osip_message_t *msg, struct call *call)
{
    if (!gi_vos_crypt || !msg || !call || !msg->call_id || !msg->call_id->number)
        return;
    call->vos_key = static_cast<unsigned char>(msg->call_id->number[0]);
}

// The text from `start` up to the next double quote, as a clean heap copy;
// null without that quote.
static char *text_to_quote(const char *start)
{
    const char *close = strchr(start, '"');
    if (!close)
        return nullptr;
    return clean_copy(start, static_cast<size_t>(close - start));
}

// A copy of at most INVITE_IDENTITY_COPY_MAX characters of a header value.
static void identity_copy(char *buf, const char *value)
{
    snprintf(buf, INVITE_IDENTITY_COPY_MAX + 1, "%s", value);
}

void get_remote_party_id(osip_message_t *msg, struct call *call)
{
    if (!call)
        return;
    free_text(&call->rpid_display);
    const char *value = msg ? header_value(msg, "remote-party-id") : nullptr;
    if (!value)
        return;
    char copy[INVITE_IDENTITY_COPY_MAX + 1];
    identity_copy(copy, value);
    const char *open = strchr(copy, '"');
    if (!open)
        return;
    const char *name = open + 1;
    while (*name == ' ' || *name == '\t')
        name++;
    call->rpid_display = text_to_quote(name);
}

void get_p_asserted_identity(osip_message_t *msg, struct call *call)
{
    const char *value = msg && call ? header_value(msg, "p-asserted-identity") : nullptr;
    if (!value)
        return;
    free_text(&call->pai_user);
    free_text(&call->pai_display);
    char copy[INVITE_IDENTITY_COPY_MAX + 1];
    identity_copy(copy, value);
    const char *user = strstr(copy, "<sip:");
    if (user) {
        user += strlen("<sip:");
        while (*user == ' ' || *user == '\t')
            user++;
        const char *at = strchr(user, '@');
        if (at)
            call->pai_user = clean_copy(user, static_cast<size_t>(at - user));
    }
    identity_copy(copy, value);
    const char *open = strchr(copy, '"');
    if (open)
        call->pai_display = text_to_quote(open + 1);
}

void get_remote_party_outband_dtmf_type(osip_message_t *msg, struct call *call)
{
    if (!msg || !call)
        return;
    osip_accept_t *accept = nullptr;
    if (osip_message_get_accept(msg, 1, &accept) < 0 || !accept)
        return;
    if (accept->type && accept->subtype && strcasecmp(accept->type, "application") == 0 &&
        strcasecmp(accept->subtype, "dtmf-relay") == 0)
        call->outband_dtmf_type = 2;
    struct line *line = static_cast<struct line *>(obj_find_parent(call, "line"));
    if (line)
        sip_line_ops->ui_cmd(line, "T_OB_DTMF 1");
}

struct line *get_idle_line(struct klist *lines)
{
    if (!lines)
        return nullptr;
    for (struct klist_node *n = lines->head; n; n = n->next) {
        struct line *line = static_cast<struct line *>(n->element);
        if (line->nm_state == LS_IDLE)
            return line;
    }
    return nullptr;
}
