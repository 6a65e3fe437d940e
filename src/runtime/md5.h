// md5: the MD5 message digest of RFC 1321, for digest authentication, the
// relay client's own authentication and the ECM key. Callers that need text
// format the 16 bytes as 32 lowercase hex digits themselves.
#ifndef GW_RUNTIME_MD5_H
#define GW_RUNTIME_MD5_H

#include <cstddef>
#include <cstdint>

#define MD5_DIGEST_LEN 16 // [bytes]

struct MD5Context {
    uint32_t state[4];      // A, B, C, D
    uint32_t bits[2];       // message length in bits, low word first
    unsigned char in[64];   // the input block being filled
};
typedef struct MD5Context MD5_CTX;

void MD5Init(struct MD5Context *ctx);
void MD5Update(struct MD5Context *ctx, const void *data, size_t len);
// Pads, writes the digest; the context needs a new MD5Init before reuse.
void MD5Final(unsigned char digest[MD5_DIGEST_LEN], struct MD5Context *ctx);
// One-shot form: Init, one Update, Final.
void MD5(const void *data, size_t len, unsigned char digest[MD5_DIGEST_LEN]);
// The block step on one 64-byte block.
void MD5Transform(uint32_t state[4], const unsigned char block[64]);

#endif
