// incoming_request: incoming requests other than INVITE (CANCEL, BYE,
// OPTIONS, NOTIFY, INFO, REGISTER, and REFER and MESSAGE among the others),
// answered through their transactions. The bodies below stand in for that
// work: the requests are left unanswered.
#include "sip/sip_int.h"

void nist_cancel_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_bye_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_options_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_notify_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_info_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_register_received(int, osip_transaction_t *, osip_message_t *) {}
void nist_unknown_request_received(int, osip_transaction_t *, osip_message_t *) {}
