// Caller ID: the SDMF and MDMF parsers from a table of messages (fields,
// the checksum that is only logged, unknown parameters, bad lengths), and
// the accumulator: chunks appended, a 2-byte chunk swapped, the parse at
// the last chunk, the clean-up of a message that never completes.
#include "cid.h"

#include "gw_clock.h"
#include "lc_app.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

bytes text(const std::string &s)
{
    return bytes(s.begin(), s.end());
}

// A message of `type` with `body`; `length` overrides the length byte and
// `spoil` is added to the checksum.
bytes message(int type, const bytes &body, int length = -1, int spoil = 0)
{
    // With the default of -1 the length byte is the body's real size; any other value makes it
    // disagree with the body on purpose.
    bytes m = {(unsigned char)type, (unsigned char)(length >= 0 ? length : (int)body.size())};
    m.insert(m.end(), body.begin(), body.end());
    unsigned sum = 0;
    for (unsigned char b : m)
        sum += b;
    // The checksum brings the sum of all bytes to 0 modulo 256. For 0x04, 0x08 and "01151230" the
    // sum is 409, or 0x199; its low byte is 0x99, so the checksum is 0x67, and a spoil of 1 makes
    // it 0x68.
    m.push_back((unsigned char)(0x100 - (sum & 0xFF) + spoil));
    return m;
}

// An MDMF parameter has the same layout as a message without its checksum: type, length, value.
// Several of them joined by cat form one message body.
bytes param(int type, const bytes &value)
{
    bytes p = {(unsigned char)type, (unsigned char)value.size()};
    p.insert(p.end(), value.begin(), value.end());
    return p;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- the parsers --------------------------------------------------------------------

const std::string NAME_63(63, 'N');

// The three text fields are compared only when result is 1; in the rows with -1 they are
// placeholders.
struct parse_case {
    const char *name;
    bytes msg;
    int result;
    const char *date, *name_field, *number;
    const char *log; // a log text that must appear, or null
};

// The length in the first row's log counts the whole message: 2 header bytes, 18 digits and the
// checksum make 21. In the row whose parameter runs past the body, the second parameter claims 50
// bytes but only 2 follow, and the number read before it is still reported. A wrong checksum
// leaves the result at 1, while a wrong length byte gives -1.
const parse_case PARSE_CASES[] = {
    // SDMF: January 15, 12:30 and a ten-digit number
    {"sdmf", message(0x04, text("011512305551234567")), 1, "01151230", "", "5551234567", "strling len is 21"},
    {"sdmf_bad_checksum_is_used", message(0x04, text("011512305551234567"), -1, 1), 1, "01151230", "",
     "5551234567", " bad checksum "},
    {"sdmf_date_only", message(0x04, text("01151230")), 1, "01151230", "", "", nullptr},
    {"sdmf_too_short_for_its_date", message(0x04, text("0115")), -1, "", "", "", "bad length"},
    {"sdmf_length_byte_differs", message(0x04, text("011512305551234567"), 30), -1, "", "", "", "bad length"},
    {"sdmf_long_number_is_cut", message(0x04, text("01151230" + std::string(100, '7'))), 1, "01151230", "",
     "777777777777777777777777777777777777777777777777777777777777777", nullptr},
    {"sdmf_control_bytes_become_blanks", message(0x04, text("01151230555\n12")), 1, "01151230", "", "555 12",
     nullptr},
    // MDMF: fields in any order
    {"mdmf_date_name_number",
     message(0x80, cat({param(1, text("01151230")), param(7, text("ANN")), param(2, text("5551234567"))})), 1,
     "01151230", "ANN", "5551234567", nullptr},
    {"mdmf_number_date", message(0x80, cat({param(2, text("555")), param(1, text("02281745"))})), 1, "02281745",
     "", "555", nullptr},
    {"mdmf_unknown_parameter_skipped",
     message(0x80, cat({param(4, text("xy")), param(2, text("555")), param(7, text("BO"))})), 1, "", "BO", "555",
     "unknown "},
    {"mdmf_bad_checksum_is_used", message(0x80, param(2, text("555")), -1, 7), 1, "", "", "555", " bad checksum "},
    {"mdmf_parameter_running_past_the_body",
     message(0x80, cat({param(2, text("555")), bytes{7, 50, 'A', 'B'}})), 1, "", "", "555", nullptr},
    {"mdmf_long_name_is_cut", message(0x80, param(7, text(std::string(80, 'N')))), 1, "", NAME_63.c_str(),
     "", nullptr},
    {"mdmf_length_byte_differs", message(0x80, param(2, text("555")), 3), -1, "", "", "", "bad length"},
    // neither
    {"other_type", message(0x05, text("01151230")), -1, "", "", "", "message type is 5"},
    {"empty", bytes(), -1, "", "", "", "bad length"},
    {"type_alone", bytes{0x04}, -1, "", "", "", "bad length"},
};

class parse : public ::testing::TestWithParam<parse_case> {};

TEST_P(parse, gives_the_record)
{
    const parse_case &c = GetParam();
    struct cid_record rec;
    // The filler also proves that a parsed message sets every field: an SDMF message carries no
    // name, yet the name must come out empty and not as a run of Z.
    memset(&rec, 'Z', sizeof(rec)); // what a dropped message leaves is not read
    ::testing::internal::CaptureStderr();
    int r = vpCidParse(c.msg.data(), (int)c.msg.size(), &rec);
    // The capture has to end before the first ASSERT, which returns on failure and would leave it
    // open when the next case starts its own.
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, c.result);
    if (c.log) {
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
    }
    if (r == 1) {
        EXPECT_STREQ(rec.date, c.date);
        EXPECT_STREQ(rec.name, c.name_field);
        EXPECT_STREQ(rec.number, c.number);
    }
}

INSTANTIATE_TEST_SUITE_P(cid, parse, ::testing::ValuesIn(PARSE_CASES),
                         param_name());

// Both messages are well formed with a right checksum, so the type byte is the only thing each
// parser can object to.
TEST(cid, parsers_refuse_the_other_format)
{
    struct cid_record rec;
    bytes s = message(0x04, text("01151230"));
    bytes m = message(0x80, param(2, text("1")));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mdmf_parser(s.data(), (int)s.size(), &rec), -1);
    EXPECT_EQ(sdmf_parser(m.data(), (int)m.size(), &rec), -1);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("not MDMF"), std::string::npos);
    EXPECT_NE(log.find("not SDMF"), std::string::npos);
}

// ---- the accumulator -------------------------------------------------------------------

class accumulator : public ::testing::Test {
protected:
    void SetUp() override { app_init(0, nullptr, 0, "cid_test"); }
    // The accumulator is not part of the fixture and outlasts a test, so it is emptied here to let
    // the next test count from zero.
    void TearDown() override { cid_release(); }

    // The result is 1 when a record was filled in and 0 otherwise, be it that more chunks are
    // awaited or that the last one completed no message.
    int chunk(int flag, const bytes &data, struct cid_record *rec)
    {
        return vpDspEventRcvCid(-1, flag, (int)data.size(), data.data(), rec);
    }

    // Time is spent inside the app loop instead of in a plain sleep, so that work falling due
    // there can run.
    void run_for(int ms)
    {
        int64_t end = gw_monotonic_ms() + ms;
        for (int64_t now = gw_monotonic_ms(); now < end; now = gw_monotonic_ms())
            app_run_once((int)(end - now));
    }
};

TEST_F(accumulator, three_chunks_are_parsed_once_at_the_last)
{
    // The message is 21 bytes long and is cut into three chunks of 7, so 14 bytes are held after
    // the second one and the record is still untouched.
    bytes m = message(0x04, text("011512305551234567"));
    struct cid_record rec = {};
    EXPECT_EQ(chunk(CID_MORE, bytes(m.begin(), m.begin() + 7), &rec), 0);
    EXPECT_EQ(chunk(CID_MORE, bytes(m.begin() + 7, m.begin() + 14), &rec), 0);
    EXPECT_EQ(cid_buf_count(), 14);
    EXPECT_STREQ(rec.number, "");
    EXPECT_EQ(chunk(CID_LAST, bytes(m.begin() + 14, m.end()), &rec), 1);
    EXPECT_STREQ(rec.number, "5551234567");
    // the receiver request after the message empties the accumulator
    EXPECT_EQ(cid_buf_count(), 0);
}

TEST_F(accumulator, a_two_byte_chunk_is_stored_swapped)
{
    // the message 0x04, 0x08, "01151230", checksum: its first two bytes
    // come as one 2-byte chunk with the bytes swapped
    bytes m = message(0x04, text("01151230"));
    struct cid_record rec = {};
    // The chunk holds 0x08, 0x04 and must be stored as 0x04, 0x08; without the swap the type would
    // read as 8. The other nine bytes come as one longer chunk and keep their order.
    EXPECT_EQ(chunk(CID_MORE, bytes{m[1], m[0]}, &rec), 0);
    EXPECT_EQ(chunk(CID_LAST, bytes(m.begin() + 2, m.end()), &rec), 1);
    EXPECT_STREQ(rec.date, "01151230");
}

TEST_F(accumulator, an_end_without_data_parses_what_came_before)
{
    bytes m = message(0x80, param(2, text("5550000")));
    struct cid_record rec = {};
    EXPECT_EQ(chunk(CID_MORE, m, &rec), 0);
    // The seven bytes passed with this flag must not be added: the body length byte is 9, and a
    // longer message would no longer agree with it and would be refused.
    EXPECT_EQ(chunk(2, text("ignored"), &rec), 1);
    EXPECT_STREQ(rec.number, "5550000");
}

TEST_F(accumulator, bytes_beyond_the_accumulator_are_dropped)
{
    struct cid_record rec = {};
    bytes big(CID_CHUNK_MAX, '1');
    // Three full chunks are more than the accumulator takes, so the count must stop exactly at its
    // size.
    for (int i = 0; i < 3; i++)
        chunk(CID_MORE, big, &rec);
    EXPECT_EQ(cid_buf_count(), CID_BUF_LEN);
    // a length above what a record holds counts as the record's data only
    bytes data(CID_CHUNK_MAX, '2');
    cid_release();
    // The vector holds only CID_CHUNK_MAX bytes, so the length of 200 has to be reduced before
    // anything is copied from it.
    EXPECT_EQ(vpDspEventRcvCid(-1, CID_MORE, 200, data.data(), &rec), 0);
    EXPECT_EQ(cid_buf_count(), CID_CHUNK_MAX);
}

TEST_F(accumulator, an_incomplete_message_is_thrown_away_after_a_second)
{
    bytes m = message(0x04, text("011512305551234567"));
    struct cid_record rec = {};
    chunk(CID_MORE, bytes(m.begin(), m.begin() + 5), &rec);
    // Half the clean-up time must leave the five bytes alone; the second half plus 100 ms of slack
    // must remove them.
    run_for(CID_CLEAN_MS / 2);
    EXPECT_EQ(cid_buf_count(), 5);
    run_for(CID_CLEAN_MS / 2 + 100);
    EXPECT_EQ(cid_buf_count(), 0);
    // the rest alone is no message
    EXPECT_EQ(chunk(CID_LAST, bytes(m.begin() + 5, m.end()), &rec), 0);
}

} // namespace
