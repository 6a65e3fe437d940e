// call_media: the media channel of a call (see call_media.h).
#include "sip/call_media.h"

#include "app/app.h"
#include "line/line.h"
#include "mg/mg_map.h"
#include "mg/mgcli.h"
#include "net/resolver.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/call_sdp.h"
#include "sip/phone.h"
#include "sip/sdp_ops.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#define CHANNEL_WORD1 1       // word 1 of every channel request
#define CHANNEL_MODE_FULL 3   // mode of openings and full set-ups
#define CHANNEL_MODE_EVENT 0  // mode of the telephone-event update
#define T38_FMT_NAME "t38fax"
#define RFC2833_FMT_NAME "rfc2833"
#define HOST_TEXT_MAX 256     // [bytes] host part of an SDP or account address, NUL included

// One channel request: the channel_info points into this record (addresses,
// format), so nothing of it is ever freed.
struct channel_req {
    struct channel_info ci;
    struct sockaddr_in addr[4];
    struct media_fmt fmt;
};

// Where a media of an SDP is sent to: the host text of its own c= line or
// else the session's, and its port (-1 when the m= line has none).
struct media_end {
    const char *host;
    int port;
};

static struct line *call_line(struct call *call);
static struct mgcli *call_client(struct call *call);
static void channel_req_init(struct channel_req *req, uint32_t id, uint8_t mode);
static void channel_req_addr(struct channel_req *req, int slot, struct in_addr ip, int port);
static sdp_media_t *media_end_of(sdp_message_t *sdp, const char *type, struct media_end *end, int log_each);
static struct in_addr dotted_addr(const char *host);
static int remote_end(struct phone *phone, struct call *call, const char *type,
                      struct channel_req *req, int slot);
static int set_channel(struct call *call, struct channel_req *req);
static int set_mode(struct call *call, int mode);
static int open_channel(struct phone *phone, struct call *call);
static int t38_fmt(sdp_message_t *sdp, uint32_t flag, struct media_fmt *fmt);

// ---------------------------------------------------------------------------
// Helpers

static struct line *call_line(struct call *call)
{
    return call ? static_cast<struct line *>(obj_find_parent(call, "line")) : nullptr;
}

static struct mgcli *call_client(struct call *call)
{
    struct line *line = call_line(call);
    return line ? line->mg_client : nullptr;
}

static void channel_req_init(struct channel_req *req, uint32_t id, uint8_t mode)
{
    memset(req, 0, sizeof *req);
    req->ci.channel_id = id;
    req->ci.word1 = CHANNEL_WORD1;
    req->ci.mode = mode;
}

static void channel_req_addr(struct channel_req *req, int slot, struct in_addr ip, int port)
{
    struct sockaddr_in *sin = &req->addr[slot];
    sin->sin_family = AF_INET;
    sin->sin_addr = ip;
    sin->sin_port = htons((uint16_t)(port < 0 ? 0 : port));
    req->ci.addr[slot] = sin;
}

// The first media of `type` (ignoring case) and where it goes, or null.
static sdp_media_t *media_end_of(sdp_message_t *sdp, const char *type, struct media_end *end, int log_each)
{
    end->host = nullptr;
    end->port = -1;
    for (int i = 0; sdp && i < osip_list_size(&sdp->m_medias); i++) {
        sdp_media_t *med = sdp_media_at(sdp, i);
        if (!med || !med->m_media)
            continue;
        if (log_each)
            klog("media %s", med->m_media);
        if (strcasecmp(med->m_media, type) != 0)
            continue;
        sdp_connection_t *conn = static_cast<sdp_connection_t *>(osip_list_get(&med->c_connections, 0));
        if (!conn || !conn->c_addr)
            conn = sdp->c_connection;
        end->host = conn ? conn->c_addr : nullptr;
        end->port = sdp_leading_number(med->m_port, 0, 65535);
        return med;
    }
    return nullptr;
}

// A dotted address as it stands (the text up to a ":"), or 0.0.0.0.
static struct in_addr dotted_addr(const char *host)
{
    struct in_addr ip;
    ip.s_addr = 0;
    char text[HOST_TEXT_MAX];
    if (host && snprintf(text, sizeof text, "%s", host) < (int)sizeof text) {
        char *colon = strchr(text, ':');
        if (colon)
            *colon = '\0';
        if (inet_pton(AF_INET, text, &ip) != 1)
            ip.s_addr = 0;
    }
    return ip;
}

// Remote endpoint of the first media `type` of the remote SDP into slots
// `slot` (RTP) and slot + 1 (port + 1). -1 when the remote SDP has no such
// media.
static int remote_end(struct phone *phone, struct call *call, const char *type,
                      struct channel_req *req, int slot)
{
    struct media_end end;
    if (!media_end_of(call->remote_sdp, type, &end, 0))
        return -1;
    struct in_addr ip;
    ip.s_addr = 0;
    if (end.host)
        sdp_c_addr_resolver(phone, end.host, &ip, call->alias);
    channel_req_addr(req, slot, ip, end.port);
    channel_req_addr(req, slot + 1, ip, end.port < 0 ? 0 : end.port + 1);
    return 0;
}

static int set_channel(struct call *call, struct channel_req *req)
{
    return mg_set_channel_info(call_client(call), call->ses_id, (uint32_t)call->channel_id, &req->ci);
}

static int set_mode(struct call *call, int mode)
{
    return mg_set_channel_enable(call_client(call), call->ses_id, (uint32_t)call->channel_id, mode);
}

// ---------------------------------------------------------------------------
// Cipher attributes

int fast_crypt_set_session_attr(struct line *line, struct call *call)
{
    if (!gi_fast_crypt || !line || !call || !call->remote_sdp)
        return 0;
    sdp_media_t *first = sdp_media_at(call->remote_sdp, 0);
    const char *ktype = first && first->k_key ? first->k_key->k_keytype : nullptr;
    if (!ktype)
        return 0;
    klog("ls_ktype=%s", ktype);
    const char *value = strcmp(ktype, SDP_ACRYPT_KEY) == 0 ? SDP_ACRYPT_KEY : "";
    return mg_set_session_attr(line->mg_client, call->ses_id, "crypt", value);
}

int vos_crypt_set_session_attr(struct line *line, struct call *call)
{
    if (!gi_vos_crypt || !line || !call)
        return 0;
    char key[16];
    snprintf(key, sizeof key, "%d", call->vos_key);
    int rc = mg_set_session_attr(line->mg_client, call->ses_id, "callReferenceValue", key);
    if (mg_set_session_attr(line->mg_client, call->ses_id, "crypt", "VOS2000") != 0)
        rc = -1;
    return rc;
}

int n2c_crypt_set_session_attr(struct line *line, struct call *call)
{
    if (!gi_n2c_crypt || !line || !call)
        return 0;
    return mg_set_session_attr(line->mg_client, call->ses_id, "crypt", "N2C");
}

int ecm_crypt_set_session_attr(struct line *line, struct call *call)
{
    if (!gi_ecm_crypt || !line || !call)
        return 0;
    return mg_set_session_attr(line->mg_client, call->ses_id, "crypt", "ECM");
}

void cipher_set_session_attrs(struct line *line, struct call *call)
{
    // Their results are not used: a daemon that refuses an attribute still
    // carries the call.
    fast_crypt_set_session_attr(line, call);
    vos_crypt_set_session_attr(line, call);
    n2c_crypt_set_session_attr(line, call);
    ecm_crypt_set_session_attr(line, call);
}

// ---------------------------------------------------------------------------
// Formats

// Codec choice: in the first audio media that yields a map row, the first
// m= payload the map knows by number, else the first rtpmap whose codec text
// the map knows by name (clock from its "/rate"). Frames per packet from
// that media's ptime (rounded, at least 1) when it is sane, else the row's
// default.
int call_media_audio_fmt(sdp_message_t *sdp, struct media_fmt *fmt)
{
    if (!fmt)
        return -1;
    memset(fmt, 0, sizeof *fmt);
    struct mg_item *row = nullptr;
    const char *rate = nullptr;
    sdp_media_t *med = nullptr;
    for (int i = 0; sdp && i < osip_list_size(&sdp->m_medias) && !row; i++) {
        med = sdp_media_at(sdp, i);
        if (!med || !med->m_media || strcasecmp(med->m_media, "audio") != 0)
            continue;
        for (int k = 0; k < osip_list_size(&med->m_payloads) && !row; k++) {
            const char *pt = static_cast<char *>(osip_list_get(&med->m_payloads, k));
            int n = sdp_leading_number(pt, 0, 127);
            if (n >= 0 && pt[strspn(pt, "0123456789")] == '\0')
                row = find_mg_item_by_pt(n);
        }
        for (int k = 0; k < osip_list_size(&med->a_attributes) && !row; k++) {
            sdp_attribute_t *attr = static_cast<sdp_attribute_t *>(osip_list_get(&med->a_attributes, k));
            if (!attr || !attr->a_att_field || !attr->a_att_value ||
                strcasecmp(attr->a_att_field, "rtpmap") != 0 || sdp_leading_number(attr->a_att_value, 0, INT32_MAX) < 0)
                continue;
            const char *codec = strchr(attr->a_att_value, ' ');
            if (!codec)
                continue;
            codec += strspn(codec, " ");
            row = find_mg_item_by_sdp(codec);
            if (row)
                rate = strchr(codec, '/');
        }
    }
    if (!row) {
        kwarn("No match codec with MG");
        return -1;
    }
    if (!rate)
        rate = strchr(row->sdp_name, '/');
    int ptime = 0;
    for (int k = 0; k < osip_list_size(&med->a_attributes); k++) {
        sdp_attribute_t *attr = static_cast<sdp_attribute_t *>(osip_list_get(&med->a_attributes, k));
        if (attr && attr->a_att_field && strcasecmp(attr->a_att_field, "ptime") == 0) {
            ptime = sdp_ptime_sane(sdp_leading_number(attr->a_att_value, 0, INT32_MAX));
            break;
        }
    }
    // The daemon's own name of the format; a row the daemon never listed
    // keeps the family name its formats begin with.
    fmt->name = row->matched_name ? row->matched_name : const_cast<char *>(row->mg_name);
    fmt->payload_type = (uint8_t)row->payload_type;
    fmt->clock = rate ? (uint32_t)strtoul(rate + 1, nullptr, 10) : 0;
    fmt->frame_bytes = (uint16_t)row->frame_bytes;
    fmt->frame_duration = (uint16_t)row->frame_duration;
    int d = row->frame_duration > 0 ? row->frame_duration : 1;
    if (ptime > 0) {
        int fpp = (ptime + d / 2) / d;
        fmt->frames_per_packet = (uint16_t)(fpp < 1 ? 1 : fpp);
    } else {
        fmt->frames_per_packet = (uint16_t)row->frames_per_packet;
    }
    return 0;
}

// A T.38 attribute number: decimal, hexadecimal after "0x", octal after a
// leading zero; limited to `max`.
static uint32_t t38_number(const char *text, uint32_t max)
{
    unsigned long v = strtoul(text, nullptr, 0);
    return v > max ? max : (uint32_t)v;
}

int get_t38_fmt_from_sdp(sdp_message_t *sdp, struct media_fmt *fmt)
{
    if (!sdp || !fmt)
        return -1;
    memset(fmt, 0, sizeof *fmt);
    for (int i = 0; i < osip_list_size(&sdp->m_medias); i++) {
        sdp_media_t *med = sdp_media_at(sdp, i);
        if (!med || !med->m_media || strcasecmp(med->m_media, "image") != 0)
            continue;
        for (int k = 0; k < osip_list_size(&med->a_attributes); k++) {
            sdp_attribute_t *attr = static_cast<sdp_attribute_t *>(osip_list_get(&med->a_attributes, k));
            if (!attr || !attr->a_att_field || !attr->a_att_value)
                continue;
            const char *name = attr->a_att_field;
            const char *value = attr->a_att_value;
            if (strcasecmp(name, "T38FaxVersion") == 0)
                fmt->payload_type = (uint8_t)t38_number(value, UINT8_MAX);
            else if (strcasecmp(name, "T38FaxFillBitRemoval") == 0)
                fmt->rate |= t38_number(value, UINT32_MAX) << 5;
            else if (strcasecmp(name, "T38FaxTranscodingJBIG") == 0)
                fmt->rate |= t38_number(value, UINT32_MAX) << 6;
            else if (strcasecmp(name, "T38FaxTranscodingMMR") == 0)
                fmt->rate |= t38_number(value, UINT32_MAX) << 7;
            else if (strcasecmp(name, "T38FaxRateManagement") == 0) {
                if (strcasecmp(value, "localTCF") == 0)
                    fmt->clock = 0;
                else if (strcasecmp(value, "transferredTCF") == 0)
                    fmt->clock = 1;
            } else if (strcasecmp(name, "T38FaxMaxBuffer") == 0)
                fmt->frame_bytes = (uint16_t)t38_number(value, UINT16_MAX);
            else if (strcasecmp(name, "T38FaxMaxDatagram") == 0)
                fmt->frame_samples = (uint16_t)t38_number(value, UINT16_MAX);
            else if (strcasecmp(name, "T38FaxUdpEC") == 0) {
                if (strcasecmp(value, "t38UDPFEC") == 0)
                    fmt->frames_per_packet = 1;
                else if (strcasecmp(value, "t38UDPRedundancy") == 0)
                    fmt->frames_per_packet = 0;
            }
        }
    }
    return 0;
}

// The T.38 format of a channel: the SDP's attributes, then our name, the
// caller's flag word as rate word and clock 1.
static int t38_fmt(sdp_message_t *sdp, uint32_t flag, struct media_fmt *fmt)
{
    if (get_t38_fmt_from_sdp(sdp, fmt) != 0)
        return -1;
    fmt->name = const_cast<char *>(T38_FMT_NAME);
    fmt->rate = flag;
    fmt->clock = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Addresses

// A dotted address or a name the resolver has cached, into *addr; -1 when
// neither. `lookup_ms` above 0 also allows one blocking lookup that long.
static int host_addr(struct app *app, const char *text, struct in_addr *addr, int64_t lookup_ms)
{
    char host[HOST_TEXT_MAX];
    if (!text || snprintf(host, sizeof host, "%s", text) >= (int)sizeof host)
        return -1;
    char *colon = strchr(host, ':');
    if (colon)
        *colon = '\0';
    if (!*host)
        return -1;
    if (inet_pton(AF_INET, host, addr) == 1)
        return 0;
    if (!app)
        return -1;
    uint32_t found = resolver_lookup(&app->resolver, host);
    if (found == 0 && lookup_ms > 0 && resolver_instant_go_ms(&app->resolver, host, &found, lookup_ms) != 0)
        found = 0;
    if (found == 0)
        return -1;
    addr->s_addr = found;
    return 0;
}

int sdp_c_addr_resolver(struct phone *phone, const char *host, struct in_addr *addr, struct alias *alias)
{
    if (!addr)
        return -1;
    addr->s_addr = 0;
    if (!host)
        return -1;
    struct app *app = phone ? static_cast<struct app *>(obj_find_parent(phone, "app")) : nullptr;
    if (host_addr(app, host, addr, SDP_ADDR_LOOKUP_MS) == 0)
        return 0;
    kwarn("get server domain %s error!", host);
    if (alias && alias->proxy && host_addr(app, alias->proxy, addr, 0) == 0)
        return 0;
    addr->s_addr = 0;
    return -1;
}

// ---------------------------------------------------------------------------
// Opening and closing

struct channel_info *call_get_channel_info(struct call *call)
{
    if (!call)
        return nullptr;
    return mg_get_channel_info(call_client(call), call->ses_id, (uint32_t)call->channel_id);
}

// Opens channel 1 of the call's session with the phone's server address in
// address 3. A failure closes the session again: its slot must not stay
// taken by a call without media.
static int open_channel(struct phone *phone, struct call *call)
{
    struct channel_req req;
    channel_req_init(&req, CALL_CHANNEL_ID, CHANNEL_MODE_FULL);
    if (phone) {
        req.addr[3] = phone->server_addr;
        req.addr[3].sin_family = AF_INET;
        req.ci.addr[3] = &req.addr[3];
    }
    if (mg_open_channel(call_client(call), call->ses_id, &req.ci, 0) == -1) {
        kwarn("open channel error!");
        mg_close_session(call_client(call), call->ses_id);
        call->ses_id = -1;
        return -1;
    }
    return 0;
}

int call_open_media(struct call *call)
{
    if (!call_line(call)) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    klog("open media");
    call->ses_id = mg_create_session(call_client(call), 0);
    call->channel_id = CALL_CHANNEL_ID;
    return open_channel(static_cast<struct phone *>(obj_find_parent(call, "phone")), call);
}

int phone_open_media(struct phone *phone, struct call *call)
{
    struct line *line = call_line(call);
    if (!line) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    if (!line->mg_client)
        return -1;
    klog("open media");
    call->ses_id = mg_create_session(line->mg_client, 0);
    if (call->ses_id < 0) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    klog("session id = %d", call->ses_id);
    call->channel_id = CALL_CHANNEL_ID;
    cipher_set_session_attrs(line, call);
    return open_channel(phone, call);
}

int call_close_media(struct call *call)
{
    if (!call)
        return 0;
    klog("call close media");
    mg_close_session(call_client(call), call->ses_id);
    call->ses_id = -1;
    return 0;
}

int phone_close_media(struct phone *, struct call *call)
{
    klog("CHECKPOINT");
    if (!call_line(call))
        return -1;
    klog("phone close media");
    mg_close_session(call_client(call), call->ses_id);
    call->ses_id = -1;
    return 0;
}

int phone_close_channel(struct phone *, struct call *call)
{
    if (!call_line(call)) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    if (mg_close_channel(call_client(call), call->ses_id, (uint32_t)call->channel_id) != 0) {
        kwarn("close channel error!");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Set-up

int phone_set_rfc2833_channel_info(struct phone *, struct call *call)
{
    klog("CHECKPOINT");
    int pt = call && call_line(call) ? get_sdp_payload_type(call->remote_sdp, "audio", "telephone-event") : -1;
    if (pt < 0) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    struct channel_req req;
    channel_req_init(&req, (uint32_t)call->channel_id, CHANNEL_MODE_EVENT);
    req.fmt.name = const_cast<char *>(RFC2833_FMT_NAME);
    req.fmt.payload_type = (uint8_t)pt;
    req.ci.fmt = &req.fmt;
    klog("name:%s payload type:%d", req.fmt.name, pt);
    return set_channel(call, &req);
}

int phone_set_channel_info(struct phone *phone, struct call *call)
{
    klog("CHECKPOINT");
    struct line *line = call_line(call);
    if (!line) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    cipher_set_session_attrs(line, call);
    if (!call->remote_sdp)
        return -1;
    struct channel_req req;
    channel_req_init(&req, (uint32_t)call->channel_id, CHANNEL_MODE_FULL);
    if (call_media_audio_fmt(call->remote_sdp, &req.fmt) != 0)
        return -1;
    req.ci.fmt = &req.fmt;
    struct media_end end;
    if (media_end_of(call->local_sdp, "audio", &end, 0)) {
        struct in_addr ip = dotted_addr(end.host);
        channel_req_addr(&req, 0, ip, end.port);
        channel_req_addr(&req, 1, ip, end.port < 0 ? 0 : end.port + 1);
    }
    remote_end(phone, call, "audio", &req, 2);
    if (set_channel(call, &req) != 0)
        return -1;
    phone_set_rfc2833_channel_info(phone, call);
    return 0;
}

int phone_init_media(struct phone *phone, struct call *call, int use_local_sdp, int leave_disabled)
{
    klog("phone init media");
    struct line *line = call_line(call);
    if (!line) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    cipher_set_session_attrs(line, call);
    sdp_message_t *made = use_local_sdp ? nullptr : call_line_answer(line, call->remote_sdp);
    sdp_message_t *codec_sdp = use_local_sdp ? call->local_sdp : made;
    struct channel_req req;
    channel_req_init(&req, (uint32_t)call->channel_id, CHANNEL_MODE_FULL);
    int rc = codec_sdp ? call_media_audio_fmt(codec_sdp, &req.fmt) : -1;
    if (made)
        sdp_message_free(made); // the format's name belongs to the codec map, not to it
    if (rc != 0 || remote_end(phone, call, "audio", &req, 2) != 0) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    req.ci.fmt = &req.fmt;
    if (set_channel(call, &req) != 0)
        return -1;
    if (!leave_disabled && set_mode(call, CALL_MEDIA_ON) != 0) {
        kwarn("enable media error!");
        return -1;
    }
    phone_set_rfc2833_channel_info(phone, call);
    return 0;
}

int phone_set_t38_channel_info(struct phone *phone, struct call *call, uint32_t flag)
{
    klog("CHECKPOINT");
    struct line *line = call_line(call);
    if (!line || !call->remote_sdp) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    cipher_set_session_attrs(line, call);
    struct channel_req req;
    channel_req_init(&req, (uint32_t)call->channel_id, CHANNEL_MODE_FULL);
    struct media_end remote;
    if (!media_end_of(call->remote_sdp, "image", &remote, 1) || remote.port <= 0)
        return -1;
    t38_fmt(call->remote_sdp, flag, &req.fmt);
    req.ci.fmt = &req.fmt;
    klog("name:%s", req.fmt.name);
    struct media_end local;
    if (!media_end_of(call->local_sdp, "image", &local, 0) || local.port <= 0)
        return -1;
    struct in_addr local_ip = dotted_addr(local.host);
    channel_req_addr(&req, 0, local_ip, local.port);
    channel_req_addr(&req, 1, local_ip, local.port + 1);
    remote_end(phone, call, "image", &req, 2);
    call->t38_flag = 0;
    if (set_channel(call, &req) != 0) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    klog("CHECKPOINT");
    return 0;
}

int phone_init_t38_media(struct phone *phone, struct call *call, int use_local_sdp, uint32_t flag)
{
    klog("phone init T38Fax media");
    struct line *line = call_line(call);
    if (!line)
        return -1;
    klog("%s", use_local_sdp ? "use local sdp" : "use remote sdp");
    sdp_message_t *fmt_sdp = use_local_sdp ? call->local_sdp : call->remote_sdp;
    if (!fmt_sdp)
        return -1;
    struct channel_req req;
    channel_req_init(&req, (uint32_t)call->channel_id, CHANNEL_MODE_FULL);
    t38_fmt(fmt_sdp, flag, &req.fmt);
    req.ci.fmt = &req.fmt;
    cipher_set_session_attrs(line, call);
    struct media_end remote;
    if (!media_end_of(call->remote_sdp, "image", &remote, 0) || remote.port <= 0)
        return -1;
    remote_end(phone, call, "image", &req, 2);
    call->t38_flag = 0;
    klog("fmt.name=%s", req.fmt.name);
    if (set_channel(call, &req) != 0)
        return -1;
    return set_mode(call, CALL_MEDIA_ON);
}

// ---------------------------------------------------------------------------
// Modes

int phone_enable_media(struct phone *, struct call *call)
{
    struct line *line = call_line(call);
    if (!line)
        return -1;
    klog("enable media");
    cipher_set_session_attrs(line, call);
    return set_mode(call, CALL_MEDIA_ON);
}

int phone_disable_media(struct phone *, struct call *call)
{
    if (!call_line(call)) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    if (set_mode(call, CALL_MEDIA_OFF) != 0) {
        kwarn("disable media error!");
        return -1;
    }
    return 0;
}

int phone_enable_media_conf(struct phone *, struct call *call)
{
    if (!call_line(call))
        return -1;
    if (set_mode(call, CALL_MEDIA_OFF) != 0) {
        kwarn("disable media error!");
        return -1;
    }
    if (set_mode(call, CALL_MEDIA_CONF) != 0) {
        kwarn("enable conference error!");
        return -1;
    }
    return 0;
}
