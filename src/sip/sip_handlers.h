// sip_handlers: the program's handlers of SIP stack events, as
// phone_set_callback binds them. Each is defined by the module of its
// request kind (send path and transaction end, registration, calls, incoming
// requests); this header only fixes their names and signatures.
#ifndef GW_SIP_SIP_HANDLERS_H
#define GW_SIP_SIP_HANDLERS_H

#include "sip/sipstack.h"

// The stack's send callback: serialise and queue the message to its next hop.
int send_msg(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int out_socket);
// Transaction ended, for the four transaction kinds.
void kill_transaction(int type, osip_transaction_t *tr);

void nict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_1xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_3xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ist_invite_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_cancel_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_bye_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_options_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_notify_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_info_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_register_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_unknown_request_received(int type, osip_transaction_t *tr, osip_message_t *msg);

#endif
