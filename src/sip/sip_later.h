// sip_later: operations of the SIP user agent that the phone, the groups and
// the transport call and that belong to the registration (register.h),
// subscription (subscribe.h) and periodic-work (phone_net.h) modules.
#ifndef GW_SIP_SIP_LATER_H
#define GW_SIP_SIP_LATER_H

struct alias;
struct ktimer;

// Starts the registration of a group (klist_do callback, arg the timer list).
int group_register(void *group, void *timers);
// Arms the account's SUBSCRIBE after 2000 ms.
int alias_subscriber(struct alias *alias, struct ktimer *timers);
// STUN probe timer callback (argument the phone).
int phone_stun(void *phone);

#endif
