// sip_build_req: the requests an account sends outside any call: REGISTER,
// the message-waiting SUBSCRIBE (and its re-send with credentials), MESSAGE,
// NOTIFY outside a dialog and OPTIONS. Registration and subscription decide
// when; they make the transaction and send, except for the SUBSCRIBE re-send
// which sends itself.
#ifndef GW_SIP_SIP_BUILD_REQ_H
#define GW_SIP_SIP_BUILD_REQ_H

#include "sip/sipstack.h"

struct alias;
struct contact;

#define SIP_MESSAGE_TEXT_MAX 1023 // [characters] of a MESSAGE body

// Each returns 0 with *dest a new message, or -1 with nothing handed back.
// `redirect`: Contact text of a 302/305 whose host the REGISTER goes to, or
// null; `number`: the contact's number (null: the account's first);
// `from`: From (with its tag) to reuse, or null for a new one.
int build_register_msg(osip_message_t **dest, struct alias *alias, const char *redirect,
                       const char *number, osip_from_t *from);
int build_subscribe_msg(osip_message_t **dest, struct alias *alias, const char *event);
// Builds the SUBSCRIBE again with credentials for the challenge in `answer`
// and sends it in a new transaction, which becomes the account's sub_trans.
// -1 when it cannot be built or sent, or when the challenge refuses the
// credentials that `request` already carried (not stale).
int build_subscribe_msg_with_auth(osip_message_t *request, osip_message_t *answer,
                                  struct alias *alias);
int build_message_msg(osip_message_t **dest, struct alias *alias, struct contact *contact,
                      const char *target, const char *text);
int build_notify_msg2(osip_message_t **dest, struct alias *alias, struct contact *contact,
                      const char *target, const char *event, const char *content_type,
                      const char *body);
int build_options_msg(osip_message_t **dest, struct alias *alias, struct contact *contact);

// The server of an account: its registrar, else the phone's; null after
// "server not set!" when neither is set.
const char *alias_server(struct alias *alias);
// The domain of an account: its domain, else its registrar.
const char *alias_domain(struct alias *alias);
// Date header text of the message-waiting SUBSCRIBE for the wall time `now`
// shifted by the store's time-zone hours. Returns `buf`.
char *sipmsg_date_text(char *buf, size_t size, time_t now);

#endif
