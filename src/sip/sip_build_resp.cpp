// sip_build_resp: response builders and the reason-phrase table.
#include "sip/sip_build_resp.h"

#include "app/app.h"
#include "runtime/klog.h"
#include "sip/alias.h"
#include "sip/phone.h"
#include "sip/sip_build.h"

#include <cstdio>

#define SIP_CONTACT_TEXT_SIZE 512 // [bytes] Contact of a redirect, NUL included

const struct reason_map g_reason_map[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Ringing"}, // not "Session Progress": the peers of the system expect this
    {200, "OK"},
    {202, "Accepted"},
    {302, "Moved Temporarily"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {408, "Request Timeout"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {500, "Server Internal Error"},
    {503, "Service Unavailable"},
    {606, "Not Acceptable"},
    {0, nullptr},
};

const char *get_reason(int code)
{
    for (const struct reason_map *row = g_reason_map; row->reason; row++)
        if (row->code == code)
            return row->reason;
    return "Unknown";
}

// Status line, To, From, Call-ID, CSeq and Vias of the request.
static int response_start(osip_message_t **dest, osip_message_t *request, int status)
{
    osip_message_t *msg = nullptr;
    if (!dest || osip_message_init(&msg) != 0) {
        kwarn("sip message init error!");
        return -1;
    }
    osip_message_set_version(msg, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(msg, status);
    osip_message_set_reason_phrase(msg, osip_strdup(get_reason(status)));
    if (request) {
        if (request->to)
            osip_to_clone(request->to, &msg->to);
        if (request->from)
            osip_from_clone(request->from, &msg->from);
        if (request->call_id)
            osip_call_id_clone(request->call_id, &msg->call_id);
        if (request->cseq)
            osip_cseq_clone(request->cseq, &msg->cseq);
        vias_copy(request, msg);
    }
    *dest = msg;
    return 0;
}

int build_response_msg(osip_message_t **dest, osip_message_t *request, struct phone *phone,
                       int status)
{
    klog("build response msg !!!!!!!!!!!!!!!!!!");
    if (response_start(dest, request, status) != 0)
        return -1;
    osip_message_t *msg = *dest;
    sipmsg_set_user_agent(msg, phone);
    osip_message_set_content_length(msg, "0");
    record_routes_copy(request, msg);
    if (set_route2(msg, phone, request) != 0)
        klog("set route fail!");
    return 0;
}

int build_3xx_msg(osip_message_t **dest, osip_message_t *request, struct alias *alias,
                  int status)
{
    if (response_start(dest, request, status) != 0)
        return -1;
    osip_message_t *msg = *dest;
    sipmsg_set_user_agent(msg, sip_build_phone(alias));
    osip_message_set_content_length(msg, "0");
    if (alias) {
        char text[SIP_CONTACT_TEXT_SIZE];
        snprintf(text, sizeof(text), "<sip:%s@%s>", alias->forward_number ? alias->forward_number : "",
                 alias->registrar ? alias->registrar : "");
        osip_message_set_contact(msg, text);
    }
    record_routes_copy(request, msg);
    set_route_by_alias(msg, alias);
    return 0;
}
