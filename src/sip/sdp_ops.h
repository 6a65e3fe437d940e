// sdp_ops: the SDP operations that the line's offers (line_sdp) and the
// call's answers (call_sdp) share: the working ptime, the attributes every
// SDP of ours carries, the answer to an offer from a codec context, the T.38
// body, and setters that replace a field of an SDP record without leaking
// the old value (libosip2's o=, s= and c= setters do not free what they
// replace). Which context, which local address and which User-Agent text
// go in is the callers' choice; nothing here reads a line or a call.
#ifndef GW_SIP_SDP_OPS_H
#define GW_SIP_SDP_OPS_H

#include "sip/sipstack.h"

#include <netinet/in.h>
#include <time.h>

struct osip_rfc3264;

#define SDP_PTIME_MIN 10  // [ms] smallest remote ptime taken as the working ptime
#define SDP_PTIME_MAX 200 // [ms] largest; it ends up in a 16-bit frames-per-packet field
#define SDP_USER_DEFAULT "QEX"            // o= user name without a User-Agent text
#define SDP_SESSION_DEFAULT "QEX Session" // s= without a User-Agent text
#define SDP_ACRYPT_KEY "X-ACrypt"         // k= key type of the fast cipher

// The clock of the o= session id and version [s since 1970]. The wall clock
// (gw_wall_seconds) unless a test puts its own here.
typedef time_t (*sdp_clock_fn)(void);
extern sdp_clock_fn sdp_clock;

// --- parsing ---------------------------------------------------------------
// Parses an SDP text of `len` bytes (it need not be terminated; it ends at
// its first NUL) into a new SDP, or null when it does not parse or memory
// runs out. Every SDP text from outside goes through this and never straight
// to sdp_message_parse: libosip2 5.3.0 reads one byte past the terminator of
// a text whose last line is a media line without a format ending in a bare
// line feed, so the text is parsed from a copy padded with zero bytes.
sdp_message_t *sdp_text_parse(const char *text, size_t len);
// The same parse with its two failures told apart: 0 and *sdp the new SDP;
// SDP_PARSE_NO_RECORD when no SDP record (or padded copy) can be made;
// SDP_PARSE_BAD when the text does not parse. *sdp is null on failure.
#define SDP_PARSE_NO_RECORD (-1)
#define SDP_PARSE_BAD (-2)
int sdp_text_parse_to(const char *text, size_t len, sdp_message_t **sdp);

// --- the working ptime ---------------------------------------------------
// The ptime our SDP carries [ms], 0 or less for none. It starts as the
// configured "ptime", is replaced by the ptime of each offer we answer and
// goes back to the configured value whenever the phone places a call.
int sdp_working_ptime(void);
// An answered offer's ptime (sdp_get_ptime) becomes the working ptime when
// it is above 0; one outside SDP_PTIME_MIN..SDP_PTIME_MAX is logged and
// ignored.
void sdp_working_ptime_take(int ptime);
// Back to the configured ptime (phone_invite calls this for every call placed).
void sdp_working_ptime_restore(void);
// A ptime as SDP_PTIME_MIN..SDP_PTIME_MAX accepts it, else 0.
int sdp_ptime_sane(int ptime);

// --- operations of the SDP of a call ------------------------------------
// Appends to every audio media an "fmtp" "<pt> 0-15" for its first
// telephone-event rtpmap, and a "ptime" while the working ptime is above 0. 0.
int filter_sdp(sdp_message_t *sdp);
// The ptime of the first audio media that has one above 0 (its first
// "ptime" attribute), else 0.
int sdp_get_ptime(sdp_message_t *sdp);
// Payload type (0..127) at the start of the first "rtpmap" value containing
// `codec` (callers pass "telephone-event") in media of type `media`
// (ignoring case), or -1.
int get_sdp_payload_type(sdp_message_t *sdp, const char *media, const char *codec);
// With "fast-crypt": when the offer's first media has the k= key type
// "X-ACrypt", `med` of the answer gets a k= line "X-ACrypt" without key data.
// 0; -1 when the key cannot be made.
int sdp_set_acrypt_key(sdp_media_t *med, sdp_message_t *offer);
// Sets the port of every media to "0" and removes video and RTP/SAVP media
// (each media is looked at once). 0.
int media_port_set(sdp_message_t *answer);
// 1 when media of this kind would be removed by media_port_set.
int sdp_media_dropped(const sdp_media_t *med);

// --- building blocks -----------------------------------------------------
// The origin (user the User-Agent text or "QEX", session id and version the
// clock's seconds, IN IP4 and the address), the session name (the text or
// "QEX Session") and the session connection (IN IP4 and the address),
// replacing what was there. 0, or -1 when memory runs out.
int sdp_set_identity(sdp_message_t *sdp, const char *agent, struct in_addr addr);
// Replaces *field by a copy of `value` (null clears it). 0 or -1.
int sdp_text_set(char **field, const char *value);
// Appends an attribute (value may be null). 0 or -1.
int sdp_media_attr_add(sdp_media_t *med, const char *field, const char *value);
// Appends a payload text. 0 or -1.
int sdp_media_payload_add(sdp_media_t *med, const char *payload);
// Replaces the media's k= line: key type, no key data. 0 or -1.
int sdp_media_key_set(sdp_media_t *med, const char *keytype);
// Media `pos` of the SDP, or null.
sdp_media_t *sdp_media_at(sdp_message_t *sdp, int pos);
// A number at the start of `text` ("96 telephone-event/8000" gives 96)
// within lo..hi, or -1 when there is none or it is out of range.
int sdp_leading_number(const char *text, int lo, int hi);

// A new SDP holding v=0, the identity above, t=0 0 and one media "image"
// with the port, protocol "udptl" and format "t38"; with `key_line` also the
// k= line "X-ACrypt" on it. Null after "sdp message init error!".
sdp_message_t *sdp_t38_build(const struct sockaddr_in *local, const char *agent, int key_line);

// --- the answer to an offer ---------------------------------------------
// What an answer is made from.
struct sdp_answer_req {
    struct osip_rfc3264 *codecs;     // the codec context to match against
    sdp_message_t *offer;            // the remote offer
    const struct sockaddr_in *local; // local RTP address and port (the channel's address 0)
    const char *agent;               // the phone's User-Agent text, or null
    int dtmf_pt;                     // payload type of the telephone-event fallback
    int dtmf_on_mline;               // 1: the fallback payload also goes on the m= line
    int need_match;                  // 1: an offer without a common audio codec gets null
};

// Answers the offer: one media per offered media, port 0 (rejected), except
// the first offered audio media (not video, not RTP/SAVP) that shares codecs
// with the context, which lists them in the offer's order and carries the
// local port and the k= line. Then, with "obddtmf" 1 and no telephone-event
// in the answer, the fallback rtpmap on the answered media. Null (after its
// log line) when memory runs out, when need_match finds nothing ("no match
// audio codec"), when only telephone-event was matched ("only dtmf payload
// matched!") or when no media is left ("no media found!").
sdp_message_t *sdp_answer_build(const struct sdp_answer_req *req);

#endif
