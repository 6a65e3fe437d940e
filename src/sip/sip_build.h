// sip_build: what every SIP message builder of sip-agent has in common: the
// Via, Max-Forwards, User-Agent, tag, Call-ID, Contact, "MAC" and account
// Route headers, the CSeq rules inside a dialog, the Request-URI and Route
// set of a dialog request, and the next hop of an outgoing request. The
// account requests, calls' requests and responses are built elsewhere on
// top of these; header texts are formatted in gs_buffer one at a time.
#ifndef GW_SIP_SIP_BUILD_H
#define GW_SIP_SIP_BUILD_H

#include "sip/sipstack.h"

struct alias;
struct call;
struct contact;
struct group;
struct phone;

#define SIP_DEFAULT_PORT 5060
#define SIP_USER_AGENT_DEFAULT "QEX SIP"
#define SIP_CLIENT_IP_SIZE 64 // [bytes] host part kept by get_client_ip, NUL included

// A new heap text (33 bytes, free with osip_free): the decimal form of a
// fresh random 32-bit number of the stack's generator. Tags, Call-ID numbers.
char *osip_call_id_new_random(void);
// The host part (up to the first ':', at most 63 characters) of "host[:port]",
// in a static buffer that the next call overwrites. "" for null.
const char *get_client_ip(const char *addr);
// The Call-ID's host becomes get_client_ip of the phone's public address.
int call_id_set_host(osip_call_id_t *call_id, struct phone *phone);
// Every Via / Record-Route of the request, in order, onto the response.
int vias_copy(osip_message_t *request, osip_message_t *response);
int record_routes_copy(osip_message_t *request, osip_message_t *response);
// A new heap text (free): "" for null; the text between the first double
// quote and the next one (or the end); the text itself without quotes.
char *unq(const char *text);

// The account's outbound-proxy Route "<sip:%s;lr>" put first. 0, else -1.
int set_route_by_alias(osip_message_t *msg, struct alias *alias);
// The outbound-proxy Route of the account whose number is the From user (or,
// with a request, its Request-URI user). 0 when a Route was put first.
int set_route(osip_message_t *msg, struct phone *phone, osip_message_t *request);
// The same by the request's Request-URI user only (for responses).
int set_route2(osip_message_t *msg, struct phone *phone, osip_message_t *request);
// Contact "<sip:%s@%s>" with the default number of the group's first
// account (set_contact) or of the account, and the phone's public address.
int set_contact(osip_message_t *msg, struct group *group);
int set_contact_by_alias(osip_message_t *msg, struct alias *alias);
int request_fill_request_uri_from_dialog(struct alias *alias, osip_message_t *msg,
                                         osip_dialog_t *dialog);
int request_fill_route_from_dialog(osip_message_t *msg, osip_dialog_t *dialog);
// 0 when the text holds exactly three characters that are '.' or '*'.
int is_ipaddr(const char *text);
// The next hop of a request: 0 with *host (heap text, free with osip_free)
// and *port filled; 0 without filling them for a response; -1 on failure.
// A strict Route rewrites the request once; its retransmissions keep the
// rewritten form and the same next hop.
int sipmsg_get_destination(osip_message_t *msg, char **host, int *port);
// A request built from one already sent (its CANCEL, a copy with
// credentials) that takes over its Request-URI and Routes takes over the
// mark of a done strict-route rewrite as well, so it is not rewritten a
// second time. osip_message_clone copies the mark by itself.
void sipmsg_copy_routing_mark(osip_message_t *to, const osip_message_t *from);
// The answer's To-tag becomes the dialog's remote tag. Always 0.
int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *dialog, osip_message_t *answer);
// The number of the account's first contact, or null.
const char *get_dial_digits(struct alias *alias);
// The contact with this number, else the first contact whose gateway prefix
// begins it (and that has a usable line), else the first contact.
struct contact *get_contact_by_dial_digits(struct alias *alias, const char *number);
// Whole hours of the store's "TZ" offset, -24..24, else 0.
int get_timezone(void);

// The phone an account, group or call belongs to (null when none).
struct phone *sip_build_phone(void *record);

// Start line of a request (method, "SIP/2.0") or of a response.
int sipmsg_set_request_line(osip_message_t *msg, const char *method, const char *uri);
// Via "SIP/2.0/UDP %s;branch=z9hG4bK%u" (";rport" before the branch when
// asked) with the phone's public address and a fresh random branch.
int sipmsg_set_via(osip_message_t *msg, struct phone *phone, int rport);
// Max-Forwards, User-Agent: the phone's, "QEX SIP" without one.
int sipmsg_set_max_forwards(osip_message_t *msg, struct phone *phone);
int sipmsg_set_user_agent(osip_message_t *msg, struct phone *phone);
// The common headers of the account requests: Max-Forwards, the Via
// without ";rport", User-Agent.
int sipmsg_set_common(osip_message_t *msg, struct phone *phone);
// A "tag" parameter with a new random value on the From.
int sipmsg_from_new_tag(osip_from_t *from);
// Call-ID number "@" the phone's public host.
int sipmsg_set_call_id(osip_message_t *msg, const char *number, struct phone *phone);
// CSeq "%d METHOD".
int sipmsg_set_cseq(osip_message_t *msg, int number, const char *method);
// "<sip:%s@%s>" with a number and the phone's public address.
int sipmsg_set_contact(osip_message_t *msg, const char *number, struct phone *phone);
// "MAC" with the store's "MAC0%-" value (empty when none), when fast-crypt is on.
int sipmsg_set_mac(osip_message_t *msg);

// CSeq of a request inside a call's dialog. Synchronising rule (re-INVITE,
// INFO, NOTIFY) and stepping rule (BYE, REFER); the number to use.
int sipmsg_dialog_cseq_sync(osip_dialog_t *dialog, struct contact *contact);
int sipmsg_dialog_cseq_step(osip_dialog_t *dialog, struct contact *contact);
// A callee dialog made from a received INVITE and our answer, with local
// CSeq -1 (unset) so that our first request in it takes the contact's
// counter. 0, or -1 as osip_dialog_init_as_uas.
int sipmsg_dialog_init_as_uas(osip_dialog_t **dialog, osip_message_t *invite,
                              osip_message_t *answer);

#endif
