// sip_send: the way out of the SIP stack (every message it sends is
// serialised here and queued toward its next hop; 180 and 2xx answers to
// INVITE are handed to the re-send records) and the end of every
// transaction. The stack callbacks themselves (send_msg, kill_transaction)
// are declared in sip_int.h; registration and subscription end their own
// transactions.
#ifndef GW_SIP_SIP_SEND_H
#define GW_SIP_SIP_SEND_H

#include "sip/sipstack.h"

struct app;
struct phone;

// Serialises the message into a new text (free with osip_free) and returns
// the number of bytes to send, or -1. A telephone-event body goes out as its
// four raw bytes; Route headers are left out when -r asked for it.
int cal_message_len(osip_message_t *msg, char **text);
// Queues bytes on the SIP socket toward host:port (a name goes through the
// resolver). The result of the socket registry's send.
int msg_send(struct app *app, const char *text, int length, const char *host, int port);

// First re-send interval [ms] of an answer sent in a transaction opened by
// `request`: 60000 for a 180 and 500 for a 2xx answer to INVITE, else 0
// (the answer is not kept for re-sending).
int send_msg_resend_interval(osip_message_t *request, osip_message_t *msg);

// The request that opened a transaction, or null.
osip_message_t *sip_trans_request(osip_transaction_t *tr);
// The application record a transaction belongs to (its instance, set with
// osip_transaction_set_reserved1), or null.
struct app *sip_trans_app(osip_transaction_t *tr);
// Makes a client transaction for the request on the phone's stack (INVITE
// or non-INVITE by method), with the configured timers and the application
// record as instance, and hands it the request. 0 with *out set (may be
// null); -1 after "transaction init error!" (the message is not freed).
int sip_send_request(struct phone *phone, osip_message_t *msg, osip_transaction_t **out);

// First call only: TZ=GMT+0 and tzset.
void set_tz(void);

#endif
