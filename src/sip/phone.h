// phone: the SIP side of sip-agent, one record inside the application record.
// It owns the SIP stack instance, the groups and the re-send and re-receive
// lists; lines, accounts and calls reach it through obj_find_parent("phone").
#ifndef GW_SIP_PHONE_H
#define GW_SIP_PHONE_H

#include "runtime/klist.h"
#include "runtime/obj.h"
#include "sip/sipstack.h"

struct cmd_config;
struct resolver;
struct ktimer;
struct relay;

struct phone {
    struct obj_header hdr; // "phone", owner is the application record
    osip_t *osip;          // the SIP stack instance
    struct relay *relay;   // the relay-tunnel client, or null when no relay is used
    // the other fields of the phone come with the SIP core
};

int phone_init(struct phone *phone, void *owner);
int phone_destroy(void *phone);
int phone_set_config(struct phone *phone, struct cmd_config *config);
int phone_set_config_from_syscfg(struct phone *phone);
int phone_set_addr(struct phone *phone, struct resolver *resolver);
int phone_create_socket(struct phone *phone, struct klist *registry);
int phone_set_timer(struct phone *phone, struct ktimer *timers);
int phone_trans_remove(struct phone *phone);
// Runs the queued events of the four transaction kinds.
void osip_transaction_loop(osip_t *osip);

#endif
