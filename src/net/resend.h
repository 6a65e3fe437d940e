// resend: the re-send and re-receive records of the phone (answers we
// re-send until acknowledged, ACKs and INVITEs kept against
// retransmissions) and the transport's two filters over them. The records
// themselves come with the re-sending module; until then
// resend_standin.cpp holds filters that let everything through.
#ifndef GW_NET_RESEND_H
#define GW_NET_RESEND_H

#include "runtime/obj.h"
#include "sip/sipstack.h"

#include <sys/time.h>

struct app;

// A 180 or 2xx answer to INVITE that the agent re-sends until it is
// acknowledged or expires; made by the send path, owned by the phone's
// resend_list.
struct resend_msg {
    struct obj_header hdr;   // "resend_msg", owner is the phone
    osip_message_t *message; // owned copy of the answer
    char *host;              // owned destination host (dotted or a name), may be null
    int port;                // destination port
    struct app *app;         // not owned: socket registry, SIP socket, resolver
    struct timeval expiry;   // time of day (gw_wall_time): expired once now is later
};

int resend_msg_init(struct resend_msg *msg, void *owner);
// A new record (the creator fills every field), or null.
struct resend_msg *resend_msg_create(void *owner);
// Timer callback of a record: sends it again; 1 to run again, 0 to stop.
int transport_resend(void *msg);

// Nonzero when the received message is a retransmission that the re-send
// records absorb (the transport then drops it).
int transport_resend_filter(struct app *app, osip_event_t *evt);
int transport_rerecv_filter(struct app *app, osip_event_t *evt);
// Element destroys of the phone's resend_list and rerecv_list.
int resend_msg_destroy(void *msg);
int rerecv_msg_destroy(void *msg);

#endif
