// digest: HTTP Digest credentials (RFC 2617 with the SIP usage of RFC 3261)
// for requests that a registrar, proxy or peer challenged with 401 or 407,
// the copies of computed headers that calls and contacts keep for re-use,
// and the rules for when a stored or fresh answer may be sent at all. The
// handlers of the challenges decide when to call it; MD5 is the runtime's.
#ifndef GW_SIP_DIGEST_H
#define GW_SIP_DIGEST_H

#include "sip/sipstack.h"

#include <cstddef>

struct alias;
struct call;
struct contact;

#define DIGEST_HEX_SIZE 33 // [bytes] 32 lower-case hex characters and the NUL

typedef char HASHHEX[DIGEST_HEX_SIZE];

// The 32 lower-case hex characters of 16 digest bytes, NUL-terminated.
void CvtHex(const unsigned char bin[16], char hex[DIGEST_HEX_SIZE]);
// HA1 = MD5(user:realm:password); for "md5-sess" (any case)
// MD5(raw HA1:nonce:cnonce). Null inputs count as empty texts.
void DigestCalcHA1(const char *algorithm, const char *user, const char *realm,
                   const char *password, const char *nonce, const char *cnonce,
                   char ha1[DIGEST_HEX_SIZE]);
// request-digest from HA1 (hex), nonce, nonce count, cnonce, qop, method,
// digest-uri and the entity hash (32 hex characters, used for "auth-int").
void DigestCalcResponse(const char *ha1, const char *nonce, const char *nonce_count,
                        const char *cnonce, const char *qop, const char *method,
                        const char *digest_uri, const char *hentity,
                        char response[DIGEST_HEX_SIZE]);

// Builds the credentials header answering `challenge` for `msg` (whose
// method is used) with the contact's login and password. The digest-uri is
// "sip:user@host" of the message's To when `call` is non-null (a call, or
// the account standing in for one), else "sip:" and the account's registrar.
// 0 with *dest a new header; -1 without a challenge.
int create_auth(osip_www_authenticate_t *challenge, osip_message_t *msg, struct alias *alias,
                const void *call, struct contact *contact, osip_authorization_t **dest);

// Put a new header answering the challenge first in the message's
// Authorization / Proxy-Authorization headers. The first two keep a copy on
// the call (when given) or else on the contact (when given), replacing the
// copy kept before. 0, or -1 after "create auth error!" (message unchanged).
int add_www_auth(osip_message_t *msg, struct alias *alias, struct call *call,
                 struct contact *contact, osip_www_authenticate_t *challenge);
int add_proxy_auth(osip_message_t *msg, struct alias *alias, struct call *call,
                   struct contact *contact, osip_proxy_authenticate_t *challenge);
// The same without keeping a copy; `call` only selects the digest-uri form.
int add_www_auth2(osip_message_t *msg, struct alias *alias, const void *call,
                  struct contact *contact, osip_www_authenticate_t *challenge);
int add_proxy_auth2(osip_message_t *msg, struct alias *alias, const void *call,
                    struct contact *contact, osip_proxy_authenticate_t *challenge);

// Stored credentials go only to the servers we were configured with: 1 when
// the request's next hop (its first Route, else its Request-URI) is the
// account's registrar, proxy or outbound proxy, or the phone's registrar,
// proxy or outbound proxy; else 0. A redirect or a far end's Contact thus
// gets a fresh challenge instead of an answer computed for another server.
int digest_reuse_allowed(struct alias *alias, osip_message_t *request);

// With "auth-mode" on and a configured next hop: a copy of the call's stored
// Proxy-Authorization, or when it has none of its stored Authorization, goes
// into the request. 0 when something was added, else -1.
int call_add_authorization(struct call *call, osip_message_t *request);
// The same for the contact's stored credentials (both when present). 0 when
// something was added, else -1.
int contact_add_authorization(struct contact *contact, struct alias *alias,
                              osip_message_t *request);

// RFC 3261 section 22.2: a challenge to a request that already carried our
// credentials for the same realm means they were refused, unless the
// challenge says stale=true (only the nonce was old). 1 when `answer` (a 401
// or 407) refuses the credentials that `request` carried, else 0. A refused
// request is not answered again with the same credentials; it fails.
int digest_challenge_refused(osip_message_t *request, osip_message_t *answer);

// For logs of whole messages: overwrites the value of every response=
// parameter in the text with '*' (same length, in place). Returns `text`.
char *sip_mask_credentials(char *text);

#endif
