// call_sdp: SDP answers of calls (see call_sdp.h).
#include "sip/call_sdp.h"

#include "line/line.h"
#include "mg/mg_proto.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/phone.h"
#include "sip/sdp_ops.h"

#include <cstring>
#include <strings.h>

static const char *call_agent(struct call *call)
{
    struct phone *phone = static_cast<struct phone *>(obj_find_parent(call, "phone"));
    return phone ? phone->user_agent : nullptr;
}

static struct line *call_line(struct call *call)
{
    return static_cast<struct line *>(obj_find_parent(call, "line"));
}

static const struct sockaddr_in *call_local_addr(struct call *call)
{
    struct channel_info *ci = call_get_channel_info(call);
    return ci ? ci->addr[0] : nullptr;
}

struct osip_rfc3264 *call_sdp_codecs(struct line *line, struct alias *alias)
{
    if (gi_alias_codec && alias && alias->codecs)
        return alias->codecs;
    return line ? line->codec_ctx : nullptr;
}

int is_t38(struct line *line, sdp_message_t *sdp)
{
    if (!line || !line->t38_enable || !sdp)
        return 0;
    for (int i = 0; i < osip_list_size(&sdp->m_medias); i++) {
        sdp_media_t *med = sdp_media_at(sdp, i);
        if (med && med->m_media && strcasecmp(med->m_media, "image") == 0)
            return 1;
    }
    return 0;
}

sdp_message_t *call_create_t38_sdp(struct call *call)
{
    const struct sockaddr_in *local = call ? call_local_addr(call) : nullptr;
    if (!local) {
        kwarn("cannot get channel info");
        return nullptr;
    }
    sdp_message_t *sdp = sdp_t38_build(local, call_agent(call), gi_fast_crypt);
    if (sdp)
        call->t38_flag = 1;
    return sdp;
}

sdp_message_t *call_create_local_sdp(struct call *call, sdp_message_t *offer)
{
    if (!call || !offer)
        return nullptr;
    sdp_working_ptime_take(sdp_get_ptime(offer));
    struct line *line = call_line(call);
    if (is_t38(line, offer))
        return call_create_t38_sdp(call);
    const struct sockaddr_in *local = call_local_addr(call);
    if (!local)
        return nullptr;

    struct sdp_answer_req req;
    memset(&req, 0, sizeof req);
    req.codecs = call_sdp_codecs(line, call->alias);
    req.offer = offer;
    req.local = local;
    req.agent = call_agent(call);
    req.dtmf_pt = call->dtmf_pt;
    req.dtmf_on_mline = 1;
    req.need_match = 0;
    return sdp_answer_build(&req);
}

sdp_message_t *call_line_answer(struct line *line, sdp_message_t *offer)
{
    if (!line || !offer)
        return nullptr;
    struct call *call = line->cur_call;
    const struct sockaddr_in *local = call ? call_local_addr(call) : nullptr;
    if (!local)
        return nullptr;
    sdp_working_ptime_take(sdp_get_ptime(offer));
    struct sdp_answer_req req;
    memset(&req, 0, sizeof req);
    req.codecs = call_sdp_codecs(line, call->alias);
    req.offer = offer;
    req.local = local;
    req.agent = call_agent(call);
    req.dtmf_pt = gi_dtmf_pt;
    req.dtmf_on_mline = 0;
    req.need_match = 1;
    return sdp_answer_build(&req);
}
