// call_sdp: the SDP answer of a call to an INVITE's or re-INVITE's offer,
// built from the offer, the call's channel at the daemon and the codec list
// of its line or account; a T.38 answer when the offer asks for fax on a
// line that takes it. The shared SDP operations are in sdp_ops.h; the line's
// own answer (line_create_local_sdp) is this one's twin. Every SDP returned
// is new and belongs to the caller.
#ifndef GW_SIP_CALL_SDP_H
#define GW_SIP_CALL_SDP_H

#include "sip/sipstack.h"

struct alias;
struct call;
struct line;
struct osip_rfc3264;

// The codec context the SDP of a call of this line is built from: with
// "alias-codec" and an account that has one, the account's; else the line's.
struct osip_rfc3264 *call_sdp_codecs(struct line *line, struct alias *alias);

// 1 when the line's T.38 switch is on and the SDP has a media "image"
// (ignoring case); else 0.
int is_t38(struct line *line, sdp_message_t *sdp);

// The answer to an offer: the offer's positive ptime becomes the working
// ptime first; a T.38 offer on a T.38 line gets call_create_t38_sdp; else
// the first offered audio media sharing codecs is answered with them (and,
// with "obddtmf" 1 and no telephone-event matched, telephone-event at the
// call's dtmf_pt on that media). An offer without a common codec is answered
// with every media rejected (port 0). Null without channel information,
// when only telephone-event matched, or when no media is left.
sdp_message_t *call_create_local_sdp(struct call *call, sdp_message_t *offer);
// The line's answer to an offer for the line's current call (what
// line_create_local_sdp returns, and the SDP phone_init_media takes its codec
// from): the offer's positive ptime becomes the working ptime; the first
// offered audio media sharing codecs is answered with them and, with
// "obddtmf" 1 and no telephone-event matched, the telephone-event rtpmap at
// the configured "dtmf" type (not on the m= line). Null without channel
// information, without a common audio codec ("no match audio codec") or
// when only telephone-event matched.
sdp_message_t *call_line_answer(struct line *line, sdp_message_t *offer);
// The T.38 answer (one media "image" "udptl" "t38" at the channel's address,
// k= "X-ACrypt" under "fast-crypt"); sets the call's t38_flag. Null after
// "cannot get channel info" or "sdp message init error!".
sdp_message_t *call_create_t38_sdp(struct call *call);

#endif
