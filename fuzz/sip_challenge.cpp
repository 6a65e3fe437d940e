// Fuzz target: a challenge from the network (the value of a WWW-Authenticate
// or Proxy-Authenticate header) through the digest code: the credentials
// computed for it, the refused-credentials rule on a whole answer carrying
// it, and the masking of credentials in logged text.
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/digest.h"
#include "sip/sip_adapt.h"
#include "sip/sipstack.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static const char kRequest[] = "REGISTER sip:reg.example.com SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                               "From: <sip:1001@example.com>;tag=1\r\n"
                               "To: <sip:1001@example.com>\r\n"
                               "Call-ID: 5@192.0.2.10\r\n"
                               "CSeq: 2 REGISTER\r\n"
                               "Authorization: Digest username=\"user1\", realm=\"r\", nonce=\"n\"\r\n"
                               "Proxy-Authorization: Digest username=\"user1\", realm=\"r\"\r\n"
                               "Content-Length: 0\r\n\r\n";

static osip_message_t *g_request;
static struct alias g_alias;
static struct contact g_contact;

static void setup(void)
{
    parser_init();
    sip_adapt_silence_trace();
    osip_message_init(&g_request);
    osip_message_parse(g_request, kRequest, strlen(kRequest));
    alias_init(&g_alias, nullptr);
    g_alias.registrar = strdup("reg.example.com");
    contact_init(&g_contact, &g_alias);
    g_contact.dial_digits = strdup("1001");
    g_contact.login_name = strdup("user1");
    g_contact.passwd = strdup("secret1");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int ready = (setup(), 1);
    (void)ready;
    if (size > 4096)
        return 0;
    std::string value(reinterpret_cast<const char *>(data), size);

    // The header value alone, as the parser of the stack reads it.
    osip_www_authenticate_t *challenge = nullptr;
    if (osip_www_authenticate_init(&challenge) == 0) {
        if (osip_www_authenticate_parse(challenge, value.c_str()) == 0) {
            osip_authorization_t *auth = nullptr;
            if (create_auth(challenge, g_request, &g_alias, nullptr, &g_contact, &auth) == 0)
                osip_authorization_free(auth);
            if (create_auth(challenge, g_request, &g_alias, &g_alias, &g_contact, &auth) == 0)
                osip_authorization_free(auth);
        }
        osip_www_authenticate_free(challenge);
    }

    // The same value in a whole 401 and 407 answer.
    for (const char *kind : {"401 Unauthorized\r\nWWW-Authenticate: ",
                             "407 Proxy Authentication Required\r\nProxy-Authenticate: "}) {
        std::string answer = std::string("SIP/2.0 ") + kind + value +
                             "\r\nVia: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1\r\n"
                             "From: <sip:1001@example.com>;tag=1\r\n"
                             "To: <sip:1001@example.com>;tag=2\r\n"
                             "Call-ID: 5@192.0.2.10\r\nCSeq: 2 REGISTER\r\n"
                             "Content-Length: 0\r\n\r\n";
        osip_message_t *msg = nullptr;
        if (osip_message_init(&msg) != 0)
            continue;
        if (osip_message_parse(msg, answer.data(), answer.size()) == 0)
            digest_challenge_refused(g_request, msg);
        osip_message_free(msg);
    }

    // Logged text with credentials in it.
    std::string text = value;
    sip_mask_credentials(&text[0]);
    return 0;
}
