// Stand-ins for the re-send and re-receive filters: every message passes.
// The re-sending module replaces them (delete each here when it lands).
#include "net/resend.h"

int transport_resend_filter(struct app *, osip_event_t *) { return 0; }
int transport_rerecv_filter(struct app *, osip_event_t *) { return 0; }
int resend_msg_destroy(void *) { return 0; }
int rerecv_msg_destroy(void *) { return 0; }

// Until the re-sending module lands no answer is kept for re-sending: the
// send path asks for a record and gets none.
int resend_msg_init(struct resend_msg *, void *) { return 0; }
struct resend_msg *resend_msg_create(void *) { return nullptr; }
int transport_resend(void *) { return 0; }
