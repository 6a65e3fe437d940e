// ct_session: call-transfer sessions (see ct_session.h). The bodies below
// stand in for the transfer work: no session is made before it lands.
#include "sip/ct_session.h"

int ct_session_destroy(void *session)
{
    if (!session)
        return -1;
    return 0;
}

struct ct_session *phone_search_ct_session_by_dialog_uac(struct phone *, osip_message_t *)
{
    return nullptr;
}

int ct_session_get_role(struct ct_session *)
{
    return -1;
}

struct call *ct_session_get_first_call(struct ct_session *)
{
    return nullptr;
}

struct call *ct_session_get_second_call(struct ct_session *)
{
    return nullptr;
}

int ct_session_refer_success(struct ct_session *)
{
    return -1;
}

int ct_session_refer_failed(struct ct_session *)
{
    return -1;
}
