// Stand-ins for SIP event handlers whose modules are not built yet. Each does
// nothing. Whoever implements one deletes it from this file in the same
// commit (and the file once it is empty).
#include "sip/sip_handlers.h"

void ict_status_1xx_received(int, osip_transaction_t *, osip_message_t *) {}
void ict_status_2xx_received(int, osip_transaction_t *, osip_message_t *) {}
void ict_status_3xx_received(int, osip_transaction_t *, osip_message_t *) {}
void ict_status_4xx_received(int, osip_transaction_t *, osip_message_t *) {}
void ict_status_err_received(int, osip_transaction_t *, osip_message_t *) {}
void ist_invite_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_cancel_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_bye_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_options_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_notify_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_info_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_register_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_unknown_request_received(int, osip_transaction_t *, osip_message_t *) {}
