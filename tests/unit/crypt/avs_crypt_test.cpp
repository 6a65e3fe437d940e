// The avs scrambler: the packet layout against the table, what the receiver
// refuses, round trips, and the table setting.
#include "crypt_fixture.h"
#include "shared/param_name.h"

#include <algorithm>
#include <cstring>

using namespace cryptfix;

namespace {

std::string encrypt(const std::string &msg, int *rc = nullptr)
{
    char *buf = (char *)malloc(msg.size() + 1);
    memcpy(buf, msg.data(), msg.size());
    int n = avs_encrypt(&buf, (int)msg.size());
    if (rc != nullptr)
        *rc = n;
    std::string out = n > 0 ? std::string(buf, (size_t)n) : std::string(buf, msg.size());
    free(buf);
    return out;
}

// avs_decrypt on an exact-size copy: 1 or 0, and the buffer after it.
int decrypt(const std::string &wire, std::string *out)
{
    char *buf = (char *)malloc(wire.size() + 1);
    memcpy(buf, wire.data(), wire.size());
    buf[wire.size()] = '\0';
    int ok = avs_decrypt(buf, (int)wire.size());
    *out = std::string(buf, wire.size());
    free(buf);
    return ok;
}

class avs : public cryptfix::crypt_store {};

TEST_F(avs, packet_is_row_factor_and_the_scrambled_rest)
{
    std::string msg = random_bytes(100, 41);
    int rc = 0;
    std::string wire;
    std::string log = log_of([&] { wire = encrypt(msg, &rc); });
    ASSERT_EQ(rc, 104);
    ASSERT_EQ(wire.size(), 104u);
    int row = (unsigned char)wire[0];
    int factor = (unsigned char)wire[1];
    std::string plain = std::string(3, '\0') + std::string(1, (char)104) + msg;
    for (size_t i = 2; i < wire.size(); i++) {
        unsigned char expect = (unsigned char)plain[i] ^ Secret_Data[row * 16 + (i - 2) % 16] ^
                               (unsigned char)factor;
        ASSERT_EQ((unsigned char)wire[i], expect) << i;
    }
    EXPECT_NE(log.find("SCNo=" + std::to_string(row) + " Factor=" + std::to_string(factor)),
              std::string::npos)
        << log;
}

TEST_F(avs, receiver_gets_the_message_and_zeros_back)
{
    std::string msg = random_bytes(100, 42);
    std::string wire = encrypt(msg);
    std::string out;
    std::string log = log_of([&] { EXPECT_EQ(decrypt(wire, &out), 1); });
    EXPECT_EQ(hex(out.substr(0, 100)), hex(msg));
    EXPECT_EQ(out.substr(100), std::string(4, '\0'));
    EXPECT_NE(log.find("raw_len=104 len=104"), std::string::npos) << log;
}

TEST_F(avs, a_changed_length_field_is_refused_as_received)
{
    std::string wire = encrypt(random_bytes(100, 43));
    for (size_t at : {2u, 3u}) {
        std::string bad = wire;
        bad[at] ^= 0x01;
        std::string out;
        EXPECT_EQ(decrypt(bad, &out), 0) << at;
        EXPECT_EQ(hex(out), hex(bad)) << at;
        EXPECT_EQ(check_packet((const unsigned char *)bad.data(), (int)bad.size()), 0) << at;
    }
    EXPECT_EQ(check_packet((const unsigned char *)wire.data(), (int)wire.size()), 1);
}

TEST_F(avs, four_bytes_or_fewer_are_refused)
{
    for (int n = 0; n <= 4; n++) {
        std::string wire = std::string("\x00\x00\x00\x04", 4).substr(0, (size_t)n);
        std::string out;
        EXPECT_EQ(decrypt(wire, &out), 0) << n;
        EXPECT_EQ(out, wire);
        unsigned char scratch[4];
        EXPECT_EQ(TKPT_DeSecret((const unsigned char *)wire.data(), n, scratch), 0);
        EXPECT_EQ(check_packet((const unsigned char *)wire.data(), n), 0);
    }
}

TEST_F(avs, empty_datagram_is_left_alone)
{
    int rc = 7;
    std::string out = encrypt("", &rc);
    EXPECT_EQ(rc, 0);
}

// Every length the 16-bit length field can carry.
TEST_F(avs, round_trips_every_length)
{
    std::string msg = random_bytes(65531, 44);
    std::vector<int> lengths;
    for (int l = 1; l <= 2048; l++)
        lengths.push_back(l);
    lengths.push_back(65531);
    for (int l : lengths) {
        std::string m = msg.substr(0, (size_t)l);
        std::string wire = encrypt(m);
        ASSERT_EQ(wire.size(), (size_t)l + 4);
        std::string out;
        ASSERT_EQ(decrypt(wire, &out), 1) << l;
        ASSERT_EQ(out.substr(0, (size_t)l), m) << l;
    }
}

TEST_F(avs, too_long_for_the_length_field_is_left_alone)
{
    std::string msg(65532, 'a');
    int rc = 7;
    std::string log = log_of([&] { EXPECT_EQ(encrypt(msg, &rc), msg); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(log.find("too long"), std::string::npos) << log;
}

TEST_F(avs, table_setting_replaces_the_built_in_table)
{
    std::string table = random_bytes(AVS_TABLE_SIZE, 45);
    store(AVS_CRYPT_TABLE_SETTING, hex(table));
    std::string log;
    int rc = 2;
    log = log_of([&] { rc = avs_load_table(); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(log, "");
    EXPECT_EQ(memcmp(Secret_Data, table.data(), AVS_TABLE_SIZE), 0);
}

struct bad_table_case {
    const char *name;
    std::string text;
};

const bad_table_case kBadTables[] = {
    {"absent", ""},
    {"too_short", std::string(8190, 'a')},
    {"too_long", std::string(8194, 'a')},
    {"not_hex", std::string(8191, 'a') + "g"},
};

class avs_bad_table : public avs, public ::testing::WithParamInterface<bad_table_case> {};

TEST_P(avs_bad_table, falls_back_to_the_built_in_table_with_a_warning)
{
    const bad_table_case &c = GetParam();
    if (!c.text.empty())
        store(AVS_CRYPT_TABLE_SETTING, c.text);
    int rc = 2;
    std::string log = log_of([&] { rc = avs_load_table(); });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(log.find("built-in scramble table is in use"), std::string::npos) << log;
    EXPECT_EQ(log.find("aaaa"), std::string::npos) << "no table text in the log";
    std::vector<unsigned char> builtin(Secret_Data, Secret_Data + AVS_TABLE_SIZE);
    crypt_release();
    std::string w = encrypt("x"); // makes the built-in table on first use
    EXPECT_EQ(memcmp(Secret_Data, builtin.data(), AVS_TABLE_SIZE), 0);
    EXPECT_NE(std::count(builtin.begin(), builtin.end(), 0), AVS_TABLE_SIZE);
}

INSTANTIATE_TEST_SUITE_P(table, avs_bad_table, ::testing::ValuesIn(kBadTables),
                         param_name());

} // namespace
