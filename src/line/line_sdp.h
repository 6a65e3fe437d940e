// line_sdp: the SDP a line sends: its codec list (built from the media
// daemon's formats through the codec map), its offers for a call (audio,
// T.38, and the hold variant of a stored offer) and its answer to a remote
// offer. The local address and port always come from the call's channel at
// the daemon (call_get_channel_info). The SDP operations shared with the
// call's answers are in sip/sdp_ops.h; the call's own answers in
// sip/call_sdp.h. Every SDP returned is new and belongs to the caller.
#ifndef GW_LINE_LINE_SDP_H
#define GW_LINE_LINE_SDP_H

#include "sip/sipstack.h"

struct call;
struct line;

// Rebuilds the line's codec list from the formats of the "audio" devices of
// its gateway information (the first format of each codec-map family, in the
// daemon's order), then telephone-event/8000 with the "dtmf" payload type
// when "obddtmf" is 1; logs the codecs and the map. 0. Called at every link
// to the daemon (line_mg).
int line_media_init(struct line *line);

// The line's answer to a remote offer for its current call: the offer's
// positive ptime becomes the working ptime; the first offered audio media
// sharing codecs with the line (or account) is answered with them; null
// without channel information, without a common audio codec ("no match
// audio codec") or when only telephone-event matched. Built by the SIP
// side's call_line_answer, which the channel set-up uses too.
sdp_message_t *line_create_local_sdp(struct line *line, sdp_message_t *offer);

// The line's audio offer for `call`: one m= line per media type of the codec
// list, with the payloads in list order, at the channel's address and port.
// Never a k= line. Null (after "get channel info error!") without channel
// information. Used where the call is named: the answer to an INVITE without
// SDP, the INVITE of a consultation call.
sdp_message_t *line_create_sdp_with_call(struct line *line, struct call *call);
// The same for the line's current call, with the k= line "X-ACrypt" on its
// first media under "fast-crypt". Null after "current call is NULL" or
// "cannot get channel info".
sdp_message_t *line_create_sdp(struct line *line);
// The T.38 offer for the current call: one media "image" "udptl" "t38" (with
// k= "X-ACrypt" under "fast-crypt"); sets the call's t38_flag. Null as
// line_create_sdp.
sdp_message_t *line_create_t38_sdp(struct line *line);
// The hold offer of a stored offer of version v: a copy with version v + 1,
// session connection IN IP4 0.0.0.0 and "a=sendonly" on its first media; the
// stored offer gets version v + 2, so that the next offer made from it is
// newer. Null when the copy cannot be made.
sdp_message_t *line_create_hold_sdp(sdp_message_t *stored);

#endif
