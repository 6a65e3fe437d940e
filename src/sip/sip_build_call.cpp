// sip_build_call: requests of a call's dialog (see sip_build_call.h). The
// bodies below stand in for the in-call request builders.
#include "sip/sip_build_call.h"

#include "runtime/klog.h"

int build_refer_msg_with_auth(osip_message_t *, osip_message_t *, osip_message_t *,
                              struct contact *, struct call *)
{
    klog("REFER with credentials is not available yet");
    return -1;
}

int build_bye_msg_with_auth(osip_message_t *, osip_message_t *, osip_message_t *,
                            struct alias *)
{
    klog("BYE with credentials is not available yet");
    return -1;
}
