// register: registration of every number (contact) of an account with the
// account's registrar: the start of a group's and an account's registration,
// one REGISTER, the answers and ends of REGISTER transactions (expiry,
// challenges, 403/409/423, retries, backup-server handover), the words and
// line events that tell the lines, and the account lookups of a group. The
// REGISTER text is built by sip_build_req, its credentials by digest; the
// send path (sip_send) hands the stack's REGISTER events here.
#ifndef GW_SIP_REGISTER_H
#define GW_SIP_REGISTER_H

#include "sip/sipstack.h"

#include <ctime>

struct alias;
struct contact;
struct group;
struct ktimer;
struct phone;

#define REGISTER_EXPIRES_CAP 86400     // [s] largest granted expiry taken as it is
#define REGISTER_AUTH_WAIT_MS 120000   // [ms] challenge without a login name
#define REGISTER_CHALLENGE_MS 4000     // [ms] second to fifth challenge in a row
#define REGISTER_OTHER_FINAL_MS 5000   // [ms] transaction ended after another final answer
#define REGISTER_DATE_MIN 1577836800   // 2020-01-01: earliest Date taken for the clock
#define REGISTER_DATE_MAX 4102444800LL // 2100-01-01: latest Date taken for the clock

// Starts the registration of a group (klist_do callback, `timers` the timer list).
int group_register(void *group, void *timers);
// Starts one account's registration; always 0.
int alias_register(struct alias *alias, struct ktimer *timers);
// state 3, register_expires 0, the account's REGISTER timer at 0 ms. 0.
int alias_unregister(struct alias *alias, struct ktimer *timers);
// Timer callbacks (one-shot): a REGISTER for every contact of the account /
// for the one contact.
int alias_register_timer(void *alias);
int contact_register_timer(void *contact);
// Sends one REGISTER for the contact; `target` (a URI text) replaces the
// registrar as destination when given. 0 or -1.
int alias_register_send(struct alias *alias, const char *target, struct contact *contact);

// The expiry an answer grants [s]: its Expires header, else the "expires"
// parameter of the Contact that is our own binding (the From user at our
// public host and port). -1 when the answer says nothing; 0 when the binding
// is lost (0, or not a number); at most REGISTER_EXPIRES_CAP; with "exp-mode"
// at most `requested`.
int get_expires_in_response(struct phone *phone, osip_message_t *answer, int requested);
// A whole decimal number 0..cap from a header or parameter value; -1 for
// anything else (empty, signs, other characters, overflow). Larger values
// become `cap`.
long register_parse_seconds(const char *text, long cap);
// The second a Date header value names ("%a, %d %b %Y %H:%M:%S", GMT), or
// -1 when it does not parse or lies outside REGISTER_DATE_MIN..MAX.
long long register_parse_date(const char *text);

// The group's first registered account; in peer-to-peer mode with the
// account made up for it, the group's first account; else null.
struct alias *get_registered_alias(struct group *group);
// The group's first account whose i_id is n + 2, or null.
struct alias *get_alias_by_id(struct group *group, int n);

// Sends a word to every line of the account's group.
void alias_ui_all(struct alias *alias, const char *text);
// Raises a line event on every line of the account's group.
void alias_event_all(struct alias *alias, int event);

// Program-wide count of 403 answers for the login prompts (tests read it).
extern int g_register_403_count;

#endif
