// phone_call: the call requests of the phone (see phone_call.h). The bodies
// below stand in for the outgoing-call work: each logs that it cannot act
// and fails, so the line shows the failure and keeps no half-made call.
#include "sip/phone_call.h"

#include "runtime/klog.h"

int phone_invite(struct phone *, struct line *, char *)
{
    kwarn("phone_invite: no outgoing calls in this build");
    return -1;
}

int phone_connect(struct phone *, struct line *)
{
    kwarn("phone_connect: no answers in this build");
    return -1;
}

int phone_unanswer(struct phone *, struct line *, int status)
{
    kwarn("phone_unanswer %d: no answers in this build", status);
    return -1;
}

int phone_bye(struct phone *, struct call *)
{
    kwarn("phone_bye: no BYE in this build");
    return -1;
}

int phone_cancel(struct phone *, struct call *)
{
    kwarn("phone_cancel: no CANCEL in this build");
    return -1;
}

int phone_ack(struct phone *, struct call *)
{
    kwarn("phone_ack: no ACK in this build");
    return -1;
}

int phone_reinvite(struct phone *, struct line *, int mode)
{
    kwarn("phone_reinvite %d: no re-INVITE in this build", mode);
    return -1;
}

int phone_refer(struct phone *, struct call *, char *, const char *, const char *)
{
    kwarn("phone_refer: no REFER in this build");
    return -1;
}

int phone_dtmf(struct phone *, struct line *)
{
    kwarn("phone_dtmf: no DTMF relay in this build");
    return -1;
}

int phone_transfer_invite(struct phone *, struct line *, const char *)
{
    kwarn("phone_transfer_invite: no transfer in this build");
    return -1;
}
