// fast_crypt: the fast cipher, XTEA with 8 cycles instead of 32 over each
// 8-byte block on its own (ECB). The transport pads the datagram; here only
// whole blocks are transformed, in place or into another buffer.
#include "crypt/crypt.h"

#include "crypt/crypt_int.h"
#include "runtime/klog.h"
#include "syscfg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#define FAST_DELTA 0x9E3779B9u // XTEA's key schedule constant

static const uint32_t fast_builtin_key[4] = {27391, 20857, 36629, 51743};

uint32_t fast_crypt_key[4] = {27391, 20857, 36629, 51743};

static uint32_t load_be32(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static void store_be32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

void encipher_new(const unsigned char *in, unsigned char *out, const uint32_t *key, int cycles)
{
    uint32_t y = load_be32(in);
    uint32_t z = load_be32(in + 4);
    uint32_t sum = 0;
    for (int n = 0; n < cycles; n++) {
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
        sum += FAST_DELTA;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
    }
    store_be32(out, y);
    store_be32(out + 4, z);
}

void decipher_new(const unsigned char *in, unsigned char *out, const uint32_t *key, int cycles)
{
    uint32_t y = load_be32(in);
    uint32_t z = load_be32(in + 4);
    uint32_t sum = FAST_DELTA * (uint32_t)cycles;
    for (int n = 0; n < cycles; n++) {
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + key[(sum >> 11) & 3]);
        sum -= FAST_DELTA;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + key[sum & 3]);
    }
    store_be32(out, y);
    store_be32(out + 4, z);
}

int fast_encrypt(const unsigned char *in, int length, unsigned char *out)
{
    if (in == nullptr || out == nullptr || length < 0 || length % FAST_CRYPT_BLOCK != 0)
        return -1;
    for (int i = 0; i < length; i += FAST_CRYPT_BLOCK)
        encipher_new(in + i, out + i, fast_crypt_key, FAST_CRYPT_CYCLES);
    return 0;
}

int fast_decrypt(const unsigned char *in, int length, unsigned char *out)
{
    if (in == nullptr || out == nullptr || length < 0 || length % FAST_CRYPT_BLOCK != 0)
        return -1;
    for (int i = 0; i < length; i += FAST_CRYPT_BLOCK)
        decipher_new(in + i, out + i, fast_crypt_key, FAST_CRYPT_CYCLES);
    return 0;
}

void set_crypto_key(const unsigned char *key, int count)
{
    if (key != nullptr && count == 4)
        memcpy(fast_crypt_key, key, sizeof(fast_crypt_key));
}

// "k0,k1,k2,k3": four numbers of 32 bits (decimal, or hexadecimal after 0x).
static int parse_key(const char *text, uint32_t key[4])
{
    const char *p = text;
    for (int n = 0; n < 4; n++) {
        if (*p < '0' || *p > '9')
            return -1;
        char *end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(p, &end, 0);
        if (errno != 0 || end == p || v > 0xFFFFFFFFull)
            return -1;
        key[n] = (uint32_t)v;
        p = end;
        if (n < 3 && *p++ != ',')
            return -1;
    }
    return *p == '\0' ? 0 : -1;
}

int fast_crypt_load_key(void)
{
    const char *text = getsyscfg(FAST_CRYPT_KEY_SETTING);
    uint32_t key[4];
    if (text != nullptr && *text != '\0') {
        if (parse_key(text, key) == 0) {
            memcpy(fast_crypt_key, key, sizeof(key));
            return 0;
        }
        kwarn("fast-crypt: " FAST_CRYPT_KEY_SETTING " is not four numbers k0,k1,k2,k3");
    }
    memcpy(fast_crypt_key, fast_builtin_key, sizeof(fast_crypt_key));
    kwarn("fast-crypt: the built-in key is in use; set " FAST_CRYPT_KEY_SETTING
          " to the key of the peer");
    return 1;
}

void fast_crypt_reset(void)
{
    memcpy(fast_crypt_key, fast_builtin_key, sizeof(fast_crypt_key));
}
