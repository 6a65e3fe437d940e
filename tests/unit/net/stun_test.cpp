// The STUN client: the Binding Request on the wire, the decoder's rules per
// attribute (as a table of datagrams), and which answers the client takes.
#include "net/resolver.h"
#include "net/stun.h"
#include "net/stun_answer.h"
#include "shared/param_name.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> bytes;

// High byte first, as STUN sends numbers: 5060 is 0x13C4 and becomes 13 C4.
void put16(bytes &b, unsigned v)
{
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}

// A message of `type` with the given attribute bytes; the length field says
// `claimed` when it is not -1.
bytes message(unsigned type, const bytes &attrs, int claimed = -1,
              const unsigned char *id = nullptr)
{
    // Layout: type, length, 16 bytes of ID, attributes. The length leaves out the 20 header bytes.
    // A given `id` must point to 16 bytes; without one the ID is A0 to AF, which the client tests
    // use as an ID that was not sent.
    bytes b;
    put16(b, type);
    put16(b, claimed >= 0 ? (unsigned)claimed : (unsigned)attrs.size());
    for (int i = 0; i < 16; i++)
        b.push_back(id != nullptr ? id[i] : (unsigned char)(0xA0 + i));
    b.insert(b.end(), attrs.begin(), attrs.end());
    return b;
}

// Adds no padding: a value of 3 bytes is followed directly by the next attribute, which the row
// unpadded_value_moves_next depends on.
bytes attr(unsigned type, const bytes &value)
{
    bytes b;
    put16(b, type);
    put16(b, (unsigned)value.size());
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// `addr` is a number in host order, written high byte first: 0xC0000207 becomes C0 00 02 07. The
// value is 8 bytes long, the size the decoder demands.
bytes address(unsigned family, unsigned port, uint32_t addr)
{
    return {0, (unsigned char)family, (unsigned char)(port >> 8), (unsigned char)port,
            (unsigned char)(addr >> 24), (unsigned char)(addr >> 16), (unsigned char)(addr >> 8),
            (unsigned char)addr};
}

// Takes the left side by value, so constants such as kMappedAttr can be joined in the tables
// without being changed.
bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes filled(size_t n, unsigned char c = 'x')
{
    // The parentheses matter: braces would ask for a list of two elements instead of n copies of
    // c.
    return bytes(n, c);
}

// Class 4 and number 1 form the code 401. The value is 4 bytes longer than the reason, so reasons
// of 255 and 256 give the 259 and 260 bytes on either side of the decoder's limit.
bytes error_value(size_t reason)
{
    return bytes{0, 0, 4, 1} + filled(reason, 'r');
}

const uint32_t kMapped = 0xC0000207; // 192.0.2.7

// --- the request ------------------------------------------------------------------

TEST(stun, binding_request_is_the_28_bytes)
{
    StunMsg msg;
    StunAtrString none;
    // A size of 0 stands for no user name and no password, so neither USERNAME nor
    // MESSAGE-INTEGRITY is added: 20 bytes of header and 8 of CHANGE-REQUEST make 28.
    memset(&none, 0, sizeof(none));
    ASSERT_EQ(stunBuildReqSimple(&msg, &none, 0, 0, 0), 0);
    char buf[2048];
    // The last argument of stunEncodeMessage turns on the trace, which goes to standard output and
    // is checked below.
    testing::internal::CaptureStdout();
    unsigned len = stunEncodeMessage(&msg, buf, sizeof(buf), &none, 1);
    std::string trace = testing::internal::GetCapturedStdout();
    ASSERT_EQ(len, 28u);
    // Type 1, Binding Request, and length 8, which counts the attribute but not the header.
    const unsigned char head[4] = {0x00, 0x01, 0x00, 0x08};
    const unsigned char change[8] = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(memcmp(buf, head, 4), 0);
    // The ID is random, so it can only be compared with the one in the record.
    EXPECT_EQ(memcmp(buf + 4, msg.msgHdr.id, 16), 0);
    EXPECT_EQ(memcmp(buf + 20, change, 8), 0);
    EXPECT_NE(trace.find("Encoding stun message: \n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("Encoding ChangeRequest: 0\n"), std::string::npos) << trace;
}

TEST(stun, every_request_draws_a_new_whole_id)
{
    StunMsg a, b;
    ASSERT_EQ(stunBuildReqSimple(&a, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(stunBuildReqSimple(&b, nullptr, 0, 0, 0), 0);
    EXPECT_NE(memcmp(a.msgHdr.id, b.msgHdr.id, 16), 0);
    // Not four copies of one word, as a clock-seeded generator would give.
    EXPECT_FALSE(memcmp(a.msgHdr.id, a.msgHdr.id + 4, 4) == 0 &&
                 memcmp(a.msgHdr.id, a.msgHdr.id + 8, 4) == 0);
}

TEST(stun, change_flags_id_byte_and_user_name)
{
    StunMsg msg;
    StunAtrString user;
    memset(&user, 0, sizeof(user));
    // No terminator is copied; sizeValue alone says where the name ends.
    memcpy(user.value, "abcd", 4);
    user.sizeValue = 4;
    ASSERT_EQ(stunBuildReqSimple(&msg, &user, 1, 1, 0x5A), 0);
    // Both change flags together: 0x04 for the address and 0x02 for the port.
    EXPECT_EQ(msg.changeRequest, 0x06u);
    // A nonzero last argument replaces the first byte of the random ID.
    EXPECT_EQ(msg.msgHdr.id[0], 0x5A);
    ASSERT_TRUE(msg.hasUsername);
    EXPECT_EQ(std::string(msg.username.value, 4), "abcd");
}

TEST(stun, encoder_refuses_what_does_not_fit)
{
    StunMsg msg;
    ASSERT_EQ(stunBuildReqSimple(&msg, nullptr, 0, 0, 0), 0);
    // Each limit is missed by one byte: 19 is too short for the header, 27 for the whole request.
    // A return of 0 means nothing usable was encoded.
    char buf[27];
    EXPECT_EQ(stunEncodeMessage(&msg, buf, 19, nullptr, 0), 0u);
    EXPECT_EQ(stunEncodeMessage(&msg, buf, sizeof(buf), nullptr, 0), 0u);
    msg.hasUsername = 1;
    // The 64-byte buffer below has ample room, so the refusal can only come from the length of the
    // name.
    msg.username.sizeValue = 5; // not a multiple of 4
    char big[64];
    EXPECT_EQ(stunEncodeMessage(&msg, big, sizeof(big), nullptr, 0), 0u);
}

TEST(stun, every_attribute_survives_a_round_trip)
{
    StunMsg in;
    // The encoder goes by the has flags, so they must start at 0.
    memset(&in, 0, sizeof(in));
    in.msgHdr.msgType = STUN_BINDING_RESPONSE;
    in.hasMappedAddress = 1;
    in.mappedAddress = {0, 1, 5062, kMapped};
    in.hasResponseAddress = 1;
    // The addresses use small numbers that differ from one another, so a mix-up of two attributes,
    // or of port and address, shows in the checks.
    in.responseAddress = {0, 1, 1, 2};
    in.hasChangeRequest = 1;
    in.changeRequest = STUN_CHANGE_PORT;
    in.hasSourceAddress = 1;
    in.sourceAddress = {0, 1, 3, 4};
    in.hasChangedAddress = 1;
    in.changedAddress = {0, 1, 5, 6};
    in.hasUsername = 1;
    memcpy(in.username.value, "user", 4);
    in.username.sizeValue = 4;
    in.hasPassword = 1;
    memcpy(in.password.value, "password", 8);
    in.password.sizeValue = 8;
    in.hasErrorCode = 1;
    // Class 4 and number 20 form the code 420. Its reason has 7 bytes: the multiple of 4 required
    // of user names does not apply here.
    in.errorCode.errorClass = 4;
    in.errorCode.number = 20;
    memcpy(in.errorCode.reason, "Unknown", 7);
    in.errorCode.sizeReason = 7;
    in.hasUnknownAttributes = 1;
    // Two types fill 4 bytes. An odd number of them would be refused by the decoder, as the row
    // unknown_attributes_6 shows.
    in.unknownAttributes.numAttributes = 2;
    in.unknownAttributes.attrType[0] = 0x0020;
    in.unknownAttributes.attrType[1] = 0x0021;
    in.hasReflectedFrom = 1;
    in.reflectedFrom = {0, 1, 7, 8};
    StunAtrString pw;
    memset(&pw, 0, sizeof(pw));
    // A password that is not empty makes the encoder append MESSAGE-INTEGRITY.
    pw.sizeValue = 4;
    char buf[512];
    unsigned len = stunEncodeMessage(&in, buf, sizeof(buf), &pw, 0);
    ASSERT_GT(len, 20u);
    StunMsg out;
    ASSERT_EQ(stunParseMessage(buf, len, &out, 0), 1);
    EXPECT_EQ(out.mappedAddress.port, 5062);
    EXPECT_EQ(out.mappedAddress.addr, kMapped);
    EXPECT_EQ(out.responseAddress.addr, 2u);
    EXPECT_EQ(out.changeRequest, (uint32_t)STUN_CHANGE_PORT);
    EXPECT_EQ(out.sourceAddress.port, 3);
    EXPECT_EQ(out.changedAddress.addr, 6u);
    // `out` was never initialised, so the zero that ends each string must come from the decoder.
    EXPECT_STREQ(out.username.value, "user");
    EXPECT_STREQ(out.password.value, "password");
    EXPECT_EQ(out.errorCode.errorClass, 4);
    EXPECT_EQ(out.errorCode.number, 20);
    EXPECT_STREQ(out.errorCode.reason, "Unknown");
    EXPECT_EQ(out.unknownAttributes.numAttributes, 2);
    EXPECT_EQ(out.unknownAttributes.attrType[1], 0x0021);
    EXPECT_EQ(out.reflectedFrom.port, 7);
    ASSERT_TRUE(out.hasMessageIntegrity);
    // The fixed text is exactly 20 characters long and fills the hash without a terminator, hence
    // the explicit length.
    EXPECT_EQ(std::string(out.messageIntegrity.hash, 20), "hmac-not-implemented");
}

// --- the decoder ----------------------------------------------------------------------

struct parse_case {
    const char *name;
    bytes data;
    int result;
    // Kept even when the result is 0, provided that the header could be read.
    unsigned type;     // type left in the record
    // Can be 1 although the result is 0: an address read before the faulty attribute stays in the
    // record, so a caller must look at the result first.
    int mapped;        // 1: MAPPED-ADDRESS kMapped:5060 was stored
    // Compared as the complete output, so an extra line fails the row as well.
    const char *text;  // printed (standard output), or ""
};

// Must stand above kParseCases: objects of one file that are built at run time are initialised in
// the order of their definition.
const bytes kMappedAttr = attr(STUN_MAPPED_ADDRESS, address(1, 5060, kMapped));

// The answer coturn 4.6.1 gives a 28-byte request from 127.0.0.78:37261:
// MAPPED-, SOURCE- and CHANGED-ADDRESS, then SOFTWARE (0x8022).
const bytes kCoturnAttrs =
    attr(0x0001, {0x00, 0x01, 0x91, 0x8d, 0x7f, 0x00, 0x00, 0x4e}) +
    attr(0x0004, {0x00, 0x01, 0x87, 0xdc, 0x7f, 0x00, 0x00, 0x4d}) +
    attr(0x0005, {0x00, 0x01, 0x87, 0xdc, 0x7f, 0x00, 0x00, 0x4d}) +
    attr(0x8022, {'C', 'o', 't', 'u', 'r', 'n', '-', '4', '.', '6', '.', '1', ' ', '\'',
                  'G', 'o', 'r', 's', 't', '\'', 0, 0, 0, 0});

// Many rows come in pairs around a limit. An unknown type is skipped from 0x8000 up and rejects
// the message below that. Strings of 252 bytes pass, 256 are too large and 5 are no multiple of 4.
// UNKNOWN-ATTRIBUTES takes 16 bytes, or 8 types; 20 bytes are too many, and 6 bytes hold an odd
// number of types.
const parse_case kParseCases[] = {
    // header
    {"bad_message_19_bytes", bytes(19, 0x01), 0, 0, 0, "Bad message\n"},
    {"length_mismatch_keeps_type", message(0x0101, {}, 12), 0, 0x0101, 0,
     "Message header length doesn't match message size: 12 - 20\n"},
    {"empty_response", message(0x0101, {}), 1, 0x0101, 0, ""},
    // the walk over attributes
    {"mapped_address", message(0x0101, kMappedAttr), 1, 0x0101, 1, ""},
    {"optional_unknown_skipped", message(0x0101, kMappedAttr + attr(0x8000, filled(4))), 1,
     0x0101, 1, ""},
    {"unknown_below_8000_rejects", message(0x0101, kMappedAttr + attr(0x7FFF, filled(4))), 0,
     0x0101, 1, ""},
    {"attribute_larger_than_message", message(0x0101, kMappedAttr + bytes{0x80, 0x22, 0, 9, 1}),
     0, 0x0101, 1, "claims attribute is larger than size of message (attribute type=8022)\n"},
    {"attribute_header_cut_short", message(0x0101, kMappedAttr + bytes{0x80, 0x22}), 0, 0x0101,
     1, "attribute header cut short: 2 bytes left\n"},
    {"unpadded_value_moves_next", message(0x0101, attr(0x8001, filled(3)) + kMappedAttr), 1,
     0x0101, 1, ""},
    // address attributes
    {"ipv6_family", message(0x0101, attr(1, address(2, 5060, kMapped))), 0, 0x0101, 0,
     "ipv6 not supported\nproblem parsing MappedAaddress\n"},
    {"bad_family", message(0x0101, attr(4, address(3, 1, 1))), 0, 0x0101, 0,
     "bad address family: 3\nproblem parsing SourceAddress\n"},
    {"address_length", message(0x0101, attr(5, filled(12))), 0, 0x0101, 0,
     "hdrlen wrong for Address\nproblem parsing ChangeAddress\n"},
    {"response_address_length", message(0x0101, attr(2, filled(4))), 0, 0x0101, 0,
     "hdrlen wrong for Address\nproblem parsing ResponseAddress\n"},
    {"reflected_from_length", message(0x0101, attr(0x0B, filled(9))), 0, 0x0101, 0,
     "hdrlen wrong for Address\nproblem parsing ReflectedFrom\n"},
    // fixed-size attributes
    {"change_request_length", message(0x0101, attr(3, filled(8))), 0, 0x0101, 0,
     "hdr length = 8 expecting 4\nIncorrect size for ChangRequest\nproblem parsing ChangeRequest\n"},
    {"integrity_length", message(0x0101, attr(8, filled(19))), 0, 0x0101, 0,
     "MessageIntegrity must be 20 bytes\nproblem parsing MessageIntegrity\n"},
    {"integrity_20", message(0x0101, attr(8, filled(20))), 1, 0x0101, 0, ""},
    // strings
    {"username_not_multiple_of_4", message(0x0101, attr(6, filled(5))), 0, 0x0101, 0,
     "Bad length string 5\nproblem parsing Username\n"},
    {"password_too_large", message(0x0101, attr(7, filled(256))), 0, 0x0101, 0,
     "String is too large\nproblem parsing Password\n"},
    {"username_252", message(0x0101, attr(6, filled(252))), 1, 0x0101, 0, ""},
    // ERROR-CODE: 4..259 bytes
    {"error_code_259", message(0x0101, attr(9, error_value(255))), 1, 0x0101, 0, ""},
    {"error_code_260", message(0x0101, attr(9, error_value(256))), 0, 0x0101, 0,
     "head on Error too large\nproblem parsing ErrorCode\n"},
    {"error_code_4", message(0x0101, attr(9, error_value(0))), 1, 0x0101, 0, ""},
    {"error_code_3", message(0x0101, attr(9, filled(3))), 0, 0x0101, 0,
     "head on Error too small\nproblem parsing ErrorCode\n"},
    // UNKNOWN-ATTRIBUTES
    {"unknown_attributes_16", message(0x0101, attr(0x0A, filled(16))), 1, 0x0101, 0, ""},
    {"unknown_attributes_20", message(0x0101, attr(0x0A, filled(20))), 0, 0x0101, 0,
     "problem parsing UnknownAttribute\n"},
    {"unknown_attributes_6", message(0x0101, attr(0x0A, filled(6))), 0, 0x0101, 0,
     "problem parsing UnknownAttribute\n"},
};

class stun_parse : public ::testing::TestWithParam<parse_case> {};

TEST_P(stun_parse, result_record_and_text)
{
    const parse_case &c = GetParam();
    StunMsg msg;
    // With this fill a has flag that was not cleared would read as set. The 19-byte row expects
    // type 0, so clearing must come before the size check.
    memset(&msg, 0x5C, sizeof(msg)); // the decoder clears the record itself
    testing::internal::CaptureStdout();
    // The trace is off, yet the messages about faults are still printed.
    int rc = stunParseMessage((const char *)c.data.data(), (unsigned)c.data.size(), &msg, 0);
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(msg.msgHdr.msgType, c.type);
    EXPECT_EQ(msg.hasMappedAddress, c.mapped);
    // Without the flag the address fields carry no meaning and are not compared.
    if (c.mapped) {
        EXPECT_EQ(msg.mappedAddress.addr, kMapped);
        EXPECT_EQ(msg.mappedAddress.port, 5060);
    }
    EXPECT_EQ(text, c.text);
}

INSTANTIATE_TEST_SUITE_P(table, stun_parse, ::testing::ValuesIn(kParseCases),
                         param_name());

TEST(stun, coturn_answer_decodes_whole)
{
    // The mapped port bytes 91 8d are 37261. The closing 0x8022 attribute is optional by its
    // number, so the decoder passes over it and the result is still 1.
    bytes data = message(0x0101, kCoturnAttrs);
    StunMsg msg;
    ASSERT_EQ(stunParseMessage((const char *)data.data(), (unsigned)data.size(), &msg, 0), 1);
    ASSERT_TRUE(msg.hasMappedAddress);
    EXPECT_EQ(msg.mappedAddress.addr, 0x7F00004Eu); // 127.0.0.78
    EXPECT_EQ(msg.mappedAddress.port, 37261);
    EXPECT_TRUE(msg.hasSourceAddress);
    EXPECT_TRUE(msg.hasChangedAddress);
}

TEST(stun, error_code_reason_is_kept_whole)
{
    bytes data = message(0x0111, attr(9, error_value(255)));
    StunMsg msg;
    ASSERT_EQ(stunParseMessage((const char *)data.data(), (unsigned)data.size(), &msg, 0), 1);
    EXPECT_EQ(msg.errorCode.errorClass, 4);
    EXPECT_EQ(msg.errorCode.number, 1);
    EXPECT_EQ(msg.errorCode.sizeReason, 255);
    // The string is built up to the terminator, so this holds only if the record has room for 255
    // characters and a zero after them.
    EXPECT_EQ(std::string(msg.errorCode.reason), std::string(255, 'r'));
}

TEST(stun, trace_names_unknown_attributes)
{
    // 20 bytes of header, 4 of attribute header and 4 of value give the 28 in the trace. The type
    // is printed in hexadecimal without a prefix.
    bytes data = message(0x0101, attr(0x8022, filled(4)));
    StunMsg msg;
    testing::internal::CaptureStdout();
    stunParseMessage((const char *)data.data(), (unsigned)data.size(), &msg, 1);
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("Received stun message: 28 bytes\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Unknown attribute: 8022\n"), std::string::npos) << text;
}

// --- which answers the client takes ------------------------------------------------------

class stun_client : public ::testing::Test {
protected:
    // Passed along with each request. stun_check_answer is not given it, so the client remembers
    // it from there to look up server names.
    struct resolver r;
    // Holds the latest request only; the next ask() overwrites it.
    unsigned char request[64];
    int request_len = 0;

    void SetUp() override
    {
        // The client keeps its server and sent IDs between calls, outside this fixture, so they
        // must be dropped for each test.
        stun_client_reset();
        ASSERT_EQ(resolver_init(&r, nullptr), 0);
    }
    void TearDown() override
    {
        resolver_destroy(&r);
        // The client must not carry a reference to the destroyed resolver into another test.
        stun_client_reset();
    }

    // The ASSERT leaves just this helper, not the calling test: after a failure the test is marked
    // as failed but runs on.
    void ask(const char *host, int port)
    {
        testing::internal::CaptureStdout(); // the request's trace
        request_len = stun_client_request(host, port, &r, request, sizeof(request));
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(request_len, 28);
    }

    // Builds a sender address as a socket would report it, with port and address in network byte
    // order.
    static sockaddr_in from(const char *addr, int port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, addr, &a.sin_addr);
        return a;
    }

    // Standard error is captured and thrown away to keep the client's messages out of the test
    // output; only the verdict counts.
    int check(const bytes &data, const sockaddr_in &src, stun_answer *answer)
    {
        testing::internal::CaptureStderr();
        int v = stun_check_answer(nullptr, (const char *)data.data(), (int)data.size(), &src,
                                  answer);
        testing::internal::GetCapturedStderr();
        return v;
    }

    // The ID starts at byte 4, after type and length. It is taken from the latest request, so a
    // test that wants the answer to an earlier one must build it before asking again.
    bytes answer_to_request(const bytes &attrs = kMappedAttr) const
    {
        return message(0x0101, attrs, -1, request + 4);
    }
};

TEST_F(stun_client, answer_from_the_server_with_our_id_is_taken_once)
{
    ask("127.0.0.9", 3478);
    stun_answer a{};
    bytes data = answer_to_request();
    EXPECT_EQ(check(data, from("127.0.0.9", 3478), &a), STUN_ACCEPTED);
    // The address comes back in host order, unlike the one in sockaddr_in.
    EXPECT_EQ(a.mapped_addr, kMapped);
    EXPECT_EQ(a.mapped_port, 5060);
    EXPECT_EQ(check(data, from("127.0.0.9", 3478), &a), STUN_REFUSED) << "an ID is used once";
}

TEST_F(stun_client, forged_answers_are_refused)
{
    ask("127.0.0.9", 3478);
    stun_answer a{};
    // Each of the three refusals differs from a good answer in one point: the ID, the address or
    // the port.
    EXPECT_EQ(check(message(0x0101, kMappedAttr), from("127.0.0.9", 3478), &a), STUN_REFUSED)
        << "an ID we did not send";
    EXPECT_EQ(check(answer_to_request(), from("127.0.0.10", 3478), &a), STUN_REFUSED)
        << "another address";
    EXPECT_EQ(check(answer_to_request(), from("127.0.0.9", 3479), &a), STUN_REFUSED)
        << "another port";
    EXPECT_EQ(check(answer_to_request(), from("127.0.0.9", 3478), &a), STUN_ACCEPTED)
        << "the forged answers used up nothing";
    // A new request is needed because the accepted answer used up the first ID. This time ID and
    // sender are right and the attribute is absent.
    ask("127.0.0.9", 3478);
    EXPECT_EQ(check(answer_to_request({}), from("127.0.0.9", 3478), &a), STUN_REFUSED)
        << "no mapped address to take";
}

TEST_F(stun_client, not_a_binding_response_goes_on)
{
    ask("127.0.0.9", 3478);
    stun_answer a{};
    // Starts with 53 53 instead of 01 01, the type of a Binding Response.
    bytes sip(40, 'S');
    EXPECT_EQ(check(sip, from("127.0.0.9", 3478), &a), STUN_NOT_STUN);
    // The right type, but shorter than the 20-byte header.
    EXPECT_EQ(check(bytes{0x01, 0x01, 0, 0}, from("127.0.0.9", 3478), &a), STUN_NOT_STUN);
    // Carries our own ID and comes from the server, but its type is a request, so it is not taken
    // for an answer.
    bytes request_again(request, request + request_len);
    EXPECT_EQ(check(request_again, from("127.0.0.9", 3478), &a), STUN_NOT_STUN);
}

TEST_F(stun_client, late_answers_to_recent_requests_are_taken)
{
    ask("127.0.0.9", 3478);
    bytes first = answer_to_request();
    // Together with the first request this makes STUN_CLIENT_IDS, so the first ID is the oldest
    // one still remembered.
    for (int i = 1; i < STUN_CLIENT_IDS; i++)
        ask("127.0.0.9", 3478);
    stun_answer a{};
    EXPECT_EQ(check(first, from("127.0.0.9", 3478), &a), STUN_ACCEPTED);
    ask("127.0.0.9", 3478);
    bytes old = answer_to_request();
    // One round more than above: as many new requests as there are places push the old ID out.
    for (int i = 0; i < STUN_CLIENT_IDS; i++)
        ask("127.0.0.9", 3478);
    EXPECT_EQ(check(old, from("127.0.0.9", 3478), &a), STUN_REFUSED) << "too old";
}

TEST_F(stun_client, a_server_name_is_matched_through_the_resolver)
{
    ask("stun.example", 3478);
    bytes data = answer_to_request();
    stun_answer a{};
    // The refusal must not use up the ID, because the same datagram is accepted at the end.
    EXPECT_EQ(check(data, from("127.0.0.11", 3478), &a), STUN_REFUSED) << "name not known yet";
    // Puts the name into the resolver's cache by hand, so the test needs no DNS answer.
    struct lookup_item *item = lookup_item_create(&r);
    ASSERT_NE(item, nullptr);
    item->name = strdup("stun.example");
    inet_pton(AF_INET, "127.0.0.11", &item->addr);
    ASSERT_EQ(klist_insert(&r.cache, item), 0);
    // A known name does not open the door to other senders: the address must equal the cached one.
    EXPECT_EQ(check(data, from("127.0.0.12", 3478), &a), STUN_REFUSED);
    EXPECT_EQ(check(data, from("127.0.0.11", 3478), &a), STUN_ACCEPTED);
}

TEST_F(stun_client, a_new_server_forgets_the_old_ids)
{
    ask("127.0.0.9", 3478);
    bytes data = answer_to_request();
    ask("127.0.0.10", 3478);
    stun_answer a{};
    // The ID and sender would have been accepted before the second ask(). Late answers count only
    // while the server stays the same.
    EXPECT_EQ(check(data, from("127.0.0.9", 3478), &a), STUN_REFUSED);
}

} // namespace
