// mg_proto: the media-gateway protocol spoken with the media daemon: packet
// framing, request and reply codes, and the byte encodings of media formats,
// addresses, channel, device and gateway information. Connections, sessions
// and channels belong to mgcli; the codec map to mg_map.
#ifndef GW_MG_PROTO_H
#define GW_MG_PROTO_H

#include <netinet/in.h>

#include <cstdint>

// Request codes; every reply code is the request code plus one.
enum mg_req {
    mg_req_info = 1,              // hello on the control connection
    mg_req_open_channel = 3,
    mg_req_set_channel_info = 5,
    mg_req_set_channel_enable = 7,
    mg_req_close_channel = 9,
    mg_req_send_event = 13,
    mg_req_set_session_attr = 15,
};

#define MG_FMT_LEN 51          // encoded media format [bytes]
#define MG_NAME_LEN 32         // name fields on the wire [bytes]
#define MG_SIN_LEN 6           // encoded IPv4 address and port [bytes]
#define MG_CHANNEL_LEN 33      // channel information without a format [bytes]
#define MG_DEVICE_LEN 34       // device information without formats [bytes]
#define MG_GATEWAY_LEN 35      // gateway information without devices [bytes]
#define MG_MAX_FORMATS 16      // formats kept per device
#define MG_MAX_DEVICES 16      // devices kept per gateway
#define MG_REQ_BUF 256         // request buffer [bytes]
#define MG_REPLY_BUF 256       // reply capacity of every request but hello [bytes]
#define MG_HELLO_BUF 1024      // reply capacity of the hello [bytes]
#define MG_EVENT_DTMF 6        // event type of a DTMF digit

struct media_fmt {
    char *name;                 // the daemon's format name, owned
    uint8_t payload_type;       // 255 means none when comparing
    uint32_t rate;              // rate word (T.38: flag word)
    uint32_t clock;             // [Hz] (T.38: rate management)
    uint16_t frame_bytes;       // (T.38: maximum buffer)
    uint16_t frame_samples;     // (T.38: maximum datagram)
    uint16_t frames_per_packet; // (T.38: error-correction mode)
    uint16_t frame_duration;    // [ms]
    uint32_t spare[2];          // not on the wire; cleared
};

struct channel_info {
    uint32_t channel_id;
    uint32_t word1;             // every request of ours sets 1
    uint8_t mode;
    struct sockaddr_in *addr[4]; // local RTP, local RTCP, remote RTP, remote RTCP; owned, may be null
    struct media_fmt *fmt;      // owned, may be null
};

struct device_info {
    const char *kind;           // "audio", "video", "input" or "data"; constant
    char *name;                 // owned
    int nfmt;                   // formats held; before decoding, the capacity
    struct media_fmt *fmt[MG_MAX_FORMATS + 1]; // owned (see build_mg_info for borrowed lists); null after the last
};

struct mg_info {
    char *name;                 // gateway name, owned
    uint16_t word;              // the gateway's 16-bit word as decoded
    int ndev;                   // devices held; before decoding, the capacity
    struct device_info *dev[MG_MAX_DEVICES]; // owned
};

struct mg_event {
    uint8_t type;               // MG_EVENT_DTMF is the only one sent
    int ses_id;                 // session index: chooses the connection
    uint32_t channel_id;
    uint16_t len;
    const uint8_t *data;        // borrowed
};

// Framing: a 2-byte little-endian payload length, then the payload.
// Both wait at most mg_io_timeout_ms for the peer; the send never raises
// SIGPIPE. send: payload bytes written or -1. recv: payload length delivered
// (at most cap; a longer payload is read whole and its tail dropped), or -1
// on end of stream, an error or the time-out, also in the middle of a packet.
int mgcli_send_packet(int fd, const void *payload, int len);
int mgcli_recv_packet(int fd, void *buf, int cap);

// How long one read or write of an exchange may wait for the daemon [ms].
// A wedged daemon then costs the main loop this long, not forever.
extern int mg_io_timeout_ms;

int encode_media_fmt(const struct media_fmt *fmt, uint8_t *dst, int cap);
int decode_media_fmt(const uint8_t *src, int len, struct media_fmt *fmt);
int encode_sin(const struct sockaddr_in *sin, uint8_t *dst);
struct sockaddr_in *decode_sin(const uint8_t *src);
int encode_channel_info(const struct channel_info *ci, uint8_t *dst, int cap);
int decode_channel_info(const uint8_t *src, int len, struct channel_info *ci);
int encode_device_info(const struct device_info *dev, uint8_t *dst, int cap);
int decode_device_info(const uint8_t *src, int len, struct device_info *dev);
int encode_media_gateway_info(const struct mg_info *info, uint8_t *dst, int cap);
int decode_media_gateway_info(const uint8_t *src, int len, struct mg_info *info);

int media_fmt_copy(struct media_fmt *dst, const struct media_fmt *src);
int media_fmt_compare(const struct media_fmt *a, const struct media_fmt *b);
void media_fmt_free(struct media_fmt *fmt);
int channel_info_copy(struct channel_info *dst, const struct channel_info *src);
void channel_info_free(struct channel_info *ci);
// Frees the name and every format (name and record), not the record itself.
void device_info_free(struct device_info *dev);
// Frees the name and every device, not the record itself.
void mg_info_free(struct mg_info *info);

// Request builders: each writes one whole request payload (code first) into
// dst and returns its length, or -1 when it does not fit in cap.
int mg_build_info(uint8_t *dst, int cap);
int mg_build_open_channel(uint8_t *dst, int cap, const struct channel_info *ci);
int mg_build_set_channel_info(uint8_t *dst, int cap, uint32_t id, const struct channel_info *ci);
int mg_build_set_channel_enable(uint8_t *dst, int cap, uint32_t id, int mode);
int mg_build_close_channel(uint8_t *dst, int cap, uint32_t id);
int mg_build_send_event(uint8_t *dst, int cap, const struct mg_event *ev);
int mg_build_set_session_attr(uint8_t *dst, int cap, const char *name, const char *value);

// Writes a refusal's text (the bytes after the code, up to a NUL and never
// beyond len) as one diagnostic line.
void mg_log_refusal(const uint8_t *reply, int len);

#endif
