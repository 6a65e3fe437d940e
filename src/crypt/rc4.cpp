// rc4: the RC4 (ARCFOUR) stream cipher. A state is made and keyed for one
// datagram and never kept.
#include "crypt/crypt.h"

static const unsigned char rc4_zero_key = 0x00; // stands for an empty key

void rc4_setup(struct rc4_ctx *ctx, const unsigned char *key, int key_length)
{
    if (key == nullptr || key_length <= 0) {
        key = &rc4_zero_key;
        key_length = 1;
    }
    ctx->i = 0;
    ctx->j = 0;
    for (int n = 0; n < 256; n++)
        ctx->S[n] = n;
    int j = 0;
    int k = 0;
    for (int n = 0; n < 256; n++) {
        int s = ctx->S[n];
        j = (j + s + key[k]) & 0xFF;
        ctx->S[n] = ctx->S[j];
        ctx->S[j] = s;
        if (++k >= key_length)
            k = 0;
    }
}

void rc4_crypt(struct rc4_ctx *ctx, unsigned char *buf, int length)
{
    int i = ctx->i;
    int j = ctx->j;
    for (int n = 0; n < length; n++) {
        i = (i + 1) & 0xFF;
        int s = ctx->S[i];
        j = (j + s) & 0xFF;
        ctx->S[i] = ctx->S[j];
        ctx->S[j] = s;
        buf[n] ^= (unsigned char)ctx->S[(s + ctx->S[i]) & 0xFF];
    }
    ctx->i = i;
    ctx->j = j;
}
