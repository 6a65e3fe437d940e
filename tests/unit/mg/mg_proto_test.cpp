/*
 * Checks the binary protocol spoken with the daemon in both directions. Small builders put the
 * expected bytes together without using the encoders under test: integers low byte first, names in
 * 32-byte fields, addresses in network order. Requests and records are compared with those bytes,
 * and then decoded, shortened and copied to check lengths, ownership and failure results. The last
 * group sends packets through a socket pair, where a two-byte length precedes the payload, and
 * covers long, empty, broken-off and stalled input.
 */
#include "mg/mg_proto.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<uint8_t> bytes;

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes name32(const char *name)
{
    // Shorter names are padded with zeros. A name of 32 characters or more fills the field and
    // leaves no terminator.
    bytes b(32, 0);
    memcpy(b.data(), name, strnlen(name, 32));
    return b;
}

bytes le32(uint32_t v)
{
    // Built by shifting, so the expected bytes do not depend on the byte order of the machine
    // running the test.
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

bytes le16(uint32_t v)
{
    return {(uint8_t)v, (uint8_t)(v >> 8)};
}

// The 51 bytes of a format as the daemon sees them.
bytes fmt_bytes(const char *name, uint8_t pt, uint32_t rate, uint32_t clock, uint16_t fb,
                uint16_t fs, uint16_t fpp, uint16_t dur)
{
    // The sizes add up as 32 + 1 + 4 + 1 + 4 + 2 + 2 + 2 + 2 + 1 = 51. The two zeros are the
    // reserved bytes at offsets 37 and 50.
    return cat({name32(name), {pt}, le32(rate), {0}, le32(clock), le16(fb), le16(fs),
                le16(fpp), le16(dur), {0}});
}

bytes sin_bytes(const char *ip, uint16_t port)
{
    bytes b(6, 0);
    in_addr a;
    inet_aton(ip, &a);
    // inet_aton has already stored the address in network order. The port follows with its high
    // byte first, unlike the other integers: 5060 becomes 0x13 0xC4.
    memcpy(b.data(), &a.s_addr, 4);
    b[4] = (uint8_t)(port >> 8);
    b[5] = (uint8_t)port;
    return b;
}

sockaddr_in *make_sin(const char *ip, uint16_t port)
{
    // On the heap because channel_info_free releases the addresses of a record. A test that does
    // not put the result into a record frees it itself.
    sockaddr_in *s = (sockaddr_in *)calloc(1, sizeof *s);
    s->sin_family = AF_INET;
    inet_aton(ip, &s->sin_addr);
    s->sin_port = htons(port);
    return s;
}

// The wire form of an absent address.
const bytes zero6(6, 0);

// ---- requests: golden bytes -------------------------------------------------

struct fixture_channel {
    media_fmt fmt;
    channel_info open;   // the opening: id 1, mode 3, only address 3
    channel_info full;   // every address and a format
    fixture_channel()
    {
        memset(&fmt, 0, sizeof fmt);
        // A heap copy, since media_fmt_free in the destructor releases the name.
        fmt.name = strdup("g729a");
        fmt.payload_type = 18;
        fmt.clock = 8000;
        fmt.frame_bytes = 10;
        fmt.frames_per_packet = 2;
        fmt.frame_duration = 10;
        memset(&open, 0, sizeof open);
        open.channel_id = 1;
        open.word1 = 1;
        open.mode = 3;
        // Addresses 0 to 2 stay null and are sent as zeros.
        open.addr[3] = make_sin("10.0.0.9", 5060);
        memset(&full, 0, sizeof full);
        full.channel_id = 1;
        full.word1 = 1;
        full.mode = 3;
        full.addr[0] = make_sin("127.0.0.1", 20000);
        full.addr[1] = make_sin("127.0.0.1", 20001);
        full.addr[2] = make_sin("192.168.1.7", 30000);
        full.addr[3] = make_sin("192.168.1.7", 30001);
        full.fmt = (media_fmt *)calloc(1, sizeof(media_fmt));
        // The format is copied with its name, so that freeing fmt and full does not release the
        // same string twice.
        media_fmt_copy(full.fmt, &fmt);
    }
    ~fixture_channel()
    {
        media_fmt_free(&fmt);
        channel_info_free(&open);
        channel_info_free(&full);
    }
};

bytes open_ci_bytes()
{
    // 4 + 4 + 1 + 4 * 6 = 33 bytes. Without a format the record ends here; no byte marks its
    // absence.
    return cat({le32(1), le32(1), {3}, zero6, zero6, zero6, sin_bytes("10.0.0.9", 5060)});
}

bytes full_ci_bytes()
{
    // The 33 bytes of the fixed part and 51 of the format make 84.
    return cat({le32(1), le32(1), {3}, sin_bytes("127.0.0.1", 20000),
                sin_bytes("127.0.0.1", 20001), sin_bytes("192.168.1.7", 30000),
                sin_bytes("192.168.1.7", 30001),
                fmt_bytes("g729a", 18, 0, 8000, 10, 0, 2, 10)});
}

TEST(mg_proto, request_golden_bytes)
{
    fixture_channel f;
    const uint8_t dtmf[2] = {101, '5'};
    mg_event ev = {MG_EVENT_DTMF, 0, 1, 2, dtmf};
    struct row {
        const char *name;
        int len;
        bytes want;
    };
    uint8_t b[9][MG_REQ_BUF];
    // The encoders leave reserved bytes alone, so the buffers have to be zero for the comparison
    // to hold.
    memset(b, 0, sizeof b);
    // The requests are built while this table is initialized: a row holds the returned length and
    // the bytes expected in the buffer with the same index, so rows and buffers have to stay in
    // step. Channel 0x01020304 shows the byte order, as it appears as 4, 3, 2, 1. Attribute names
    // and values carry a one-byte length each, so an empty value is a single 0.
    const row rows[] = {
        {"hello", mg_build_info(b[0], MG_REQ_BUF), {1}},
        {"open without format", mg_build_open_channel(b[1], MG_REQ_BUF, &f.open),
         cat({{3}, open_ci_bytes()})},
        {"set with format", mg_build_set_channel_info(b[2], MG_REQ_BUF, 1, &f.full),
         cat({{5}, le32(1), full_ci_bytes()})},
        {"enable on", mg_build_set_channel_enable(b[3], MG_REQ_BUF, 1, 1), {7, 1, 0, 0, 0, 1}},
        {"enable conference", mg_build_set_channel_enable(b[4], MG_REQ_BUF, 0x01020304, 2),
         {7, 4, 3, 2, 1, 2}},
        {"close", mg_build_close_channel(b[5], MG_REQ_BUF, 1), {9, 1, 0, 0, 0}},
        {"dtmf event", mg_build_send_event(b[6], MG_REQ_BUF, &ev),
         {13, 6, 1, 0, 0, 0, 2, 0, 101, '5'}},
        {"crypt empty", mg_build_set_session_attr(b[7], MG_REQ_BUF, "crypt", ""),
         {15, 5, 'c', 'r', 'y', 'p', 't', 0}},
        {"dtmfstart", mg_build_set_session_attr(b[8], MG_REQ_BUF, "dtmfstart", "1"),
         cat({{15, 9}, bytes({'d', 't', 'm', 'f', 's', 't', 'a', 'r', 't'}), {1, '1'}})},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const row &r = rows[i];
        // Has to stop the test on a mismatch, because the next line uses the length as the end of
        // a range and a refused request has -1.
        ASSERT_EQ(r.len, (int)r.want.size()) << r.name;
        EXPECT_EQ(bytes(b[i], b[i] + r.len), r.want) << r.name;
    }
}

TEST(mg_proto, request_sizes_by_kind)
{
    fixture_channel f;
    uint8_t b[MG_REQ_BUF];
    // One request byte and the record make 1 + 33 = 34 and 1 + 84 = 85. Setting the information
    // puts a four-byte channel number between them, hence 38 and 89.
    EXPECT_EQ(mg_build_open_channel(b, sizeof b, &f.open), 34);
    EXPECT_EQ(mg_build_open_channel(b, sizeof b, &f.full), 85);
    EXPECT_EQ(mg_build_set_channel_info(b, sizeof b, 1, &f.open), 38);
    EXPECT_EQ(mg_build_set_channel_info(b, sizeof b, 1, &f.full), 89);
}

TEST(mg_proto, requests_that_do_not_fit_are_refused)
{
    uint8_t b[MG_REQ_BUF + 8];
    memset(b, 0xEE, sizeof b);
    uint8_t data[300] = {0};
    // The event header takes 1 + 1 + 4 + 2 = 8 bytes, so 248 bytes of data fill the 256 exactly
    // and 249 are one too many.
    mg_event ev = {MG_EVENT_DTMF, 0, 1, 248, data};
    EXPECT_EQ(mg_build_send_event(b, MG_REQ_BUF, &ev), 256);
    ev.len = 249;
    EXPECT_EQ(mg_build_send_event(b, MG_REQ_BUF, &ev), -1);

    memset(b, 0xEE, sizeof b);
    // 1 + 1 + 200 + 1 + 54 = 257 bytes, one over the limit. A value of 53 characters fits exactly.
    EXPECT_EQ(mg_build_set_session_attr(b, MG_REQ_BUF, std::string(200, 'n').c_str(),
                                        std::string(54, 'v').c_str()), -1);
    EXPECT_EQ(mg_build_set_session_attr(b, MG_REQ_BUF, std::string(200, 'n').c_str(),
                                        std::string(53, 'v').c_str()), 256);
    // The stated size leaves enough room, but a name of 256 characters cannot be expressed in a
    // one-byte length.
    EXPECT_EQ(mg_build_set_session_attr(b, 1024, std::string(256, 'n').c_str(), ""), -1);
    // nothing is written past the request buffer
    for (int i = MG_REQ_BUF; i < MG_REQ_BUF + 8; i++)
        EXPECT_EQ(b[i], 0xEE);
}

// ---- media formats and addresses --------------------------------------------------

TEST(mg_proto, format_round_trip_and_layout)
{
    media_fmt f;
    memset(&f, 0, sizeof f);
    f.name = (char *)"ulaw";
    f.payload_type = 0;
    // Needs the third byte of its field, so an encoder that wrote 16 bits would be caught.
    f.rate = 65536;
    f.clock = 8000;
    f.frame_bytes = 8;
    f.frame_samples = 8;
    f.frames_per_packet = 20;
    f.frame_duration = 1;
    uint8_t b[64];
    // A filler other than zero reveals fields the encoder failed to write. The two reserved bytes
    // are cleared by hand because it skips them.
    memset(b, 0xAA, sizeof b);
    b[37] = 0;
    b[50] = 0;
    ASSERT_EQ(encode_media_fmt(&f, b, 51), 51);
    EXPECT_EQ(bytes(b, b + 51), fmt_bytes("ulaw", 0, 65536, 8000, 8, 8, 20, 1));
    EXPECT_EQ(encode_media_fmt(&f, b, 50), -1);

    b[37] = 0x77; // reserved bytes are ignored by the decoder
    b[50] = 0x77;
    media_fmt g;
    // The spare words are not on the wire, so the zeros expected below have to come from the
    // decoder.
    memset(&g, 0xFF, sizeof g);
    ASSERT_EQ(decode_media_fmt(b, 51, &g), 51);
    EXPECT_STREQ(g.name, "ulaw");
    EXPECT_EQ(g.rate, 65536u);
    EXPECT_EQ(g.clock, 8000u);
    EXPECT_EQ(g.frames_per_packet, 20);
    EXPECT_EQ(g.spare[0], 0u);
    EXPECT_EQ(g.spare[1], 0u);
    media_fmt_free(&g);
    EXPECT_EQ(decode_media_fmt(b, 50, &g), -1);

    media_fmt none;
    memset(&none, 0, sizeof none);
    // A format without a name cannot be encoded.
    EXPECT_EQ(encode_media_fmt(&none, b, 51), -1);
}

TEST(mg_proto, format_name_of_32_characters_has_no_terminator)
{
    std::string name(32, 'x');
    std::string longer = name + "yz";
    media_fmt f;
    memset(&f, 0, sizeof f);
    // 34 characters, of which the encoder takes the first 32.
    f.name = &longer[0];
    uint8_t b[51];
    ASSERT_EQ(encode_media_fmt(&f, b, 51), 51);
    EXPECT_EQ(std::string((char *)b, 32), name);
    EXPECT_EQ(b[32], 0); // payload type, not a terminator
    media_fmt g;
    ASSERT_EQ(decode_media_fmt(b, 51, &g), 51);
    // The decoder has to end the string itself; reading on in the buffer would run into the
    // payload type.
    EXPECT_EQ(std::string(g.name), name);
    media_fmt_free(&g);
}

TEST(mg_proto, addresses)
{
    uint8_t b[6];
    // Filled so that the zeros of an absent address are seen to be written.
    memset(b, 0xAA, 6);
    EXPECT_EQ(encode_sin(nullptr, b), 6);
    EXPECT_EQ(bytes(b, b + 6), zero6);
    // Six zero bytes decode to null, so an absent address stays absent after a round trip.
    EXPECT_EQ(decode_sin(b), nullptr);

    sockaddr_in *s = make_sin("10.1.2.3", 7078);
    EXPECT_EQ(encode_sin(s, b), 6);
    EXPECT_EQ(bytes(b, b + 6), sin_bytes("10.1.2.3", 7078));
    sockaddr_in *d = decode_sin(b);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->sin_family, AF_INET);
    EXPECT_EQ(d->sin_addr.s_addr, s->sin_addr.s_addr);
    EXPECT_EQ(d->sin_port, s->sin_port);
    s->sin_family = AF_INET6;
    // The wire form has room for IPv4 only, so another family is refused and not sent wrongly.
    EXPECT_EQ(encode_sin(s, b), -1);
    free(s);
    free(d);
}

TEST(mg_proto, format_compare_and_copy)
{
    media_fmt a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    a.name = (char *)"g729a";
    b.name = (char *)"g729ab";
    a.payload_type = b.payload_type = 18;
    EXPECT_EQ(media_fmt_compare(&a, &b), 0);  // same payload type
    a.payload_type = 255;
    EXPECT_EQ(media_fmt_compare(&a, &b), -1); // 255 compares by name
    b.name = (char *)"g729a";
    EXPECT_EQ(media_fmt_compare(&a, &b), 0);
    media_fmt c;
    ASSERT_EQ(media_fmt_copy(&c, &a), 0);
    // The copy has its own name. It has to be freed, while a and b point to literals and must not
    // be.
    EXPECT_NE(c.name, a.name);
    EXPECT_STREQ(c.name, "g729a");
    media_fmt_free(&c);
}

// ---- channel information -------------------------------------------------------

TEST(mg_proto, channel_info_by_length)
{
    const bytes full = full_ci_bytes();
    struct row {
        const char *name;
        size_t len;
        int want;
        bool has_fmt;
    };
    // A record is either 33 bytes or 33 + 51 = 84. One byte beyond 33 already announces a format,
    // so 34 to 83 count as cut short and fail.
    const row rows[] = {
        {"too short", 32, -1, false},
        {"no format", 33, 33, false},
        {"one byte of format", 34, -1, false},
        {"format cut short", 83, -1, false},
        {"with format", 84, 84, true},
    };
    for (const row &r : rows) {
        channel_info ci;
        // Filler instead of zeros, so a pointer the decoder forgot to set would not pass for an
        // absent address or format.
        memset(&ci, 0xEE, sizeof ci);
        int got = decode_channel_info(full.data(), (int)r.len, &ci);
        EXPECT_EQ(got, r.want) << r.name;
        if (got < 0)
            continue;
        EXPECT_EQ(ci.channel_id, 1u) << r.name;
        EXPECT_EQ(ci.mode, 3) << r.name;
        EXPECT_EQ(ci.fmt != nullptr, r.has_fmt) << r.name;
        ASSERT_NE(ci.addr[2], nullptr) << r.name;
        EXPECT_EQ(ntohs(ci.addr[2]->sin_port), 30000) << r.name;
        if (ci.fmt) {
            EXPECT_STREQ(ci.fmt->name, "g729a");
        }
        channel_info_free(&ci);
    }
}

TEST(mg_proto, channel_info_round_trip_and_copy)
{
    fixture_channel f;
    uint8_t b[128];
    memset(b, 0, sizeof b); // the encoder leaves the reserved bytes as they are
    ASSERT_EQ(encode_channel_info(&f.open, b, 33), 33);
    EXPECT_EQ(encode_channel_info(&f.full, b, 83), -1);
    ASSERT_EQ(encode_channel_info(&f.full, b, 84), 84);
    EXPECT_EQ(bytes(b, b + 84), full_ci_bytes());

    channel_info c;
    ASSERT_EQ(channel_info_copy(&c, &f.full), 0);
    // Address, format and format name have to be separate objects, or freeing the copy would pull
    // them from under the original.
    EXPECT_NE(c.addr[0], f.full.addr[0]);
    EXPECT_NE(c.fmt, f.full.fmt);
    EXPECT_NE(c.fmt->name, f.full.fmt->name);
    uint8_t d[128];
    memset(d, 0, sizeof d);
    ASSERT_EQ(encode_channel_info(&c, d, sizeof d), 84);
    // Comparing the encoded forms covers the contents of the copy without going through the
    // fields. Both buffers were zeroed, so the reserved bytes agree.
    EXPECT_EQ(memcmp(b, d, 84), 0);
    channel_info_free(&c);
    EXPECT_EQ(c.fmt, nullptr);
}

// ---- device and gateway information -------------------------------------------------

bytes device_bytes(uint8_t kind, const char *name, int claimed, int present)
{
    // 1 + 32 + 1 = 34 bytes before the formats. The stated and the real number of formats are
    // separate, so that a test can make them disagree.
    bytes b = cat({{kind}, name32(name), {(uint8_t)claimed}});
    for (int i = 0; i < present; i++) {
        std::string n = "fmt" + std::to_string(i);
        b = cat({b, fmt_bytes(n.c_str(), (uint8_t)i, 0, 8000, 8, 8, 20, 1)});
    }
    return b;
}

TEST(mg_proto, device_decoding)
{
    struct row {
        const char *name;
        bytes in;
        int want;
        int nfmt;
        const char *kind;
    };
    // Two formats take 34 + 2 * 51 = 136 bytes. Of 20 formats the first 16 are kept, and the
    // returned length stops there, at 850. When the data ends too early the result is -1, yet the
    // two formats already decoded stay in the record. A count of -1 means that the record is not
    // examined.
    const row rows[] = {
        {"audio with two", device_bytes(1, "dsp0", 2, 2), 34 + 102, 2, "audio"},
        {"data without formats", device_bytes(4, "d", 0, 0), 34, 0, "data"},
        {"20 claimed, 20 present: 16 kept", device_bytes(1, "dsp0", 20, 20), 34 + 51 * 16, 16, "audio"},
        {"3 claimed, 2 present", device_bytes(1, "dsp0", 3, 2), -1, 2, "audio"},
        {"kind 0", device_bytes(0, "x", 0, 0), -1, -1, nullptr},
        {"kind 5", device_bytes(5, "x", 0, 0), -1, -1, nullptr},
        {"33 bytes", bytes(33, 1), -1, -1, nullptr},
    };
    for (const row &r : rows) {
        device_info dev;
        memset(&dev, 0, sizeof dev);
        // nfmt works both ways: the caller passes the capacity in, and the decoder returns the
        // number of formats it kept.
        dev.nfmt = MG_MAX_FORMATS;
        EXPECT_EQ(decode_device_info(r.in.data(), (int)r.in.size(), &dev), r.want) << r.name;
        if (r.nfmt >= 0) {
            EXPECT_EQ(dev.nfmt, r.nfmt) << r.name;
            EXPECT_STREQ(dev.kind, r.kind) << r.name;
            for (int i = 0; i < dev.nfmt; i++)
                EXPECT_EQ(dev.fmt[i]->name, "fmt" + std::to_string(i)) << r.name;
            // The entry after the last one is null even when 16 are kept, so the array has one
            // slot more than the maximum.
            EXPECT_EQ(dev.fmt[dev.nfmt], nullptr) << r.name;
        }
        // Called after failures too, where it releases the formats decoded before the error.
        device_info_free(&dev);
    }
}

TEST(mg_proto, device_capacity_above_the_slots_is_held_to_them)
{
    bytes in = device_bytes(1, "dsp0", 40, 40);
    device_info dev;
    memset(&dev, 0, sizeof dev);
    // More than the record can hold; the decoder has to limit itself to its 16 slots whatever the
    // caller states.
    dev.nfmt = 1000;
    EXPECT_EQ(decode_device_info(in.data(), (int)in.size(), &dev), 34 + 51 * 16);
    EXPECT_EQ(dev.nfmt, 16);
    device_info_free(&dev);
}

bytes gateway_bytes(const char *name, int claimed, std::initializer_list<bytes> devs)
{
    // 32 + 1 + 1 + 1 = 35 bytes, then the devices. As with formats, the stated count need not
    // match what follows.
    bytes b = cat({name32(name), {0}, {0x2A}, {(uint8_t)claimed}});
    for (const bytes &d : devs)
        b = cat({b, d});
    return b;
}

TEST(mg_proto, gateway_decoding)
{
    const bytes dev = device_bytes(1, "dsp0", 2, 2);
    std::vector<bytes> many(20, dev);
    bytes twenty = gateway_bytes("mgsim", 20, {});
    for (const bytes &d : many)
        twenty = cat({twenty, d});
    struct row {
        const char *name;
        bytes in;
        int want;
        int ndev;
    };
    // A device with two formats takes 136 bytes, so one device gives 171. Of 20 devices 16 are
    // kept. A second device that is missing or has an unknown kind makes the result -1, with the
    // first one still in the record.
    const row rows[] = {
        {"one device", gateway_bytes("mgsim", 1, {dev}), 35 + 136, 1},
        {"no device", gateway_bytes("mgsim", 0, {}), 35, 0},
        {"20 claimed: 16 kept", twenty, 35 + 136 * 16, 16},
        {"2 claimed, 1 present", gateway_bytes("mgsim", 2, {dev}), -1, 1},
        {"bad second device", gateway_bytes("mgsim", 2, {dev, device_bytes(9, "x", 0, 0)}), -1, 1},
        {"34 bytes", bytes(34, 0), -1, -1},
    };
    for (const row &r : rows) {
        mg_info info;
        memset(&info, 0, sizeof info);
        info.ndev = MG_MAX_DEVICES;
        EXPECT_EQ(decode_media_gateway_info(r.in.data(), (int)r.in.size(), &info), r.want) << r.name;
        if (r.ndev >= 0) {
            EXPECT_EQ(info.ndev, r.ndev) << r.name;
        }
        // The name and the word are looked at after success only. For one device the word is 0x2A
        // with 1 in its high byte, 0x12A.
        if (r.want >= 0) {
            EXPECT_STREQ(info.name, "mgsim") << r.name;
            // bytes 33 and 34 read as one word: the device count is its high byte
            EXPECT_EQ(info.word, 0x2A | (r.in[34] << 8)) << r.name;
        }
        mg_info_free(&info);
    }
}

TEST(mg_proto, gateway_encoding_round_trip)
{
    media_fmt f1, f2;
    memset(&f1, 0, sizeof f1);
    memset(&f2, 0, sizeof f2);
    f1.name = (char *)"ulaw";
    f2.name = (char *)"g729ab";
    f2.payload_type = 18;
    device_info dev;
    memset(&dev, 0, sizeof dev);
    dev.kind = "audio";
    dev.name = (char *)"dsp0";
    dev.nfmt = 2;
    dev.fmt[0] = &f1;
    dev.fmt[1] = &f2;
    mg_info info;
    memset(&info, 0, sizeof info);
    info.name = (char *)"gw";
    info.word = 0x1234;
    info.ndev = 1;
    info.dev[0] = &dev;
    uint8_t b[512];
    memset(b, 0, sizeof b);
    ASSERT_EQ(encode_media_gateway_info(&info, b, sizeof b), 35 + 34 + 102);
    EXPECT_EQ(b[33], 0x34);
    EXPECT_EQ(b[34], 1); // the device count overwrites the word's high byte
    // The full size is 35 + 34 + 102 = 171, and this offers 170.
    EXPECT_EQ(encode_media_gateway_info(&info, b, 35 + 34 + 101), -1);
    // A kind the protocol has no number for is refused. It is set back below because the record is
    // encoded again.
    dev.kind = "modem";
    EXPECT_EQ(encode_device_info(&dev, b, sizeof b), -1);
    dev.kind = "audio";

    mg_info back;
    memset(&back, 0, sizeof back);
    back.ndev = MG_MAX_DEVICES;
    ASSERT_EQ(encode_media_gateway_info(&info, b, sizeof b), 171);
    ASSERT_EQ(decode_media_gateway_info(b, 171, &back), 171);
    ASSERT_EQ(back.ndev, 1);
    EXPECT_STREQ(back.dev[0]->name, "dsp0");
    ASSERT_EQ(back.dev[0]->nfmt, 2);
    EXPECT_STREQ(back.dev[0]->fmt[1]->name, "g729ab");
    EXPECT_EQ(back.dev[0]->fmt[1]->payload_type, 18);
    // Only the decoded record is freed; the one it was built from consists of locals and literals.
    mg_info_free(&back);
}

// ---- framing ------------------------------------------------------------------------

struct pair_fixture {
    // Tests receive on end 0; end 1 plays the daemon.
    int fd[2];
    pair_fixture() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~pair_fixture()
    {
        if (fd[0] >= 0)
            close(fd[0]);
        if (fd[1] >= 0)
            close(fd[1]);
    }
    void peer_close()
    {
        close(fd[1]);
        // Marks the end as closed, so the destructor does not close a descriptor number that may
        // have been given out again.
        fd[1] = -1;
    }
    // Writes without adding a length, which lets a test send broken or incomplete packets.
    void raw(const bytes &b) { ASSERT_EQ(write(fd[1], b.data(), b.size()), (ssize_t)b.size()); }
};

TEST(mg_proto, framing_long_reply_is_cut_and_the_next_stays_in_step)
{
    pair_fixture p;
    bytes big(300);
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (uint8_t)i;
    ASSERT_EQ(mgcli_send_packet(p.fd[1], big.data(), (int)big.size()), 300);
    ASSERT_EQ(mgcli_send_packet(p.fd[1], "\x0a", 1), 1);
    uint8_t buf[256];
    // The buffer takes 256 of the 300 bytes. The other 44 have to be read and thrown away, or the
    // next call would take two of them for a length.
    EXPECT_EQ(mgcli_recv_packet(p.fd[0], buf, sizeof buf), 256);
    EXPECT_EQ(memcmp(buf, big.data(), 256), 0);
    EXPECT_EQ(mgcli_recv_packet(p.fd[0], buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], 10);
}

TEST(mg_proto, framing_wire_form_and_zero_length)
{
    pair_fixture p;
    ASSERT_EQ(mgcli_send_packet(p.fd[0], "\x01", 1), 1);
    uint8_t raw[3];
    ASSERT_EQ(read(p.fd[1], raw, 3), 3);
    // Length 1 with the low byte first, then the payload.
    EXPECT_EQ(bytes(raw, raw + 3), bytes({1, 0, 1}));
    p.raw({0, 0});
    uint8_t buf[16];
    // An empty packet returns 0, which differs from the -1 for an error or the end of the stream.
    EXPECT_EQ(mgcli_recv_packet(p.fd[0], buf, sizeof buf), 0);
}

TEST(mg_proto, framing_end_of_stream)
{
    struct row {
        const char *name;
        bytes sent;
    };
    // The last row announces 5 bytes and delivers 2. A stream that ends at whichever point is an
    // error and not a short packet.
    const row rows[] = {
        {"before the length", {}},
        {"inside the length", {5}},
        {"inside the payload", {5, 0, 2, 1}},
    };
    for (const row &r : rows) {
        pair_fixture p;
        if (!r.sent.empty())
            p.raw(r.sent);
        p.peer_close();
        uint8_t buf[16];
        EXPECT_EQ(mgcli_recv_packet(p.fd[0], buf, sizeof buf), -1) << r.name;
    }
}

TEST(mg_proto, framing_waits_are_bounded)
{
    pair_fixture p;
    int saved = mg_io_timeout_ms;
    mg_io_timeout_ms = 100;
    // Four bytes are announced and one arrives, while the peer stays open. There is no end of
    // stream here, so the timeout has to end the call.
    p.raw({4, 0, 2});
    uint8_t buf[16];
    EXPECT_EQ(mgcli_recv_packet(p.fd[0], buf, sizeof buf), -1);
    // The limit is a global, so later tests get the old value back.
    mg_io_timeout_ms = saved;
}

TEST(mg_proto, send_to_a_closed_peer_is_an_error_not_a_signal)
{
    pair_fixture p;
    p.peer_close();
    // SIGPIPE would end the test program here.
    EXPECT_EQ(mgcli_send_packet(p.fd[0], "\x01", 1), -1);
}

} // namespace
