// md5: the MD5 message digest (RFC 1321).
#include "runtime/md5.h"

#include <cstring>

// Per-round shift amounts and the sine-derived constants of the four rounds.
static const unsigned md5_shift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

static const uint32_t md5_k[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

static uint32_t rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

void MD5Transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t m[16];
    for (int i = 0; i < 16; i++) {
        m[i] = static_cast<uint32_t>(block[i * 4]) | static_cast<uint32_t>(block[i * 4 + 1]) << 8 |
               static_cast<uint32_t>(block[i * 4 + 2]) << 16 |
               static_cast<uint32_t>(block[i * 4 + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = b + rotl(a + f + md5_k[i] + m[g], md5_shift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Init(struct MD5Context *ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bits[0] = 0;
    ctx->bits[1] = 0;
    memset(ctx->in, 0, sizeof(ctx->in));
}

void MD5Update(struct MD5Context *ctx, const void *data, size_t len)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t used = (ctx->bits[0] >> 3) & 0x3f; // bytes already in the block
    uint64_t bits = (static_cast<uint64_t>(ctx->bits[1]) << 32 | ctx->bits[0]) +
                    (static_cast<uint64_t>(len) << 3);
    ctx->bits[0] = static_cast<uint32_t>(bits);
    ctx->bits[1] = static_cast<uint32_t>(bits >> 32);

    if (used > 0) {
        size_t room = 64 - used;
        if (len < room) {
            memcpy(ctx->in + used, p, len);
            return;
        }
        memcpy(ctx->in + used, p, room);
        MD5Transform(ctx->state, ctx->in);
        p += room;
        len -= room;
    }
    while (len >= 64) {
        MD5Transform(ctx->state, p);
        p += 64;
        len -= 64;
    }
    if (len > 0)
        memcpy(ctx->in, p, len);
}

void MD5Final(unsigned char digest[MD5_DIGEST_LEN], struct MD5Context *ctx)
{
    unsigned char length[8];
    for (int i = 0; i < 4; i++) {
        length[i] = static_cast<unsigned char>(ctx->bits[0] >> (8 * i));
        length[4 + i] = static_cast<unsigned char>(ctx->bits[1] >> (8 * i));
    }
    // Pad with 0x80 and zeros to 56 bytes mod 64, then the bit length.
    static const unsigned char pad[64] = {0x80};
    size_t used = (ctx->bits[0] >> 3) & 0x3f;
    size_t padlen = used < 56 ? 56 - used : 120 - used;
    MD5Update(ctx, pad, padlen);
    MD5Update(ctx, length, 8);
    for (int i = 0; i < 4; i++) {
        for (int j = 0; j < 4; j++)
            digest[i * 4 + j] = static_cast<unsigned char>(ctx->state[i] >> (8 * j));
    }
    memset(ctx, 0, sizeof(*ctx));
}

void MD5(const void *data, size_t len, unsigned char digest[MD5_DIGEST_LEN])
{
    struct MD5Context ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, data, len);
    MD5Final(digest, &ctx);
}
