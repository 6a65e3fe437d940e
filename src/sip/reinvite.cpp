// reinvite: a received INVITE in the dialog of an existing call. The far end
// holds the call, takes it back, makes a new offer (or asks for one with a
// re-INVITE without SDP) or switches it to T.38 fax. reinvite_process
// answers 100 and 200 itself, applies the new SDP to the call's channel and
// tells the line state machine what happened; a failure is a status that
// ist_invite_received sends. Retransmissions of the re-INVITE are absorbed
// for 10 s by a kept copy on the re-receive list.
#include "sip/sip_int.h"

#include "app/app.h"
#include "line/line.h"
#include "net/resend.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/call_sdp.h"
#include "sip/group.h"
#include "sip/incoming_invite.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/sip_build.h"
#include "sip/sip_build_resp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define REINVITE_BUILD_FAILED -2 // an answer of our own could not be built

// What one re-INVITE brings and where it stands.
struct reinvite_ctx {
    struct call *call;
    struct line *line;
    struct phone *phone;
    struct app *app;
    osip_transaction_t *tr;
    osip_message_t *reinvite;
    sdp_message_t *sdp; // the offer of the re-INVITE, null once the call took it
    int t38;            // the offer asks for T.38 on a line that takes it
    int hold;           // the offer's session-level connection address is 0.0.0.0
};

// --- answers ------------------------------------------------------------------

// The Contact of our answers: the call's account, else the group's.
static int answer_contact(osip_message_t *answer, struct reinvite_ctx *ctx)
{
    if (ctx->call->alias)
        return set_contact_by_alias(answer, ctx->call->alias);
    struct group *group = static_cast<struct group *>(obj_find_parent(ctx->line, "group"));
    return set_contact(answer, group);
}

// Hands the answer to the server transaction; frees it when that fails.
static int answer_send(osip_transaction_t *tr, osip_message_t *answer)
{
    osip_event_t *evt = osip_new_outgoing_sipmessage(answer);
    if (!evt) {
        kwarn("answer not sent!");
        osip_message_free(answer);
        return -1;
    }
    evt->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, evt);
    return 0;
}

// An SDP as the answer's body with its type and length; an SDP that cannot
// be written leaves the answer with Content-Length 0.
static void answer_set_sdp(osip_message_t *answer, sdp_message_t *sdp)
{
    char *text = nullptr;
    if (!sdp || sdp_message_to_str(sdp, &text) != 0 || !text) {
        kwarn("local sdp not written, answer without body");
        return;
    }
    char length[24];
    snprintf(length, sizeof length, "%zu", strlen(text));
    if (osip_message_set_body(answer, text, strlen(text)) == 0) {
        osip_message_set_content_type(answer, "application/sdp");
        osip_content_length_free(answer->content_length);
        answer->content_length = nullptr;
        osip_message_set_content_length(answer, length);
    }
    osip_free(text);
}

// 100 Trying, or 200 OK with the current call's local SDP. 0, or -1 when the
// answer could not be built or handed to the transaction.
static int send_answer(struct reinvite_ctx *ctx, int status, int with_body)
{
    osip_message_t *answer = nullptr;
    if (build_response_msg(&answer, ctx->reinvite, ctx->phone, status) != 0 || !answer) {
        kwarn("build %d for re-INVITE failed!", status);
        return -1;
    }
    if (answer_contact(answer, ctx) != 0) {
        kwarn("contact of the %d for re-INVITE not set!", status);
        osip_message_free(answer);
        return -1;
    }
    if (with_body)
        answer_set_sdp(answer, ctx->line->cur_call ? ctx->line->cur_call->local_sdp : nullptr);
    return answer_send(ctx->tr, answer);
}

// --- steps -----------------------------------------------------------------------

static void raise_line(struct reinvite_ctx *ctx, int event)
{
    sip_line_ops->raise_event(ctx->line, event);
}

// A failure with a status: the offer is dropped, the line hears of it.
static int fail(struct reinvite_ctx *ctx, int status)
{
    if (ctx->sdp)
        sdp_message_free(ctx->sdp);
    ctx->sdp = nullptr;
    raise_line(ctx, lne_retrieve_fail);
    return status;
}

static void replace_sdp(sdp_message_t **slot, sdp_message_t *sdp)
{
    if (*slot)
        sdp_message_free(*slot);
    *slot = sdp;
}

// The call must be the line's current call, or a pending call while the
// line has none (it becomes the current call). 0, or 403.
static int take_call(struct reinvite_ctx *ctx)
{
    struct line *line = ctx->line;
    if (line->cur_call == ctx->call)
        return 0;
    if (line->cur_call) {
        klog("re-INVITE for a call that is not current while another is");
        return 403;
    }
    if (!klist_remove_get(&line->pending_calls, ctx->call, call_simple_cmp)) {
        klog("re-INVITE for a call the line does not hold");
        return 403;
    }
    line->cur_call = ctx->call;
    ctx->call->inv_trans = ctx->tr;
    return 0;
}

// Our SDP for the re-INVITE: a fresh offer when it has none, else the
// answer to its offer. 0, or 606.
static int make_local_sdp(struct reinvite_ctx *ctx)
{
    struct call *call = ctx->call;
    if (!ctx->sdp) {
        replace_sdp(&call->remote_sdp, nullptr);
        call->i_sdp_flag = 0;
        sdp_message_t *offer = sip_line_ops->create_sdp_with_call(ctx->line, call);
        if (!offer) {
            klog("no offer for a re-INVITE without SDP");
            return fail(ctx, 606);
        }
        replace_sdp(&call->local_sdp, offer);
        return 0;
    }
    ctx->t38 = is_t38(ctx->line, ctx->sdp);
    const char *addr = sdp_message_c_addr_get(ctx->sdp, -1, 0);
    ctx->hold = addr && strcmp(addr, "0.0.0.0") == 0;
    sdp_message_t *answer = call_create_local_sdp(call, ctx->sdp);
    if (!answer) {
        klog("no answer to the re-INVITE's offer");
        return fail(ctx, 606);
    }
    replace_sdp(&call->local_sdp, answer);
    return 0;
}

// The channel of a connected call after a new offer: T.38 on a line that
// takes it (the channel opened anew), else audio from the answer made. 0, or
// the status of the failure.
static int apply_offer(struct reinvite_ctx *ctx)
{
    struct phone *phone = ctx->phone;
    struct call *call = ctx->call;
    phone_disable_media(phone, call);
    if (!ctx->t38) {
        phone_init_media(phone, call, 1, 0);
        return 0;
    }
    phone_close_channel(phone, call);
    phone_close_media(phone, call);
    if (phone_open_media(phone, call) != 0) {
        kwarn("media not opened again for T.38");
        return fail(ctx, 606);
    }
    if (phone_set_t38_channel_info(phone, call, 1) != 0) {
        kwarn("T.38 channel set-up failed");
        phone_close_channel(phone, call);
        phone_close_media(phone, call);
        return fail(ctx, 403);
    }
    sip_line_ops->ui_cmd(ctx->line, "T38");
    phone_enable_media(phone, call);
    return 0;
}

// What the line hears, chosen before the 200 goes. 0, or a failure status.
static int tell_line(struct reinvite_ctx *ctx)
{
    struct line *line = ctx->line;
    if (ctx->hold) {
        raise_line(ctx, lne_held);
        return 0;
    }
    switch (line->nm_state) {
    case LS_HOLDING:
    case LS_HELD:
    case LS_HELD_ON_DIALING:
    case LS_IDLE: // a held call taken back while the phone is on hook
        raise_line(ctx, lne_retrieve);
        return 0;
    case LS_HELD_ON_REMOTE_RINGING:
        return 0; // after the 200
    default:
        break;
    }
    if (line->nm_state == LS_DIAL) {
        phone_enable_media(ctx->phone, ctx->call);
        raise_line(ctx, lne_retrieve);
    }
    if (line->nm_state == LS_CALL_END) {
        raise_line(ctx, lne_retrieve);
    } else if (line->nm_state == LS_CONNECTED) {
        replace_sdp(&ctx->call->remote_sdp, ctx->sdp);
        int apply = ctx->sdp ? 1 : 0;
        ctx->sdp = nullptr;
        if (apply) {
            int status = apply_offer(ctx);
            if (status != 0)
                return status;
        }
        raise_line(ctx, lne_refresh);
    }
    return 0;
}

// A copy of the re-INVITE absorbs its retransmissions for 10 s.
static void keep_reinvite(struct reinvite_ctx *ctx)
{
    osip_message_t *copy = nullptr;
    if (osip_message_clone(ctx->reinvite, &copy) != 0 || !copy) {
        kwarn("re-INVITE not kept against retransmissions");
        return;
    }
    rerecv_keep(ctx->app, ctx->line, copy, nullptr, 0);
}

// --- the re-INVITE -----------------------------------------------------------------

int reinvite_process(struct call *call, osip_transaction_t *tr, osip_message_t *reinvite)
{
    struct reinvite_ctx ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.call = call;
    ctx.tr = tr;
    ctx.reinvite = reinvite;
    ctx.line = static_cast<struct line *>(obj_find_parent(call, "line"));
    ctx.phone = static_cast<struct phone *>(obj_find_parent(ctx.line, "phone"));
    ctx.app = static_cast<struct app *>(obj_find_parent(ctx.line, "app"));
    if (!call || !tr || !reinvite || !ctx.line || !ctx.phone || !ctx.app) {
        kwarn("re-INVITE without its call, line or phone");
        return 403;
    }

    get_remote_party_outband_dtmf_type(reinvite, call);
    int status = take_call(&ctx);
    if (status != 0)
        return status;
    if (get_sdp(reinvite, &ctx.sdp) < 0) {
        ctx.sdp = nullptr;
        klog("re-INVITE with an SDP that does not parse");
        return fail(&ctx, 400);
    }
    if (send_answer(&ctx, 100, 0) != 0) {
        if (ctx.sdp)
            sdp_message_free(ctx.sdp);
        return REINVITE_BUILD_FAILED;
    }
    get_p_asserted_identity(reinvite, call);
    int had_sdp = ctx.sdp != nullptr;
    status = make_local_sdp(&ctx);
    if (status == 0)
        status = tell_line(&ctx);
    if (status != 0)
        return status;

    int with_body = !(gi_link_test && !had_sdp);
    if (send_answer(&ctx, 200, with_body) != 0) {
        // The 100 went: the transaction must still end with a final answer.
        if (ctx.sdp)
            sdp_message_free(ctx.sdp);
        return 500;
    }
    keep_reinvite(&ctx);
    if (ctx.line->nm_state == LS_HELD_ON_REMOTE_RINGING) {
        if (ctx.sdp) {
            replace_sdp(&call->remote_sdp, ctx.sdp);
            ctx.sdp = nullptr;
        }
        raise_line(&ctx, lne_retrieve);
    }
    if (ctx.sdp)
        sdp_message_free(ctx.sdp);
    return 0;
}
