// rfc3264: codec negotiation context (see rfc3264.h).
#include "sip/rfc3264.h"

#include "runtime/klog.h"
#include "sip/sip_adapt.h"

#include <cstdio>

#include <cstdlib>
#include <cstring>
#include <strings.h>

// Keeps the local codecs in fixed arrays of slots and works out which of them a remote SDP media
// shares. Codecs enter through add_media or the add functions and belong to the context until it
// is reset or freed. osip_rfc3264_match_audio drives the lookup: it walks the remote payloads,
// gets the rtpmap of each from sdp_media_rtpmap_of and passes both on to find_in, which compares
// by name or by number. The results are borrowed pointers into the slots, so they must not be used
// after osip_rfc3264_reset_media or osip_rfc3264_free.
static int add_to(sdp_media_t **slots, sdp_media_t *med, int pos);
static void free_slots(sdp_media_t **slots);
static int rtpmap_names_match(const char *local, const char *remote);
static sdp_media_t *find_in(sdp_media_t **slots, const char *payload, const char *rtpmap,
                            int (*match)(const char *, const char *));

// The zeroed allocation is what makes the context empty: a null slot counts as a free one
// throughout.
int osip_rfc3264_init(struct osip_rfc3264 **ctx)
{
    if (ctx == nullptr)
        return -1;
    *ctx = (struct osip_rfc3264 *)calloc(1, sizeof(struct osip_rfc3264));
    return *ctx == nullptr ? -1 : 0;
}

static void free_slots(sdp_media_t **slots)
{
    for (int i = 0; i < RFC3264_SLOTS; i++) {
        if (slots[i] != nullptr)
            sdp_media_free(slots[i]);
        // Clearing the slot lets it be filled again and keeps a second reset from freeing the same
        // media twice.
        slots[i] = nullptr;
    }
}

int osip_rfc3264_reset_media(struct osip_rfc3264 *ctx)
{
    if (ctx == nullptr)
        return -1;
    free_slots(ctx->audio_medias);
    free_slots(ctx->video_medias);
    free_slots(ctx->t38_medias);
    free_slots(ctx->app_medias);
    return 0;
}

void osip_rfc3264_free(struct osip_rfc3264 *ctx)
{
    if (ctx == nullptr)
        return;
    // The slots own their media, so these go first; freeing the struct alone would leak them.
    osip_rfc3264_reset_media(ctx);
    free(ctx);
}

// Searches upward from pos without wrapping: with pos 98 only slots 98 and 99 are tried, and -1
// comes back even if slot 0 is free. On -1 the caller still owns med, which is why add_media frees
// it.
static int add_to(sdp_media_t **slots, sdp_media_t *med, int pos)
{
    if (med == nullptr)
        return -1;
    for (int i = pos < 0 ? 0 : pos; i < RFC3264_SLOTS; i++) {
        if (slots[i] == nullptr) {
            slots[i] = med;
            return 0;
        }
    }
    return -1;
}

int osip_rfc3264_add_audio_media(struct osip_rfc3264 *ctx, sdp_media_t *med, int pos)
{
    return ctx == nullptr ? -1 : add_to(ctx->audio_medias, med, pos);
}

int osip_rfc3264_add_video_media(struct osip_rfc3264 *ctx, sdp_media_t *med, int pos)
{
    return ctx == nullptr ? -1 : add_to(ctx->video_medias, med, pos);
}

int add_media(struct osip_rfc3264 *ctx, int payload_type, const char *name)
{
    if (ctx == nullptr || name == nullptr)
        return -1;
    sdp_media_t *med = nullptr;
    char pt[16];
    snprintf(pt, sizeof(pt), "%d", payload_type);
    if (sdp_media_init(&med) != 0 || med == nullptr) {
        kwarn("media init error!");
        return -1;
    }
    med->m_media = osip_strdup("audio");
    med->m_proto = osip_strdup("RTP/AVP");
    char *payload = osip_strdup(pt);
    if (med->m_media == nullptr || med->m_proto == nullptr || payload == nullptr ||
        osip_list_add(&med->m_payloads, payload, -1) < 0) {
        // The payload belongs to the media only once it is in the list. If the add failed or was
        // not reached, the list is empty and sdp_media_free would miss the string.
        if (payload != nullptr && osip_list_size(&med->m_payloads) == 0)
            osip_free(payload);
        sdp_media_free(med);
        kwarn("media init error!");
        return -1;
    }
    sdp_attribute_t *attr = nullptr;
    // Number, blank, name and final zero: payload 8 with PCMA/8000 needs 1 + 1 + 9 + 1 = 12 bytes.
    size_t vlen = strlen(pt) + 1 + strlen(name) + 1;
    char *value = (char *)osip_malloc(vlen);
    if (value == nullptr || sdp_attribute_init(&attr) != 0 || attr == nullptr) {
        // No attribute holds value yet, so it is freed by hand; once assigned to a_att_value it
        // goes with sdp_attribute_free.
        osip_free(value);
        sdp_media_free(med);
        kwarn("attribute init error!\n");
        return -1;
    }
    snprintf(value, vlen, "%s %s", pt, name);
    attr->a_att_field = osip_strdup("rtpmap");
    attr->a_att_value = value;
    if (attr->a_att_field == nullptr || osip_list_add(&med->a_attributes, attr, -1) < 0) {
        sdp_attribute_free(attr);
        sdp_media_free(med);
        kwarn("attribute init error!\n");
        return -1;
    }
    if (osip_rfc3264_add_audio_media(ctx, med, -1) != 0) {
        sdp_media_free(med);
        kwarn("media init error!");
        return -1;
    }
    return 0;
}

int osip_rfc3264_audio_count(const struct osip_rfc3264 *ctx)
{
    int n = 0;
    if (ctx == nullptr)
        return 0;
    // Every slot is looked at, because an add with a positive pos can leave gaps.
    for (int i = 0; i < RFC3264_SLOTS; i++)
        n += ctx->audio_medias[i] != nullptr;
    return n;
}

// Both texts start at the blank before the encoding name.
static int rtpmap_names_match(const char *local, const char *remote)
{
    size_t ll = strlen(local);
    size_t rl = strlen(remote);
    const char *shorter = ll <= rl ? local : remote;
    const char *longer = ll <= rl ? remote : local;
    // " PCMA" is a prefix of " PCMA/8000" and matches, while PCMA and PCMU do not. If both texts
    // carry a clock rate, it is compared too.
    if (strncasecmp(shorter, longer, strlen(shorter)) == 0)
        return 1;
    return str_n_cmp(local, remote, "723") || str_n_cmp(local, remote, "729");
}

static int rtpmap_exact(const char *local, const char *remote)
{
    return strcasecmp(local, remote) == 0;
}

// A given rtpmap decides alone: if no name matches, the result is null even when the payload
// numbers agree. Slots are searched in index order, so the lowest matching slot wins.
static sdp_media_t *find_in(sdp_media_t **slots, const char *payload, const char *rtpmap,
                            int (*match)(const char *, const char *))
{
    if (rtpmap != nullptr) {
        // Cutting at the blank leaves out the payload number, so a remote "101
        // telephone-event/8000" can match a local codec numbered 96.
        const char *remote = strchr(rtpmap, ' ');
        if (remote == nullptr)
            return nullptr;
        for (int i = 0; i < RFC3264_SLOTS; i++) {
            sdp_media_t *med = slots[i];
            if (med == nullptr)
                continue;
            for (int k = 0; k < osip_list_size(&med->a_attributes); k++) {
                sdp_attribute_t *attr = (sdp_attribute_t *)osip_list_get(&med->a_attributes, k);
                if (attr == nullptr || attr->a_att_field == nullptr ||
                    attr->a_att_value == nullptr || strcasecmp(attr->a_att_field, "rtpmap") != 0)
                    continue;
                const char *local = strchr(attr->a_att_value, ' ');
                if (local != nullptr && match(local, remote))
                    return med;
            }
        }
        return nullptr;
    }
    if (payload == nullptr)
        return nullptr;
    size_t plen = strlen(payload);
    for (int i = 0; i < RFC3264_SLOTS; i++) {
        sdp_media_t *med = slots[i];
        if (med == nullptr)
            continue;
        const char *pt = (const char *)osip_list_get(&med->m_payloads, 0);
        // The length test keeps payload 8 from matching 80.
        if (pt != nullptr && strlen(pt) == plen && strncasecmp(pt, payload, plen) == 0)
            return med;
    }
    return nullptr;
}

sdp_media_t *osip_rfc3264_find_audio(struct osip_rfc3264 *ctx, const char *payload,
                                     const char *rtpmap)
{
    return ctx == nullptr ? nullptr : find_in(ctx->audio_medias, payload, rtpmap, rtpmap_names_match);
}

sdp_media_t *osip_rfc3264_find_video(struct osip_rfc3264 *ctx, const char *payload,
                                     const char *rtpmap)
{
    return ctx == nullptr ? nullptr : find_in(ctx->video_medias, payload, rtpmap, rtpmap_exact);
}

const char *sdp_media_rtpmap_of(sdp_media_t *media, const char *payload)
{
    if (media == nullptr || payload == nullptr)
        return nullptr;
    size_t plen = strlen(payload);
    for (int k = 0; k < osip_list_size(&media->a_attributes); k++) {
        sdp_attribute_t *attr = (sdp_attribute_t *)osip_list_get(&media->a_attributes, k);
        if (attr == nullptr || attr->a_att_field == nullptr || attr->a_att_value == nullptr ||
            strcasecmp(attr->a_att_field, "rtpmap") != 0)
            continue;
        // Equality over plen characters proves the value is at least that long, so index plen is
        // still inside the string. The blank keeps payload 9 from taking the rtpmap of 97.
        if (strncmp(attr->a_att_value, payload, plen) == 0 && attr->a_att_value[plen] == ' ')
            return attr->a_att_value;
    }
    return nullptr;
}

int osip_rfc3264_match_audio(struct osip_rfc3264 *ctx, sdp_message_t *remote, int pos_media,
                             sdp_media_t **matched, int max)
{
    if (ctx == nullptr || remote == nullptr || matched == nullptr || max <= 0)
        return 0;
    sdp_media_t *media = (sdp_media_t *)osip_list_get(&remote->m_medias, pos_media);
    if (media == nullptr || media->m_media == nullptr || strcasecmp(media->m_media, "audio") != 0)
        return 0;
    int n = 0;
    for (int k = 0; k < osip_list_size(&media->m_payloads) && n < max; k++) {
        const char *pt = (const char *)osip_list_get(&media->m_payloads, k);
        if (pt == nullptr)
            continue;
        // A payload without an rtpmap passes null here, which makes find_in compare numbers; this
        // is how a bare 0 or 8 finds its codec.
        sdp_media_t *local = osip_rfc3264_find_audio(ctx, pt, sdp_media_rtpmap_of(media, pt));
        if (local == nullptr)
            continue;
        int seen = 0;
        // Two remote payloads can lead to one local codec, for instance two numbers mapped to the
        // same name. Only the n entries stored so far are compared, as the rest of matched is not
        // filled in.
        for (int j = 0; j < n; j++)
            seen |= matched[j] == local;
        if (!seen)
            matched[n++] = local;
    }
    return n;
}
