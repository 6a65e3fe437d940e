// resend: the re-send and re-receive records of the phone (answers we
// re-send until acknowledged, ACKs and INVITEs kept against
// retransmissions) and the transport's two filters over them. The records
// themselves come with the re-sending module; until then
// resend_standin.cpp holds filters that let everything through.
#ifndef GW_NET_RESEND_H
#define GW_NET_RESEND_H

#include "sip/sipstack.h"

struct app;

// Nonzero when the received message is a retransmission that the re-send
// records absorb (the transport then drops it).
int transport_resend_filter(struct app *app, osip_event_t *evt);
int transport_rerecv_filter(struct app *app, osip_event_t *evt);
// Element destroys of the phone's resend_list and rerecv_list.
int resend_msg_destroy(void *msg);
int rerecv_msg_destroy(void *msg);

#endif
