// sip_build_dialog: the requests inside an established call (BYE, REFER,
// INFO, NOTIFY) and the re-sends of a challenged BYE or REFER.
#include "sip/sip_build_call.h"

#include "line/line.h"
#include "runtime/klog.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/digest.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/sip_build.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define SIP_TEXT_SIZE 1024 // [bytes] one URI or header text, NUL included

static const char *nz(const char *text)
{
    return text ? text : "";
}

// Start line, Request-URI of the dialog (the account given only for BYE and
// ACK), To, From and Call-ID of the dialog.
static int dialog_request_start(osip_message_t *msg, const char *method, struct alias *alias,
                                osip_dialog_t *dialog)
{
    if (sipmsg_set_request_line(msg, method, nullptr) != 0 ||
        request_fill_request_uri_from_dialog(alias, msg, dialog) != 0)
        return -1;
    return sipmsg_set_dialog_ids(msg, dialog);
}

// --- BYE ---------------------------------------------------------------------

int build_bye_msg(osip_message_t **dest, struct phone *phone, struct call *call)
{
    osip_message_t *msg = nullptr;
    if (!dest)
        return -1;
    *dest = nullptr;
    if (sipmsg_call_new(&msg, "sip msg init error!") != 0)
        return -1;
    if (!call) {
        klog("call is null!");
        return sipmsg_call_fail(dest, msg);
    }
    osip_dialog_t *dialog = call->dialog;
    if (!dialog) {
        klog("dialog is null!");
        return sipmsg_call_fail(dest, msg);
    }
    struct alias *alias = sipmsg_call_alias(sipmsg_call_line(call));
    if (!alias) {
        klog("alias not found!");
        return sipmsg_call_fail(dest, msg);
    }
    if (!phone || dialog_request_start(msg, "BYE", alias, dialog) != 0 ||
        sipmsg_set_cseq(msg, sipmsg_dialog_cseq_step(dialog, call->contact), "BYE") != 0 ||
        sipmsg_set_common(msg, phone) != 0 || osip_message_set_content_length(msg, "0") != 0 ||
        request_fill_route_from_dialog(msg, dialog) != 0 ||
        sipmsg_set_own_contact(msg, phone) != 0)
        return sipmsg_call_fail(dest, msg);
    set_route(msg, phone, nullptr);
    *dest = msg;
    return 0;
}

// --- REFER -------------------------------------------------------------------

// With a server text: Request-URI "sip:%s" with it, and a To naming the
// phone's domain (the server text without one) with the dialog's remote tag.
static int refer_to_server(osip_message_t *msg, struct phone *phone, osip_dialog_t *dialog,
                           const char *server)
{
    char text[SIP_TEXT_SIZE];
    snprintf(text, sizeof(text), "sip:%s", server);
    klog("Request-url:%s", text);
    osip_uri_t *uri = nullptr;
    if (osip_uri_init(&uri) != 0)
        return -1;
    if (osip_uri_parse(uri, text) != 0) {
        osip_uri_free(uri);
        kwarn("bad Request-URI %s", text);
        return -1;
    }
    osip_uri_free(msg->req_uri);
    msg->req_uri = uri;

    snprintf(text, sizeof(text), "sip:%s", phone->domain && *phone->domain ? phone->domain : server);
    osip_to_free(msg->to);
    msg->to = nullptr;
    if (osip_message_set_to(msg, text) != 0) {
        kwarn("bad To %s", text);
        return -1;
    }
    if (dialog->remote_tag)
        osip_to_set_tag(msg->to, osip_strdup(dialog->remote_tag));
    osip_message_force_update(msg);
    return 0;
}

// "Refer-to": the target as the stack writes a To; "Referred-by": the URI
// of our From.
static int refer_set_target(osip_message_t *msg, osip_to_t *target)
{
    char *to_text = nullptr;
    char *by_text = nullptr;
    int result = -1;
    if (osip_to_to_str(target, &to_text) == 0 && to_text && msg->from && msg->from->url &&
        osip_uri_to_str(msg->from->url, &by_text) == 0 && by_text &&
        sipmsg_set_text_header(msg, "Refer-to", to_text) == 0 &&
        sipmsg_set_text_header(msg, "Referred-by", by_text) == 0)
        result = 0;
    osip_free(to_text);
    osip_free(by_text);
    return result;
}

int build_refer_msg(osip_message_t **dest, struct phone *phone, struct call *call,
                    osip_to_t *target, const char *replaces, const char *server)
{
    (void)replaces; // the target carries it as a URI header
    osip_message_t *msg = nullptr;
    if (!dest)
        return -1;
    *dest = nullptr;
    if (!call) {
        klog("call is empty!");
        return -1;
    }
    osip_dialog_t *dialog = call->dialog;
    if (!dialog) {
        klog("dialog is empty");
        return -1;
    }
    if (sipmsg_call_new(&msg, "refer message init error!") != 0)
        return -1;
    if (!phone || !target || dialog_request_start(msg, "REFER", nullptr, dialog) != 0 ||
        (server && refer_to_server(msg, phone, dialog, server) != 0) ||
        sipmsg_set_cseq(msg, sipmsg_dialog_cseq_step(dialog, call->contact), "REFER") != 0 ||
        sipmsg_set_common(msg, phone) != 0 || request_fill_route_from_dialog(msg, dialog) != 0 ||
        sipmsg_set_own_contact(msg, phone) != 0 || refer_set_target(msg, target) != 0)
        return sipmsg_call_fail(dest, msg);
    set_route(msg, phone, nullptr);
    *dest = msg;
    return 0;
}

// --- INFO --------------------------------------------------------------------

// The account of the line's group with a contact numbered `user`, else the
// line's account.
static struct alias *info_alias(struct line *line, const char *user)
{
    struct group *group = static_cast<struct group *>(obj_find_parent(line, "group"));
    if (group) {
        struct alias *alias = static_cast<struct alias *>(
            klist_search_ex(&group->aliases, const_cast<char *>(user), alias_cmp));
        if (alias)
            return alias;
    }
    return line->cur_alias;
}

int build_info_msg(osip_message_t **dest, struct line *line, const char *content_type)
{
    osip_message_t *msg = nullptr;
    if (!dest)
        return -1;
    *dest = nullptr;
    struct call *call = line ? line->cur_call : nullptr;
    if (!call) {
        klog("current call is empty!");
        return -1;
    }
    if (!call->dialog) {
        klog("dialog is empty");
        return -1;
    }
    struct phone *phone = static_cast<struct phone *>(obj_find_parent(line, "phone"));
    if (sipmsg_call_new(&msg, "sip message init error!") != 0)
        return -1;
    if (!phone || dialog_request_start(msg, "INFO", nullptr, call->dialog) != 0 ||
        sipmsg_set_common(msg, phone) != 0)
        return sipmsg_call_fail(dest, msg);
    if (!msg->from || !msg->from->url) {
        klog(" no uri in msg");
        return sipmsg_call_fail(dest, msg);
    }
    const char *user = msg->from->url->username;
    if (!user) {
        klog("user name not found!");
        return sipmsg_call_fail(dest, msg);
    }
    struct alias *alias = info_alias(line, user);
    if (!alias) {
        klog("alias not found!");
        return sipmsg_call_fail(dest, msg);
    }
    struct contact *contact = call->contact ? call->contact : sipmsg_alias_first_contact(alias);
    char number[SIP_TEXT_SIZE];
    sip_uri_user(number, sizeof(number), contact ? contact->dial_digits : nullptr);
    if (sipmsg_set_contact(msg, number, phone) != 0 ||
        sipmsg_set_cseq(msg, sipmsg_dialog_cseq_sync(call->dialog, contact), "INFO") != 0 ||
        osip_message_set_content_type(msg, content_type ? content_type
                                                        : "application/dtmf-relay") != 0 ||
        request_fill_route_from_dialog(msg, call->dialog) != 0)
        return sipmsg_call_fail(dest, msg);
    set_route(msg, phone, nullptr);
    *dest = msg;
    return 0;
}

// --- NOTIFY ------------------------------------------------------------------

static int notify_set_body(osip_message_t *msg, const char *body)
{
    if (!body)
        return osip_message_set_content_length(msg, "0") == 0 ? 0 : -1;
    char length[32];
    snprintf(length, sizeof(length), "%zu", strlen(body));
    if (osip_message_set_content_length(msg, length) != 0 ||
        osip_message_set_content_type(msg, "message/sipfrag") != 0 ||
        osip_message_set_body(msg, body, strlen(body)) != 0)
        return -1;
    return 0;
}

int build_notify_msg(osip_message_t **dest, struct phone *phone, struct call *call,
                     const char *event, const char *state, const char *body)
{
    osip_message_t *msg = nullptr;
    if (!dest)
        return -1;
    *dest = nullptr;
    if (sipmsg_call_new(&msg, "sip message init error!") != 0)
        return -1;
    osip_dialog_t *dialog = call ? call->dialog : nullptr;
    if (!dialog) {
        klog("dialog is null!");
        return sipmsg_call_fail(dest, msg);
    }
    if (!phone || dialog_request_start(msg, "NOTIFY", nullptr, dialog) != 0 ||
        sipmsg_set_cseq(msg, sipmsg_dialog_cseq_sync(dialog, call->contact), "NOTIFY") != 0 ||
        sipmsg_set_common(msg, phone) != 0 || request_fill_route_from_dialog(msg, dialog) != 0 ||
        sipmsg_set_own_contact(msg, phone) != 0 ||
        sipmsg_set_text_header(msg, "Event", event) != 0 ||
        sipmsg_set_text_header(msg, "Subscription-State", state) != 0 ||
        notify_set_body(msg, body) != 0)
        return sipmsg_call_fail(dest, msg);
    set_route(msg, phone, nullptr);
    *dest = msg;
    return 0;
}

// --- re-sends with credentials -----------------------------------------------

// Request-URI, To, From and Call-ID of the challenged request.
static int copy_request_ids(osip_message_t *msg, osip_message_t *request, const char *method)
{
    if (sipmsg_set_request_line(msg, method, nullptr) != 0 || !request->req_uri ||
        !request->to || !request->from || !request->call_id ||
        osip_uri_clone(request->req_uri, &msg->req_uri) != 0 ||
        osip_to_clone(request->to, &msg->to) != 0 ||
        osip_from_clone(request->from, &msg->from) != 0 ||
        osip_call_id_clone(request->call_id, &msg->call_id) != 0)
        return -1;
    return 0;
}

// Credentials for the answer's first Proxy-Authenticate, else its first
// WWW-Authenticate; none leaves the request without. `call` selects the
// digest-uri form (the account stands in for a call on a BYE).
static int add_challenge_answer(osip_message_t *msg, osip_message_t *answer, struct alias *alias,
                                const void *call, struct contact *contact)
{
    osip_proxy_authenticate_t *proxy = nullptr;
    osip_www_authenticate_t *www = nullptr;
    if (osip_message_get_proxy_authenticate(answer, 0, &proxy) >= 0 && proxy) {
        if (add_proxy_auth2(msg, alias, call, contact, proxy) != 0) {
            kwarn("add proxy auth error!");
            return -1;
        }
    } else if (osip_message_get_www_authenticate(answer, 0, &www) >= 0 && www) {
        if (add_www_auth2(msg, alias, call, contact, www) != 0) {
            kwarn("add www auth error!");
            return -1;
        }
    }
    return 0;
}

// Sends the message in a new non-INVITE client transaction; frees it when
// that cannot be done.
static int send_in_transaction(struct phone *phone, osip_message_t *msg, osip_transaction_t **tr)
{
    if (sip_send_request(phone, msg, tr) != 0) {
        osip_message_free(msg);
        return -1;
    }
    return 0;
}

int build_bye_msg_with_auth(osip_message_t *request, osip_message_t *last_answer,
                            osip_message_t *from_msg, struct alias *alias)
{
    if (!request || !last_answer || !alias || !request->cseq)
        return -1;
    struct contact *contact = get_contact_from_msg(from_msg, alias);
    if (!contact)
        return -1;
    struct phone *phone = sip_build_phone(alias);
    alias->bye_trans = nullptr;
    osip_message_t *msg = nullptr;
    if (sipmsg_call_new(&msg, "sip msg init error!") != 0)
        return -1;
    if (!phone || copy_request_ids(msg, request, "BYE") != 0 ||
        sipmsg_set_cseq(msg, atoi(nz(request->cseq->number)) + 1, "BYE") != 0 ||
        sipmsg_set_common(msg, phone) != 0 || osip_message_set_content_length(msg, "0") != 0 ||
        sipmsg_set_own_contact(msg, phone) != 0)
        return sipmsg_call_fail(nullptr, msg);
    set_route(msg, phone, nullptr);
    if (add_challenge_answer(msg, last_answer, alias, alias, contact) != 0)
        return sipmsg_call_fail(nullptr, msg);
    osip_transaction_t *tr = nullptr;
    if (send_in_transaction(phone, msg, &tr) != 0)
        return -1;
    alias->bye_trans = tr;
    return 0;
}

// The value of the request's first header named `name` (any case), or "".
static const char *header_value(osip_message_t *request, const char *name)
{
    osip_header_t *header = nullptr;
    if (osip_message_header_get_byname(request, name, 0, &header) < 0 || !header)
        return "";
    return nz(header->hvalue);
}

int build_refer_msg_with_auth(osip_message_t *request, osip_message_t *last_answer,
                              osip_message_t *answer, struct contact *contact,
                              struct call *call)
{
    (void)answer;
    if (!request || !last_answer || !contact || !call)
        return -1;
    if (!call->dialog) {
        klog("dialog is empty");
        return -1;
    }
    struct alias *alias = static_cast<struct alias *>(obj_find_parent(contact, "alias"));
    struct phone *phone = sip_build_phone(contact);
    osip_message_t *msg = nullptr;
    if (sipmsg_call_new(&msg, "refer message init error!") != 0)
        return -1;
    if (!alias || !phone || copy_request_ids(msg, request, "REFER") != 0 ||
        sipmsg_set_cseq(msg, sipmsg_dialog_cseq_step(call->dialog, contact), "REFER") != 0 ||
        sipmsg_set_own_contact(msg, phone) != 0 || sipmsg_set_common(msg, phone) != 0 ||
        sipmsg_set_text_header(msg, "Refer-To", header_value(request, "Refer-to")) != 0 ||
        sipmsg_set_text_header(msg, "Referred-By", header_value(request, "Referred-by")) != 0 ||
        sipmsg_set_text_header(msg, "Supported", "replaces") != 0 ||
        add_challenge_answer(msg, last_answer, alias, call, contact) != 0)
        return sipmsg_call_fail(nullptr, msg);
    osip_transaction_t *tr = nullptr;
    return send_in_transaction(phone, msg, &tr);
}
