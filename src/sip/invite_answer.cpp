// invite_answer: answers to our INVITEs and re-INVITEs (dialog and SDP of the
// call, the line or transfer-session event each answer means, INVITEs sent
// again with credentials). The bodies below stand in for that work: the
// answers change nothing.
#include "sip/sip_int.h"

void ict_status_1xx_received(int, osip_transaction_t *, osip_message_t *) {}
void ict_status_2xx_received(int, osip_transaction_t *, osip_message_t *) {}
void ict_status_3xx_received(int, osip_transaction_t *, osip_message_t *) {}
void ict_status_4xx_received(int, osip_transaction_t *, osip_message_t *) {}
void ict_status_err_received(int, osip_transaction_t *, osip_message_t *) {}
