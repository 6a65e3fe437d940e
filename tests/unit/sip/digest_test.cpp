// Tests of the digest credentials: the RFC 2617 computation, the header
// built for a challenge, the copies kept, and when credentials may be sent.
#include "build_fixture.h"

#include "sip/call.h"
#include "sip/digest.h"
#include "sip/sip_build.h"

#include <osipparser2/osip_md5.h>

#include <gtest/gtest.h>

#include "sip/sip_build_req.h"
#include "sip/sip_send.h"
#include "shared/param_name.h"

#include <arpa/inet.h>
#include <cstring>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace sipworld;

namespace {

// An independent MD5 (the SIP library's own) for the expected values.
std::string md5_hex(const std::string &text)
{
    osip_MD5_CTX ctx;
    unsigned char digest[16];
    osip_MD5Init(&ctx);
    // The update function takes a non-const pointer, hence the casts. The length is passed
    // explicitly, so text with NUL bytes inside is hashed in full, which the md5-sess test needs.
    osip_MD5Update(&ctx, reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
                   static_cast<unsigned int>(text.size()));
    osip_MD5Final(digest, &ctx);
    // Sixteen bytes give 32 digits plus the terminator. Each snprintf writes two digits and a NUL
    // that the next one overwrites; the last starts at index 30 and ends the text at index 32.
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + i * 2, 3, "%02x", digest[i]);
    return hex;
}

// Parses the value of a challenge header into a record that the caller must free. A value the
// library rejects gives null, and the partly filled record is freed here.
osip_www_authenticate_t *challenge(const char *value)
{
    osip_www_authenticate_t *wa = nullptr;
    osip_www_authenticate_init(&wa);
    if (osip_www_authenticate_parse(wa, value) != 0) {
        osip_www_authenticate_free(wa);
        return nullptr;
    }
    return wa;
}

// Gives the credentials as header text, or an empty text when the library cannot print them, so a
// test then fails in its comparison. The library's buffer is copied before it is freed.
std::string auth_text(osip_authorization_t *auth)
{
    char *text = nullptr;
    if (osip_authorization_to_str(auth, &text) != 0 || !text)
        return "";
    std::string out(text);
    osip_free(text);
    return out;
}

// Returns the value of one parameter without its quotes, or an empty text when it is absent. An
// absent parameter and an empty one therefore look the same; tests that care search the text for
// the name.
std::string param(const std::string &header, const std::string &name)
{
    std::smatch m;
    // The name must stand at the start or after a space or comma, so a search for nonce does not
    // stop at cnonce. That separator is group 1, which is why the value is read from group 2; it
    // ends at the next quote or comma.
    std::regex re("(^|[ ,])" + name + "=\"?([^\",]*)\"?");
    if (std::regex_search(header, m, re))
        return m[2];
    return "";
}

// The refusal tests insert a credentials header in front of Content-Length, so that header has to
// stay in this text.
const char *kRegister = "REGISTER sip:reg.example.com SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                        "From: <sip:1001@example.com>;tag=1\r\n"
                        "To: <sip:1001@example.com>\r\n"
                        "Call-ID: 5@192.0.2.10\r\n"
                        "CSeq: 2 REGISTER\r\n"
                        "Content-Length: 0\r\n\r\n";

// The request line and To name different hosts, so a test can tell which one a digest uri was
// taken from. The body is two lines of five bytes with their line ends, which makes the
// Content-Length 10; the auth-int test hashes the same ten bytes, so all three must change
// together.
const char *kInvite = "INVITE sip:2002@proxy.example.com SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK2\r\n"
                      "From: <sip:1001@example.com>;tag=1\r\n"
                      "To: <sip:2002@far.example.net:5070>\r\n"
                      "Call-ID: 6@192.0.2.10\r\n"
                      "CSeq: 1 INVITE\r\n"
                      "Content-Type: application/sdp\r\n"
                      "Content-Length: 10\r\n\r\n"
                      "v=0\r\no=x\r\n";

// A known answer from the standard, run through both steps: HA1 from the user, realm and password,
// then the response from HA1, the nonce values, the qop and the request. The other tests compare
// with md5_hex instead.
TEST(digest, rfc2617_example)
{
    HASHHEX ha1, response;
    DigestCalcHA1("md5", "Mufasa", "testrealm@host.com", "Circle Of Life",
                  "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", ha1);
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth",
                       "GET", "/dir/index.html", "", response);
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
}

TEST(digest, cvt_hex_is_lower_case)
{
    unsigned char bin[16];
    // Multiplying by 17 gives bytes with two equal digits, for example 10 becomes 170, which is
    // aa, and 15 becomes 255, which is ff. Each hex digit appears this way, and the letters show
    // the case.
    for (int i = 0; i < 16; i++)
        bin[i] = static_cast<unsigned char>(i * 17);
    HASHHEX hex;
    CvtHex(bin, hex);
    EXPECT_STREQ(hex, "00112233445566778899aabbccddeeff");
}

TEST(digest, without_qop_is_the_plain_rfc2069_form)
{
    HASHHEX ha1, response;
    // A null algorithm means plain MD5. The nonce is passed as well, but must leave no trace in
    // HA1.
    DigestCalcHA1(nullptr, "alice", "realm", "pw", "n1", "", ha1);
    EXPECT_EQ(std::string(ha1), md5_hex("alice:realm:pw"));
    // With an empty qop the count and the cnonce drop out of the hash, although a count is passed:
    // only HA1, the nonce and HA2 remain.
    DigestCalcResponse(ha1, "n1", "00000001", "", "", "REGISTER", "sip:reg", "", response);
    EXPECT_EQ(std::string(response),
              md5_hex(std::string(ha1) + ":n1:" + md5_hex("REGISTER:sip:reg")));
}

TEST(digest, md5_sess_in_any_case_uses_the_session_form)
{
    HASHHEX plain, sess, sess2;
    DigestCalcHA1("MD5", "u", "r", "p", "n", "c", plain);
    DigestCalcHA1("md5-sess", "u", "r", "p", "n", "c", sess);
    DigestCalcHA1("MD5-Sess", "u", "r", "p", "n", "c", sess2);
    EXPECT_EQ(std::string(plain), md5_hex("u:r:p"));
    // The session form must really differ from the plain one; otherwise the comparison of the two
    // spellings would also pass if both were taken for MD5.
    EXPECT_STRNE(plain, sess);
    EXPECT_STREQ(sess, sess2);
    // Session form: MD5 of the 16 raw bytes of the first digest, ":n:c".
    unsigned char raw[16];
    // Turns the hex text back into bytes, two digits at a time: the pair at offset i * 2 is read
    // in base 16, so a3 becomes 163.
    for (int i = 0; i < 16; i++)
        raw[i] = static_cast<unsigned char>(std::stoi(std::string(plain + i * 2, 2), nullptr, 16));
    // The length is given because a digest may contain a zero byte, which would cut a C string
    // short.
    std::string input(reinterpret_cast<char *>(raw), 16);
    EXPECT_EQ(std::string(sess), md5_hex(input + ":n:c"));
}

TEST(digest, auth_int_hashes_the_entity_into_ha2)
{
    HASHHEX ha1, response;
    // DigestCalcResponse takes the entity as a finished hex digest, not as the body itself. It
    // becomes the last part of HA2, after the method and the uri.
    std::string body_hash = md5_hex("body");
    DigestCalcHA1(nullptr, "u", "r", "p", "n", "c", ha1);
    DigestCalcResponse(ha1, "n", "00000001", "c", "auth-int", "INVITE", "sip:x", body_hash.c_str(),
                       response);
    std::string ha2 = md5_hex("INVITE:sip:x:" + body_hash);
    EXPECT_EQ(std::string(response),
              md5_hex(std::string(ha1) + ":n:00000001:c:auth-int:" + ha2));
}

// The header for a challenge naming realm, nonce, opaque, MD5 and auth has
// its fields in the stack's order, quoted as the peers expect.
TEST(digest, header_fields_and_their_order)
{
    world w;
    osip_message_t *msg = parse(kRegister);
    ASSERT_NE(msg, nullptr);
    osip_www_authenticate_t *wa =
        challenge("Digest realm=\"example.com\", nonce=\"abc123\", opaque=\"op9\", "
                  "algorithm=MD5, qop=\"auth\"");
    ASSERT_NE(wa, nullptr);
    osip_authorization_t *auth = nullptr;
    // No call is passed, so the uri of the credentials comes from the alias's registrar. The user
    // name and the password are those of the fixture's alias.
    ASSERT_EQ(create_auth(wa, msg, w.alias, nullptr, w.contact, &auth), 0);
    std::string text = auth_text(auth);
    // regex_match has to cover the whole text, so an extra, missing or moved field fails. Only the
    // response and the cnonce are left open, as they change with each run; their length and lower
    // case digits are still fixed. Note that algorithm, qop and nc carry no quotes.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("Digest username=\"user1\", realm=\"example.com\", nonce=\"abc123\", "
                         "uri=\"sip:reg.example.com\", response=\"[0-9a-f]{32}\", algorithm=MD5, "
                         "cnonce=\"[0-9a-f]{8}\", opaque=\"op9\", qop=auth, nc=00000001")))
        << text;
    // The response is the RFC 2617 value for the cnonce it carries.
    std::string cnonce = param(text, "cnonce");
    std::string ha1 = md5_hex("user1:example.com:secret1");
    std::string ha2 = md5_hex("REGISTER:sip:reg.example.com");
    // With a qop the response hashes six parts: HA1, nonce, count, cnonce, qop and HA2. The cnonce
    // has to be read back from the header, since the test cannot know it beforehand.
    EXPECT_EQ(param(text, "response"),
              md5_hex(ha1 + ":abc123:00000001:" + cnonce + ":auth:" + ha2));
    // The password never reaches the header.
    EXPECT_EQ(text.find("secret1"), std::string::npos);
    osip_authorization_free(auth);
    osip_www_authenticate_free(wa);
    osip_message_free(msg);
}

TEST(digest, without_qop_or_algorithm_the_header_has_no_such_fields)
{
    world w;
    osip_message_t *msg = parse(kRegister);
    osip_www_authenticate_t *wa = challenge("Digest realm=\"r\", nonce=\"n\"");
    osip_authorization_t *auth = nullptr;
    ASSERT_EQ(create_auth(wa, msg, w.alias, nullptr, w.contact, &auth), 0);
    std::string text = auth_text(auth);
    EXPECT_EQ(text.find("algorithm"), std::string::npos) << text;
    EXPECT_EQ(text.find("qop"), std::string::npos);
    // The cnonce and the count belong to a qop, so without one all three are left out, and the
    // response below is the short form of HA1, nonce and HA2.
    EXPECT_EQ(text.find("cnonce"), std::string::npos);
    EXPECT_EQ(text.find("nc="), std::string::npos);
    EXPECT_EQ(text.find("opaque"), std::string::npos);
    std::string ha1 = md5_hex("user1:r:secret1");
    EXPECT_EQ(param(text, "response"),
              md5_hex(ha1 + ":n:" + md5_hex("REGISTER:sip:reg.example.com")));
    osip_authorization_free(auth);
    osip_www_authenticate_free(wa);
    osip_message_free(msg);
}

struct qop_case {
    const char *name;
    const char *qop_param; // text after "qop=" in the challenge, or null
    const char *chosen;    // qop of the header, "" for none
};

// The first entry decides: auth,auth-int gives auth, and the reverse order gives auth-int. The
// compare ignores case, but the header carries the lower case form. An unknown or empty value is
// treated like an absent one, so the credentials are still built, only without a qop.
const qop_case kQopCases[] = {
    {"auth", "\"auth\"", "auth"},
    {"auth_int", "\"auth-int\"", "auth-int"},
    {"auth_then_auth_int", "\"auth,auth-int\"", "auth"},
    {"auth_int_then_auth", "\"auth-int,auth\"", "auth-int"},
    {"upper_case", "\"AUTH\"", "auth"},
    {"unknown_token", "\"token\"", ""},
    {"empty", "\"\"", ""},
    {"absent", nullptr, ""},
};

class digest_qop : public ::testing::TestWithParam<qop_case> {};

TEST_P(digest_qop, choice_follows_the_start_of_the_list)
{
    world w;
    const qop_case &c = GetParam();
    osip_message_t *msg = parse(kRegister);
    std::string value = "Digest realm=\"r\", nonce=\"n\"";
    // A null leaves the parameter out altogether, while the row named empty sends it with nothing
    // between the quotes.
    if (c.qop_param)
        value += std::string(", qop=") + c.qop_param;
    osip_www_authenticate_t *wa = challenge(value.c_str());
    ASSERT_NE(wa, nullptr);
    osip_authorization_t *auth = nullptr;
    ASSERT_EQ(create_auth(wa, msg, w.alias, nullptr, w.contact, &auth), 0);
    std::string text = auth_text(auth);
    EXPECT_EQ(param(text, "qop"), c.chosen) << text;
    // Both sides are truth values: a cnonce must be there exactly when the row expects a qop.
    EXPECT_EQ(text.find("cnonce") != std::string::npos, *c.chosen != '\0') << text;
    osip_authorization_free(auth);
    osip_www_authenticate_free(wa);
    osip_message_free(msg);
}

// The name generator turns each row into a test name. gtest requires these to be unique and made
// of letters, digits and underscores, so new rows must be named accordingly.
INSTANTIATE_TEST_SUITE_P(table, digest_qop, ::testing::ValuesIn(kQopCases),
                         param_name());

TEST(digest, auth_int_entity_is_the_body_or_the_empty_text)
{
    world w;
    osip_message_t *invite = parse(kInvite);
    osip_message_t *reg = parse(kRegister);
    ASSERT_NE(invite, nullptr);
    osip_www_authenticate_t *wa = challenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"");
    struct call call;
    call_init(&call, nullptr);

    osip_authorization_t *auth = nullptr;
    ASSERT_EQ(create_auth(wa, invite, w.alias, &call, w.contact, &auth), 0);
    std::string text = auth_text(auth);
    std::string ha1 = md5_hex("user1:r:secret1");
    // The uri is the user and host of To: the port 5070 is dropped, and the proxy host of the
    // request line is not used. The hash of the ten body bytes closes HA2.
    std::string ha2 = md5_hex("INVITE:sip:2002@far.example.net:" + md5_hex("v=0\r\no=x\r\n"));
    EXPECT_EQ(param(text, "response"),
              md5_hex(ha1 + ":n:00000001:" + param(text, "cnonce") + ":auth-int:" + ha2));
    // The pointer is used again for the REGISTER, so the first credentials must be freed before it
    // is overwritten.
    osip_authorization_free(auth);

    ASSERT_EQ(create_auth(wa, reg, w.alias, nullptr, w.contact, &auth), 0);
    text = auth_text(auth);
    // A request without a body still hashes an entity, the empty text, instead of dropping that
    // part of HA2.
    ha2 = md5_hex("REGISTER:sip:reg.example.com:" + md5_hex(""));
    EXPECT_EQ(param(text, "response"),
              md5_hex(ha1 + ":n:00000001:" + param(text, "cnonce") + ":auth-int:" + ha2));
    osip_authorization_free(auth);
    osip_www_authenticate_free(wa);
    osip_message_free(invite);
    osip_message_free(reg);
}

// Each row uses the same INVITE, so only the registrar and the presence of a call can change the
// uri.
struct uri_case {
    const char *name;
    const char *registrar;
    bool with_call;
    const char *uri;
};

// The two sources treat a port differently: the registrar's 5080 stays in the uri, while the 5070
// in To is dropped.
const uri_case kUriCases[] = {
    {"register_takes_the_registrar", "reg.example.com", false, "sip:reg.example.com"},
    {"registrar_port_kept", "reg.example.com:5080", false, "sip:reg.example.com:5080"},
    {"call_takes_the_to_user_and_host", "reg.example.com", true, "sip:2002@far.example.net"},
};

class digest_uri : public ::testing::TestWithParam<uri_case> {};

TEST_P(digest_uri, form)
{
    world w;
    const uri_case &c = GetParam();
    set_text(&w.alias->registrar, c.registrar);
    osip_message_t *msg = parse(kInvite);
    osip_www_authenticate_t *wa = challenge("Digest realm=\"r\", nonce=\"n\"");
    osip_authorization_t *auth = nullptr;
    // For the form of the uri it matters only whether a call is given, so the alias pointer simply
    // fills that argument with something that is not null.
    ASSERT_EQ(create_auth(wa, msg, w.alias, c.with_call ? w.alias : nullptr, w.contact, &auth), 0);
    EXPECT_EQ(param(auth_text(auth), "uri"), c.uri);
    osip_authorization_free(auth);
    osip_www_authenticate_free(wa);
    osip_message_free(msg);
}

INSTANTIATE_TEST_SUITE_P(table, digest_uri, ::testing::ValuesIn(kUriCases),
                         param_name());

TEST(digest, unquoted_and_half_quoted_values)
{
    world w;
    osip_message_t *msg = parse(kRegister);
    osip_www_authenticate_t *wa = challenge("Digest realm=\"r\", nonce=\"n\"");
    // Values as a peer might send them: bare, or with an opening quote only.
    osip_free(wa->realm);
    // The replacement comes from the library's own allocator, because osip_www_authenticate_free
    // releases it later together with the other fields.
    wa->realm = osip_strdup("bare");
    osip_free(wa->nonce);
    wa->nonce = osip_strdup("\"half");
    osip_authorization_t *auth = nullptr;
    ASSERT_EQ(create_auth(wa, msg, w.alias, nullptr, w.contact, &auth), 0);
    std::string text = auth_text(auth);
    // Whatever quotes came in, the header has exactly one on each side: none becomes a pair, and a
    // lone opening quote is completed, not doubled.
    EXPECT_NE(text.find("realm=\"bare\""), std::string::npos) << text;
    EXPECT_NE(text.find("nonce=\"half\""), std::string::npos) << text;
    osip_authorization_free(auth);
    osip_www_authenticate_free(wa);
    osip_message_free(msg);
}

TEST(digest, cnonce_is_random_not_the_clock)
{
    world w;
    osip_message_t *msg = parse(kRegister);
    osip_www_authenticate_t *wa = challenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    osip_authorization_t *a1 = nullptr, *a2 = nullptr;
    ASSERT_EQ(create_auth(wa, msg, w.alias, nullptr, w.contact, &a1), 0);
    ASSERT_EQ(create_auth(wa, msg, w.alias, nullptr, w.contact, &a2), 0);
    std::string c1 = param(auth_text(a1), "cnonce");
    std::string c2 = param(auth_text(a2), "cnonce");
    EXPECT_EQ(c1.size(), 8u);
    EXPECT_NE(c1, c2); // same second, yet different (2^-32 chance of a clash)
    char now[16];
    // This is what a cnonce taken from the clock would look like: the current second as eight hex
    // digits, the same form as the real one, so the two can be compared as text.
    snprintf(now, sizeof(now), "%08x", static_cast<unsigned>(time(nullptr)));
    EXPECT_NE(c1, now);
    osip_authorization_free(a1);
    osip_authorization_free(a2);
    osip_www_authenticate_free(wa);
    osip_message_free(msg);
}

TEST(digest, no_challenge_fails_and_leaves_the_message_alone)
{
    world w;
    osip_message_t *msg = parse(kRegister);
    osip_authorization_t *auth = nullptr;
    EXPECT_EQ(create_auth(nullptr, msg, w.alias, nullptr, w.contact, &auth), -1);
    EXPECT_EQ(add_www_auth(msg, w.alias, nullptr, w.contact, nullptr), -1);
    EXPECT_EQ(add_proxy_auth2(msg, w.alias, nullptr, w.contact, nullptr), -1);
    // A failure must come before anything is changed: no header of either kind in the message, and
    // no copy on the contact.
    EXPECT_EQ(osip_list_size(&msg->authorizations), 0);
    EXPECT_EQ(osip_list_size(&msg->proxy_authorizations), 0);
    EXPECT_EQ(w.contact->authorization, nullptr);
    osip_message_free(msg);
}

TEST(digest, copies_kept_on_the_call_else_the_contact)
{
    world w;
    osip_message_t *msg = parse(kRegister);
    osip_www_authenticate_t *wa = challenge("Digest realm=\"r\", nonce=\"n1\"");
    osip_www_authenticate_t *wa2 = challenge("Digest realm=\"r\", nonce=\"n2\"");
    struct call call;
    call_init(&call, nullptr);

    ASSERT_EQ(add_www_auth(msg, w.alias, nullptr, w.contact, wa), 0);
    ASSERT_NE(w.contact->authorization, nullptr);
    // A second answer goes first and replaces the stored copy.
    ASSERT_EQ(add_www_auth(msg, w.alias, nullptr, w.contact, wa2), 0);
    // Headers pile up in the message, newest first, so a reader that takes index 0 gets the answer
    // to the latest challenge. The contact in contrast keeps a single copy, which the second call
    // replaces.
    EXPECT_EQ(osip_list_size(&msg->authorizations), 2);
    osip_authorization_t *first = nullptr;
    osip_message_get_authorization(msg, 0, &first);
    // The library stores the value with its quotes, so they are part of the expected text.
    EXPECT_STREQ(first->nonce, "\"n2\"");
    EXPECT_STREQ(w.contact->authorization->nonce, "\"n2\"");

    // With a call given, the copy goes to the call and the contact's field must stay null.
    ASSERT_EQ(add_proxy_auth(msg, w.alias, &call, w.contact, wa), 0);
    ASSERT_NE(call.proxy_auth, nullptr);
    EXPECT_EQ(w.contact->proxy_authorization, nullptr);
    EXPECT_EQ(osip_list_size(&msg->proxy_authorizations), 1);

    // The variants without copy keep nothing.
    ASSERT_EQ(add_www_auth2(msg, w.alias, nullptr, w.contact2, wa), 0);
    EXPECT_EQ(w.contact2->authorization, nullptr);
    // Two headers were there from the calls above, and this variant still adds its own; it only
    // skips the copy.
    EXPECT_EQ(osip_list_size(&msg->authorizations), 3);

    // Releases the copy kept in proxy_auth; the record itself is on the stack and is not freed.
    call_destroy(&call);
    osip_www_authenticate_free(wa);
    osip_www_authenticate_free(wa2);
    osip_message_free(msg);
}

// A result of 1 means that the server has turned down credentials it was already sent, so
// answering again with the same password is pointless. A result of 0 means that the challenge may
// be answered.
struct refused_case {
    const char *name;
    int status;
    const char *sent;      // credentials header of the request: "W:" www, "P:" proxy, "" none
    const char *challenge; // the new challenge
    int refused;
};

// Three things together make a refusal: the request carried credentials of the kind the status
// asks for, their realm is the challenge's, and the challenge is not marked stale. With realm r
// sent and r asked again the result is 1; stale=true turns it to 0, since only the nonce was too
// old, and so does another realm. A 407 after an Authorization header gives 0, because the proxy
// has not been answered yet.
const refused_case kRefusedCases[] = {
    {"first_challenge", 401, "", "Digest realm=\"r\", nonce=\"n2\"", 0},
    {"same_realm_again", 401, "W:Digest username=\"u\", realm=\"r\", nonce=\"n1\"",
     "Digest realm=\"r\", nonce=\"n2\"", 1},
    {"stale_nonce", 401, "W:Digest username=\"u\", realm=\"r\", nonce=\"n1\"",
     "Digest realm=\"r\", nonce=\"n2\", stale=true", 0},
    {"stale_quoted_upper", 401, "W:Digest username=\"u\", realm=\"r\", nonce=\"n1\"",
     "Digest realm=\"r\", nonce=\"n2\", stale=\"TRUE\"", 0},
    {"stale_false", 401, "W:Digest username=\"u\", realm=\"r\", nonce=\"n1\"",
     "Digest realm=\"r\", nonce=\"n2\", stale=false", 1},
    {"other_realm", 401, "W:Digest username=\"u\", realm=\"r\", nonce=\"n1\"",
     "Digest realm=\"other\", nonce=\"n2\"", 0},
    {"proxy_refused", 407, "P:Digest username=\"u\", realm=\"r\", nonce=\"n1\"",
     "Digest realm=\"r\", nonce=\"n2\"", 1},
    {"proxy_challenge_after_www_credentials", 407,
     "W:Digest username=\"u\", realm=\"r\", nonce=\"n1\"", "Digest realm=\"r\", nonce=\"n2\"", 0},
};

class digest_refused : public ::testing::TestWithParam<refused_case> {};

TEST_P(digest_refused, rule)
{
    const refused_case &c = GetParam();
    std::string request = kRegister;
    std::string cred = c.sent;
    if (!cred.empty()) {
        // The first letter of the row's text selects the header name, and substr(2) cuts the
        // letter and the colon off, so that only the credentials go into the request.
        std::string name = cred[0] == 'W' ? "Authorization: " : "Proxy-Authorization: ";
        request.insert(request.find("Content-Length"), name + cred.substr(2) + "\r\n");
    }
    // The challenge header has to fit the status: 401 goes with WWW-Authenticate and 407 with
    // Proxy-Authenticate.
    std::string header = c.status == 401 ? "WWW-Authenticate: " : "Proxy-Authenticate: ";
    std::string answer = std::string("SIP/2.0 ") + std::to_string(c.status) +
                         " Unauthorized\r\n"
                         "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                         "From: <sip:1001@example.com>;tag=1\r\n"
                         "To: <sip:1001@example.com>;tag=2\r\n"
                         "Call-ID: 5@192.0.2.10\r\n"
                         "CSeq: 2 REGISTER\r\n" +
                         header + c.challenge + "\r\nContent-Length: 0\r\n\r\n";
    osip_message_t *req = parse(request);
    osip_message_t *ans = parse(answer);
    ASSERT_NE(req, nullptr);
    ASSERT_NE(ans, nullptr);
    EXPECT_EQ(digest_challenge_refused(req, ans), c.refused);
    osip_message_free(req);
    osip_message_free(ans);
}

INSTANTIATE_TEST_SUITE_P(table, digest_refused, ::testing::ValuesIn(kRefusedCases),
                         param_name());

// The route, when there is one, is the next hop and so the place the credentials would really go
// to; it counts before the request URI.
struct reuse_case {
    const char *name;
    const char *request_uri;
    const char *route; // or null
    int allowed;
};

// The hosts that pass are the registrar, the proxy and the outbound proxy. The proxy passes with
// port 5070, while the outbound proxy must match its port: 5090 passes and 5091 does not. Its row
// also shows that Route decides, as the request URI there names a foreign host. Hosts are compared
// whole and without regard to case, so a name that merely ends in the registrar's is turned down.
const reuse_case kReuseCases[] = {
    {"registrar", "sip:reg.example.com", nullptr, 1},
    {"proxy_any_port", "sip:2002@proxy.example.com:5070", nullptr, 1},
    {"outbound_proxy_route", "sip:2002@far.example.net", "<sip:obp.example.com:5090;lr>", 1},
    {"outbound_proxy_wrong_port", "sip:2002@far.example.net", "<sip:obp.example.com:5091;lr>", 0},
    {"redirect_host", "sip:other.example.org", nullptr, 0},
    {"far_end_contact", "sip:2002@198.51.100.7:5060", nullptr, 0},
    {"host_case_ignored", "sip:REG.Example.COM", nullptr, 1},
    {"suffix_is_not_the_host", "sip:evilreg.example.com", nullptr, 0},
};

class digest_reuse : public ::testing::TestWithParam<reuse_case> {};

TEST_P(digest_reuse, only_to_configured_servers)
{
    world w;
    const reuse_case &c = GetParam();
    // This is set for each row, so the rows without a route also show that having an outbound
    // proxy does not open the way to other hosts.
    w.alias->s_outbound_proxy = dup("obp.example.com:5090");
    std::string text = std::string("OPTIONS ") + c.request_uri +
                       " SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                       "From: <sip:1001@example.com>;tag=1\r\n"
                       "To: <sip:2002@example.com>\r\n"
                       "Call-ID: 7@192.0.2.10\r\n"
                       "CSeq: 3 OPTIONS\r\n";
    if (c.route)
        text += std::string("Route: ") + c.route + "\r\n";
    text += "Content-Length: 0\r\n\r\n";
    osip_message_t *msg = parse(text);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(digest_reuse_allowed(w.alias, msg), c.allowed);
    osip_message_free(msg);
}

INSTANTIATE_TEST_SUITE_P(table, digest_reuse, ::testing::ValuesIn(kReuseCases),
                         param_name());

TEST(digest, stored_call_credentials_follow_auth_mode_and_host)
{
    world w;
    struct line *line = w.add_line();
    struct call *call = call_create(line);
    ASSERT_NE(call, nullptr);
    // call_add_authorization takes no alias, so the call has to bring the one whose servers are
    // compared with the request's target.
    call->alias = w.alias;
    osip_message_t *reg = parse(kRegister);
    osip_www_authenticate_t *wa = challenge("Digest realm=\"r\", nonce=\"n\"");
    // Both kinds are stored on the call, so the INVITE below has a real choice between them.
    ASSERT_EQ(add_www_auth(reg, w.alias, call, w.contact, wa), 0);
    ASSERT_EQ(add_proxy_auth(reg, w.alias, call, w.contact, wa), 0);

    // To the proxy: the stored Proxy-Authorization, not the Authorization.
    osip_message_t *invite = parse(kInvite);
    EXPECT_EQ(call_add_authorization(call, invite), 0);
    EXPECT_EQ(osip_list_size(&invite->proxy_authorizations), 1);
    EXPECT_EQ(osip_list_size(&invite->authorizations), 0);
    osip_message_free(invite);

    // To a far end's own address: nothing.
    std::string far = kInvite;
    // The first occurrence of the proxy's name is in the request line, so only the target changes
    // and To stays as it was. The stored credentials are the same as before, which leaves the host
    // as the reason for the -1.
    far.replace(far.find("proxy.example.com"), strlen("proxy.example.com"), "198.51.100.7");
    invite = parse(far);
    EXPECT_EQ(call_add_authorization(call, invite), -1);
    EXPECT_EQ(osip_list_size(&invite->proxy_authorizations), 0);
    osip_message_free(invite);

    // With auth-mode 0 nothing is re-used.
    gi_auth_mode = 0;
    // This is the INVITE that received credentials above, so only the changed mode can explain the
    // different result.
    invite = parse(kInvite);
    EXPECT_EQ(call_add_authorization(call, invite), -1);
    EXPECT_EQ(osip_list_size(&invite->proxy_authorizations), 0);
    osip_message_free(invite);

    // The line must not keep a pointer to the record that is freed next.
    line->cur_call = nullptr;
    call_destroy(call);
    osip_www_authenticate_free(wa);
    osip_message_free(reg);
}

TEST(digest, contact_credentials_both_kinds)
{
    world w;
    osip_message_t *reg = parse(kRegister);
    osip_www_authenticate_t *wa = challenge("Digest realm=\"r\", nonce=\"n\"");
    ASSERT_EQ(add_www_auth(reg, w.alias, nullptr, w.contact, wa), 0);
    ASSERT_EQ(add_proxy_auth(reg, w.alias, nullptr, w.contact, wa), 0);
    // A fresh message is needed because the add functions have already put both headers into the
    // first one. The counts of 1 below therefore come from contact_add_authorization alone, which
    // adds both kinds where the call version picks one.
    osip_message_t *msg = parse(kRegister);
    EXPECT_EQ(contact_add_authorization(w.contact, w.alias, msg), 0);
    EXPECT_EQ(osip_list_size(&msg->authorizations), 1);
    EXPECT_EQ(osip_list_size(&msg->proxy_authorizations), 1);
    osip_message_free(msg);
    osip_www_authenticate_free(wa);
    osip_message_free(reg);
}

TEST(digest, logs_show_no_response_value)
{
    char text[] = "REGISTER sip:r SIP/2.0\r\n"
                  "Authorization: Digest username=\"u\", response=\"0123456789abcdef\", nc=1\r\n"
                  "Proxy-Authorization: Digest username=\"u\", response=abcdef, qop=auth\r\n"
                  "X-Note: noresponse=keep\r\n\r\n";
    std::string masked = sip_mask_credentials(text);
    // The mask keeps the length and the quotes: 16 characters become 16 stars, and the unquoted
    // value of 6 characters becomes 6 and ends at the comma. A name that merely ends in response
    // is another parameter, so its value stays readable.
    EXPECT_NE(masked.find("response=\"****************\", nc=1"), std::string::npos) << masked;
    EXPECT_NE(masked.find("response=******, qop=auth"), std::string::npos) << masked;
    EXPECT_NE(masked.find("noresponse=keep"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("0123456789abcdef"), std::string::npos);
}

// --- against a real peer ------------------------------------------------------
//
// Run by the system test with a SIP peer (sipp) that challenges a REGISTER
// and checks our answer: GW_DIGEST_PEER=host:port of the peer,
// GW_DIGEST_LOCAL=host:port to send from. The registration logic is played
// by the test itself: what is under test is the request, its credentials,
// the stack and the send path on the wire.

osip_message_t *g_peer_answer;

// Called by the stack while it runs its transactions. The answer belongs to the stack, so a clone
// is kept for the test loop, and an earlier one not yet picked up is freed first. Only the latest
// answer is held.
void peer_answer(int, osip_transaction_t *, osip_message_t *answer)
{
    if (g_peer_answer)
        osip_message_free(g_peer_answer);
    osip_message_clone(answer, &g_peer_answer);
}

// Splits at the first colon. The result is false for null, which is what getenv gives for an unset
// variable, for a text without a colon, and for a port that atoi reads as 0 or less. The outputs
// may already be changed by then, so use them only after true.
bool split_addr(const char *text, std::string &host, int &port)
{
    if (!text)
        return false;
    const char *colon = strchr(text, ':');
    if (!colon)
        return false;
    host.assign(text, colon - text);
    port = atoi(colon + 1);
    return port > 0;
}

// Sends what the SIP socket has queued.
void flush_queue(world &w, int fd)
{
    // Sending only puts a buffer into the socket's list, and no main loop runs in this test, so
    // the list is emptied by hand. An unknown descriptor gives null and the loop does not start.
    // Each popped buffer belongs to this function, which destroys it after sendto.
    struct ksock *sock = ksock_find(&w.app.socks, fd);
    while (sock && sock->send_list.count) {
        struct send_buf *buf = static_cast<struct send_buf *>(klist_pop(&sock->send_list));
        sendto(fd, buf->data, buf->len, 0, buf->addr, buf->addr_len);
        send_buf_destroy(buf);
    }
}

TEST(digest, against_a_real_peer)
{
    std::string peer_host, local_host;
    int peer_port = 0, local_port = 0;
    if (!split_addr(getenv("GW_DIGEST_PEER"), peer_host, peer_port) ||
        !split_addr(getenv("GW_DIGEST_LOCAL"), local_host, local_port))
        GTEST_SKIP() << "needs GW_DIGEST_PEER and GW_DIGEST_LOCAL (the digest system test)";

    world w;
    int fd = w.capture_sip();
    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(local_port));
    inet_pton(AF_INET, local_host.c_str(), &local.sin_addr);
    // The socket is bound to the address that is also set as the phone's public address below, so
    // what the requests say about their sender and where the answers arrive agree.
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)), 0);
    set_text(&w.app.phone.public_addr, getenv("GW_DIGEST_LOCAL"));
    set_text(&w.alias->registrar, getenv("GW_DIGEST_PEER"));
    set_text(&w.alias->domain, peer_host.c_str());
    w.alias->register_expires = 300;
    // Only 2xx and 4xx answers reach the test. After any other answer the loop runs to its limit
    // and final_status stays 0, which fails the check at the end.
    osip_set_message_callback(w.app.phone.osip, OSIP_NICT_STATUS_2XX_RECEIVED, peer_answer);
    osip_set_message_callback(w.app.phone.osip, OSIP_NICT_STATUS_4XX_RECEIVED, peer_answer);

    // The transactions stay in the stack after sending, so they are collected here to be removed
    // and freed at the end.
    std::vector<osip_transaction_t *> trs;
    // Builds a new REGISTER for each attempt; with a challenge it also carries the matching
    // credentials. An ASSERT in here leaves only the lambda, not the test, so the loop below still
    // runs after such a failure.
    auto send_register = [&](osip_message_t *challenge_answer) {
        osip_message_t *msg = nullptr;
        ASSERT_EQ(build_register_msg(&msg, w.alias, nullptr, nullptr, nullptr), 0);
        if (challenge_answer) {
            osip_www_authenticate_t *wa = nullptr;
            osip_proxy_authenticate_t *pa = nullptr;
            // The library's getters return a negative value when the header is absent, so a 401
            // takes the first branch and a 407 falls through to the proxy one.
            if (osip_message_get_www_authenticate(challenge_answer, 0, &wa) >= 0 && wa) {
                ASSERT_EQ(add_www_auth(msg, w.alias, nullptr, w.contact, wa), 0);
            } else if (osip_message_get_proxy_authenticate(challenge_answer, 0, &pa) >= 0 && pa) {
                ASSERT_EQ(add_proxy_auth(msg, w.alias, nullptr, w.contact, pa), 0);
            }
        }
        osip_transaction_t *tr = nullptr;
        ASSERT_EQ(sip_send_request(&w.app.phone, msg, &tr), 0);
        trs.push_back(tr);
    };

    send_register(nullptr);
    int challenges = 0;
    int final_status = 0;
    char buf[4096];
    // One hundred turns of at most 100 ms waiting limit the test to about ten seconds. The order
    // inside a turn matters: the stack first produces the request or its repeat, then the queue is
    // flushed, and only then is it worth waiting for an answer.
    for (int turn = 0; turn < 100 && !final_status; turn++) {
        osip_nict_execute(w.app.phone.osip);
        osip_timers_nict_execute(w.app.phone.osip);
        flush_queue(w, fd);
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0) {
                osip_event_t *evt = osip_parse(buf, static_cast<size_t>(n));
                // A matching transaction takes the event over and releases it later. When none
                // matches, the event is still ours and must be freed here.
                if (evt && osip_find_transaction_and_add_event(w.app.phone.osip, evt) != 0)
                    osip_event_free(evt);
                // Runs the stack at once, so the callback has stored the answer before the check
                // below in the same turn.
                osip_nict_execute(w.app.phone.osip);
            }
        }
        if (g_peer_answer) {
            osip_message_t *answer = g_peer_answer;
            // The answer changes owner here. The global is cleared first, so a later callback
            // cannot free the message while it is still being used.
            g_peer_answer = nullptr;
            int status = answer->status_code;
            // Only the first challenge is answered. A second 401 becomes the final status, so
            // wrong credentials end the loop and fail the test instead of being sent again and
            // again.
            if ((status == 401 || status == 407) && challenges == 0) {
                challenges++;
                send_register(answer);
            } else {
                final_status = status;
            }
            osip_message_free(answer);
        }
    }
    // Exactly one challenge is required: a peer that accepts the first REGISTER straight away
    // gives 200 with no challenge and fails here, because the credentials were never tried.
    EXPECT_EQ(challenges, 1);
    EXPECT_EQ(final_status, 200);
    for (osip_transaction_t *tr : trs) {
        // The transaction must leave the stack's list before it is freed, or the stack would keep
        // a pointer to freed memory.
        osip_remove_transaction(w.app.phone.osip, tr);
        osip_transaction_free(tr);
    }
}

} // namespace

