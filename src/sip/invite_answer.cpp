// invite_answer: answers to our INVITEs and re-INVITEs. Each callback finds
// the call (a line's current call, a call by its re-INVITE, or the second
// call of a transfer session), keeps its dialog and the far end's SDP up to
// date and raises the line or session event the answer means; 401 and 407
// are answered by sending the INVITE again with credentials, a 302 by
// calling the new target. The requests themselves are phone_call's.
//
// A handler raises at most one event on a call and never touches the call
// afterwards unless the line or session still holds it: the event's handler
// may have ended it.
#include "sip/sip_int.h"

#include "app/app.h"
#include "line/line.h"
#include "runtime/klog.h"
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
#include "sip/phone_call.h"
#include "sip/register.h"
#include "sip/sip_build.h"
#include "sip/sip_build_call.h"
#include "sip/sip_send.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#define INVITE_AUTH_RESENDS 5  // INVITE re-sends with credentials; the next challenge fails the call
#define INVITE_REDIRECTS_MAX 5 // 302 answers followed for one call placed by the line
#define INVITE_TO_SIZE 512     // [bytes] the To of a re-send, NUL included

// What a cancelled call's INVITE transaction keeps (in its reserved2 slot)
// until it ends, for a 2xx that crosses the CANCEL.
struct cancelled_invite {
    char *call_id;          // the INVITE's Call-ID as text
    char *from_tag;         // its From tag
    int cseq;               // its CSeq number
    struct line *line;      // the line the call was placed from
    struct alias *alias;    // the account and number it ran under
    struct contact *contact;
    osip_proxy_authorization_t *proxy_auth; // copy of the call's stored one, or null
};

// A call an answer belongs to, and who holds it.
struct answer_call {
    struct call *call;
    struct line *line;
    struct ct_session *session; // the call is one of this session's; else a line's call
    int reinvite;               // the answer is to the call's re-INVITE
};

// Outcome of a re-send with credentials.
enum resend_result {
    RESEND_SENT = 0,    // the request went out again
    RESEND_FAILED = -1, // the call fails as on a final answer
    RESEND_IGNORED = 1, // nothing at all happens for this answer
    RESEND_REFUSED = 2  // the challenge is not ours to answer: a final failure
};

// --- helpers ------------------------------------------------------------------

static struct phone *trans_phone(osip_transaction_t *tr)
{
    struct app *app = sip_trans_app(tr);
    return app ? &app->phone : nullptr;
}

static int raise_line(struct line *line, int event)
{
    return sip_line_ops->raise_event(line, event);
}

// The account whose INVITE transaction this is forgets it.
static void clear_alias_inv_trans(struct phone *phone, osip_transaction_t *tr)
{
    struct alias *alias = phone_search_alias_by_inv_transaction(phone, tr);
    if (alias)
        alias->inv_trans = nullptr;
}

// The first line of any group whose current call's dialog matches the answer.
static struct line *line_by_dialog_uac(struct phone *phone, osip_message_t *answer)
{
    for (struct group *g = static_cast<struct group *>(klist_first(&phone->groups)); g;
         g = static_cast<struct group *>(klist_next(&phone->groups, g))) {
        void *line = klist_search_ex(&g->lines, answer, sip_line_ops->search_dialog_uac);
        if (line)
            return static_cast<struct line *>(line);
    }
    return nullptr;
}

static int ptr_cmp(void *element, void *key)
{
    return element == key ? 0 : 1;
}

// 1 while a line of the phone still holds the session.
static int session_alive(struct phone *phone, struct ct_session *session)
{
    for (struct group *g = static_cast<struct group *>(klist_first(&phone->groups)); g;
         g = static_cast<struct group *>(klist_next(&phone->groups, g)))
        for (struct line *l = static_cast<struct line *>(klist_first(&g->lines)); l;
             l = static_cast<struct line *>(klist_next(&g->lines, l)))
            if (klist_search_ex(&l->ct_sessions, session, ptr_cmp))
                return 1;
    return 0;
}

// The call's dialog as UAC from the answer. A call that already has one
// (an earlier answer with another To tag) keeps it and takes the new tag:
// the dialog is never made twice. Null when none can be made.
static osip_dialog_t *dialog_from_answer(struct call *call, osip_message_t *answer)
{
    if (call->dialog) {
        sipmsg_dialog_update_tag_as_uac(call->dialog, answer);
        return call->dialog;
    }
    osip_dialog_t *dialog = nullptr;
    if (osip_dialog_init_as_uac(&dialog, answer) != 0 || !dialog) {
        klog("dialog init as uac error!");
        return nullptr;
    }
    call->dialog = dialog;
    return dialog;
}

// Route set from the answer; its first Contact as remote target while the
// dialog has none.
static void dialog_take_route(osip_dialog_t *dialog, osip_message_t *answer)
{
    osip_dialog_update_route_set_as_uac(dialog, answer);
    osip_contact_t *contact = nullptr;
    if (!dialog->remote_contact_uri && osip_message_get_contact(answer, 0, &contact) >= 0 &&
        contact)
        osip_contact_clone(contact, &dialog->remote_contact_uri);
}

static void call_take_remote_sdp(struct call *call, sdp_message_t *sdp)
{
    if (call->remote_sdp)
        sdp_message_free(call->remote_sdp);
    call->remote_sdp = sdp;
}

// 1 when the SDP's session-level connection address is 0.0.0.0 (hold).
static int sdp_is_hold(sdp_message_t *sdp)
{
    const char *addr = sdp_message_c_addr_get(sdp, -1, 0);
    return addr && strcmp(addr, "0.0.0.0") == 0;
}

int set_replaces_header(osip_message_t *from, osip_message_t *to)
{
    osip_header_t *header = nullptr;
    if (!from || !to || osip_message_header_get_byname(from, "Replaces", 0, &header) < 0 ||
        !header || !header->hvalue)
        return -1;
    return osip_message_set_header(to, "Replaces", header->hvalue) == 0 ? 0 : -1;
}

// --- the call of an answer ------------------------------------------------------

// The session whose call's dialog matches the answer; failing that, the one
// whose call owns the transaction, whose second call then gets its dialog.
static struct ct_session *session_of_answer(struct phone *phone, osip_transaction_t *tr,
                                            osip_message_t *answer)
{
    struct ct_session *session = phone_search_ct_session_by_dialog_uac(phone, answer);
    if (session)
        return session;
    session = phone_search_ct_session_by_transaction(phone, tr);
    if (session && session->second_call && !dialog_from_answer(session->second_call, answer))
        return nullptr;
    return session;
}

// The call a failure answer is for: a session's call owning the
// transaction, a line's current call by it, or a call by its re-INVITE.
static int find_failed_call(struct phone *phone, osip_transaction_t *tr, struct answer_call *out)
{
    memset(out, 0, sizeof(*out));
    struct ct_session *session = phone_search_ct_session_by_transaction(phone, tr);
    if (session) {
        out->session = session;
        out->call = session->first_call && session->first_call->inv_trans == tr
                        ? session->first_call
                        : session->second_call;
    } else {
        out->line = phone_search_line_by_transaction(phone, tr);
        if (out->line) {
            out->call = out->line->cur_call;
        } else {
            out->call = phone_search_call_by_reinv_trans(phone, tr);
            out->reinvite = out->call != nullptr;
        }
    }
    if (!out->call)
        return -1;
    out->line = sipmsg_call_line(out->call);
    if (out->call->reinv_trans == tr)
        out->reinvite = 1;
    return 0;
}

// --- cancelled INVITEs ------------------------------------------------------------

static void cancelled_free(struct cancelled_invite *kept)
{
    if (!kept)
        return;
    osip_free(kept->call_id);
    osip_free(kept->from_tag);
    if (kept->proxy_auth)
        osip_proxy_authorization_free(kept->proxy_auth);
    free(kept);
}

int invite_cancelled_keep(struct call *call)
{
    osip_transaction_t *tr = call ? call->inv_trans : nullptr;
    osip_message_t *invite = sip_trans_request(tr);
    if (!invite)
        invite = call ? call->invite_msg : nullptr;
    if (!tr || !invite || !invite->cseq || !invite->from)
        return -1;
    struct cancelled_invite *kept =
        static_cast<struct cancelled_invite *>(calloc(1, sizeof(*kept)));
    if (!kept) {
        kwarn("malloc fail: %m");
        return -1;
    }
    osip_generic_param_t *tag = nullptr;
    osip_from_get_tag(invite->from, &tag);
    if (osip_call_id_to_str(invite->call_id, &kept->call_id) != 0 || !tag || !tag->gvalue ||
        (call->proxy_auth && osip_proxy_authorization_clone(call->proxy_auth, &kept->proxy_auth) != 0)) {
        cancelled_free(kept);
        return -1;
    }
    kept->from_tag = osip_strdup(tag->gvalue);
    kept->cseq = atoi(invite->cseq->number ? invite->cseq->number : "0");
    kept->line = sipmsg_call_line(call);
    kept->alias = call->alias;
    kept->contact = call->contact;
    invite_cancelled_forget(tr);
    osip_transaction_set_reserved2(tr, kept);
    return 0;
}

void invite_cancelled_forget(osip_transaction_t *tr)
{
    if (!tr)
        return;
    cancelled_free(static_cast<struct cancelled_invite *>(osip_transaction_get_reserved2(tr)));
    osip_transaction_set_reserved2(tr, nullptr);
}

// 1 when the answer is to the INVITE the record was kept for.
static int cancelled_matches(struct cancelled_invite *kept, osip_message_t *answer)
{
    char *call_id = nullptr;
    osip_generic_param_t *tag = nullptr;
    if (!answer->from || !answer->cseq || osip_call_id_to_str(answer->call_id, &call_id) != 0)
        return 0;
    osip_from_get_tag(answer->from, &tag);
    int same = strcmp(call_id, kept->call_id) == 0 && tag && tag->gvalue &&
               strcmp(tag->gvalue, kept->from_tag) == 0 &&
               atoi(answer->cseq->number ? answer->cseq->number : "0") == kept->cseq;
    osip_free(call_id);
    return same;
}

// A 2xx to an INVITE we cancelled: the call is gone on our side, so it is
// confirmed (ACK, kept against retransmitted 2xx) and ended at once (BYE).
// A stand-in call record carries the dialog the builders need; it is never
// put on the line.
static void cancelled_answered(struct phone *phone, struct cancelled_invite *kept,
                               osip_message_t *answer)
{
    if (!kept->line) {
        klog("cancelled call without line: 2xx ignored");
        return;
    }
    klog("2xx to a cancelled INVITE: ACK and BYE");
    struct call call;
    call_init(&call, kept->line);
    call.alias = kept->alias;
    call.contact = kept->contact; // not counted: the stand-in is not a call of the number
    call.proxy_auth = kept->proxy_auth;
    if (osip_dialog_init_as_uac(&call.dialog, answer) != 0 || !call.dialog) {
        klog("dialog init as uac error!");
        call.dialog = nullptr;
        return;
    }
    dialog_take_route(call.dialog, answer);
    phone_ack(phone, &call);
    osip_message_t *bye = nullptr;
    osip_transaction_t *tr = nullptr;
    if (build_bye_msg(&bye, phone, &call) == 0) {
        call_add_authorization(&call, bye);
        if (sip_send_request(phone, bye, &tr) != 0)
            osip_message_free(bye);
        else if (kept->alias)
            kept->alias->bye_trans = tr;
    }
    osip_dialog_free(call.dialog);
}

// --- provisional answers -------------------------------------------------------------

static void session_ringing(struct ct_session *session, osip_message_t *answer)
{
    struct call *call = session->second_call;
    if (call && call->dialog)
        dialog_take_route(call->dialog, answer);
    ct_session_raise_event(session, cte_remote_ringing);
}

void ict_status_1xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    struct phone *phone = trans_phone(tr);
    if (!phone || !answer)
        return;
    int status = answer->status_code;
    if (status == 180 || status == 183) {
        struct ct_session *session = session_of_answer(phone, tr, answer);
        if (session) {
            session_ringing(session, answer);
            return;
        }
    }
    struct line *by_trans = phone_search_line_by_transaction(phone, tr);
    struct line *by_dialog = line_by_dialog_uac(phone, answer);
    if ((!by_trans && !by_dialog) || (status != 180 && status != 183))
        return;

    sdp_message_t *sdp = nullptr;
    osip_body_t *body = nullptr;
    int has_body = osip_message_get_body(answer, 0, &body) >= 0 && body;
    int early = status == 183 || has_body;
    if (early && get_sdp(answer, &sdp) != 0)
        return; // early media needs an SDP that parses
    struct line *line = by_dialog ? by_dialog : by_trans;
    struct call *call = line->cur_call;
    osip_dialog_t *dialog = by_dialog ? call->dialog : dialog_from_answer(call, answer);
    if (!dialog) {
        if (sdp)
            sdp_message_free(sdp);
        return;
    }
    if (early)
        call->ack_cseq = dialog->local_cseq; // the ACK of the 2xx uses the INVITE's CSeq
    dialog_take_route(dialog, answer);
    if (!early) {
        raise_line(line, lne_remote_ringing);
        return;
    }
    call_take_remote_sdp(call, sdp);
    raise_line(line, lne_remote_in_prog);
}

// --- 2xx ---------------------------------------------------------------------------------

static void session_answered(struct phone *phone, osip_transaction_t *tr,
                             struct ct_session *session, osip_message_t *answer)
{
    struct call *call = session->second_call;
    if (call && call->dialog) {
        dialog_take_route(call->dialog, answer);
        sipmsg_dialog_update_tag_as_uac(call->dialog, answer);
    }
    sdp_message_t *sdp = nullptr;
    if (!call || get_sdp(answer, &sdp) != 0)
        return;
    call_take_remote_sdp(call, sdp);
    ct_session_raise_event(session, cte_remote_answer);
    // The event may have ended the session or taken its calls.
    if (!session_alive(phone, session))
        return;
    if (session->first_call && session->first_call->inv_trans == tr)
        phone_ack(phone, session->first_call);
    else if (session->second_call && session->second_call->inv_trans == tr)
        phone_ack(phone, session->second_call);
}

// A 200 to our re-INVITE; with a T.38 offer out, the channel is opened anew
// for fax.
static void reinvite_answered(struct phone *phone, osip_transaction_t *tr, struct call *call,
                              osip_message_t *answer)
{
    phone_ack(phone, call);
    call->reinv_trans = nullptr;
    if (call->t38_flag) {
        sdp_message_t *sdp = nullptr;
        if (get_sdp(answer, &sdp) != 0)
            return;
        call_take_remote_sdp(call, sdp);
        phone_close_media(phone, call);
        if (phone_open_media(phone, call) != 0)
            return;
        if (phone_set_t38_channel_info(phone, call, 0) != 0) {
            phone_close_media(phone, call);
            return;
        }
        phone_enable_media(phone, call);
    }
    clear_alias_inv_trans(phone, tr);
}

static void invite_answered(struct phone *phone, osip_transaction_t *tr, osip_message_t *answer)
{
    struct line *line = phone_search_line_by_transaction(phone, tr);
    struct call *call = line ? line->cur_call : nullptr;
    if (!call)
        return;
    osip_dialog_t *dialog = dialog_from_answer(call, answer);
    if (!dialog)
        return;
    dialog_take_route(dialog, answer);
    sipmsg_dialog_update_tag_as_uac(dialog, answer);
    sdp_message_t *sdp = nullptr;
    if (get_sdp(answer, &sdp) != 0) {
        klog("2xx without SDP: not taken");
        return;
    }
    call_take_remote_sdp(call, sdp);
    get_remote_party_outband_dtmf_type(answer, call);
    // The INVITE is answered: the call no longer refers to its transaction
    // (nor to the INVITE that transaction owns).
    call_forget_transaction(call, tr);
    clear_alias_inv_trans(phone, tr);
    raise_line(line, sdp_is_hold(sdp) ? lne_held : lne_remote_answer);
}

void ict_status_2xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    struct phone *phone = trans_phone(tr);
    if (!phone || !answer)
        return;
    if (answer->status_code != 200) {
        clear_alias_inv_trans(phone, tr);
        return;
    }
    struct cancelled_invite *kept =
        static_cast<struct cancelled_invite *>(osip_transaction_get_reserved2(tr));
    if (kept && cancelled_matches(kept, answer)) {
        cancelled_answered(phone, kept, answer);
        return;
    }
    struct ct_session *session = session_of_answer(phone, tr, answer);
    if (session) {
        session_answered(phone, tr, session, answer);
        return;
    }
    struct call *call = phone_search_call_by_reinv_trans(phone, tr);
    if (call) {
        reinvite_answered(phone, tr, call, answer);
        return;
    }
    invite_answered(phone, tr, answer);
}

// --- 3xx ---------------------------------------------------------------------------------

// A 302 to an INVITE: the call goes and the line calls the first Contact.
// The SIP stack has ACKed the 302 itself (an ACK of a non-2xx belongs to
// the transaction), so no ACK of ours follows. Only INVITE_REDIRECTS_MAX
// redirects are followed; a new call that cannot be placed, or a redirect
// too many or without Contact, ends the line's dialling as busy.
void ict_status_3xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    struct phone *phone = trans_phone(tr);
    if (!phone || !answer || answer->status_code != 302)
        return;
    struct call *call = phone_search_call_by_inv_trans(phone, tr);
    struct line *line = call ? sipmsg_call_line(call) : nullptr;
    if (!line)
        return;
    osip_contact_t *contact = nullptr;
    char *target = nullptr;
    if (osip_message_get_contact(answer, 0, &contact) < 0 || !contact ||
        osip_contact_to_str(contact, &target) != 0)
        target = nullptr;
    int redirects = call->redirects + 1;
    clear_alias_inv_trans(phone, tr);
    phone_close_media(phone, call);
    if (line->cur_call == call)
        line->cur_call = nullptr;
    call_destroy(call);

    int placed = -1;
    if (!target)
        kwarn("302 without Contact: the call ends");
    else if (redirects > INVITE_REDIRECTS_MAX)
        kwarn("302 number %d not followed: the call ends", redirects);
    else
        placed = phone_invite_redirected(phone, line, target, redirects);
    osip_free(target);
    if (placed != 0) {
        line->fail_status = 302;
        raise_line(line, lne_remote_busy);
    }
}

// --- 4xx, 5xx, 6xx ------------------------------------------------------------------------

// A failure answer ends the call: a session's second call after the
// session's event, a line's current call after the line's.
static void call_failed(struct phone *phone, osip_transaction_t *tr, struct answer_call *found)
{
    struct call *call = found->call;
    struct ct_session *session = found->session;
    if (session && session->second_call == call) {
        ct_session_raise_event(session, cte_remote_busy);
        if (session_alive(phone, session) && session->second_call == call) {
            phone_close_media(phone, call);
            session->second_call = nullptr;
            call_destroy(call);
        }
    } else if (found->line && found->line->cur_call == call) {
        struct line *line = found->line;
        phone_close_media(phone, call);
        raise_line(line, call->reinv_trans == tr ? lne_reinvite_fail : lne_remote_busy);
        if (line->cur_call == call) {
            line->cur_call = nullptr;
            call_destroy(call);
        }
    }
    clear_alias_inv_trans(phone, tr);
}

// The To of a re-send: "<sip:user@proxy>" of the account whose INVITE this
// was, else the answer's own To. Null when it cannot be made.
static osip_to_t *resend_to(struct alias *alias, osip_message_t *answer)
{
    osip_to_t *to = nullptr;
    if (!alias)
        return answer->to && osip_to_clone(answer->to, &to) == 0 ? to : nullptr;
    const char *user = answer->to && answer->to->url ? answer->to->url->username : nullptr;
    char text[INVITE_TO_SIZE];
    int n = snprintf(text, sizeof(text), "<sip:%s@%s>", user ? user : "",
                     alias->proxy ? alias->proxy : "");
    if (!user || n < 0 || static_cast<size_t>(n) >= sizeof(text) || osip_to_init(&to) != 0)
        return nullptr;
    if (osip_to_parse(to, text) != 0) {
        osip_to_free(to);
        return nullptr;
    }
    return to;
}

// The request of the re-send, with its body; null on failure.
static osip_message_t *resend_build(struct phone *phone, osip_transaction_t *tr,
                                    struct answer_call *found, struct alias *alias,
                                    osip_to_t *to, osip_message_t *answer)
{
    struct call *call = found->call;
    osip_message_t *msg = nullptr;
    if (call->reinvite_pending) {
        if (build_reinvite_msg2(&msg, phone, call, alias) != 0)
            return nullptr;
    } else {
        if (build_invite_msg(&msg, phone, found->line, to, answer->call_id, answer->from, 0) != 0)
            return nullptr;
        set_replaces_header(sip_trans_request(tr), msg);
    }
    sdp_message_t *hold = nullptr;
    if (call->hold_sdp) {
        hold = sip_line_ops->create_hold_sdp(call->local_sdp);
        call->hold_sdp = 0;
    }
    sdp_message_t *body = hold ? hold : call->local_sdp;
    int attached = body ? sip_set_sdp_body(msg, body) : -1;
    if (hold)
        sdp_message_free(hold);
    if (attached != 0) {
        osip_message_free(msg);
        return nullptr;
    }
    return msg;
}

// 1 when our credentials may answer this challenge: the re-sent request
// goes to a server we were configured with, or the challenge names the
// account's domain as its realm. Anyone else asking for them gets none: a
// call must not hand digest responses to whatever host challenges it.
static int challenge_trusted(struct alias *alias, osip_message_t *request,
                             osip_www_authenticate_t *challenge)
{
    if (digest_reuse_allowed(alias, request))
        return 1;
    if (!challenge || !alias)
        return 0;
    char *realm = unq(challenge->realm);
    struct phone *phone = sip_build_phone(alias);
    int same = (alias->domain && strcasecmp(realm, alias->domain) == 0) ||
               (phone && phone->domain && strcasecmp(realm, phone->domain) == 0);
    free(realm);
    return same;
}

// Credentials for the answer's Proxy-Authenticate, else WWW-Authenticate.
static int resend_add_auth(osip_message_t *msg, osip_message_t *answer, struct alias *alias,
                           struct call *call, struct contact *contact)
{
    osip_proxy_authenticate_t *proxy = nullptr;
    osip_www_authenticate_t *www = nullptr;
    osip_message_get_proxy_authenticate(answer, 0, &proxy);
    if (!proxy)
        osip_message_get_www_authenticate(answer, 0, &www);
    if (!challenge_trusted(alias, msg, proxy ? proxy : www)) {
        kwarn("challenge from a server we do not know: no credentials sent");
        return RESEND_REFUSED;
    }
    if (proxy)
        return add_proxy_auth(msg, alias, call, contact, proxy);
    if (www)
        return add_www_auth(msg, alias, call, contact, www);
    return 0;
}

static int resend_with_credentials(struct phone *phone, osip_transaction_t *tr,
                                   struct answer_call *found, osip_message_t *answer)
{
    struct call *call = found->call;
    struct alias *alias = phone_search_alias_by_inv_transaction(phone, tr);
    osip_to_t *to = resend_to(alias, answer);
    if (alias && !to)
        return RESEND_IGNORED;
    if (!alias) {
        struct group *group = static_cast<struct group *>(obj_find_parent(found->line, "group"));
        alias = group ? get_registered_alias(group) : nullptr;
        if (!alias || !to) {
            if (to)
                osip_to_free(to);
            return RESEND_FAILED;
        }
    }
    osip_message_t *msg = resend_build(phone, tr, found, alias, to, answer);
    osip_to_free(to);
    if (!msg)
        return RESEND_FAILED;
    struct contact *contact = get_contact_from_msg(answer, alias);
    int added = contact ? resend_add_auth(msg, answer, alias, call, contact) : RESEND_FAILED;
    if (added != 0) {
        osip_message_free(msg);
        return added == RESEND_REFUSED ? RESEND_REFUSED : RESEND_FAILED;
    }
    osip_transaction_t *next = nullptr;
    if (sip_send_request(phone, msg, &next) != 0) {
        osip_message_free(msg);
        return RESEND_FAILED;
    }
    alias->inv_trans = next;
    if (call->reinvite_pending) {
        call->reinv_trans = next;
        call->reinvite_pending = 0;
        call->auth_count = 0;
    } else {
        call->inv_trans = next;
        call->invite_msg = msg;
        call->auth_count++;
    }
    return RESEND_SENT;
}

// The phone and the call of a failure answer; null when it has none.
static struct phone *failed_call_of(osip_transaction_t *tr, osip_message_t *answer,
                                    struct answer_call *found)
{
    struct phone *phone = trans_phone(tr);
    if (!phone || !answer || find_failed_call(phone, tr, found) != 0)
        return nullptr;
    return phone;
}

void ict_status_4xx_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    struct answer_call found;
    struct phone *phone = failed_call_of(tr, answer, &found);
    if (!phone)
        return;
    if (!answer->cseq || !answer->cseq->method || strcmp(answer->cseq->method, "INVITE") != 0)
        return;
    int status = answer->status_code;
    if ((status == 401 || status == 407) && found.call->auth_count < INVITE_AUTH_RESENDS) {
        int result = resend_with_credentials(phone, tr, &found, answer);
        if (result == RESEND_SENT || result == RESEND_IGNORED)
            return;
        if (result == RESEND_FAILED) {
            call_failed(phone, tr, &found);
            return;
        }
    } else if (status == 488 && found.reinvite) {
        if (found.line)
            raise_line(found.line, lne_invite_fail);
        return;
    }
    if (found.line)
        found.line->fail_status = status;
    call_failed(phone, tr, &found);
}

void ict_status_err_received(int, osip_transaction_t *tr, osip_message_t *answer)
{
    struct answer_call found;
    struct phone *phone = failed_call_of(tr, answer, &found);
    if (phone)
        call_failed(phone, tr, &found);
}
