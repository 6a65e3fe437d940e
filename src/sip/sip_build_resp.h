// sip_build_resp: the SIP responses sip-agent composes (any status, and the
// redirect to an account's forward number) and the reason phrases they
// carry. Callers add what their answer needs (To-tag, Contact, SDP, Allow).
#ifndef GW_SIP_SIP_BUILD_RESP_H
#define GW_SIP_SIP_BUILD_RESP_H

#include "sip/sipstack.h"

struct alias;
struct phone;

struct reason_map {
    int code;
    const char *reason;
};

// {code, phrase} rows ended by {0, null}.
extern const struct reason_map g_reason_map[];

// The phrase of the first row with this code; "Unknown" for any other code.
const char *get_reason(int code);
// A response to `request` with the status, copies of To, From, Call-ID and
// CSeq (no To-tag added), its Vias and Record-Routes in order, User-Agent,
// Content-Length 0 and the outbound-proxy Route of the account addressed.
// 0 with *dest set; -1 when the message cannot be created.
int build_response_msg(osip_message_t **dest, osip_message_t *request, struct phone *phone,
                       int status);
// The redirect to the account's forward number: Contact "<sip:%s@%s>" with
// the forward number and the account's registrar. 0, or -1.
int build_3xx_msg(osip_message_t **dest, osip_message_t *request, struct alias *alias,
                  int status);

#endif
