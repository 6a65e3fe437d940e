// call_answer: the REFER and BYE sides of the answers to our non-INVITE
// requests, rows of the dispatch table in phone.cpp. A REFER answer steps
// its transfer session (or, outside any session, tells the line how its
// conference REFER went); a challenged REFER or BYE goes out again with
// credentials unless the credentials it carried were refused.
#include "sip/sip_int.h"

#include "line/line.h"
#include "runtime/klog.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/ct_session.h"
#include "sip/digest.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/sip_build_call.h"

static int is_challenge(osip_message_t *msg)
{
    int status = msg ? msg->status_code : 0;
    return status == 401 || status == 407;
}

// The conference REFER of a call outside any transfer session.
static void refer_answer_without_session(struct phone *phone, osip_message_t *answer, int kind)
{
    klog("no transfer session found for refer response!");
    struct call *call = phone_search_call_by_dialog_uac(phone, answer);
    if (!call) {
        klog("no call found for refer response!");
        return;
    }
    struct line *line = static_cast<struct line *>(obj_find_parent(call, "line"));
    if (!line || line->cur_call != call) {
        klog("not current call!");
        return;
    }
    sip_line_ops->raise_event(line, kind == NICT_ANSWER_2XX ? lne_conf_success : lne_conf_fail);
}

void refer_answer_received(struct phone *phone, osip_transaction_t *tr, osip_message_t *answer,
                           int kind)
{
    struct ct_session *session = phone_search_ct_session_by_dialog_uac(phone, answer);
    if (!session) {
        refer_answer_without_session(phone, answer, kind);
        return;
    }
    struct call *first = ct_session_get_first_call(session);
    if (kind == NICT_ANSWER_4XX && is_challenge(tr->last_response)) {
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
    if (kind == NICT_ANSWER_2XX) {
        klog("refer successful!");
        ct_session_refer_success(session);
    } else {
        if (kind == NICT_ANSWER_4XX)
            klog("refer fail!");
        else
            klog("refer failed!");
        ct_session_refer_failed(session);
    }
}

void bye_answer_received(struct phone *phone, osip_transaction_t *tr, osip_message_t *answer,
                         int kind)
{
    struct alias *alias = phone_search_alias_by_bye_transaction(phone, tr);
    if (!alias)
        return;
    if (kind == NICT_ANSWER_2XX) {
        alias->bye_trans = nullptr;
    } else if (kind == NICT_ANSWER_4XX && is_challenge(tr->last_response)) {
        if (digest_challenge_refused(tr->orig_request, answer)) {
            kwarn("credentials refused for BYE, not sent again");
            return;
        }
        // The builder sends it and makes its transaction the account's bye_trans.
        build_bye_msg_with_auth(tr->orig_request, tr->last_response, answer, alias);
    }
}
