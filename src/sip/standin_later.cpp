// Stand-ins for operations of registration, subscription, transfer
// sessions, the in-call request builders and the media addresses, which
// come with later work. Each is weak so that the real definition replaces
// it without a clash; whoever writes the real one deletes it here (and this
// file once it is empty).
#include "sip/sip_send.h"

#include "runtime/klog.h"

#include <arpa/inet.h>
#include <cstring>

// No transfer session exists before the sessions themselves do.
__attribute__((weak)) struct ct_session *phone_search_ct_session_by_dialog_uac(struct phone *,
                                                                               osip_message_t *)
{
    return nullptr;
}
__attribute__((weak)) int ct_session_get_role(struct ct_session *) { return -1; }
__attribute__((weak)) struct call *ct_session_get_first_call(struct ct_session *) { return nullptr; }
__attribute__((weak)) struct call *ct_session_get_second_call(struct ct_session *) { return nullptr; }
__attribute__((weak)) int ct_session_refer_success(struct ct_session *) { return -1; }
__attribute__((weak)) int ct_session_refer_failed(struct ct_session *) { return -1; }

__attribute__((weak)) int build_refer_msg_with_auth(osip_message_t *, osip_message_t *,
                                                    osip_message_t *, struct contact *,
                                                    struct call *)
{
    klog("REFER with credentials is not available yet");
    return -1;
}
__attribute__((weak)) int build_bye_msg_with_auth(osip_message_t *, osip_message_t *,
                                                  osip_message_t *, struct alias *)
{
    klog("BYE with credentials is not available yet");
    return -1;
}

// Only a dotted address is taken until the media addresses module lands;
// a name leaves the address at 0.0.0.0.
__attribute__((weak)) int sdp_c_addr_resolver(struct phone *, char *host, struct in_addr *addr,
                                              struct alias *)
{
    if (!host || !addr)
        return -1;
    char *colon = strchr(host, ':');
    if (colon)
        *colon = '\0';
    if (inet_pton(AF_INET, host, addr) == 1)
        return 0;
    klog("get server domain %s error!", host);
    addr->s_addr = 0;
    return -1;
}
