// incoming_invite: the admission of incoming INVITEs as the rest of the
// program uses it: the 302 that forwards a call to an account's forward
// number (the line sends it too when a ringing call is forwarded on no
// answer), the SDP of a received message, and the readers that copy the
// caller's identity, VOS key and DTMF capability into a call (the answers
// to our own INVITEs read the same). The stack callback and the admission
// steps themselves are in sip_int.h.
#ifndef GW_SIP_INCOMING_INVITE_H
#define GW_SIP_INCOMING_INVITE_H

#include "sip/sipstack.h"

struct alias;
struct call;
struct klist;
struct line;

#define INVITE_IDENTITY_COPY_MAX 127 // characters of an identity header that are read
#define INVITE_STATUS_MODE5_BUSY 32948 // mode 5, every line busy: 180, then 486

// Answers the INVITE of the server transaction `tr` with 302 to the
// account's forward number (a fresh random To tag): 0, or -1 when it could
// not be built or sent.
int forward_process(osip_transaction_t *tr, struct alias *alias, osip_message_t *invite);

// The message's SDP: 0 with a new SDP in *sdp (the caller's), 1 when the
// message has no body or its Content-Type is not "application/sdp"
// (missing counts the same), -1 when the body does not parse (*sdp null).
int get_sdp(osip_message_t *msg, sdp_message_t **sdp);

// Identity readers, each (request, call). Every text kept has its control
// characters blanked: the line puts them into its words.
// With "vos-crypt": vos_key = the first byte of the Call-ID number.
void get_vos_key(osip_message_t *msg, struct call *call);
// rpid_display = the quoted part of Remote-Party-ID (none without a
// closing quote); cleared first in every case.
void get_remote_party_id(osip_message_t *msg, struct call *call);
// With a P-Asserted-Identity header: pai_user = the text after "<sip:"
// (blanks skipped) up to "@", pai_display = the text between its first two
// double quotes; both cleared first. Without the header nothing changes.
void get_p_asserted_identity(osip_message_t *msg, struct call *call);
// With a second Accept entry: outband_dtmf_type 2 when it is
// "application/dtmf-relay", and "T_OB_DTMF 1" to the call's line.
void get_remote_party_outband_dtmf_type(osip_message_t *msg, struct call *call);

// The first line of the list in state IDLE, or null.
struct line *get_idle_line(struct klist *lines);

#endif
