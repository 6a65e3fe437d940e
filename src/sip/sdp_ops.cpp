// sdp_ops: SDP operations shared by the line's offers and the call's
// answers (see sdp_ops.h).
#include "sip/sdp_ops.h"

#include "gw_clock.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/rfc3264.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Parses, builds and edits the SDP messages of calls and decides what an answer accepts. In
// sdp_answer_build, answer_prepare mirrors the offer with port 0, answer_match picks the media to
// answer and answer_complete writes the shared codecs into it; identity, port, key and the fmtp
// and ptime attributes follow. The helpers copy the strings they store, so offer, codec context
// and answer can be freed independently. Besides the clock pointer, the state kept between calls
// is the working ptime, which filter_sdp writes into audio media, so a new value has to be taken
// before the message is built.
#define SDP_MATCH_MAX RFC3264_SLOTS // codecs one answered media can list
#define TELEPHONE_EVENT "telephone-event"

// Source of the session id and version in sdp_set_identity. The pointer can be replaced, but it
// must not be null when that function runs.
sdp_clock_fn sdp_clock = gw_wall_seconds;

// The working ptime; until an answered offer sets it, the configured one.
static int working_ptime;
// Tells whether working_ptime counts. While it is 0, sdp_working_ptime reads gi_ptime on each call
// and so follows later changes to it.
static int working_ptime_taken;

static int answer_complete(sdp_media_t *med, sdp_media_t **matched, int n);
static int answer_dtmf_fallback(sdp_media_t *med, int dtmf_pt, int on_mline);
static int answer_only_dtmf(sdp_message_t *answer);
static sdp_message_t *answer_prepare(sdp_message_t *offer);
static int answer_match(const struct sdp_answer_req *req, sdp_media_t **matched, int *count);
static int media_index(sdp_message_t *sdp, sdp_media_t *med);

#define SDP_PARSE_PAD 8 // [bytes] zero bytes after a text handed to the library's parser

// ---------------------------------------------------------------------------
// Parsing

int sdp_text_parse_to(const char *text, size_t len, sdp_message_t **sdp)
{
    // Cleared first, so that a failure further down leaves the caller with null and not a stale
    // pointer.
    if (sdp)
        *sdp = nullptr;
    if (!text || !sdp)
        return SDP_PARSE_BAD;
    // The text ends at the first zero byte or at len, whichever comes first, so the input need not
    // be terminated.
    const char *nul = static_cast<const char *>(memchr(text, '\0', len));
    if (nul)
        len = (size_t)(nul - text);
    // The zeroed buffer supplies both the terminator and the padding: 100 bytes of text take 108.
    char *copy = static_cast<char *>(calloc(1, len + SDP_PARSE_PAD));
    if (!copy)
        return SDP_PARSE_NO_RECORD;
    memcpy(copy, text, len);
    sdp_message_t *made = nullptr;
    if (sdp_message_init(&made) != 0 || !made) {
        free(copy);
        return SDP_PARSE_NO_RECORD;
    }
    int rc = sdp_message_parse(made, copy);
    free(copy);
    if (rc != 0) {
        sdp_message_free(made);
        return SDP_PARSE_BAD;
    }
    *sdp = made;
    return 0;
}

// Gives up the reason for a failure: bad text and lack of memory both come back as null. The
// caller owns the message returned.
sdp_message_t *sdp_text_parse(const char *text, size_t len)
{
    sdp_message_t *sdp = nullptr;
    sdp_text_parse_to(text, len, &sdp);
    return sdp;
}

// ---------------------------------------------------------------------------
// The working ptime

int sdp_ptime_sane(int ptime)
{
    // Out-of-range values become 0 and are not clamped to the nearest limit, which lets
    // sdp_working_ptime_take use the result as a yes or no.
    return ptime >= SDP_PTIME_MIN && ptime <= SDP_PTIME_MAX ? ptime : 0;
}

int sdp_working_ptime(void)
{
    return working_ptime_taken ? working_ptime : gi_ptime;
}

void sdp_working_ptime_take(int ptime)
{
    // Dropped without a warning, since sdp_get_ptime returns 0 for an SDP that names no ptime. As
    // with an out-of-range value, the ptime taken before stays in force.
    if (ptime <= 0)
        return;
    if (!sdp_ptime_sane(ptime)) {
        kwarn("ptime %d out of range %d..%d: ignored", ptime, SDP_PTIME_MIN, SDP_PTIME_MAX);
        return;
    }
    working_ptime = ptime;
    working_ptime_taken = 1;
}

void sdp_working_ptime_restore(void)
{
    working_ptime_taken = 0;
    working_ptime = 0;
}

// ---------------------------------------------------------------------------
// Building blocks

int sdp_text_set(char **field, const char *value)
{
    // The copy is made before the old text is freed, so a failed allocation leaves the field as it
    // was, and value may even point into the old text. A null value clears the field. The field
    // must already hold null or a string from the osip allocator.
    char *copy = nullptr;
    if (value && !(copy = osip_strdup(value)))
        return -1;
    osip_free(*field);
    *field = copy;
    return 0;
}

sdp_media_t *sdp_media_at(sdp_message_t *sdp, int pos)
{
    // sdp_answer_build passes on the -1 of answer_match and counts on getting null back.
    if (!sdp || pos < 0)
        return nullptr;
    return static_cast<sdp_media_t *>(osip_list_get(&sdp->m_medias, pos));
}

// Compares addresses and does not look inside med. A null med gives -1, because the loop never
// starts.
static int media_index(sdp_message_t *sdp, sdp_media_t *med)
{
    for (int i = 0; med && i < osip_list_size(&sdp->m_medias); i++)
        if (sdp_media_at(sdp, i) == med)
            return i;
    return -1;
}

int sdp_media_attr_add(sdp_media_t *med, const char *field, const char *value)
{
    if (!med || !field)
        return -1;
    sdp_attribute_t *attr = nullptr;
    if (sdp_attribute_init(&attr) != 0 || !attr)
        return -1;
    // Until the list takes attr, it is freed here together with the fields already set; afterwards
    // the media owns it. A null value is accepted and gives an attribute without a value.
    if (sdp_text_set(&attr->a_att_field, field) != 0 || sdp_text_set(&attr->a_att_value, value) != 0 ||
        osip_list_add(&med->a_attributes, attr, -1) < 0) {
        sdp_attribute_free(attr);
        return -1;
    }
    return 0;
}

// Stores a copy, so callers may pass a stack buffer, as answer_dtmf_fallback does, or a string
// that belongs to another media.
int sdp_media_payload_add(sdp_media_t *med, const char *payload)
{
    char *copy = med && payload ? osip_strdup(payload) : nullptr;
    if (!copy)
        return -1;
    if (osip_list_add(&med->m_payloads, copy, -1) < 0) {
        osip_free(copy);
        return -1;
    }
    return 0;
}

int sdp_media_key_set(sdp_media_t *med, const char *keytype)
{
    if (!med || !keytype)
        return -1;
    sdp_key_t *key = nullptr;
    if (sdp_key_init(&key) != 0 || !key)
        return -1;
    if (sdp_text_set(&key->k_keytype, keytype) != 0) {
        sdp_key_free(key);
        return -1;
    }
    // The old key goes only when the new one is complete, so a failure leaves the media with the
    // key it had.
    if (med->k_key)
        sdp_key_free(med->k_key);
    med->k_key = key;
    return 0;
}

int sdp_leading_number(const char *text, int lo, int hi)
{
    if (!text)
        return -1;
    while (*text == ' ' || *text == '\t')
        text++;
    // The first character must be a digit because strtol would also accept a sign, and would
    // return 0 for text without a number.
    if (*text < '0' || *text > '9')
        return -1;
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // errno catches numbers too big for a long, and the limits catch the rest. Text after the
    // number is allowed: with limits 0 and 127, "101 telephone-event/8000" gives 101, while "200"
    // gives -1.
    if (errno != 0 || v < lo || v > hi)
        return -1;
    return (int)v;
}

// Fills the o=, s= and c= lines, using the current second as both session id and version. On -1
// some fields may already have changed, so the callers here discard the whole message.
int sdp_set_identity(sdp_message_t *sdp, const char *agent, struct in_addr addr)
{
    if (!sdp)
        return -1;
    char host[INET_ADDRSTRLEN];
    char now[24];
    inet_ntop(AF_INET, &addr, host, sizeof host);
    snprintf(now, sizeof now, "%lld", (long long)sdp_clock());
    const char *user = agent ? agent : SDP_USER_DEFAULT;
    const char *name = agent ? agent : SDP_SESSION_DEFAULT;

    // Set field by field rather than through the library's setters, which
    // overwrite without freeing.
    if (sdp_text_set(&sdp->o_username, user) != 0 || sdp_text_set(&sdp->o_sess_id, now) != 0 ||
        sdp_text_set(&sdp->o_sess_version, now) != 0 || sdp_text_set(&sdp->o_nettype, "IN") != 0 ||
        sdp_text_set(&sdp->o_addrtype, "IP4") != 0 || sdp_text_set(&sdp->o_addr, host) != 0 ||
        sdp_text_set(&sdp->s_name, name) != 0)
        return -1;
    sdp_connection_t *conn = nullptr;
    if (sdp_connection_init(&conn) != 0 || !conn)
        return -1;
    if (sdp_text_set(&conn->c_nettype, "IN") != 0 || sdp_text_set(&conn->c_addrtype, "IP4") != 0 ||
        sdp_text_set(&conn->c_addr, host) != 0) {
        sdp_connection_free(conn);
        return -1;
    }
    // The finished connection replaces the old one only now, so a failure above does not leave the
    // message with a half-filled c= line.
    if (sdp->c_connection)
        sdp_connection_free(sdp->c_connection);
    sdp->c_connection = conn;
    return 0;
}

// ---------------------------------------------------------------------------
// Operations of the SDP of a call

static int is_audio(const sdp_media_t *med)
{
    return med && med->m_media && strcasecmp(med->m_media, "audio") == 0;
}

// The first "rtpmap" of the media whose value contains `codec`, or null.
static sdp_attribute_t *rtpmap_with(sdp_media_t *med, const char *codec)
{
    for (int k = 0; med && k < osip_list_size(&med->a_attributes); k++) {
        sdp_attribute_t *attr = static_cast<sdp_attribute_t *>(osip_list_get(&med->a_attributes, k));
        if (attr && attr->a_att_field && attr->a_att_value &&
            strcasecmp(attr->a_att_field, "rtpmap") == 0 && strstr(attr->a_att_value, codec))
            return attr;
    }
    return nullptr;
}

// Appends without looking for existing attributes, so a second run on the same message would add
// fmtp and ptime again. A failed add is only logged, and the result is 0 in every case.
int filter_sdp(sdp_message_t *sdp)
{
    if (!sdp)
        return 0;
    int ptime = sdp_working_ptime();
    for (int i = 0; i < osip_list_size(&sdp->m_medias); i++) {
        sdp_media_t *med = sdp_media_at(sdp, i);
        if (!is_audio(med))
            continue;
        sdp_attribute_t *te = rtpmap_with(med, TELEPHONE_EVENT);
        if (te) {
            char text[32];
            // atoi stops at the blank, so "101 telephone-event/8000" becomes "101 0-15"; events 0
            // to 15 are the DTMF digits.
            snprintf(text, sizeof text, "%d 0-15", atoi(te->a_att_value));
            if (sdp_media_attr_add(med, "fmtp", text) != 0)
                kwarn("attribute init error!");
        }
        if (ptime > 0) {
            char text[16];
            snprintf(text, sizeof text, "%d", ptime);
            if (sdp_media_attr_add(med, "ptime", text) != 0)
                kwarn("attribute init error!");
        }
    }
    return 0;
}

int sdp_get_ptime(sdp_message_t *sdp)
{
    for (int i = 0; sdp && i < osip_list_size(&sdp->m_medias); i++) {
        sdp_media_t *med = sdp_media_at(sdp, i);
        if (!is_audio(med))
            continue;
        for (int k = 0; k < osip_list_size(&med->a_attributes); k++) {
            sdp_attribute_t *attr = static_cast<sdp_attribute_t *>(osip_list_get(&med->a_attributes, k));
            if (!attr || !attr->a_att_field || strcasecmp(attr->a_att_field, "ptime") != 0)
                continue;
            klog("ptime = %s", attr->a_att_value ? attr->a_att_value : "");
            // The upper limit is INT_MAX, so a large but readable ptime is returned as it stands;
            // the narrower range is applied by sdp_working_ptime_take. Zero or unreadable text
            // moves the search on to the next audio media.
            int ptime = sdp_leading_number(attr->a_att_value, 0, INT_MAX);
            if (ptime > 0)
                return ptime;
            break; // only the first ptime of a media counts
        }
    }
    return 0;
}

// The media type is compared ignoring case, but codec must appear in the rtpmap value with the
// same case. The first media with such an rtpmap decides: if its number is not within 0 to 127,
// the result is -1 and later media are not looked at.
int get_sdp_payload_type(sdp_message_t *sdp, const char *media, const char *codec)
{
    if (!sdp || !media || !codec)
        return -1;
    for (int i = 0; i < osip_list_size(&sdp->m_medias); i++) {
        sdp_media_t *med = sdp_media_at(sdp, i);
        if (!med || !med->m_media || strcasecmp(med->m_media, media) != 0)
            continue;
        sdp_attribute_t *attr = rtpmap_with(med, codec);
        if (attr)
            return sdp_leading_number(attr->a_att_value, 0, 127);
    }
    return -1;
}

// Returns 0 when there is no key to set, so only a failed key creation makes the answer fail. The
// key type is read from the first offered media, whichever one is being answered.
int sdp_set_acrypt_key(sdp_media_t *med, sdp_message_t *offer)
{
    if (!gi_fast_crypt || !med || !offer)
        return 0;
    sdp_media_t *first = sdp_media_at(offer, 0);
    const char *ktype = first && first->k_key ? first->k_key->k_keytype : nullptr;
    if (!ktype)
        return 0;
    klog("ls_ktype=%s", ktype);
    if (strcmp(ktype, SDP_ACRYPT_KEY) != 0)
        return 0;
    return sdp_media_key_set(med, SDP_ACRYPT_KEY);
}

int sdp_media_dropped(const sdp_media_t *med)
{
    return med && ((med->m_media && strcasecmp(med->m_media, "video") == 0) ||
                   (med->m_proto && strcasecmp(med->m_proto, "RTP/SAVP") == 0));
}

// Puts port 0 on every media it keeps, so the real port of the answered one has to be written
// after this call. Pointers to the removed media are dead afterwards.
int media_port_set(sdp_message_t *answer)
{
    if (!answer)
        return 0;
    int i = 0;
    while (i < osip_list_size(&answer->m_medias)) {
        sdp_media_t *med = sdp_media_at(answer, i);
        if (sdp_media_dropped(med)) {
            // Removing the entry only unlinks it; the media itself still has to be freed.
            osip_list_remove(&answer->m_medias, i);
            sdp_media_free(med);
            continue; // the next media moved into place i
        }
        if (med && sdp_text_set(&med->m_port, "0") != 0)
            kwarn("media init error!");
        i++;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// T.38

sdp_message_t *sdp_t38_build(const struct sockaddr_in *local, const char *agent, int key_line)
{
    // Declared ahead of the first goto, because C++ forbids jumping past an initialisation. The
    // null tells the fail path whether there is a message to free.
    sdp_message_t *sdp = nullptr;
    sdp_media_t *med = nullptr;
    char port[8];
    if (!local || sdp_message_init(&sdp) != 0 || !sdp)
        goto fail;
    snprintf(port, sizeof port, "%u", (unsigned)ntohs(local->sin_port));
    if (sdp_media_init(&med) != 0 || !med)
        goto fail;
    // The list add comes last in the chain, so in this branch the message does not own med yet and
    // it is freed separately. Later failures release it along with the message.
    if (sdp_text_set(&med->m_media, "image") != 0 || sdp_text_set(&med->m_port, port) != 0 ||
        sdp_text_set(&med->m_proto, "udptl") != 0 || sdp_media_payload_add(med, "t38") != 0 ||
        (key_line && sdp_media_key_set(med, SDP_ACRYPT_KEY) != 0) ||
        osip_list_add(&sdp->m_medias, med, -1) < 0) {
        sdp_media_free(med);
        goto fail;
    }
    if (sdp_text_set(&sdp->v_version, "0") != 0 || sdp_set_identity(sdp, agent, local->sin_addr) != 0 ||
        sdp_message_t_time_descr_add(sdp, osip_strdup("0"), osip_strdup("0")) != 0)
        goto fail;
    return sdp;
fail:
    kwarn("sdp message init error!");
    if (sdp)
        sdp_message_free(sdp);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The answer

// The answer before matching: v=0, a placeholder identity, t=0 0, and for
// each offered media one of the same type and protocol with port 0 and the
// offered formats (a rejected media must still list one).
static sdp_message_t *answer_prepare(sdp_message_t *offer)
{
    sdp_message_t *answer = nullptr;
    if (sdp_message_init(&answer) != 0 || !answer)
        return nullptr;
    if (sdp_text_set(&answer->v_version, "0") != 0 ||
        sdp_message_t_time_descr_add(answer, osip_strdup("0"), osip_strdup("0")) != 0)
        goto fail;
    // One media is made for each offered one, in the same order, so an index into the offer names
    // the same media in the answer. sdp_answer_build relies on this when it uses the position
    // found by answer_match.
    for (int i = 0; i < osip_list_size(&offer->m_medias); i++) {
        sdp_media_t *from = sdp_media_at(offer, i);
        sdp_media_t *med = nullptr;
        if (sdp_media_init(&med) != 0 || !med)
            goto fail;
        // Failures are gathered in bad so that one place frees med, which the answer does not own
        // yet. A missing type or protocol is written as "-" to keep the entry in position.
        int bad = sdp_text_set(&med->m_media, from && from->m_media ? from->m_media : "-") != 0 ||
                  sdp_text_set(&med->m_port, "0") != 0 ||
                  sdp_text_set(&med->m_proto, from && from->m_proto ? from->m_proto : "-") != 0;
        for (int k = 0; !bad && from && k < osip_list_size(&from->m_payloads); k++)
            bad = sdp_media_payload_add(med, static_cast<char *>(osip_list_get(&from->m_payloads, k))) != 0;
        if (bad || osip_list_add(&answer->m_medias, med, -1) < 0) {
            sdp_media_free(med);
            goto fail;
        }
    }
    return answer;
fail:
    sdp_message_free(answer);
    return nullptr;
}

// The index of the first offered media that shares audio codecs with the
// context, with those codecs in *matched, or -1. Media the answer drops
// (video, RTP/SAVP) are not answered: their port would be lost with them.
static int answer_match(const struct sdp_answer_req *req, sdp_media_t **matched, int *count)
{
    for (int i = 0; i < osip_list_size(&req->offer->m_medias); i++) {
        if (sdp_media_dropped(sdp_media_at(req->offer, i)))
            continue;
        // The matches fit into the array: each codec is listed once, and the context has
        // SDP_MATCH_MAX audio slots.
        int n = osip_rfc3264_match_audio(req->codecs, req->offer, i, matched, SDP_MATCH_MAX);
        if (n > 0) {
            *count = n;
            return i;
        }
    }
    *count = 0;
    return -1;
}

// The answered media lists exactly the matched codecs: their payloads and
// their attributes, in order.
static int answer_complete(sdp_media_t *med, sdp_media_t **matched, int n)
{
    // Removes the formats that answer_prepare copied from the offer. If 0, 8 and 101 were offered
    // and the codecs 0 and 101 matched, the media ends up listing 0 and 101. Each string is
    // fetched before its entry is removed, as it could not be reached for freeing afterwards.
    while (osip_list_size(&med->m_payloads) > 0) {
        char *pt = static_cast<char *>(osip_list_get(&med->m_payloads, 0));
        osip_list_remove(&med->m_payloads, 0);
        osip_free(pt);
    }
    for (int j = 0; j < n; j++) {
        sdp_media_t *codec = matched[j];
        for (int k = 0; k < osip_list_size(&codec->m_payloads); k++)
            if (sdp_media_payload_add(med, static_cast<char *>(osip_list_get(&codec->m_payloads, k))) != 0)
                return -1;
        for (int k = 0; k < osip_list_size(&codec->a_attributes); k++) {
            sdp_attribute_t *attr = static_cast<sdp_attribute_t *>(osip_list_get(&codec->a_attributes, k));
            if (attr && sdp_media_attr_add(med, attr->a_att_field, attr->a_att_value) != 0)
                return -1;
        }
    }
    return 0;
}

// Describes telephone-event under dtmf_pt, for example "101 telephone-event/8000" for 101. With
// on_mline 0 the number appears in the rtpmap alone and is not listed among the formats of the
// media.
static int answer_dtmf_fallback(sdp_media_t *med, int dtmf_pt, int on_mline)
{
    char text[48];
    snprintf(text, sizeof text, "%d " TELEPHONE_EVENT "/8000", dtmf_pt);
    if (sdp_media_attr_add(med, "rtpmap", text) != 0)
        return -1;
    if (!on_mline)
        return 0;
    snprintf(text, sizeof text, "%d", dtmf_pt);
    return sdp_media_payload_add(med, text);
}

// A sole media whose one attribute is a telephone-event rtpmap is the sign that no voice codec
// matched. Since attributes are counted, this must run before filter_sdp adds fmtp and ptime.
static int answer_only_dtmf(sdp_message_t *answer)
{
    if (osip_list_size(&answer->m_medias) != 1)
        return 0;
    sdp_media_t *med = sdp_media_at(answer, 0);
    return med && osip_list_size(&med->a_attributes) == 1 &&
           get_sdp_payload_type(answer, "audio", TELEPHONE_EVENT) >= 0;
}

sdp_message_t *sdp_answer_build(const struct sdp_answer_req *req)
{
    if (!req || !req->offer || !req->local)
        return nullptr;
    sdp_message_t *answer = answer_prepare(req->offer);
    if (!answer) {
        kwarn("sdp message init error!");
        return nullptr;
    }

    sdp_media_t *matched[SDP_MATCH_MAX];
    int count = 0;
    int pos = answer_match(req, matched, &count);
    // Without a match pos is -1 and answered is null, which the steps below test for.
    sdp_media_t *answered = sdp_media_at(answer, pos);
    if (answered && answer_complete(answered, matched, count) != 0) {
        kwarn("complete answer error!");
        goto fail;
    }
    // Checked after the matched codecs are in, so a telephone-event taken from the context keeps
    // the fallback from adding a second one.
    if (answered && gi_outband_dtmf_type == 1 &&
        get_sdp_payload_type(answer, "audio", TELEPHONE_EVENT) < 0 &&
        answer_dtmf_fallback(answered, req->dtmf_pt, req->dtmf_on_mline) != 0) {
        kwarn("attribute init error!");
        goto fail;
    }
    // When need_match is 0 the build goes on, and the answer returned rejects every media it keeps
    // with port 0.
    if (!answered && req->need_match) {
        kwarn("no match audio codec");
        goto fail;
    }
    if (answer_only_dtmf(answer)) {
        kwarn("only dtmf payload matched!");
        goto fail;
    }

    if (sdp_set_identity(answer, req->agent, req->local->sin_addr) != 0) {
        kwarn("sdp message init error!");
        goto fail;
    }
    // Positions may no longer line up with the offer after this, so the code below goes by the
    // answered pointer and not by pos.
    media_port_set(answer);
    // An offer made up only of video or RTP/SAVP media ends here, as nothing is left to list.
    if (osip_list_size(&answer->m_medias) == 0) {
        kwarn("no media found!");
        goto fail;
    }
    // Only the answered media is accepted; without one every media stays
    // rejected (port 0).
    if (answered && media_index(answer, answered) >= 0) {
        char port[8];
        snprintf(port, sizeof port, "%u", (unsigned)ntohs(req->local->sin_port));
        if (sdp_text_set(&answered->m_port, port) != 0 ||
            sdp_set_acrypt_key(answered, req->offer) != 0) {
            kwarn("sdp message init error!");
            goto fail;
        }
    }
    // Comes last so that its attributes follow those of the codecs. It also covers audio media
    // that stay rejected, which get a ptime when one is in force.
    filter_sdp(answer);
    return answer;
fail:
    sdp_message_free(answer);
    return nullptr;
}
