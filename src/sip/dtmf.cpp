// dtmf: DTMF relay of a line's current call (see dtmf.h).
#include "sip/dtmf.h"

#include "line/line.h"
#include "mg/mgcli.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/phone_call.h"
#include "sip/sip_build_call.h"
#include "sip/sip_send.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define DTMF_DURATION_FIRST 160 // [timestamp units, 8000 Hz] first packet
#define DTMF_DURATION_SECOND 320
#define DTMF_DURATION_LAST 480  // the last three packets, end bit set
#define DTMF_END_BIT 0x80
#define DTMF_TEXT_SIZE 64       // [bytes] the text body, NUL included

// --- RFC 2833 events ------------------------------------------------------------

// Event codes of the keys, in the order of their codes 0..11.
static const char rfc2833_keys[] = "0123456789*#";

struct rfc2833_event *rfc2833_create_event(char key)
{
    const char *pos = key ? strchr(rfc2833_keys, key) : nullptr;
    if (!pos)
        return nullptr;
    struct rfc2833_event *event = static_cast<struct rfc2833_event *>(malloc(sizeof(*event)));
    if (!event)
        return nullptr;
    event->event = static_cast<int>(pos - rfc2833_keys);
    event->count = 0;
    event->volume = DTMF_VOLUME;
    return event;
}

int rfc2833_fill_buffer(struct rfc2833_event *event, unsigned char *buf, int *len)
{
    if (!event || !buf || !len || event->count < 0 || event->count >= DTMF_PACKETS)
        return -1;
    int duration = event->count == 0   ? DTMF_DURATION_FIRST
                   : event->count == 1 ? DTMF_DURATION_SECOND
                                       : DTMF_DURATION_LAST;
    int end = event->count >= 2 ? DTMF_END_BIT : 0;
    buf[0] = static_cast<unsigned char>(event->event);
    buf[1] = static_cast<unsigned char>(end | (event->volume & 0x3f));
    buf[2] = static_cast<unsigned char>(duration >> 8);
    buf[3] = static_cast<unsigned char>(duration & 0xff);
    *len = DTMF_PAYLOAD_LEN;
    event->count++;
    return duration;
}

int rfc2833_destroy(struct rfc2833_event *event)
{
    free(event);
    return 0;
}

// --- relay ------------------------------------------------------------------------

int is_dtmf_string(const char *text)
{
    return text && strspn(text, DTMF_KEYS) == strlen(text);
}

// The body of the INFO: the key as text, or the first packet of its event.
static int info_set_body(osip_message_t *msg, char key, const char *content_type)
{
    if (!content_type) {
        char text[DTMF_TEXT_SIZE];
        int n = snprintf(text, sizeof(text), "Signal=%c\r\nDuration=160\r\n", key);
        return sip_set_body(msg, text, static_cast<size_t>(n), nullptr);
    }
    struct rfc2833_event *event = rfc2833_create_event(key);
    if (!event) {
        klog("no telephone event for key %c", key);
        return -1;
    }
    unsigned char payload[DTMF_PAYLOAD_LEN] = {0, 0, 0, 0};
    int len = 0;
    rfc2833_fill_buffer(event, payload, &len);
    rfc2833_destroy(event);
    return sip_set_body(msg, reinterpret_cast<const char *>(payload), static_cast<size_t>(len),
                        nullptr);
}

int dtmf_with_sip_info(struct phone *phone, struct line *line, const char *content_type)
{
    osip_message_t *msg = nullptr;
    if (!phone || !line || !line->dial_number ||
        build_info_msg(&msg, line, content_type ? content_type : DTMF_RELAY_TYPE) != 0)
        return -1;
    osip_transaction_t *tr = nullptr;
    if (info_set_body(msg, line->dial_number[0], content_type) != 0 ||
        sip_send_request(phone, msg, &tr) != 0) {
        osip_message_free(msg);
        return -1;
    }
    return 0;
}

// The media daemon makes the event: 2 bytes, the payload type and the key
// character itself (the character 5, not the code 5).
static int dtmf_with_mg(struct line *line, struct call *call)
{
    if (!call || !line->mg_client) {
        klog("no media channel for DTMF");
        return -1;
    }
    uint8_t data[2] = {static_cast<uint8_t>(call->dtmf_pt & 0xff),
                       static_cast<uint8_t>(line->dial_number[0])};
    struct mg_event ev;
    ev.type = MG_EVENT_DTMF;
    ev.ses_id = call->ses_id;
    ev.channel_id = static_cast<uint32_t>(call->channel_id);
    ev.len = sizeof(data);
    ev.data = data;
    mg_send_event(line->mg_client, &ev);
    return 0;
}

int phone_dtmf(struct phone *phone, struct line *line)
{
    if (!line || !line->dial_number || !line->dial_number[0] ||
        !is_dtmf_string(line->dial_number)) {
        klog("not a DTMF key: not relayed");
        return -1;
    }
    struct call *call = line->cur_call;
    int mode = call && call->outband_dtmf_type ? call->outband_dtmf_type : gi_outband_dtmf_type;
    switch (mode) {
    case DTMF_MODE_MG:
        return dtmf_with_mg(line, call);
    case DTMF_MODE_INFO_TEXT:
        return dtmf_with_sip_info(phone, line, nullptr);
    case DTMF_MODE_INFO_EVENT:
        return dtmf_with_sip_info(phone, line, DTMF_EVENT_TYPE);
    default:
        return 0; // in-band: the tone is in the voice
    }
}
