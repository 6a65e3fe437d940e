// line_sdp: the line's codec list, offers and answer (see line_sdp.h).
#include "line/line_sdp.h"

#include "line/line.h"
#include "mg/mg_map.h"
#include "mg/mgcli.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/call_sdp.h"
#include "sip/phone.h"
#include "sip/rfc3264.h"
#include "sip/sdp_ops.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

static sdp_message_t *offer_build(struct osip_rfc3264 *codecs, const struct sockaddr_in *local,
                                  const char *agent, int key_line);
static int offer_add_codec(sdp_message_t *sdp, sdp_media_t *codec, const char *port);
static const char *line_agent(struct line *line);
static const struct sockaddr_in *call_local_addr(struct call *call);
static const struct sockaddr_in *cur_call_local_addr(struct line *line, struct call **call);

static const char *line_agent(struct line *line)
{
    struct phone *phone = static_cast<struct phone *>(obj_find_parent(line, "phone"));
    return phone ? phone->user_agent : nullptr;
}

// Address 0 of the call's channel: the local RTP address and port.
static const struct sockaddr_in *call_local_addr(struct call *call)
{
    struct channel_info *ci = call ? call_get_channel_info(call) : nullptr;
    return ci ? ci->addr[0] : nullptr;
}

// The line's current call (*call) and its local RTP address, or null after
// a log line when there is no call or no channel.
static const struct sockaddr_in *cur_call_local_addr(struct line *line, struct call **call)
{
    *call = line ? line->cur_call : nullptr;
    if (!*call) {
        kwarn("current call is NULL");
        return nullptr;
    }
    const struct sockaddr_in *local = call_local_addr(*call);
    if (!local)
        kwarn("cannot get channel info");
    return local;
}

int line_media_init(struct line *line)
{
    if (!line || !line->codec_ctx)
        return 0;
    osip_rfc3264_reset_media(line->codec_ctx);
    mg_map_reset();
    struct mg_info *info = line->gateway_info;
    for (int d = 0; info && d < info->ndev; d++) {
        struct device_info *dev = info->dev[d];
        if (!dev || !dev->kind || strcasecmp(dev->kind, "audio") != 0)
            continue;
        for (int f = 0; f < dev->nfmt; f++) {
            struct mg_item *row = dev->fmt[f] ? mg_map_take(dev->fmt[f]->name) : nullptr;
            if (row)
                add_media(line->codec_ctx, row->payload_type, row->sdp_name);
        }
    }
    if (gi_outband_dtmf_type == 1)
        add_media(line->codec_ctx, gi_dtmf_pt, "telephone-event/8000");
    for (int i = 0; i < RFC3264_SLOTS; i++) {
        sdp_media_t *codec = line->codec_ctx->audio_medias[i];
        sdp_attribute_t *attr =
            codec ? static_cast<sdp_attribute_t *>(osip_list_get(&codec->a_attributes, 0)) : nullptr;
        if (attr && attr->a_att_value)
            klog("codec %d: %s", i, attr->a_att_value);
    }
    mg_map_print();
    return 0;
}

sdp_message_t *line_create_local_sdp(struct line *line, sdp_message_t *offer)
{
    return call_line_answer(line, offer);
}

// Appends one codec of the context: its first payload to the m= line of its
// media type (made at the local port when there is none yet) and its first
// attribute to that media. A codec without either is skipped.
static int offer_add_codec(sdp_message_t *sdp, sdp_media_t *codec, const char *port)
{
    const char *payload = static_cast<char *>(osip_list_get(&codec->m_payloads, 0));
    sdp_attribute_t *attr = static_cast<sdp_attribute_t *>(osip_list_get(&codec->a_attributes, 0));
    if (!payload || !attr || !codec->m_media)
        return 0;
    sdp_media_t *med = nullptr;
    for (int i = 0; i < osip_list_size(&sdp->m_medias) && !med; i++) {
        sdp_media_t *m = sdp_media_at(sdp, i);
        if (m && m->m_media && strcasecmp(m->m_media, codec->m_media) == 0) {
            klog("found same media!");
            med = m;
        }
    }
    if (!med) {
        if (sdp_media_init(&med) != 0 || !med)
            return -1;
        if (sdp_text_set(&med->m_media, codec->m_media) != 0 || sdp_text_set(&med->m_port, port) != 0 ||
            sdp_text_set(&med->m_proto, codec->m_proto ? codec->m_proto : "RTP/AVP") != 0 ||
            osip_list_add(&sdp->m_medias, med, -1) < 0) {
            sdp_media_free(med);
            return -1;
        }
    }
    if (sdp_media_payload_add(med, payload) != 0 ||
        sdp_media_attr_add(med, attr->a_att_field, attr->a_att_value) != 0)
        return -1;
    return 0;
}

// The audio offer from a codec context: audio codecs first, then video, each
// in slot order.
static sdp_message_t *offer_build(struct osip_rfc3264 *codecs, const struct sockaddr_in *local,
                                  const char *agent, int key_line)
{
    sdp_message_t *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0 || !sdp) {
        kwarn("sdp message init error!");
        return nullptr;
    }
    char port[8];
    snprintf(port, sizeof port, "%u", (unsigned)ntohs(local->sin_port));
    sdp_media_t **kinds[] = {codecs ? codecs->audio_medias : nullptr,
                             codecs ? codecs->video_medias : nullptr};
    for (sdp_media_t **slots : kinds) {
        for (int i = 0; slots && i < RFC3264_SLOTS; i++) {
            if (slots[i] && offer_add_codec(sdp, slots[i], port) != 0) {
                kwarn("sdp message init error!");
                sdp_message_free(sdp);
                return nullptr;
            }
        }
    }
    sdp_media_t *first = sdp_media_at(sdp, 0);
    if (sdp_text_set(&sdp->v_version, "0") != 0 || sdp_set_identity(sdp, agent, local->sin_addr) != 0 ||
        (key_line && first && sdp_media_key_set(first, SDP_ACRYPT_KEY) != 0) ||
        sdp_message_t_time_descr_add(sdp, osip_strdup("0"), osip_strdup("0")) != 0) {
        kwarn("sdp message init error!");
        sdp_message_free(sdp);
        return nullptr;
    }
    filter_sdp(sdp);
    return sdp;
}

sdp_message_t *line_create_sdp_with_call(struct line *line, struct call *call)
{
    if (!line || !call) {
        kwarn("current call is NULL");
        return nullptr;
    }
    const struct sockaddr_in *local = call_local_addr(call);
    if (!local) {
        kwarn("get channel info error!");
        return nullptr;
    }
    return offer_build(call_sdp_codecs(line, call->alias), local, line_agent(line), 0);
}

sdp_message_t *line_create_sdp(struct line *line)
{
    struct call *call;
    const struct sockaddr_in *local = cur_call_local_addr(line, &call);
    if (!local)
        return nullptr;
    return offer_build(call_sdp_codecs(line, call->alias), local, line_agent(line), gi_fast_crypt);
}

sdp_message_t *line_create_t38_sdp(struct line *line)
{
    struct call *call;
    const struct sockaddr_in *local = cur_call_local_addr(line, &call);
    if (!local)
        return nullptr;
    sdp_message_t *sdp = sdp_t38_build(local, line_agent(line), gi_fast_crypt);
    if (sdp)
        call->t38_flag = 1;
    return sdp;
}

sdp_message_t *line_create_hold_sdp(sdp_message_t *stored)
{
    if (!stored || !stored->o_sess_version) {
        kwarn("sdp message init error!");
        return nullptr;
    }
    sdp_message_t *hold = nullptr;
    if (sdp_message_clone(stored, &hold) != 0 || !hold) {
        kwarn("sdp message init error!");
        return nullptr;
    }
    unsigned long long v = strtoull(stored->o_sess_version, nullptr, 10);
    char next[24], after[24];
    snprintf(next, sizeof next, "%llu", v + 1);
    snprintf(after, sizeof after, "%llu", v + 2);

    sdp_connection_t *conn = nullptr;
    int bad = sdp_text_set(&hold->o_sess_version, next) != 0 || sdp_connection_init(&conn) != 0 || !conn;
    if (!bad) {
        bad = sdp_text_set(&conn->c_nettype, "IN") != 0 || sdp_text_set(&conn->c_addrtype, "IP4") != 0 ||
              sdp_text_set(&conn->c_addr, "0.0.0.0") != 0;
        if (hold->c_connection)
            sdp_connection_free(hold->c_connection);
        hold->c_connection = conn;
    }
    sdp_media_t *first = sdp_media_at(hold, 0);
    if (bad || (first && sdp_media_attr_add(first, "sendonly", nullptr) != 0) ||
        sdp_text_set(&stored->o_sess_version, after) != 0) {
        kwarn("sdp message init error!");
        sdp_message_free(hold);
        return nullptr;
    }
    return hold;
}
