// subscribe: the out-of-dialog requests of an account besides REGISTER: the
// message-summary SUBSCRIBE with its refresh and failure rules, the OPTIONS
// probe of the registrar ("reg-mode"), and the MESSAGE and message-status
// NOTIFY that the line controller asks for ("MSG", "NTF"). The requests are
// built by sip_build_req; the NOTIFYs that a subscription brings belong to
// the incoming-request handlers.
#ifndef GW_SIP_SUBSCRIBE_H
#define GW_SIP_SUBSCRIBE_H

#include "sip/sipstack.h"

struct alias;
struct contact;
struct ktimer;
struct line;
struct phone;

#define SUBSCRIBE_FIRST_MS 2000         // [ms] first SUBSCRIBE after the start
#define SUBSCRIBE_NOT_REGISTERED_MS 5000 // [ms] retry while the account is not registered
#define SUBSCRIBE_FAILURE_STEP_MS 10000 // [ms] times the failures in a row, up to 29
#define SUBSCRIBE_FAILURE_MAX 30        // failures counted at most
#define SUBSCRIBE_FAILURE_LATE_MS 3600  // [ms] from the 30th failure on
#define OPTIONS_PERIOD_MS 90000         // [ms] OPTIONS probe while registered
#define NTF_MESSAGE_ID_MAX 35           // characters of a message id in the NOTIFY body

// Arms the account's SUBSCRIBE after 2000 ms; 0.
int alias_subscriber(struct alias *alias, struct ktimer *timers);
// Timer callback: sends the account's SUBSCRIBE. 0, or -1 when not sent.
int alias_subscriber_timer(void *alias);

// Timer callback of the OPTIONS probe (argument the account).
int alias_options_timer(void *alias);
// One OPTIONS request from the contact. 0 or -1.
int alias_options_send(struct alias *alias, struct contact *contact);

// The line commands "MSG" ("target\nbody") and "NTF" ("target message-id").
// A target is a user part ("#n" first selects the account or number); 0, or
// -1 when nothing was sent. `text` may be changed.
int alias_message(struct line *line, char *text);
int alias_notify(struct line *line, char *text);

// 1 when every character of `text` may stand in a SIP user part (RFC 3261
// unreserved and user-unreserved characters) and it is not empty, else 0.
int subscribe_is_user_part(const char *text);

#endif
