// Shared set-up of the SDP tests: an application record with a phone, a
// group and a line whose codec list comes from a gateway that lists
// "ulaw", "g729a" and "alaw" (so PCMU, G729 and PCMA, then telephone-event
// with obddtmf 1), a current call, and a media-gateway client whose one
// session holds the call's channel with a fixed local address, so that no
// daemon is needed. The o= clock is fixed.
#ifndef GW_TESTS_SDP_FIXTURE_H
#define GW_TESTS_SDP_FIXTURE_H

#include "app/app.h"
#include "gw_clock.h"
#include "line/line.h"
#include "line/line_sdp.h"
#include "mg/mgcli.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/group.h"
#include "sip/rfc3264.h"
#include "sip/sdp_ops.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace sdptest {

constexpr time_t kNow = 1700000000; // the o= clock of every test
inline time_t fixed_clock() { return kNow; }

// "a\nb\n" -> "a\r\nb\r\n": tables are written with plain line ends.
inline std::string crlf(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        if (*p == '\n')
            out += '\r';
        out += *p;
    }
    return out;
}

inline std::string text_of(sdp_message_t *sdp)
{
    if (!sdp)
        return "<null>";
    char *s = nullptr;
    if (sdp_message_to_str(sdp, &s) != 0 || !s)
        return "<unprintable>";
    std::string out(s);
    osip_free(s);
    return out;
}

// Parses an SDP text written with plain line ends; null when it does not parse.
inline sdp_message_t *parse(const char *text)
{
    sdp_message_t *sdp = nullptr;
    if (sdp_message_init(&sdp) != 0)
        return nullptr;
    if (sdp_message_parse(sdp, crlf(text).c_str()) != 0) {
        sdp_message_free(sdp);
        return nullptr;
    }
    return sdp;
}

// A gateway information with one "audio" device listing `formats`.
struct fake_gateway {
    struct mg_info info;
    struct device_info dev;
    std::vector<struct media_fmt> fmts;

    explicit fake_gateway(std::vector<const char *> names)
    {
        memset(&info, 0, sizeof info);
        memset(&dev, 0, sizeof dev);
        fmts.resize(names.size());
        for (size_t i = 0; i < names.size(); i++) {
            memset(&fmts[i], 0, sizeof fmts[i]);
            fmts[i].name = const_cast<char *>(names[i]);
            dev.fmt[i] = &fmts[i];
        }
        dev.kind = "audio";
        dev.nfmt = (int)names.size();
        info.ndev = 1;
        info.dev[0] = &dev;
    }
};

// A client that holds, in session `ses`, channel 1 with address 0 `ip:port`
// (as the daemon would after an opening); no connection behind it.
inline struct mgcli *fake_client(int ses, const char *ip, int port)
{
    struct mgcli *cli = static_cast<struct mgcli *>(calloc(1, sizeof *cli));
    cli->ops = &mgcli_ops;
    cli->fd = -1;
    struct mg_session *s = static_cast<struct mg_session *>(calloc(1, sizeof *s));
    s->client = cli;
    s->fd = -1;
    s->table.ses_id = ses;
    struct channel_info *ci = static_cast<struct channel_info *>(calloc(1, sizeof *ci));
    ci->channel_id = 1;
    ci->word1 = 1;
    ci->mode = 3;
    struct sockaddr_in *a = static_cast<struct sockaddr_in *>(calloc(1, sizeof *a));
    a->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a->sin_addr);
    a->sin_port = htons((uint16_t)port);
    ci->addr[0] = a;
    s->table.ch[0] = ci;
    s->table.nch = 1;
    cli->sessions[ses] = s;
    return cli;
}

class SdpTest : public ::testing::Test {
protected:
    struct app app;
    struct group group;
    struct line line;
    struct call *call = nullptr; // the line's current call, on the heap of the line
    fake_gateway gateway{{"ulaw", "g729a", "alaw"}};

    void SetUp() override
    {
        options_set_defaults();
        sdp_working_ptime_restore();
        sdp_clock = fixed_clock;
        memset(&app, 0, sizeof app);
        obj_header_init(&app.hdr, "app", nullptr, nullptr);
        obj_header_init(&app.phone.hdr, "phone", &app, nullptr);
        ASSERT_EQ(group_init(&group, &app.phone), 0);
        ASSERT_EQ(line_init(&line, &group), 0);
        line.mg_client = fake_client(0, "192.0.2.10", 20000);
        line.gateway_info = &gateway.info;
        call = static_cast<struct call *>(calloc(1, sizeof *call));
        call_init(call, &line);
        call->hdr.magic = OBJ_MAGIC_CREATE;
        call->ses_id = 0;
        call->channel_id = 1;
        line.cur_call = call;
    }

    void TearDown() override
    {
        line.gateway_info = nullptr;
        line_destroy(&line); // the call, the client and the codec list with it
        sdp_clock = gw_wall_seconds;
        sdp_working_ptime_restore();
        options_set_defaults();
    }

    // Rebuilds the line's codec list under the current settings.
    void codecs() { ASSERT_EQ(line_media_init(&line), 0); }
};

} // namespace sdptest

#endif
