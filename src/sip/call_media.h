// call_media: the media channel of a call at the media daemon. Each call with
// media owns one session of its line's client (mgcli) with one channel, id 1.
// This module decides what is sent: the opening (so the daemon assigns the
// local RTP address our SDP advertises), the set-up from the negotiated SDP
// for audio or T.38, the telephone-event payload type, enable, disable,
// conference, close, and the session attributes naming the far end's cipher.
// When to call them is for the SIP handlers and the line machine.
//
// The phone_* operations take the phone (for its server address and the
// resolver above it) and the call; call_* the call alone. All return 0 or -1
// and log their failure. After call_close_media or phone_close_media the
// call's ses_id is -1, and every later operation fails without a request.
#ifndef GW_SIP_CALL_MEDIA_H
#define GW_SIP_CALL_MEDIA_H

#include "mg/mg_proto.h"
#include "sip/sipstack.h"

#include <netinet/in.h>

struct alias;
struct call;
struct line;
struct phone;

#define CALL_CHANNEL_ID 1       // the one channel of a call's session
#define SDP_ADDR_LOOKUP_MS 500  // [ms] bound of a blocking lookup of an SDP host name

// Modes of mg_set_channel_enable.
#define CALL_MEDIA_OFF 0
#define CALL_MEDIA_ON 1
#define CALL_MEDIA_CONF 2

// The channel information the daemon returned for the call (address 0 is the
// local RTP address and port), or null: no client, no session, no channel.
struct channel_info *call_get_channel_info(struct call *call);

// Opening: a session (ses_id, kept even when -1) and channel 1 with mode 3
// and the phone's server address in address 3. phone_open_media also sets
// the cipher attributes first. When the channel cannot be opened the session
// is closed again and ses_id is -1.
int call_open_media(struct call *call);          // incoming calls
int phone_open_media(struct phone *phone, struct call *call); // outgoing calls, re-INVITEs
// Closes the session (its channel ends with it); ses_id -1. Always 0 for a call.
int call_close_media(struct call *call);
int phone_close_media(struct phone *phone, struct call *call);
int phone_close_channel(struct phone *phone, struct call *call);

// Audio set-up from the remote SDP's codec (the first audio payload the codec
// map knows), local addresses from the stored local SDP, remote addresses
// from the remote SDP; then the telephone-event payload type.
int phone_set_channel_info(struct phone *phone, struct call *call);
// Audio set-up from the stored local SDP (use_local_sdp 1) or from an answer
// made now to the remote SDP, remote addresses only; then mode 1 unless
// leave_disabled, then the telephone-event payload type.
int phone_init_media(struct phone *phone, struct call *call, int use_local_sdp, int leave_disabled);
// Mode-0 update naming "rfc2833" with the remote SDP's telephone-event
// payload type; -1 when the remote SDP has none.
int phone_set_rfc2833_channel_info(struct phone *phone, struct call *call);
// T.38 set-up: the remote SDP's T.38 attributes, rate word `flag`, clock 1,
// both image endpoints (RTCP-like second address at port + 1); clears
// t38_flag.
int phone_set_t38_channel_info(struct phone *phone, struct call *call, uint32_t flag);
// T.38 set-up from the stored local SDP (use_local_sdp 1) or the remote one,
// remote endpoint only, then mode 1; clears t38_flag.
int phone_init_t38_media(struct phone *phone, struct call *call, int use_local_sdp, uint32_t flag);
int phone_enable_media(struct phone *phone, struct call *call);      // cipher attributes, mode 1
int phone_disable_media(struct phone *phone, struct call *call);     // mode 0
int phone_enable_media_conf(struct phone *phone, struct call *call); // mode 0, then 2

// The session attributes of the enabled cipher ("crypt", and
// "callReferenceValue" before it with "vos-crypt"); each does nothing while
// its option is off. cipher_set_session_attrs calls the four in the order
// fast, VOS, N2C, ECM, so with several options the last one wins.
int fast_crypt_set_session_attr(struct line *line, struct call *call);
int vos_crypt_set_session_attr(struct line *line, struct call *call);
int n2c_crypt_set_session_attr(struct line *line, struct call *call);
int ecm_crypt_set_session_attr(struct line *line, struct call *call);
void cipher_set_session_attrs(struct line *line, struct call *call);

// The audio format for the first audio media of `sdp` that the codec map
// knows (see call_media.cpp for the rule); 0, or -1 after "No match codec
// with MG". fmt->name points into the codec map: do not free it.
int call_media_audio_fmt(sdp_message_t *sdp, struct media_fmt *fmt);
// Clears `fmt` and reads the T.38 attributes of every image media into it.
// fmt->name stays null. 0 (-1 for a null argument).
int get_t38_fmt_from_sdp(sdp_message_t *sdp, struct media_fmt *fmt);

// Resolves a host text of an SDP connection (or of a registration) to an
// IPv4 address: the text up to its first ":" (the text itself is not
// changed), used as a dotted address, or the resolver's cached address, or a
// lookup that blocks for at most SDP_ADDR_LOOKUP_MS; failing that, with an
// account, its proxy text as a dotted or cached address. 0 with *addr set,
// or -1 after "get server domain %s error!" with *addr 0.0.0.0.
int sdp_c_addr_resolver(struct phone *phone, const char *host, struct in_addr *addr,
                        struct alias *alias);

#endif
