// rfc3264: the codec negotiation context of a line or an account, in place
// of the offer/answer module that libosip2 no longer carries. A context holds
// up to 100 codecs per media kind, each an SDP media description with one
// payload and one "rtpmap" attribute; it owns them. Building the codec list
// and the SDP answers belongs to the line's and the call's SDP modules.
#ifndef GW_SIP_RFC3264_H
#define GW_SIP_RFC3264_H

#include "sip/sipstack.h"

#define RFC3264_SLOTS 100 // codecs per media kind

struct osip_rfc3264 {
    sdp_media_t *audio_medias[RFC3264_SLOTS];
    sdp_media_t *video_medias[RFC3264_SLOTS];
    sdp_media_t *t38_medias[RFC3264_SLOTS];
    sdp_media_t *app_medias[RFC3264_SLOTS];
};

// 0 and an empty context in *ctx, -1 when memory is exhausted.
int osip_rfc3264_init(struct osip_rfc3264 **ctx);
// Frees the context and every codec in it; null is ignored.
void osip_rfc3264_free(struct osip_rfc3264 *ctx);
// Frees every codec of the context; the context stays. -1 for null.
int osip_rfc3264_reset_media(struct osip_rfc3264 *ctx);
// Takes `med` into the first free audio (video) slot at or after `pos`
// (pos < 0: the first free slot). -1 when the context is full or null.
int osip_rfc3264_add_audio_media(struct osip_rfc3264 *ctx, sdp_media_t *med, int pos);
int osip_rfc3264_add_video_media(struct osip_rfc3264 *ctx, sdp_media_t *med, int pos);
// Makes an audio codec (media "audio", "RTP/AVP", the one payload and the
// attribute "rtpmap" "<pt> <name>") and adds it to the context. 0, or -1
// after "media init error!" or "attribute init error!".
int add_media(struct osip_rfc3264 *ctx, int payload_type, const char *name);
// Number of audio codecs held.
int osip_rfc3264_audio_count(const struct osip_rfc3264 *ctx);

// The first audio codec of the context that matches a remote codec, or null.
// With an rtpmap value ("<pt> <name>/<rate>...") the names are compared from
// the first blank: the shorter is a case-blind prefix of the longer (the
// local one counts as shorter on equal length), or both name a G.723 or a
// G.729 codec. Without one, the payload number must equal ignoring case.
sdp_media_t *osip_rfc3264_find_audio(struct osip_rfc3264 *ctx, const char *payload,
                                     const char *rtpmap);
// Video keeps the exact comparison of the rtpmap value from its first blank.
sdp_media_t *osip_rfc3264_find_video(struct osip_rfc3264 *ctx, const char *payload,
                                     const char *rtpmap);

// Value of the "rtpmap" attribute of `media` for `payload`, or null.
const char *sdp_media_rtpmap_of(sdp_media_t *media, const char *payload);
// Local audio codecs matching the payloads of remote media `pos_media`, in
// the remote payload order, each once: fills up to `max` entries (pointers
// into the context) and returns their count, 0 for none or non-audio media.
int osip_rfc3264_match_audio(struct osip_rfc3264 *ctx, sdp_message_t *remote, int pos_media,
                             sdp_media_t **matched, int max);

#endif
