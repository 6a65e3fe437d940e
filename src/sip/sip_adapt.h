// sip_adapt: how sip-agent bends the unmodified libosip2 to its needs, in a
// layer of our own around it: transaction timers from the configured T1/T2
// and time-outs, serialisation without Route headers, 4-byte binary bodies,
// "#" left unescaped in URIs, received messages whose body does not parse
// kept without it, and the library's trace silenced. The codec negotiation
// context lives in rfc3264.h. Nothing here defines one of the library's names.
#ifndef GW_SIP_SIP_ADAPT_H
#define GW_SIP_SIP_ADAPT_H

#include <cstddef>

#include "sip/sipstack.h"

// Transaction timer settings [ms]; written once at start-up.
extern int retransmit_t1;     // T1: first interval of timers A, E and G (500)
extern int retransmit_t2;     // T2: ceiling of timer E in Trying (4000)
extern int invite_ts_exp;     // timer B of an INVITE client transaction (32000)
extern int non_invite_ts_exp; // timer F of a non-INVITE client transaction (32000)
// 1: "#" counts as alphanumeric when URI parts are written (0).
extern int osip_pound_as_alphanum;

// Each argument above 0 replaces its setting; then prints the four values on
// standard output.
void set_osip_timer_value(int t1, int t2, int non_invite_exp, int invite_exp);
// A non-zero flag sets osip_pound_as_alphanum to 1 for good; returns the flag.
int set_osip_pound_as_alphanum(int flag);
// a-z, A-Z, 0-9, and "#" while osip_pound_as_alphanum is 1.
int osip_is_alphanum(int c);

// Makes the library quiet (its trace facility writes to standard output by
// default) and registers the timer-E hold on the stack. Called once per
// stack instance, by phone_set_callback.
int sip_adapt_bind(osip_t *osip);
void sip_adapt_silence_trace(void);

// Puts the configured timers on a transaction. Every transaction the program
// makes gets this right after osip_transaction_init / osip_create_transaction.
// A top Via over TCP keeps the library's reliable-transport timers.
// A non-INVITE client transaction keeps its current timer-E interval in its
// reserved6 slot: nothing else may use that slot.
void sip_trans_set_timers(osip_transaction_t *tr);
// The timer-E hold itself (bound to OSIP_NICT_REQUEST_SENT_AGAIN): in Trying
// the interval doubles up to retransmit_t2 instead of the library's 4000 ms.
void sip_adapt_nict_sent_again(int type, osip_transaction_t *tr, osip_message_t *msg);
// 1 when the transaction's top Via runs over TCP.
int sip_trans_is_reliable(osip_transaction_t *tr);

// Serialises a message as the library does; a non-zero route_flag leaves out
// every Route header. 0 and a new text (free with osip_free), -1 when the
// message has no To or From or cannot be written. The text is cached in the
// message: a flag-0 call on an unchanged message returns the cached copy,
// whichever flag made it; a non-zero flag always writes anew.
int osip_message_to_str_route(osip_message_t *msg, char **dest, int route_flag,
                              size_t *length = nullptr);
// The same with flag 0 (the library's osip_message_to_str with "#" kept).
int sip_message_to_str(osip_message_t *msg, char **dest, size_t *length = nullptr);

// Appends a body holding a copy of `length` bytes (which may contain zero
// bytes) and marks the message changed. 0, or -1 when the body cannot be made.
int osip_message_set_body2(osip_message_t *msg, const char *bytes, size_t length);
// Stores a copy of the bytes in the body: -1 for a null body, null bytes, a
// body without its header list, or no memory.
int osip_body_parse2(osip_body_t *body, const char *bytes, size_t length);
// Writes a message whose first body is raw bytes (the 4-byte telephone-event
// payload): headers as osip_message_to_str_route, then "Content-Length: " with
// the Content-Length value right-aligned in 5 characters, the empty line and
// the bytes of the first body. The result is not NUL-terminated text: its
// size is given in *length. Always written anew. -1 without a body.
int osip_message_to_str2_route(osip_message_t *msg, char **dest, size_t *length,
                               int route_flag);
int osip_message_to_str2(osip_message_t *msg, char **dest, size_t *length);

// 1 when a, b and pattern exist and both a and b contain the pattern.
int str_n_cmp(const char *a, const char *b, const char *pattern);

// Parses a received datagram into an incoming event. A start line or headers
// that do not parse refuse it (null); a body that does not parse is dropped
// and the message goes on without a body. `buf` need not be NUL-terminated.
osip_event_t *sip_parse(const char *buf, size_t length);
// The same on a message record: 0, or -1 when start line or headers fail.
int sip_message_parse(osip_message_t *msg, const char *buf, size_t length);

#endif
