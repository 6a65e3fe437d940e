// Fuzzes the SDP answer path: the input is an offer as it would come in an
// INVITE (its first byte picks the settings: bit 0 "obddtmf" 1, bit 1
// "fast-crypt", bit 2 the line's T.38 switch, bit 3 "alias-codec"). The
// offer is answered by the line and by the call, the channel set-up reads
// its codec, T.38 attributes and ptime, and the hold variant is made of it.
// Everything made must be freed; nothing may read outside what it was given.
#include "app/app.h"
#include "line/line.h"
#include "line/line_sdp.h"
#include "mg/mgcli.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/call_sdp.h"
#include "sip/group.h"
#include "sip/sdp_ops.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

static struct app fuzz_app;
static struct group fuzz_group;
static struct line fuzz_line;
static struct call fuzz_call;
static struct mg_info fuzz_info;
static struct device_info fuzz_dev;
static struct media_fmt fuzz_fmts[4];

// A client whose session 0 holds channel 1 at 192.0.2.10:20000, with no
// connection behind it: the answer path only reads the stored channel.
static struct mgcli *fake_client(void)
{
    struct mgcli *cli = (struct mgcli *)calloc(1, sizeof *cli);
    struct mg_session *s = (struct mg_session *)calloc(1, sizeof *s);
    struct channel_info *ci = (struct channel_info *)calloc(1, sizeof *ci);
    struct sockaddr_in *a = (struct sockaddr_in *)calloc(1, sizeof *a);
    cli->ops = &mgcli_ops;
    cli->fd = -1;
    s->client = cli;
    s->fd = -1;
    a->sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.10", &a->sin_addr);
    a->sin_port = htons(20000);
    ci->channel_id = 1;
    ci->addr[0] = a;
    s->table.ch[0] = ci;
    s->table.nch = 1;
    cli->sessions[0] = s;
    return cli;
}

static void set_up(void)
{
    setenv("GW_ROOT", "/nonexistent-gw-root", 1);
    obj_header_init(&fuzz_app.hdr, "app", nullptr, nullptr);
    obj_header_init(&fuzz_app.phone.hdr, "phone", &fuzz_app, nullptr);
    group_init(&fuzz_group, &fuzz_app.phone);
    line_init(&fuzz_line, &fuzz_group);
    const char *names[] = {"ulaw", "g729a", "alaw", "gsm"};
    for (int i = 0; i < 4; i++) {
        fuzz_fmts[i].name = (char *)names[i];
        fuzz_dev.fmt[i] = &fuzz_fmts[i];
    }
    fuzz_dev.kind = "audio";
    fuzz_dev.nfmt = 4;
    fuzz_info.ndev = 1;
    fuzz_info.dev[0] = &fuzz_dev;
    fuzz_line.gateway_info = &fuzz_info;
    fuzz_line.mg_client = fake_client();
}

static void free_sdp(sdp_message_t *sdp)
{
    if (!sdp)
        return;
    char *text = nullptr;
    if (sdp_message_to_str(sdp, &text) == 0)
        osip_free(text);
    sdp_message_free(sdp);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int ready;
    if (!ready) {
        set_up();
        ready = 1;
    }
    if (size < 1 || size > 65536)
        return 0;
    static int codecs_for = -1; // the "obddtmf" the codec list was built with
    gi_outband_dtmf_type = data[0] & 1;
    gi_fast_crypt = (data[0] >> 1) & 1;
    fuzz_line.t38_enable = (data[0] >> 2) & 1;
    gi_alias_codec = (data[0] >> 3) & 1;
    if (codecs_for != gi_outband_dtmf_type) {
        line_media_init(&fuzz_line);
        codecs_for = gi_outband_dtmf_type;
    }
    sdp_working_ptime_restore();

    // Parsed as a received body is: from its bytes, through the padded copy.
    sdp_message_t *offer = sdp_text_parse((const char *)data + 1, size - 1);
    if (!offer)
        return 0;

    call_init(&fuzz_call, &fuzz_line);
    fuzz_call.ses_id = 0;
    fuzz_call.channel_id = 1;
    fuzz_line.cur_call = &fuzz_call;

    free_sdp(line_create_local_sdp(&fuzz_line, offer));
    free_sdp(call_create_local_sdp(&fuzz_call, offer));
    is_t38(&fuzz_line, offer);
    struct media_fmt fmt;
    call_media_audio_fmt(offer, &fmt);
    get_t38_fmt_from_sdp(offer, &fmt);
    sdp_get_ptime(offer);
    get_sdp_payload_type(offer, "audio", "telephone-event");
    free_sdp(line_create_hold_sdp(offer));

    fuzz_line.cur_call = nullptr;
    sdp_message_free(offer);
    return 0;
}
