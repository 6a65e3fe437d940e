// dtmf: relay of a key pressed on the telephone side during a call to the
// far end: as an RFC 2833 event the media daemon generates (mode 1), as an
// INFO with an "application/dtmf-relay" text (mode 2) or with a 4-byte
// "audio/telephone-event" payload built here (mode 3); in-band (mode 0) the
// tone travels in the voice and nothing is sent. The line's request is
// phone_dtmf (phone_call.h); DTMF received in INFO requests is the
// incoming-request handlers' business.
#ifndef GW_SIP_DTMF_H
#define GW_SIP_DTMF_H

struct line;
struct phone;

#define DTMF_KEYS "1234567890*# "   // what a line's dial_number may hold
#define DTMF_VOLUME 7                // power level written into each packet
#define DTMF_PACKETS 5               // packets of one event
#define DTMF_PAYLOAD_LEN 4           // [bytes] a telephone-event payload
#define DTMF_RELAY_TYPE "application/dtmf-relay"
#define DTMF_EVENT_TYPE "audio/telephone-event"

// Modes: the global "obddtmf", replaced by a call's own non-zero one.
#define DTMF_MODE_INBAND 0
#define DTMF_MODE_MG 1
#define DTMF_MODE_INFO_TEXT 2
#define DTMF_MODE_INFO_EVENT 3

// One RFC 2833 event: its code, the packets produced so far, the volume.
struct rfc2833_event {
    int event;  // "0".."9" give 0..9, "*" 10, "#" 11
    int count;  // starts at 0
    int volume; // DTMF_VOLUME
};

// One INFO on the line's current call for the first key of dial_number:
// the text body "Signal=%c\r\nDuration=160\r\n" without a content type, or
// the first telephone-event packet with one. 0 or -1.
int dtmf_with_sip_info(struct phone *phone, struct line *line, const char *content_type);
// 1 when the text consists only of DTMF_KEYS characters.
int is_dtmf_string(const char *text);

// An event for a key, or null for any other character (or no memory).
struct rfc2833_event *rfc2833_create_event(char key);
// Writes the event's next packet (event code; end bit and volume; duration
// 160, 320, then 480 with the end bit) into `buf` (DTMF_PAYLOAD_LEN bytes),
// sets *len to 4, counts it and returns its duration; -1 after
// DTMF_PACKETS packets (nothing written).
int rfc2833_fill_buffer(struct rfc2833_event *event, unsigned char *buf, int *len);
// Frees the event; 0.
int rfc2833_destroy(struct rfc2833_event *event);

#endif
