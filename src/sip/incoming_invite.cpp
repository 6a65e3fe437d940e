// incoming_invite: admission of an incoming INVITE (the group, line and
// account that take the call, forwarding, Replaces, waiting or refusal, the
// first answers and the line's call-in event). The body below stands in for
// the admission work: the INVITE is left unanswered.
#include "sip/sip_int.h"

void ist_invite_received(int, osip_transaction_t *, osip_message_t *) {}
