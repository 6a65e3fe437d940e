// phone_call: the phone's call requests, the only way the line machine acts
// on the SIP side of a call: place a call, answer or refuse the ringing one,
// end a call with BYE or CANCEL, acknowledge a 2xx, hold, retrieve, join a
// conference or switch to T.38 with a re-INVITE, transfer with REFER, place
// the call a received REFER asks for, and send a flash as INFO. Each builds
// its request with the call builders (sip_build_call.h), starts the client
// transaction (the application record as owner) and hands it the request;
// the answers come back through the INVITE callbacks (invite_answer.cpp).
// DTMF relay has its own module (dtmf.cpp).
#ifndef GW_SIP_PHONE_CALL_H
#define GW_SIP_PHONE_CALL_H

#include "sip/sipstack.h"

struct call;
struct line;
struct phone;

// Modes of phone_reinvite.
#define PHONE_REINVITE_HOLD 0
#define PHONE_REINVITE_RETRIEVE 1
#define PHONE_REINVITE_CONF 2
#define PHONE_REINVITE_T38 3

// Results of phone_invite.
#define PHONE_INVITE_FAILED -1
#define PHONE_INVITE_NO_ACCOUNT -2 // no usable (registered) account

// Places a call from the line to the dialled text (changed in place: a
// leading "_" asking for an anonymous caller becomes a blank, a "#d" account
// or number choice of "mul-svr" / "mul-num" is removed). The call becomes
// the line's current call with its media open and its offer in the INVITE.
// 0; -1 failure (no call left behind); -2 no usable account.
int phone_invite(struct phone *phone, struct line *line, char *text);
// Answers the line's current (incoming) call with 200 and the local SDP.
// 0, or -1 when there is no call to answer or the answer cannot be sent.
int phone_connect(struct phone *phone, struct line *line);
// Answers the line's current call's INVITE with `status`; the call stays.
int phone_unanswer(struct phone *phone, struct line *line, int status);
// Ends the call with BYE: media closed, the call destroyed (and taken off
// the line when it is its current call). -1 leaves the call as it was.
int phone_bye(struct phone *phone, struct call *call);
// Cancels the call's INVITE: media closed, the call destroyed (and taken off
// the line when current). What a 2xx crossing the CANCEL needs is kept until
// the INVITE transaction ends (invite_cancelled_keep). -1 leaves the call.
int phone_cancel(struct phone *phone, struct call *call);
// Sends the ACK of the 2xx to the call's INVITE, kept 10 s against
// retransmitted 2xx. 0 (also when there is no next hop: nothing sent); -1
// when it cannot be built.
int phone_ack(struct phone *phone, struct call *call);
// A re-INVITE of the line's current call (PHONE_REINVITE_*). 0 or -1.
int phone_reinvite(struct phone *phone, struct line *line, int mode);
// Places the call a REFER received on the line's current call asks for, in a
// transfer session of role 1. 0 or -1 (the current call's channel is enabled
// again when it was disabled for the new call).
int phone_transfer_invite(struct phone *phone, struct line *line, const char *refer_to);
// Sends REFER on the call asking its far end to call `target` (changed in
// place), with an optional Replaces text and Request-URI text. 0 or -1.
int phone_refer(struct phone *phone, struct call *call, char *target, const char *replaces,
                const char *request_uri);
// Sends the hook flash as INFO "application/broadsoft". 0 or -1.
int phone_flashhook(struct phone *phone, struct line *line);
// Relays the first key of the line's dial_number on its current call by the
// call's DTMF mode (dtmf.h). 0 when handed on (or nothing was to be done);
// -1 when dial_number is missing or holds a character other than
// "1234567890*# ", or when the INFO cannot be sent.
int phone_dtmf(struct phone *phone, struct line *line);
// Attaches `len` bytes as the message's body with their Content-Length; a
// `type` replaces the message's Content-Type (none keeps the one it has).
// 0, or -1.
int sip_set_body(osip_message_t *msg, const char *bytes, size_t len, const char *type);
// Attaches `sdp` as the message's body: Content-Type "application/sdp" and
// Content-Length. 0, or -1 when the SDP cannot be written.
int sip_set_sdp_body(osip_message_t *msg, sdp_message_t *sdp);

#endif
