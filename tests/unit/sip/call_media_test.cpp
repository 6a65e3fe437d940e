// The call's media channel against tools/mgsim over real sockets: the exact
// request bytes of each operation for a table of negotiated codecs and T.38
// set-ups, the cipher attributes in order, nothing reaching the daemon after
// the close, no session slot kept by a failed opening, and the resolution of
// SDP host names. The expected bytes are built here from the protocol's
// layout, not with the client's encoders.
#include "../mg/mgsim_fixture.h"

#include "app/app.h"
#include "line/line.h"
#include "line/line_sdp.h"
#include "mg/mgcli.h"
#include "net/resolver.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/call_sdp.h"
#include "sip/group.h"
#include "sip/sdp_ops.h"

#include "gw_clock.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <fstream>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

// --- expected bytes ----------------------------------------------------------

struct wire {
    std::string hex;
    wire &u8(unsigned v)
    {
        char b[3];
        snprintf(b, sizeof b, "%02x", v & 0xff);
        hex += b;
        return *this;
    }
    wire &le16(unsigned v) { return u8(v).u8(v >> 8); }
    wire &le32(uint32_t v) { return le16(v & 0xffff).le16(v >> 16); }
    wire &text(const std::string &s)
    {
        for (unsigned char c : s)
            u8(c);
        return *this;
    }
    wire &name32(const std::string &s)
    {
        for (size_t i = 0; i < 32; i++)
            u8(i < s.size() ? (unsigned char)s[i] : 0);
        return *this;
    }
    // An address field: the IPv4 address and port in network order, or six
    // zero bytes for none.
    wire &sin(const std::string &ip, int port)
    {
        if (ip.empty()) {
            for (int i = 0; i < 6; i++)
                u8(0);
            return *this;
        }
        struct in_addr a;
        inet_pton(AF_INET, ip.c_str(), &a);
        const unsigned char *p = reinterpret_cast<const unsigned char *>(&a);
        return u8(p[0]).u8(p[1]).u8(p[2]).u8(p[3]).u8(port >> 8).u8(port);
    }
    wire &add(const wire &w)
    {
        hex += w.hex;
        return *this;
    }
};

struct fmt_row {
    const char *name;
    unsigned pt, rate, clock, frame_bytes, frame_samples, fpp, duration;
};

wire fmt_bytes(const fmt_row &f)
{
    wire w;
    w.name32(f.name).u8(f.pt).le32(f.rate).u8(0).le32(f.clock);
    w.le16(f.frame_bytes).le16(f.frame_samples).le16(f.fpp).le16(f.duration).u8(0);
    return w;
}

struct end {
    std::string ip;
    int port;
};

wire channel(uint8_t mode, const end (&a)[4], const fmt_row *f)
{
    wire w;
    w.le32(1).le32(1).u8(mode);
    for (const end &e : a)
        w.sin(e.ip, e.port);
    if (f)
        w.add(fmt_bytes(*f));
    return w;
}

std::string set_req(uint8_t mode, const end (&a)[4], const fmt_row *f)
{
    return wire().u8(5).le32(1).add(channel(mode, a, f)).hex;
}
std::string enable_req(int mode) { return wire().u8(7).le32(1).u8(mode).hex; }
std::string close_req() { return wire().u8(9).le32(1).hex; }
std::string attr_req(const std::string &name, const std::string &value)
{
    return wire().u8(15).u8(name.size()).text(name).u8(value.size()).text(value).hex;
}
std::string te_req(unsigned pt)
{
    fmt_row te = {"rfc2833", pt, 0, 0, 0, 0, 0, 0};
    end none[4] = {{"", 0}, {"", 0}, {"", 0}, {"", 0}};
    return set_req(0, none, &te);
}

const char *const kServer = "203.0.113.5";
const int kServerPort = 5060;

// --- fixture -------------------------------------------------------------------

class call_media_live : public mgsim_env {
protected:
    struct app app;
    struct group group;
    struct line line;
    struct call *call = nullptr;
    std::string local_ip;
    int local_port = 0;

    void SetUp() override
    {
        mgsim_env::SetUp();
        options_set_defaults();
        sdp_working_ptime_restore();
        memset(&app, 0, sizeof app);
        obj_header_init(&app.hdr, "app", nullptr, nullptr);
        obj_header_init(&app.phone.hdr, "phone", &app, nullptr);
        ASSERT_EQ(resolver_init(&app.resolver, &app), 0);
        app.phone.server_addr.sin_family = AF_INET;
        inet_pton(AF_INET, kServer, &app.phone.server_addr.sin_addr);
        app.phone.server_addr.sin_port = htons(kServerPort);
        ASSERT_EQ(group_init(&group, &app.phone), 0);
        ASSERT_EQ(line_init(&line, &group), 0);
        line.mg_addr = strdup("unix:/tmp/mg0");
        line.mg_client = create_mgcli(line.mg_addr);
        ASSERT_NE(line.mg_client, nullptr);
        line.gateway_info = mg_getinfo(line.mg_client);
        line_media_init(&line);
        call = static_cast<struct call *>(calloc(1, sizeof *call));
        call_init(call, &line);
        call->hdr.magic = OBJ_MAGIC_CREATE;
        line.cur_call = call;
    }

    void TearDown() override
    {
        line_destroy(&line);
        resolver_destroy(&app.resolver);
        if (app.resolver.fd >= 0)
            close(app.resolver.fd);
        options_set_defaults();
        sdp_working_ptime_restore();
        mgsim_env::TearDown();
    }

    // Opens the call's media and notes the local address mgsim gave it.
    void open()
    {
        ASSERT_EQ(phone_open_media(&app.phone, call), 0);
        struct channel_info *ci = call_get_channel_info(call);
        ASSERT_NE(ci, nullptr);
        ASSERT_NE(ci->addr[0], nullptr);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &ci->addr[0]->sin_addr, ip, sizeof ip);
        local_ip = ip;
        local_port = ntohs(ci->addr[0]->sin_port);
    }

    // The payload of every request after the hello, in the order mgsim read them.
    std::vector<std::string> raw_requests()
    {
        std::vector<std::string> out;
        std::regex code("\"code\": ([0-9]+)");
        std::regex raw("\"raw\": \"([0-9a-f]*)\"");
        for (const std::string &l : records()) {
            std::smatch c, r;
            if (std::regex_search(l, c, code) && c[1] != "1" && std::regex_search(l, r, raw))
                out.push_back(r[1]);
        }
        return out;
    }

    static sdp_message_t *parse(const std::string &text)
    {
        std::string crlf;
        for (char ch : text) {
            if (ch == '\n')
                crlf += '\r';
            crlf += ch;
        }
        sdp_message_t *sdp = nullptr;
        sdp_message_init(&sdp);
        if (sdp_message_parse(sdp, crlf.c_str()) != 0) {
            sdp_message_free(sdp);
            return nullptr;
        }
        return sdp;
    }

    std::string open_req() const
    {
        end a[4] = {{"", 0}, {"", 0}, {"", 0}, {kServer, kServerPort}};
        return wire().u8(3).add(channel(3, a, nullptr)).hex;
    }
};

// --- negotiated codecs -----------------------------------------------------

enum setup_kind {
    SET_AUDIO,   // phone_set_channel_info: remote codec, local and remote addresses
    INIT_AUDIO,  // phone_init_media from the stored local SDP, enabled
    INIT_QUIET,  // phone_init_media from the stored local SDP, left disabled
    SET_T38,     // phone_set_t38_channel_info
    INIT_T38,    // phone_init_t38_media from the remote SDP
};

struct codec_row {
    const char *name;
    setup_kind kind;
    uint32_t flag;      // T.38 flag word
    const char *remote; // the far end's SDP (session lines added)
    fmt_row fmt;        // expected format
    int te_pt;          // expected telephone-event type, -1: no telephone-event update
};

void PrintTo(const codec_row &r, std::ostream *os)
{
    *os << r.name;
}

#define REMOTE_AUDIO "m=audio 30000 RTP/AVP "
#define TE101 "a=rtpmap:101 telephone-event/8000\n"
#define T38_ATTRS                                                                                  \
    "a=T38FaxVersion:0\na=T38FaxRateManagement:transferredTCF\na=T38FaxMaxBuffer:0x100\n"          \
    "a=T38FaxMaxDatagram:320\na=T38FaxUdpEC:t38UDPRedundancy\na=T38FaxFillBitRemoval:1\n"

// name, kind, flag, remote media, format {name, pt, rate, clock, bytes, samples, fpp, ms}, te
const codec_row codec_rows[] = {
    {"g729_ptime_20_two_frames", SET_AUDIO, 0, REMOTE_AUDIO "18 101\n" TE101 "a=ptime:20\n",
     {"g729a", 18, 0, 8000, 10, 0, 2, 10}, 101},
    {"g729_ptime_25_three_frames", SET_AUDIO, 0, REMOTE_AUDIO "18\na=ptime:25\n",
     {"g729a", 18, 0, 8000, 10, 0, 3, 10}, -1},
    {"g729_no_ptime_row_default", SET_AUDIO, 0, REMOTE_AUDIO "18\n", {"g729a", 18, 0, 8000, 10, 0, 0, 10}, -1},
    {"g729_insane_ptime_row_default", SET_AUDIO, 0, REMOTE_AUDIO "18\na=ptime:6000000\n",
     {"g729a", 18, 0, 8000, 10, 0, 0, 10}, -1},
    {"first_payload_the_map_knows", SET_AUDIO, 0, REMOTE_AUDIO "96 18\na=rtpmap:96 opus/48000\n",
     {"g729a", 18, 0, 8000, 10, 0, 0, 10}, -1},
    {"g729_through_its_rtpmap", SET_AUDIO, 0, REMOTE_AUDIO "96\na=rtpmap:96 G729/8000\n",
     {"g729a", 18, 0, 8000, 10, 0, 0, 10}, -1},
    {"pcmu_ptime_20", SET_AUDIO, 0, REMOTE_AUDIO "0 96\na=rtpmap:96 telephone-event/8000\na=ptime:20\n",
     {"ulaw", 0, 0, 8000, 8, 0, 20, 1}, 96},
    {"gsm_the_daemon_never_listed_keeps_the_family_name", SET_AUDIO, 0, REMOTE_AUDIO "3\n",
     {"gsm", 3, 0, 8000, 33, 0, 0, 20}, -1},
    {"pcma_init_enabled", INIT_AUDIO, 0, REMOTE_AUDIO "8 101\n" TE101, {"alaw", 8, 0, 8000, 8, 0, 0, 1}, 101},
    {"init_left_disabled", INIT_QUIET, 0, REMOTE_AUDIO "0 101\n" TE101, {"ulaw", 0, 0, 8000, 8, 0, 0, 1}, 101},
    {"t38_flag_1", SET_T38, 1, "m=image 40000 udptl t38\n" T38_ATTRS, {"t38fax", 0, 1, 1, 256, 320, 0, 0}, -1},
    {"t38_flag_0_fec", SET_T38, 0, "m=image 40000 udptl t38\na=T38FaxUdpEC:t38UDPFEC\na=T38FaxVersion:3\n",
     {"t38fax", 3, 0, 1, 0, 0, 1, 0}, -1},
    {"t38_init_from_remote", INIT_T38, 1, "m=image 40000 udptl t38\n" T38_ATTRS,
     {"t38fax", 0, 1, 1, 256, 320, 0, 0}, -1},
};

class call_media_codec : public call_media_live, public ::testing::WithParamInterface<codec_row> {};

TEST_P(call_media_codec, requests_byte_for_byte)
{
    const codec_row &r = GetParam();
    int t38 = r.kind == SET_T38 || r.kind == INIT_T38;
    open();
    // The far end at 198.51.100.7; our SDP at the channel's address: the
    // offer of an outgoing call (SET_*), our answer to an incoming one (INIT_*).
    call->remote_sdp = parse(std::string("v=0\no=far 1 1 IN IP4 198.51.100.7\ns=-\n"
                                         "c=IN IP4 198.51.100.7\nt=0 0\n") + r.remote);
    ASSERT_NE(call->remote_sdp, nullptr);
    if (t38)
        call->local_sdp = line_create_t38_sdp(&line);
    else if (r.kind == SET_AUDIO)
        call->local_sdp = line_create_sdp(&line);
    else
        call->local_sdp = call_create_local_sdp(call, call->remote_sdp);
    ASSERT_NE(call->local_sdp, nullptr);

    int rc = -1;
    switch (r.kind) {
    case SET_AUDIO: rc = phone_set_channel_info(&app.phone, call); break;
    case INIT_AUDIO: rc = phone_init_media(&app.phone, call, 1, 0); break;
    case INIT_QUIET: rc = phone_init_media(&app.phone, call, 1, 1); break;
    case SET_T38: rc = phone_set_t38_channel_info(&app.phone, call, r.flag); break;
    case INIT_T38: rc = phone_init_t38_media(&app.phone, call, 0, r.flag); break;
    }
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(phone_enable_media(&app.phone, call), 0);
    EXPECT_EQ(phone_disable_media(&app.phone, call), 0);
    EXPECT_EQ(phone_close_channel(&app.phone, call), 0);
    EXPECT_EQ(phone_close_media(&app.phone, call), 0);
    EXPECT_EQ(call->ses_id, -1);
    EXPECT_EQ(call->t38_flag, 0);
    // after the close nothing reaches the daemon for this call
    EXPECT_EQ(phone_enable_media(&app.phone, call), -1);
    EXPECT_EQ(phone_set_channel_info(&app.phone, call), -1);
    EXPECT_EQ(phone_init_media(&app.phone, call, 1, 0), -1);
    EXPECT_EQ(phone_set_rfc2833_channel_info(&app.phone, call), -1);
    EXPECT_EQ(phone_close_channel(&app.phone, call), -1);
    EXPECT_EQ(call_get_channel_info(call), nullptr);

    end remote_rtp = {"198.51.100.7", t38 ? 40000 : 30000};
    end remote_rtcp = {remote_rtp.ip, remote_rtp.port + 1};
    end local_rtp = {local_ip, local_port}, local_rtcp = {local_ip, local_port + 1};
    bool with_local = r.kind == SET_AUDIO || r.kind == SET_T38;
    end addrs[4] = {with_local ? local_rtp : end{"", 0}, with_local ? local_rtcp : end{"", 0}, remote_rtp,
                    remote_rtcp};
    std::vector<std::string> want = {open_req(), set_req(3, addrs, &r.fmt)};
    if (r.kind == INIT_AUDIO || r.kind == INIT_T38)
        want.push_back(enable_req(1));
    if (r.te_pt >= 0)
        want.push_back(te_req((unsigned)r.te_pt));
    want.push_back(enable_req(1));
    want.push_back(enable_req(0));
    want.push_back(close_req());
    EXPECT_EQ(raw_requests(), want);
    // the session's connection closed with the media
    EXPECT_EQ(wait_count("\"event\": \"close\"", 1), 1);
}

INSTANTIATE_TEST_SUITE_P(call_media, call_media_codec, ::testing::ValuesIn(codec_rows),
                         param_name());

// --- cipher attributes ------------------------------------------------------

struct cipher_row {
    const char *name;
    int fast, vos, n2c, ecm;
    const char *key_line; // k= line of the far end's first media, or null
    std::vector<std::pair<std::string, std::string>> attrs; // in order
};

void PrintTo(const cipher_row &r, std::ostream *os)
{
    *os << r.name;
}

const cipher_row cipher_rows[] = {
    {"none", 0, 0, 0, 0, "X-ACrypt", {}},
    {"fast_acrypt", 1, 0, 0, 0, "X-ACrypt", {{"crypt", "X-ACrypt"}}},
    {"fast_other_key_empty", 1, 0, 0, 0, "prompt", {{"crypt", ""}}},
    {"fast_without_key_line", 1, 0, 0, 0, nullptr, {}},
    {"vos", 0, 1, 0, 0, nullptr, {{"callReferenceValue", "65"}, {"crypt", "VOS2000"}}},
    {"fast_then_vos", 1, 1, 0, 0, "X-ACrypt",
     {{"crypt", "X-ACrypt"}, {"callReferenceValue", "65"}, {"crypt", "VOS2000"}}},
    {"n2c", 0, 0, 1, 0, nullptr, {{"crypt", "N2C"}}},
    {"ecm", 0, 0, 0, 1, nullptr, {{"crypt", "ECM"}}},
    {"all_four_in_order", 1, 1, 1, 1, "X-ACrypt",
     {{"crypt", "X-ACrypt"}, {"callReferenceValue", "65"}, {"crypt", "VOS2000"}, {"crypt", "N2C"},
      {"crypt", "ECM"}}},
};

class call_media_cipher : public call_media_live, public ::testing::WithParamInterface<cipher_row> {};

// phone_open_media sets them before the opening, phone_enable_media before
// the mode.
TEST_P(call_media_cipher, attributes_in_order)
{
    const cipher_row &r = GetParam();
    gi_fast_crypt = r.fast;
    gi_vos_crypt = r.vos;
    gi_n2c_crypt = r.n2c;
    gi_ecm_crypt = r.ecm;
    call->vos_key = 65;
    std::string remote = "v=0\no=far 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\n"
                         "m=audio 30000 RTP/AVP 0\n";
    if (r.key_line)
        remote += std::string("k=") + r.key_line + "\n";
    call->remote_sdp = parse(remote);
    ASSERT_NE(call->remote_sdp, nullptr);
    open();
    EXPECT_EQ(phone_enable_media(&app.phone, call), 0);

    std::vector<std::string> attrs;
    for (const auto &a : r.attrs)
        attrs.push_back(attr_req(a.first, a.second));
    std::vector<std::string> want = attrs;
    want.push_back(open_req());
    want.insert(want.end(), attrs.begin(), attrs.end());
    want.push_back(enable_req(1));
    EXPECT_EQ(raw_requests(), want);
}

INSTANTIATE_TEST_SUITE_P(call_media, call_media_cipher, ::testing::ValuesIn(cipher_rows),
                         param_name());

// --- opening and closing -------------------------------------------------------

TEST_F(call_media_live, a_refused_opening_gives_its_session_back)
{
    control("refuse 3 no channel");
    // more attempts than a client has session slots
    for (int i = 0; i < MGCLI_MAX_SESSIONS + 4; i++) {
        EXPECT_EQ(phone_open_media(&app.phone, call), -1) << i;
        EXPECT_EQ(call->ses_id, -1) << i;
        EXPECT_EQ(call_open_media(call), -1) << i;
        EXPECT_EQ(call->ses_id, -1) << i;
    }
    for (int s = 0; s < MGCLI_MAX_SESSIONS; s++)
        EXPECT_EQ(line.mg_client->sessions[s], nullptr) << s;
    control("clear");
    ASSERT_EQ(call_open_media(call), 0);
    EXPECT_EQ(call->ses_id, 0);
    EXPECT_EQ(call->channel_id, 1);
    EXPECT_NE(call_get_channel_info(call), nullptr);
    EXPECT_EQ(call_close_media(call), 0);
    EXPECT_EQ(call->ses_id, -1);
}

TEST_F(call_media_live, call_open_media_sets_no_cipher_attributes)
{
    gi_n2c_crypt = 1;
    ASSERT_EQ(call_open_media(call), 0);
    EXPECT_EQ(raw_requests(), std::vector<std::string>{open_req()});
}

TEST_F(call_media_live, conference_is_off_then_conference_mode)
{
    open();
    EXPECT_EQ(phone_enable_media_conf(&app.phone, call), 0);
    EXPECT_EQ(raw_requests(), (std::vector<std::string>{open_req(), enable_req(0), enable_req(2)}));
}

TEST_F(call_media_live, a_call_without_media_never_reaches_the_daemon)
{
    // a new call has no session: it must not address session 0 of another call
    struct call other;
    call_init(&other, &line);
    ASSERT_EQ(other.ses_id, -1);
    open(); // session 0 belongs to `call`
    EXPECT_EQ(phone_enable_media(&app.phone, &other), -1);
    EXPECT_EQ(phone_close_channel(&app.phone, &other), -1);
    EXPECT_EQ(call_close_media(&other), 0);
    EXPECT_NE(call_get_channel_info(call), nullptr); // still open
    EXPECT_EQ(raw_requests(), std::vector<std::string>{open_req()});
    call_destroy(&other);
}

TEST_F(call_media_live, no_codec_the_map_knows_sends_nothing)
{
    open();
    call->local_sdp = line_create_sdp(&line);
    call->remote_sdp = parse("v=0\no=far 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\n"
                             "m=audio 30000 RTP/AVP 96 97\na=rtpmap:96 opus/48000\na=rtpmap:97 iLBC/8000\n");
    EXPECT_EQ(phone_set_channel_info(&app.phone, call), -1);
    EXPECT_EQ(phone_init_media(&app.phone, call, 0, 0), -1); // our answer to it matches nothing either
    EXPECT_EQ(raw_requests(), std::vector<std::string>{open_req()});
}

// --- addresses ------------------------------------------------------------------

class sdp_addr : public call_media_live {
protected:
    void SetUp() override
    {
        call_media_live::SetUp();
        std::ofstream(root + "/etc/resolv.conf") << "";
        std::ofstream(root + "/etc/hosts") << "192.0.2.77 media.test\n10.9.8.7 proxy.test\n";
        ASSERT_EQ(resolver_start(&app.resolver, "/etc/resolv.conf", "/etc/hosts"), 0);
    }

    std::string resolve(const char *host, struct alias *alias = nullptr, int *rc = nullptr)
    {
        struct in_addr a;
        a.s_addr = 0x01010101;
        int got = sdp_c_addr_resolver(&app.phone, host, &a, alias);
        if (rc)
            *rc = got;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, ip, sizeof ip);
        return ip;
    }
};

TEST_F(sdp_addr, dotted_and_cached_names_and_the_text_stays_whole)
{
    char text[] = "198.51.100.9:5004";
    EXPECT_EQ(resolve(text), "198.51.100.9");
    EXPECT_STREQ(text, "198.51.100.9:5004");
    EXPECT_EQ(resolve("media.test"), "192.0.2.77");
    EXPECT_EQ(resolve("media.test:7000"), "192.0.2.77");
}

TEST_F(sdp_addr, an_unknown_name_costs_the_bound_then_the_proxy)
{
    struct alias account;
    memset(&account, 0, sizeof account);
    account.proxy = strdup("proxy.test:5060");
    int rc = 0;
    int64_t t0 = gw_monotonic_ms();
    EXPECT_EQ(resolve("nowhere.test", &account, &rc), "10.9.8.7");
    int64_t took = gw_monotonic_ms() - t0;
    EXPECT_EQ(rc, 0);
    // no name server answers: the wait is the lookup's bound, not seconds
    EXPECT_GE(took, SDP_ADDR_LOOKUP_MS - 100);
    EXPECT_LT(took, 3000);
    // the proxy is taken dotted or cached only
    free(account.proxy);
    account.proxy = strdup("other.test");
    EXPECT_EQ(resolve("nowhere.test", &account, &rc), "0.0.0.0");
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(resolve(nullptr, &account, &rc), "0.0.0.0");
    EXPECT_EQ(rc, -1);
    free(account.proxy);
}

TEST_F(sdp_addr, the_channel_gets_the_resolved_name)
{
    open();
    call->local_sdp = line_create_sdp(&line);
    call->remote_sdp = parse("v=0\no=far 1 1 IN IP4 198.51.100.7\ns=-\nc=IN IP4 198.51.100.7\nt=0 0\n"
                             "m=audio 30000 RTP/AVP 0\nc=IN IP4 media.test\n");
    ASSERT_EQ(phone_set_channel_info(&app.phone, call), 0);
    fmt_row ulaw = {"ulaw", 0, 0, 8000, 8, 0, 0, 1};
    end a[4] = {{local_ip, local_port}, {local_ip, local_port + 1}, {"192.0.2.77", 30000}, {"192.0.2.77", 30001}};
    std::vector<std::string> got = raw_requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], set_req(3, a, &ulaw));
    // the remote SDP's own text is left as it was
    sdp_media_t *med = sdp_media_at(call->remote_sdp, 0);
    sdp_connection_t *c = static_cast<sdp_connection_t *>(osip_list_get(&med->c_connections, 0));
    EXPECT_STREQ(c->c_addr, "media.test");
}

} // namespace
