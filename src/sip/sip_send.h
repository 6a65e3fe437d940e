// sip_send: the way out of the SIP stack (every message it sends is
// serialised here and queued toward its next hop; 180 and 2xx answers to
// INVITE are handed to the re-send records), the end of every transaction,
// the REFER and BYE sides of the answers to our non-INVITE requests, and a
// few lookups of a contact from a message. The stack callbacks themselves
// are declared in sip_handlers.h; registration and subscription have their
// own sides of the same handlers (declared below, defined with them).
#ifndef GW_SIP_SIP_SEND_H
#define GW_SIP_SIP_SEND_H

#include "sip/sip_handlers.h"
#include "sip/sipstack.h"

#include <netinet/in.h>

struct alias;
struct app;
struct call;
struct contact;
struct group;
struct ktimer;
struct line;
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

osip_message_t *sip_trans_request(osip_transaction_t *tr);
// The application record a transaction belongs to (its instance), or null.
struct app *sip_trans_app(osip_transaction_t *tr);
// The application record a transaction belongs to is set with
// osip_transaction_set_reserved1 (sip_trans_app reads it).
// Makes a client transaction for the request on the phone's stack (INVITE
// or non-INVITE by method), with the configured timers and the application
// record as instance, and hands it the request. 0 with *out set (may be
// null); -1 after "transaction init error!" (the message is not freed).
int sip_send_request(struct phone *phone, osip_message_t *msg, osip_transaction_t **out);

// The phone's hook run before it frees a transaction (phone_set_trans_forget):
// no call of any line keeps a pointer to it or to its request afterwards.
// Bound by the first send or transaction end; a module that needs a hook of
// its own calls this one from it.
void call_trans_forget(struct phone *phone, osip_transaction_t *tr);

char *get_username_from_msg(osip_message_t *msg);
// The account's contact whose number is the From user; with "cid-fw-mode"
// the default contact when none is; null without a From user.
struct contact *get_contact_from_msg(osip_message_t *msg, struct alias *alias);
// The account's contact whose number is the To user, or null.
struct contact *get_contact_from_received_msg(osip_message_t *msg, struct alias *alias);
// klist_do callback over an account: every contact forgets reg_trans and
// its retry count.
int clear_alias_reg_trans(struct alias *alias);
// First call only: TZ=GMT+0 and tzset.
void set_tz(void);

// --- operations of other modules that the handlers here reach -----------
// Registration and subscription sides of the handlers: sip/register.h and
// sip/subscribe.h.
// Answer re-sending (resend_msg_create, transport_resend): net/resend.h.
// Transfer sessions and the in-call request builders.
struct ct_session;
struct ct_session *phone_search_ct_session_by_dialog_uac(struct phone *phone,
                                                         osip_message_t *answer);
// A transfer session's role (0: we sent the REFER) and calls, and the steps
// of its machine by the REFER's answer (cte_refer_success, cte_refer_failed).
int ct_session_get_role(struct ct_session *session);
struct call *ct_session_get_first_call(struct ct_session *session);
struct call *ct_session_get_second_call(struct ct_session *session);
int ct_session_refer_success(struct ct_session *session);
int ct_session_refer_failed(struct ct_session *session);
int build_refer_msg_with_auth(osip_message_t *request, osip_message_t *last_answer,
                              osip_message_t *answer, struct contact *contact,
                              struct call *call);
int build_bye_msg_with_auth(osip_message_t *request, osip_message_t *last_answer,
                            osip_message_t *from_msg, struct alias *alias);
// Resolves an SDP connection (or registration) host to a dotted address.
int sdp_c_addr_resolver(struct phone *phone, char *host, struct in_addr *addr,
                        struct alias *alias);

#endif
