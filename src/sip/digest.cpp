// digest: RFC 2617 request-digest computation, the credentials headers of
// challenged requests, the stored copies and the rules for sending them.
#include "sip/digest.h"

#include "runtime/klog.h"
#include "runtime/md5.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/phone.h"
#include "sip/sip_build.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/random.h>

#define DIGEST_NONCE_COUNT "00000001" // every computation counts as the first use
#define DIGEST_URI_SIZE 512           // [bytes] digest-uri text, NUL included

static const char *nz(const char *text)
{
    return text ? text : "";
}

static void md5_part(MD5_CTX *ctx, const char *text)
{
    if (text)
        MD5Update(ctx, text, strlen(text));
}

void CvtHex(const unsigned char bin[16], char hex[DIGEST_HEX_SIZE])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        hex[i * 2] = digits[(bin[i] >> 4) & 0xf];
        hex[i * 2 + 1] = digits[bin[i] & 0xf];
    }
    hex[32] = '\0';
}

void DigestCalcHA1(const char *algorithm, const char *user, const char *realm,
                   const char *password, const char *nonce, const char *cnonce,
                   char ha1[DIGEST_HEX_SIZE])
{
    MD5_CTX ctx;
    unsigned char digest[MD5_DIGEST_LEN];
    MD5Init(&ctx);
    md5_part(&ctx, user);
    MD5Update(&ctx, ":", 1);
    md5_part(&ctx, realm);
    MD5Update(&ctx, ":", 1);
    md5_part(&ctx, password);
    MD5Final(digest, &ctx);
    if (algorithm && strcasecmp(algorithm, "md5-sess") == 0) {
        MD5Init(&ctx);
        MD5Update(&ctx, digest, MD5_DIGEST_LEN);
        MD5Update(&ctx, ":", 1);
        md5_part(&ctx, nonce);
        MD5Update(&ctx, ":", 1);
        md5_part(&ctx, cnonce);
        MD5Final(digest, &ctx);
    }
    CvtHex(digest, ha1);
    // The password went through this frame only; leave nothing of it behind.
    memset(&ctx, 0, sizeof(ctx));
    memset(digest, 0, sizeof(digest));
}

void DigestCalcResponse(const char *ha1, const char *nonce, const char *nonce_count,
                        const char *cnonce, const char *qop, const char *method,
                        const char *digest_uri, const char *hentity,
                        char response[DIGEST_HEX_SIZE])
{
    MD5_CTX ctx;
    unsigned char digest[MD5_DIGEST_LEN];
    char ha2[DIGEST_HEX_SIZE];

    MD5Init(&ctx);
    md5_part(&ctx, method);
    MD5Update(&ctx, ":", 1);
    md5_part(&ctx, digest_uri);
    if (qop && strcasecmp(qop, "auth-int") == 0) {
        MD5Update(&ctx, ":", 1);
        MD5Update(&ctx, nz(hentity), strnlen(nz(hentity), 32));
    }
    MD5Final(digest, &ctx);
    CvtHex(digest, ha2);

    MD5Init(&ctx);
    MD5Update(&ctx, nz(ha1), strnlen(nz(ha1), 32));
    MD5Update(&ctx, ":", 1);
    md5_part(&ctx, nonce);
    MD5Update(&ctx, ":", 1);
    if (qop && *qop) {
        md5_part(&ctx, nonce_count);
        MD5Update(&ctx, ":", 1);
        md5_part(&ctx, cnonce);
        MD5Update(&ctx, ":", 1);
        md5_part(&ctx, qop);
        MD5Update(&ctx, ":", 1);
    }
    MD5Update(&ctx, ha2, 32);
    MD5Final(digest, &ctx);
    CvtHex(digest, response);
}

// "\"value\"" as a new stack text (the header's setters take ownership).
static char *quoted(const char *value)
{
    size_t len = strlen(nz(value));
    char *text = static_cast<char *>(osip_malloc(len + 3));
    if (!text)
        return nullptr;
    text[0] = '"';
    memcpy(text + 1, nz(value), len);
    text[len + 1] = '"';
    text[len + 2] = '\0';
    return text;
}

// 32 random bits: the client nonce must not be guessable from the clock.
static unsigned int digest_random32(void)
{
    unsigned int value = 0;
    if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value)))
        value = osip_build_random_number();
    return value;
}

static const char *digest_qop_choice(const char *options)
{
    if (!options || !*options)
        return nullptr;
    if (strncasecmp(options, "auth-int", 8) == 0)
        return "auth-int";
    if (strncasecmp(options, "auth", 4) == 0)
        return "auth";
    return nullptr;
}

static void digest_uri_of(osip_message_t *msg, struct alias *alias, const void *call,
                          char *out, size_t size)
{
    if (call) {
        osip_uri_t *uri = msg && msg->to ? msg->to->url : nullptr;
        const char *user = uri ? uri->username : nullptr;
        const char *host = uri ? uri->host : nullptr;
        if (user && *user)
            snprintf(out, size, "sip:%s@%s", user, nz(host));
        else
            snprintf(out, size, "sip:%s", nz(host));
    } else {
        snprintf(out, size, "sip:%s", alias ? nz(alias->registrar) : "");
    }
}

int create_auth(osip_www_authenticate_t *challenge, osip_message_t *msg, struct alias *alias,
                const void *call, struct contact *contact, osip_authorization_t **dest)
{
    if (!challenge || !dest)
        return -1;
    *dest = nullptr;

    char *algorithm = unq(challenge->algorithm);
    char *qop_options = unq(challenge->qop_options);
    char *nonce = unq(challenge->nonce);
    char *opaque = unq(challenge->opaque);
    char *realm = unq(challenge->realm);
    int result = -1;

    const char *qop = digest_qop_choice(qop_options);
    const char *user = contact ? nz(contact->login_name) : "";
    const char *password = contact ? nz(contact->passwd) : "";
    const char *method = msg ? nz(msg->sip_method) : "";
    char uri[DIGEST_URI_SIZE];
    digest_uri_of(msg, alias, call, uri, sizeof(uri));

    char cnonce[16] = "";
    HASHHEX hentity = "";
    if (qop) {
        snprintf(cnonce, sizeof(cnonce), "%08x", digest_random32());
        osip_body_t *body = nullptr;
        const char *text = "";
        if (msg && osip_message_get_body(msg, 0, &body) >= 0 && body && body->body)
            text = body->body;
        unsigned char digest[MD5_DIGEST_LEN];
        MD5(text, strlen(text), digest);
        CvtHex(digest, hentity);
    }

    HASHHEX ha1;
    HASHHEX response;
    DigestCalcHA1(algorithm, user, realm, password, nonce, cnonce, ha1);
    DigestCalcResponse(ha1, nonce, DIGEST_NONCE_COUNT, cnonce, qop, method, uri, hentity,
                       response);
    memset(ha1, 0, sizeof(ha1));

    osip_authorization_t *auth = nullptr;
    if (osip_authorization_init(&auth) == 0) {
        osip_authorization_set_auth_type(auth, osip_strdup("Digest"));
        osip_authorization_set_username(auth, quoted(user));
        osip_authorization_set_realm(auth, quoted(realm));
        osip_authorization_set_nonce(auth, quoted(nonce));
        osip_authorization_set_uri(auth, quoted(uri));
        osip_authorization_set_response(auth, quoted(response));
        if (*algorithm)
            osip_authorization_set_algorithm(auth, osip_strdup(algorithm));
        if (qop) {
            osip_authorization_set_message_qop(auth, osip_strdup(qop));
            osip_authorization_set_cnonce(auth, quoted(cnonce));
            osip_authorization_set_nonce_count(auth, osip_strdup(DIGEST_NONCE_COUNT));
        }
        if (*opaque)
            osip_authorization_set_opaque(auth, quoted(opaque));
        *dest = auth;
        result = 0;
    }
    memset(response, 0, sizeof(response));
    free(algorithm);
    free(qop_options);
    free(nonce);
    free(opaque);
    free(realm);
    return result;
}

// Puts `auth` first in `list` and marks the message changed.
static void digest_put_first(osip_message_t *msg, osip_list_t *list, osip_authorization_t *auth)
{
    osip_list_add(list, auth, 0);
    msg->message_property = 2;
}

// Replaces a stored copy with a clone of `auth`.
static void digest_keep(osip_authorization_t **slot, osip_authorization_t *auth)
{
    osip_authorization_t *copy = nullptr;
    if (osip_authorization_clone(auth, &copy) != 0)
        copy = nullptr;
    if (*slot)
        osip_authorization_free(*slot);
    *slot = copy;
}

static int digest_add(osip_message_t *msg, struct alias *alias, const void *call,
                      struct contact *contact, osip_www_authenticate_t *challenge, int proxy,
                      osip_authorization_t **keep)
{
    osip_authorization_t *auth = nullptr;
    if (!msg || create_auth(challenge, msg, alias, call, contact, &auth) != 0) {
        kwarn("create auth error!");
        return -1;
    }
    digest_put_first(msg, proxy ? &msg->proxy_authorizations : &msg->authorizations, auth);
    if (keep)
        digest_keep(keep, auth);
    return 0;
}

int add_www_auth(osip_message_t *msg, struct alias *alias, struct call *call,
                 struct contact *contact, osip_www_authenticate_t *challenge)
{
    osip_authorization_t **keep = call ? &call->auth : contact ? &contact->authorization : nullptr;
    return digest_add(msg, alias, call, contact, challenge, 0, keep);
}

int add_proxy_auth(osip_message_t *msg, struct alias *alias, struct call *call,
                   struct contact *contact, osip_proxy_authenticate_t *challenge)
{
    osip_authorization_t **keep =
        call ? &call->proxy_auth : contact ? &contact->proxy_authorization : nullptr;
    return digest_add(msg, alias, call, contact, challenge, 1, keep);
}

int add_www_auth2(osip_message_t *msg, struct alias *alias, const void *call,
                  struct contact *contact, osip_www_authenticate_t *challenge)
{
    return digest_add(msg, alias, call, contact, challenge, 0, nullptr);
}

int add_proxy_auth2(osip_message_t *msg, struct alias *alias, const void *call,
                    struct contact *contact, osip_proxy_authenticate_t *challenge)
{
    return digest_add(msg, alias, call, contact, challenge, 1, nullptr);
}

// Whether the configured "host[:port]" names the host and port of a hop. A
// configured text without port stands for its host on any port.
static int digest_server_is(const char *configured, const char *host, int port)
{
    if (!configured || !*configured || !host)
        return 0;
    const char *colon = strchr(configured, ':');
    size_t host_len = colon ? static_cast<size_t>(colon - configured) : strlen(configured);
    if (strlen(host) != host_len || strncasecmp(configured, host, host_len) != 0)
        return 0;
    if (!colon)
        return 1;
    return atoi(colon + 1) == port;
}

static int digest_reuse_allowed_in(struct phone *phone, struct alias *alias,
                                   osip_message_t *request)
{
    if (!request || !MSG_IS_REQUEST(request))
        return 0;
    osip_uri_t *hop = nullptr;
    osip_route_t *route = nullptr;
    if (osip_message_get_route(request, 0, &route) >= 0 && route && route->url)
        hop = route->url;
    else
        hop = request->req_uri;
    if (!hop || !hop->host)
        return 0;
    int port = hop->port ? atoi(hop->port) : SIP_DEFAULT_PORT;

    const char *servers[6] = {
        alias ? alias->registrar : nullptr,      alias ? alias->proxy : nullptr,
        alias ? alias->s_outbound_proxy : nullptr, phone ? phone->registrar : nullptr,
        phone ? phone->proxy : nullptr,          phone ? phone->outbound_proxy : nullptr,
    };
    for (const char *server : servers)
        if (digest_server_is(server, hop->host, port))
            return 1;
    return 0;
}

int digest_reuse_allowed(struct alias *alias, osip_message_t *request)
{
    return digest_reuse_allowed_in(sip_build_phone(alias), alias, request);
}

// Appends a copy of a stored header to a list of the request.
static int digest_add_copy(osip_message_t *request, osip_list_t *list, osip_authorization_t *stored)
{
    osip_authorization_t *copy = nullptr;
    if (!stored || osip_authorization_clone(stored, &copy) != 0)
        return -1;
    digest_put_first(request, list, copy);
    return 0;
}

int call_add_authorization(struct call *call, osip_message_t *request)
{
    if (!gi_auth_mode || !call || !request)
        return -1;
    if (!call->proxy_auth && !call->auth)
        return -1;
    // Without an account the phone's servers are still the ones we know.
    struct phone *phone = sip_build_phone(call->alias ? static_cast<void *>(call->alias) : call);
    if (!digest_reuse_allowed_in(phone, call->alias, request))
        return -1;
    if (call->proxy_auth)
        return digest_add_copy(request, &request->proxy_authorizations, call->proxy_auth);
    return digest_add_copy(request, &request->authorizations, call->auth);
}

int contact_add_authorization(struct contact *contact, struct alias *alias,
                              osip_message_t *request)
{
    if (!gi_auth_mode || !contact || !request)
        return -1;
    if (!contact->proxy_authorization && !contact->authorization)
        return -1;
    if (!digest_reuse_allowed(alias, request))
        return -1;
    int added = -1;
    if (digest_add_copy(request, &request->proxy_authorizations, contact->proxy_authorization) == 0)
        added = 0;
    if (digest_add_copy(request, &request->authorizations, contact->authorization) == 0)
        added = 0;
    return added;
}

int digest_challenge_refused(osip_message_t *request, osip_message_t *answer)
{
    if (!request || !answer)
        return 0;
    osip_www_authenticate_t *challenge = nullptr;
    osip_list_t *sent = nullptr;
    if (answer->status_code == 407) {
        osip_message_get_proxy_authenticate(answer, 0, &challenge);
        sent = &request->proxy_authorizations;
    } else if (answer->status_code == 401) {
        osip_message_get_www_authenticate(answer, 0, &challenge);
        sent = &request->authorizations;
    }
    if (!challenge || !sent)
        return 0;

    char *stale = unq(challenge->stale);
    int is_stale = strcasecmp(stale, "true") == 0;
    free(stale);
    if (is_stale)
        return 0;

    char *realm = unq(challenge->realm);
    int refused = 0;
    for (int pos = 0; !osip_list_eol(sent, pos); pos++) {
        osip_authorization_t *auth = static_cast<osip_authorization_t *>(osip_list_get(sent, pos));
        if (!auth)
            continue;
        char *their = unq(auth->realm);
        if (strcmp(their, realm) == 0)
            refused = 1;
        free(their);
        if (refused)
            break;
    }
    free(realm);
    return refused;
}

char *sip_mask_credentials(char *text)
{
    if (!text)
        return text;
    static const char key[] = "response=";
    const size_t key_len = sizeof(key) - 1;
    for (char *p = text; *p; p++) {
        if (strncasecmp(p, key, key_len) != 0)
            continue;
        // Only a parameter name: preceded by a blank, comma or tab.
        if (p != text && !(p[-1] == ' ' || p[-1] == ',' || p[-1] == '\t'))
            continue;
        p += key_len;
        if (*p == '"') {
            for (p++; *p && *p != '"' && *p != '\r' && *p != '\n'; p++)
                *p = '*';
        } else {
            for (; *p && *p != ',' && *p != ';' && *p != ' ' && *p != '\r' && *p != '\n'; p++)
                *p = '*';
        }
        if (!*p)
            break;
    }
    return text;
}
