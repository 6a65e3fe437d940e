// resend: the agent's own re-sending and duplicate suppression. The SIP
// stack repeats neither our 2xx answers to INVITE nor our ACKs of 2xx
// answers, and it hands on retransmitted INVITEs and 2xx answers as new
// events; this module fills that gap with two kinds of record, kept on two
// lists the phone owns:
//   resend_msg  a 180 or 2xx answer we sent to an INVITE, re-sent on a timer
//               until an ACK (or, for the newest, a CANCEL) removes it, the
//               transaction's final answer stops it, or it expires;
//   rerecv_msg  for 10 s, an ACK we sent for a 2xx (a retransmitted 2xx gets
//               the same ACK and goes no further) or an INVITE we answered (a
//               byte-identical retransmission of it goes no further).
// The two filters run on every parsed received message, re-send filter
// first. What the records need from the phone and its calls (the lists,
// the timer list, the way a text is serialised and queued on the SIP socket,
// the safe parse of an ACK's SDP body, the call an ACK belongs to and its
// media) comes through resend_ops, which
// the phone registers at start-up: this module calls nothing above it.
#ifndef GW_NET_RESEND_H
#define GW_NET_RESEND_H

#include "runtime/obj.h"
#include "sip/sipstack.h"

#include <cstddef>
#include <sys/time.h>

struct app;
struct klist;
struct ktimer;

#define RESEND_2XX_INTERVAL_MS 500    // [ms] re-send period of a 2xx answer
#define RESEND_180_INTERVAL_MS 60000  // [ms] re-send period of a 180 answer
#define RESEND_2XX_LIFE_S 10          // [s] a 2xx answer is re-sent this long
#define RERECV_LIFE_S 10              // [s] a kept ACK or INVITE absorbs retransmissions this long

// Both kinds have the same fields after the header.
struct resend_msg {
    struct obj_header hdr;   // "resend_msg", owner is the phone
    osip_message_t *message; // owned copy of the answer
    char *host;              // owned destination host (dotted or a name), may be null
    int port;                // destination port
    struct app *app;         // not owned: reaches the operations below
    struct timeval expiry;   // wall time (gw_wall_time): expired once now is later
};

struct rerecv_msg {
    struct obj_header hdr;   // "rerecv_msg", owner is the line of the call
    osip_message_t *message; // owned: the ACK we sent, or a copy of an INVITE we answered
    char *host;              // owned destination of the ACK; null for an INVITE
    int port;
    struct app *app;         // not owned
    struct timeval expiry;   // wall time: purged by the first message after it
};

// Failures of resend_ops.parse_sdp.
#define RESEND_SDP_NO_RECORD (-1) // no description record could be made
#define RESEND_SDP_BAD (-2)       // the text does not parse

// Facts about the call an ACK belongs to (resend_ops.call_facts).
#define RESEND_CALL_CURRENT 1 // the call is its line's current call
#define RESEND_CALL_OFFERED 2 // its INVITE carried an SDP offer
#define RESEND_CALL_HELD 4    // its line is in the HELD state

// What the records need from the layers above; registered once at start-up.
struct resend_ops {
    // The phone's re-send and re-receive lists.
    struct klist *(*resend_list)(struct app *app);
    struct klist *(*rerecv_list)(struct app *app);
    // The program's timer list.
    struct ktimer *(*timers)(struct app *app);
    // Serialises a message for the wire (Route headers left out when the
    // program is set so): 0 and a new text to free with osip_free, or -1.
    int (*serialise)(osip_message_t *msg, char **text);
    // Queues text on the SIP socket toward host:port (a name through the
    // resolver); the result of the socket registry's send.
    int (*queue)(struct app *app, const char *text, int length, const char *host, int port);
    // Parses an SDP text from outside (an ACK's body of `length` bytes, not
    // necessarily terminated) into a new description, never reading past
    // its bytes (the library's parser alone may): 0 and *sdp set, else
    // RESEND_SDP_NO_RECORD or RESEND_SDP_BAD with *sdp null.
    int (*parse_sdp)(const char *text, size_t length, sdp_message_t **sdp);
    // The call whose dialog the ACK matches as server, or null.
    void *(*ack_call)(struct app *app, osip_message_t *ack);
    // RESEND_CALL_* bits of the call.
    int (*call_facts)(void *call);
    // Starts the call's media: from its stored local description when
    // `answer` is null; else the call takes `answer` (the far end's answer
    // in the ACK) as its remote description and answers it anew.
    int (*start_media)(void *call, sdp_message_t *answer);
};

// Registers the operations (the table must outlive every record).
void resend_set_ops(const struct resend_ops *ops);

int resend_msg_init(struct resend_msg *msg, void *owner);
// A new record (the creator fills every field), or null.
struct resend_msg *resend_msg_create(void *owner);
// Element destroy of the phone's resend_list: frees the stored answer, the
// host text and a created record. 0, -1 for null. Does not cancel the timer
// (the list operations below do that before they destroy).
int resend_msg_destroy(void *msg);
int rerecv_msg_init(struct rerecv_msg *msg, void *owner);
struct rerecv_msg *rerecv_msg_create(void *owner);
// Element destroy of the phone's rerecv_list.
int rerecv_msg_destroy(void *msg);

// Keeps a copy of an answer we sent to an INVITE (a 180 or 2xx) on the
// re-send list, re-sent every `interval_ms` until `life_s` seconds from now
// have passed. The record for the send path; 0, or -1 when none was made.
int resend_keep_answer(struct app *app, void *owner, osip_message_t *answer, const char *host,
                       int port, int interval_ms, int life_s);
// Keeps `msg` (taken over: freed when no record can be made) for
// RERECV_LIFE_S seconds at the head of the re-receive list. `host` is the
// destination of a kept ACK, null for an INVITE. The record, or null.
struct rerecv_msg *rerecv_keep(struct app *app, void *owner, osip_message_t *msg,
                               const char *host, int port);

// Timer callback of a resend_msg: sends it again; 1 to run again after the
// same interval, 0 once the record has expired ("timeout!").
int transport_resend(void *msg);
// Sends the kept message of a rerecv_msg once. 0.
int rerecv_send(struct rerecv_msg *msg);

// Run on every parsed received message. Nonzero: the message is consumed.
// The re-send filter purges expired records, lets an ACK remove the answers
// it acknowledges (an ACK of a 200 then goes to transport_process_ack) and a
// CANCEL remove the newest matching one; a CANCEL itself always goes on.
int transport_resend_filter(struct app *app, osip_event_t *evt);
// The re-receive filter purges expired records, answers a retransmitted
// answer to our INVITE with the ACK kept for it (1) and absorbs an INVITE
// that is byte for byte one we answered (1).
int transport_rerecv_filter(struct app *app, osip_event_t *evt);
// An ACK that ended a re-sent 200: starts the call's media where it waited
// for the ACK. 1 when the ACK is consumed, 0 when it goes on.
int transport_process_ack(struct app *app, osip_message_t *ack);

// A final answer (200 to 699) sent in an INVITE server transaction stops
// every re-send of that transaction's earlier answers: the records whose
// answer has the same Call-ID, CSeq number and top Via branch. The number
// of records removed.
int resend_stop_transaction(struct app *app, osip_message_t *answer);

#endif
