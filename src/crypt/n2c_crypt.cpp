// n2c_crypt: the N2C scrambler. A 4-byte header (version, payload length)
// and every byte of the SIP text replaced through a permutation of the byte
// values. Both peers must use the same permutation, a setting whose built-in
// value is drawn from a fixed stream; the tables and the one context are made
// on first use and kept for the process's life.
#include "crypt/crypt.h"

#include "crypt/crypt_int.h"
#include "runtime/klog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define N2C_BUILTIN_SEED 0x4E324331u // "N2C1": the built-in permutation's stream
#define N2C_LENGTH_MAX 65535         // [bytes] largest length field
#define N2C_MIN_RECEIVED 8           // [bytes] a packet must be longer

unsigned char EncodeMapTable[256];
unsigned char DecodeMapTable[256];
int MapSize;

static struct n2c *n2c_crypt;

static void build_decode_table(void)
{
    for (int b = 0; b < 256; b++)
        DecodeMapTable[EncodeMapTable[b]] = (unsigned char)b;
    MapSize = 256;
}

// A shuffle of the byte values driven by the built-in stream.
static void builtin_permutation(unsigned char map[256])
{
    unsigned char draw[256];
    crypt_builtin_bytes(N2C_BUILTIN_SEED, draw, (int)sizeof(draw));
    for (int b = 0; b < 256; b++)
        map[b] = (unsigned char)b;
    for (int i = 255; i > 0; i--) {
        int j = draw[i] % (i + 1);
        unsigned char t = map[i];
        map[i] = map[j];
        map[j] = t;
    }
}

static int is_permutation(const unsigned char map[256])
{
    unsigned char seen[256] = {0};
    for (int b = 0; b < 256; b++) {
        if (seen[map[b]])
            return 0;
        seen[map[b]] = 1;
    }
    return 1;
}

void init_security_map(int mode)
{
    for (int b = 0; b < 256; b++) {
        if (mode == N2C_MAP_IDENTITY)
            EncodeMapTable[b] = (unsigned char)b;
        else if (mode == N2C_MAP_COMPLEMENT)
            EncodeMapTable[b] = (unsigned char)(b ^ 0xFF);
    }
    if (mode != N2C_MAP_IDENTITY && mode != N2C_MAP_COMPLEMENT)
        builtin_permutation(EncodeMapTable);
    build_decode_table();
}

struct n2c *create_n2c_crypt(void)
{
    if (n2c_crypt != nullptr)
        return n2c_crypt;
    if (MapSize != 256)
        init_security_map(N2C_MAP_BUILTIN);
    n2c_crypt = (struct n2c *)calloc(1, sizeof(*n2c_crypt));
    if (n2c_crypt != nullptr)
        n2c_crypt->version = N2C_VERSION;
    return n2c_crypt;
}

int n2c_map_encrypt(struct n2c *ctx, char **buf, int length)
{
    if (length <= 0) {
        kwarn("Encode error: code: : %d", 1);
        return -1;
    }
    if (ctx == nullptr || buf == nullptr || *buf == nullptr)
        return -1;
    if (length > N2C_LENGTH_MAX) {
        kwarn("datagram too long for the N2C length field: len=%d", length);
        return -1;
    }
    int total = length + N2C_HEADER_LEN;
    if (ctx->out_size < total) {
        unsigned char *out = (unsigned char *)realloc(ctx->out, (size_t)total);
        if (out == nullptr)
            return -1;
        ctx->out = out;
        ctx->out_size = total;
    }
    ctx->out[0] = (unsigned char)(ctx->version >> 8);
    ctx->out[1] = (unsigned char)ctx->version;
    ctx->out[2] = (unsigned char)(length >> 8);
    ctx->out[3] = (unsigned char)length;
    const unsigned char *in = (const unsigned char *)*buf;
    for (int i = 0; i < length; i++)
        ctx->out[N2C_HEADER_LEN + i] = EncodeMapTable[in[i]];
    char *grown = (char *)realloc(*buf, (size_t)total + 1);
    if (grown == nullptr)
        return -1;
    memcpy(grown, ctx->out, (size_t)total);
    grown[total] = '\0';
    *buf = grown;
    return total;
}

int n2c_map_decrypt(struct n2c *, char *buf, int length)
{
    const unsigned char *p = (const unsigned char *)buf;
    if (buf == nullptr || length <= N2C_MIN_RECEIVED || (p[0] << 8 | p[1]) != N2C_VERSION ||
        (p[2] << 8 | p[3]) != length - N2C_HEADER_LEN) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    int payload = length - N2C_HEADER_LEN;
    for (int i = 0; i < payload; i++)
        buf[i] = (char)DecodeMapTable[p[N2C_HEADER_LEN + i]];
    return payload;
}

int n2c_encrypt(char **buf, int length)
{
    struct n2c *ctx = create_n2c_crypt();
    if (ctx == nullptr) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    return n2c_map_encrypt(ctx, buf, length);
}

int n2c_decrypt(char *buf, int length)
{
    struct n2c *ctx = create_n2c_crypt();
    if (ctx == nullptr) {
        kwarn("FUNCTION FAILED");
        return -1;
    }
    return n2c_map_decrypt(ctx, buf, length);
}

int n2c_load_map(void)
{
    unsigned char map[256];
    int rc = crypt_hex_setting(N2C_CRYPT_MAP_SETTING, map, (int)sizeof(map));
    if (rc == 1 && is_permutation(map)) {
        memcpy(EncodeMapTable, map, sizeof(map));
        build_decode_table();
        return 0;
    }
    if (rc != 0)
        kwarn("n2c-crypt: " N2C_CRYPT_MAP_SETTING " is not a permutation of the 256 byte "
              "values in 512 hexadecimal digits");
    init_security_map(N2C_MAP_BUILTIN);
    kwarn("n2c-crypt: the built-in permutation is in use; set " N2C_CRYPT_MAP_SETTING
          " to the permutation of the peer");
    return 1;
}

void dump(const unsigned char *data, int length)
{
    for (int i = 0; i < length; i++)
        printf("%x ", data[i]);
    printf("\n");
}

void n2c_reset(void)
{
    if (n2c_crypt != nullptr)
        free(n2c_crypt->out);
    free(n2c_crypt);
    n2c_crypt = nullptr;
    memset(EncodeMapTable, 0, sizeof(EncodeMapTable));
    memset(DecodeMapTable, 0, sizeof(DecodeMapTable));
    MapSize = 0;
}
