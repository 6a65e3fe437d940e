// The N2C scrambler: header and substitution, the receiver's refusals, round
// trips, the tables of each map mode, and the permutation setting.
#include "crypt_fixture.h"
#include "shared/param_name.h"

#include <cstring>

using namespace cryptfix;

namespace {

std::string encrypt(const std::string &msg, int *rc = nullptr)
{
    char *buf = (char *)malloc(msg.size() + 1);
    memcpy(buf, msg.data(), msg.size());
    int n = n2c_encrypt(&buf, (int)msg.size());
    if (rc != nullptr)
        *rc = n;
    std::string out = n > 0 ? std::string(buf, (size_t)n + 1) : std::string(buf, msg.size());
    free(buf);
    return out;
}

int decrypt(const std::string &wire, std::string *out)
{
    char *buf = (char *)malloc(wire.size() + 1);
    memcpy(buf, wire.data(), wire.size());
    buf[wire.size()] = '\0';
    int n = n2c_decrypt(buf, (int)wire.size());
    *out = std::string(buf, wire.size());
    free(buf);
    return n;
}

std::string substituted(const std::string &msg)
{
    std::string out = msg;
    for (auto &c : out)
        c = (char)EncodeMapTable[(unsigned char)c];
    return out;
}

class n2c : public cryptfix::crypt_store {};

TEST_F(n2c, ten_bytes_get_the_header_and_their_substitutes)
{
    int rc = 0;
    std::string out = encrypt("0123456789", &rc);
    EXPECT_EQ(rc, 14);
    ASSERT_EQ(out.size(), 15u);
    EXPECT_EQ(hex(out.substr(0, 4)), "0001000a");
    EXPECT_EQ(hex(out.substr(4, 10)), hex(substituted("0123456789")));
    EXPECT_EQ(out[14], '\0') << "one zero byte after the packet";
    EXPECT_NE(out.substr(4, 10), "0123456789");
}

TEST_F(n2c, empty_datagram_is_an_encode_error)
{
    int rc = 0;
    std::string log = log_of([&] { encrypt("", &rc); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(log.find("Encode error: code: : 1"), std::string::npos) << log;
}

struct refusal_case {
    const char *name;
    std::string wire;
};

const refusal_case kRefusals[] = {
    {"eight_bytes_with_a_right_header", std::string("\x00\x01\x00\x04" "abcd", 8)},
    {"length_field_one_less", std::string("\x00\x01\x00\x05" "abcdef", 10)},
    {"length_field_one_more", std::string("\x00\x01\x00\x07" "abcdef", 10)},
    {"version_2", std::string("\x00\x02\x00\x06" "abcdef", 10)},
    {"empty", ""},
    {"plain_sip", "REGISTER sip:example.com SIP/2.0\r\n\r\n"},
};

class n2c_refusal : public n2c, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(n2c_refusal, leaves_the_datagram_with_function_failed)
{
    const refusal_case &c = GetParam();
    std::string out;
    int n = 0;
    std::string log = log_of([&] { n = decrypt(c.wire, &out); });
    EXPECT_EQ(n, -1);
    EXPECT_EQ(hex(out), hex(c.wire));
    EXPECT_NE(log.find("FUNCTION FAILED"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(table, n2c_refusal, ::testing::ValuesIn(kRefusals),
                         param_name());

TEST_F(n2c, nine_bytes_are_the_shortest_packet)
{
    std::string wire = encrypt("x");
    ASSERT_EQ(wire.size(), 6u);
    std::string out;
    EXPECT_EQ(decrypt(wire.substr(0, 5), &out), -1) << "a 1-byte message cannot be received";
    wire = encrypt("abcde").substr(0, 9);
    EXPECT_EQ(decrypt(wire, &out), 5);
    EXPECT_EQ(out.substr(0, 5), "abcde");
}

TEST_F(n2c, round_trips_every_length)
{
    std::string msg = random_bytes(65535, 51);
    std::vector<int> lengths;
    for (int l = 5; l <= 2048; l++)
        lengths.push_back(l);
    lengths.push_back(65535);
    for (int l : lengths) {
        std::string m = msg.substr(0, (size_t)l);
        std::string wire = encrypt(m);
        ASSERT_EQ(wire.size(), (size_t)l + 5);
        std::string out;
        ASSERT_EQ(decrypt(wire.substr(0, (size_t)l + 4), &out), l);
        ASSERT_EQ(out.substr(0, (size_t)l), m) << l;
    }
}

TEST_F(n2c, too_long_for_the_length_field_is_refused)
{
    int rc = 0;
    std::string msg(65536, 'a');
    std::string log = log_of([&] { EXPECT_EQ(encrypt(msg, &rc), msg); });
    EXPECT_EQ(rc, -1);
}

struct mode_case {
    const char *name;
    int mode;
    int fixed_points_at_most; // how many byte values may map to themselves
};

const mode_case kModes[] = {
    {"builtin", N2C_MAP_BUILTIN, 16},
    {"identity", N2C_MAP_IDENTITY, 256},
    {"complement", N2C_MAP_COMPLEMENT, 0},
};

class n2c_modes : public n2c, public ::testing::WithParamInterface<mode_case> {};

TEST_P(n2c_modes, encode_table_is_a_permutation_and_decode_its_inverse)
{
    const mode_case &c = GetParam();
    EXPECT_EQ(MapSize, 0);
    init_security_map(c.mode);
    EXPECT_EQ(MapSize, 256);
    bool seen[256] = {};
    int fixed = 0;
    for (int b = 0; b < 256; b++) {
        EXPECT_FALSE(seen[EncodeMapTable[b]]) << b;
        seen[EncodeMapTable[b]] = true;
        EXPECT_EQ(DecodeMapTable[EncodeMapTable[b]], b);
        fixed += EncodeMapTable[b] == b;
    }
    EXPECT_LE(fixed, c.fixed_points_at_most);
    if (c.mode == N2C_MAP_COMPLEMENT) {
        EXPECT_EQ(EncodeMapTable[0x41], 0xBE);
    }
}

INSTANTIATE_TEST_SUITE_P(table, n2c_modes, ::testing::ValuesIn(kModes),
                         param_name());

TEST_F(n2c, built_in_permutation_is_the_same_every_time)
{
    init_security_map(N2C_MAP_BUILTIN);
    std::string first = hex(EncodeMapTable, 256);
    crypt_release();
    encrypt("abcdef"); // built on first use
    EXPECT_EQ(hex(EncodeMapTable, 256), first);
}

TEST_F(n2c, map_setting_replaces_the_permutation)
{
    std::string map(256, '\0');
    for (int b = 0; b < 256; b++)
        map[(size_t)b] = (char)(255 - b);
    store(N2C_CRYPT_MAP_SETTING, hex(map));
    int rc = 2;
    std::string log = log_of([&] { rc = n2c_load_map(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log, "");
    EXPECT_EQ(hex(encrypt("AB").substr(4, 2)), "bebd");
}

struct bad_map_case {
    const char *name;
    std::string text;
};

std::string repeated_value_map()
{
    std::string map;
    for (int b = 0; b < 256; b++)
        map += b == 7 ? "06" : hex(std::string(1, (char)b));
    return map;
}

const bad_map_case kBadMaps[] = {
    {"absent", ""},
    {"not_a_permutation", repeated_value_map()},
    {"too_short", std::string(510, '0')},
    {"not_hex", std::string(511, '0') + "x"},
};

class n2c_bad_map : public n2c, public ::testing::WithParamInterface<bad_map_case> {};

TEST_P(n2c_bad_map, falls_back_to_the_built_in_permutation_with_a_warning)
{
    const bad_map_case &c = GetParam();
    init_security_map(N2C_MAP_BUILTIN);
    std::string builtin = hex(EncodeMapTable, 256);
    crypt_release();
    if (!c.text.empty())
        store(N2C_CRYPT_MAP_SETTING, c.text);
    int rc = 2;
    std::string log = log_of([&] { rc = n2c_load_map(); });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(log.find("built-in permutation is in use"), std::string::npos) << log;
    EXPECT_EQ(log.find("0000"), std::string::npos) << "no map text in the log";
    EXPECT_EQ(hex(EncodeMapTable, 256), builtin);
}

INSTANTIATE_TEST_SUITE_P(table, n2c_bad_map, ::testing::ValuesIn(kBadMaps),
                         param_name());

} // namespace
