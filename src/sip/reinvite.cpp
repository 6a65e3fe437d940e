// reinvite: a re-INVITE on an existing call (hold, retrieve, a new offer,
// T.38). The body below stands in for that work: the re-INVITE is refused
// with 606 and the call goes on unchanged, so the far end knows its change
// was not taken rather than waiting for an answer that never comes.
#include "sip/sip_int.h"

#include "runtime/klog.h"

int reinvite_process(struct call *, osip_transaction_t *, osip_message_t *)
{
    klog("re-INVITE refused: not handled in this build");
    return 606;
}
