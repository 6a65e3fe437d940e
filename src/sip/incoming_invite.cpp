// incoming_invite: admission of an incoming INVITE (the group, line and
// account that take the call, forwarding, Replaces, waiting or refusal, the
// first answers and the line's call-in event). The bodies below stand in for
// the admission work: the INVITE is left unanswered and nothing is forwarded.
#include "sip/incoming_invite.h"
#include "sip/sip_int.h"

#include "runtime/klog.h"

void ist_invite_received(int, osip_transaction_t *, osip_message_t *)
{
    kwarn("INVITE admission: not in this build");
}

int forward_process(osip_transaction_t *, struct alias *, osip_message_t *)
{
    kwarn("forward_process: no forwarding in this build");
    return -1;
}
