// call: the call record, its construction and release, and the compare
// callbacks of the phone's searches and the line's pending-call list.
#include "sip/call.h"

#include "app/app.h"
#include "line/line.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/contact.h"
#include "sip/line_ops.h"

#include <cstdlib>
#include <cstring>

static const char CALL_TYPE[] = "call";

int call_init(struct call *call, void *owner)
{
    if (!call)
        return -1;
    memset(call, 0, sizeof(*call));
    obj_header_init(&call->hdr, CALL_TYPE, owner, call_destroy);
    call->dtmf_pt = gi_dtmf_pt;
    call->ses_id = -1; // no media session until one is made: 0 would name another call's
    return 0;
}

struct call *call_create(struct line *line)
{
    struct call *call = static_cast<struct call *>(malloc(sizeof(*call)));
    if (!call) {
        kwarn("malloc fail: %m");
        return nullptr;
    }
    call_init(call, line);
    call->hdr.magic = OBJ_MAGIC_CREATE;
    if (line) {
        sip_line_ops->ui_cmd(line, "T_OB_DTMF 0");
        line->call_count++;
    }
    return call;
}

void call_set_contact(struct call *call, struct contact *contact)
{
    if (!call || call->contact == contact)
        return;
    if (call->contact && call->contact->calls > 0)
        call->contact->calls--;
    call->contact = contact;
    if (contact)
        contact->calls++;
}

int call_destroy(void *record)
{
    struct call *call = static_cast<struct call *>(record);
    if (!call)
        return -1;
    // Every timer of the call's handling holds the call.
    struct app *app = static_cast<struct app *>(obj_find_parent(call, "app"));
    if (app)
        obj_cancel_timers(&app->timers, call);

    // The presented caller number of the line ("RPID") applies until the
    // next call of the line ends.
    struct line *line = static_cast<struct line *>(obj_find_parent(call->hdr.owner, "line"));
    if (line) {
        free(line->rpid);
        line->rpid = nullptr;
    }
    free(call->pai_user);
    free(call->pai_display);
    call_set_contact(call, nullptr);
    if (call->dialog)
        osip_dialog_free(call->dialog);
    if (call->remote_sdp)
        sdp_message_free(call->remote_sdp);
    if (call->local_sdp)
        sdp_message_free(call->local_sdp);
    if (call->auth)
        osip_authorization_free(call->auth);
    if (call->proxy_auth)
        osip_proxy_authorization_free(call->proxy_auth);
    free(call->rpid_display);
    free(call->called_number);

    bool heap = call->hdr.magic == OBJ_MAGIC_CREATE;
    // Nothing may reach the record through a stale pointer after this.
    memset(call, 0, sizeof(*call));
    if (heap)
        free(call);
    return 0;
}

int call_cmp(void *record, void *other)
{
    struct call *a = static_cast<struct call *>(record);
    struct call *b = static_cast<struct call *>(other);
    if (!a || !b)
        return 1;
    // A call without a dialog has no Call-ID yet and matches nothing.
    if (!a->dialog || !b->dialog || !a->dialog->call_id || !b->dialog->call_id)
        return 1;
    return strcmp(a->dialog->call_id, b->dialog->call_id) == 0 ? 0 : 1;
}

int call_simple_cmp(void *record, void *other)
{
    return record && record == other ? 0 : 1;
}

int call_search_inv_trans_cmp(void *record, void *transaction)
{
    struct call *call = static_cast<struct call *>(record);
    return call && transaction && call->inv_trans == transaction ? 0 : 1;
}

int call_search_reinv_trans_cmp(void *record, void *transaction)
{
    struct call *call = static_cast<struct call *>(record);
    return call && transaction && call->reinv_trans == transaction ? 0 : 1;
}

int call_dialog_uas_cmp(void *record, void *request)
{
    struct call *call = static_cast<struct call *>(record);
    if (!call || !call->dialog || !request)
        return 1;
    return osip_dialog_match_as_uas(call->dialog, static_cast<osip_message_t *>(request)) == 0 ? 0 : 1;
}

int call_dialog_uac_cmp(void *record, void *response)
{
    struct call *call = static_cast<struct call *>(record);
    if (!call || !call->dialog || !response)
        return 1;
    return osip_dialog_match_as_uac(call->dialog, static_cast<osip_message_t *>(response)) == 0 ? 0 : 1;
}

int call_contact_cmp(void *record, void *contact)
{
    struct call *call = static_cast<struct call *>(record);
    return call && contact && call->contact == contact ? 0 : 1;
}

int call_forget_transaction(struct call *call, osip_transaction_t *tr)
{
    if (!call || !tr)
        return 0;
    int found = 0;
    if (call->inv_trans == tr) {
        // invite_msg is the transaction's own request: it goes with it.
        call->inv_trans = nullptr;
        call->invite_msg = nullptr;
        found = 1;
    } else if (call->invite_msg && call->invite_msg == tr->orig_request) {
        call->invite_msg = nullptr;
        found = 1;
    }
    if (call->reinv_trans == tr) {
        call->reinv_trans = nullptr;
        found = 1;
    }
    return found;
}
