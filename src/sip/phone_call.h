// phone_call: the call requests of the phone that the line machine places:
// place a call, answer or refuse the ringing call, end a call with BYE or
// CANCEL, acknowledge a 2xx, re-INVITE for hold and retrieve, transfer with
// REFER, and relay a key as DTMF. The answers to these requests belong to
// the INVITE and request handlers; what the line shows to the line machine.
#ifndef GW_SIP_PHONE_CALL_H
#define GW_SIP_PHONE_CALL_H

struct call;
struct line;
struct phone;

// Modes of phone_reinvite.
#define PHONE_REINVITE_HOLD 0
#define PHONE_REINVITE_RETRIEVE 1
#define PHONE_REINVITE_CONF 2
#define PHONE_REINVITE_T38 3

// Places a call from the line to the dialled text (changed in place): 0, -1
// on failure, -2 when no usable (registered) account was found.
int phone_invite(struct phone *phone, struct line *line, char *number);
// Answers the line's current call with 200 and the SDP answer: 0.
int phone_connect(struct phone *phone, struct line *line);
// Answers the line's current call's INVITE with `status`; the call record
// is left to the caller: 0.
int phone_unanswer(struct phone *phone, struct line *line, int status);
// BYE on the call's dialog, then the call's media is closed, the call
// destroyed and the line's current call cleared when it was this call. 0;
// -1 leaves the call in place.
int phone_bye(struct phone *phone, struct call *call);
// CANCEL for the call's INVITE, then as phone_bye. 0; -1 leaves the call.
int phone_cancel(struct phone *phone, struct call *call);
// ACK for the 2xx to the call's INVITE: 0; -1 when it cannot be built.
int phone_ack(struct phone *phone, struct call *call);
// re-INVITE of the line's current call in one of the PHONE_REINVITE_* modes.
int phone_reinvite(struct phone *phone, struct line *line, int mode);
// REFER on the call to `target` (changed in place), with a Replaces text
// and a Request-URI text, each optional: 0 or -1.
int phone_refer(struct phone *phone, struct call *call, char *target, const char *replaces,
                const char *request_uri);
// Relays the line's `dial_number` (one key) as DTMF on the current call.
int phone_dtmf(struct phone *phone, struct line *line);
// Places the call a REFER received on the line's current call asks for, in a
// transfer session of role 1: 0 or -1.
int phone_transfer_invite(struct phone *phone, struct line *line, const char *refer_to);

#endif
