// incoming_invite: what the admission of incoming INVITEs offers outside the
// SIP side: the 302 that forwards a call to an account's forward number,
// which the line also sends when a ringing call is forwarded on no answer.
#ifndef GW_SIP_INCOMING_INVITE_H
#define GW_SIP_INCOMING_INVITE_H

#include "sip/sipstack.h"

struct alias;

// Answers the INVITE of the server transaction `tr` with 302 to the
// account's forward number: 0, or -1 when it could not be built or sent.
int forward_process(osip_transaction_t *tr, struct alias *alias, osip_message_t *invite);

#endif
