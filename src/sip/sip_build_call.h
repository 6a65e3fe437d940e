// sip_build_call: the requests of a call's dialog (INVITE, re-INVITE, ACK,
// CANCEL, BYE, REFER, INFO, NOTIFY). Today it holds only the BYE and REFER
// sent again with credentials, as stand-ins; the builders come with the
// in-call request work.
#ifndef GW_SIP_SIP_BUILD_CALL_H
#define GW_SIP_SIP_BUILD_CALL_H

#include "sip/sipstack.h"

struct alias;
struct call;
struct contact;

// Sends the challenged REFER (`request`, its last answer and the answer
// just received) again with credentials for the call's contact. 0 or -1.
int build_refer_msg_with_auth(osip_message_t *request, osip_message_t *last_answer,
                              osip_message_t *answer, struct contact *contact,
                              struct call *call);
// Sends the challenged BYE again with credentials of the account; its new
// transaction becomes the account's bye_trans. 0 or -1.
int build_bye_msg_with_auth(osip_message_t *request, osip_message_t *last_answer,
                            osip_message_t *from_msg, struct alias *alias);

#endif
