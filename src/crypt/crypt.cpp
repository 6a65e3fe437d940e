// crypt: the start-up of the cipher settings and what the modules share.
#include "crypt/crypt.h"

#include "crypt/crypt_int.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "syscfg.h"

#include <cstring>

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int crypt_hex_setting(const char *key, unsigned char *out, int size)
{
    const char *text = getsyscfg(key);
    if (text == nullptr || *text == '\0')
        return 0;
    if (strlen(text) != 2 * (size_t)size)
        return -1;
    for (int i = 0; i < size; i++) {
        int hi = hex_digit(text[2 * i]);
        int lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        out[i] = (unsigned char)(hi << 4 | lo);
    }
    return 1;
}

void crypt_builtin_bytes(uint32_t seed, unsigned char *out, int size)
{
    uint32_t x = seed != 0 ? seed : 1;
    for (int i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (unsigned char)(x >> 24);
    }
}

// Each cipher that is on takes its key or table now, so a built-in default
// is reported once at start-up rather than at the first datagram.
int crypt_init(void)
{
    if (gi_fast_crypt)
        fast_crypt_load_key();
    if (gi_rc4_crypt && (gs_rc4_key == nullptr || *gs_rc4_key == '\0'))
        kwarn("rc4-crypt: rc4-key is empty, datagrams are enciphered with the one-byte key 0x00");
    if (gi_avs_crypt)
        avs_load_table();
    if (gi_n2c_crypt)
        n2c_load_map();
    if (gi_ecm_crypt)
        ecm_crypt_init();
    return 0;
}

void crypt_release(void)
{
    fast_crypt_reset();
    et263_reset();
    avs_reset();
    n2c_reset();
    ecm_reset();
}
