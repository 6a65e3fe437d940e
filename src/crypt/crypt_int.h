// crypt_int: what the cipher modules share and no other folder calls: the
// settings reader, the built-in byte stream behind the default tables, and
// each module's reset for crypt_release.
#ifndef GW_CRYPT_CRYPT_INT_H
#define GW_CRYPT_CRYPT_INT_H

#include <cstdint>

// Fills `out` with exactly `size` bytes written as 2 * size hexadecimal
// digits in the store key `key`. 1 when taken, 0 when the key is absent or
// empty, -1 when its text is not that (nothing of the text is logged).
int crypt_hex_setting(const char *key, unsigned char *out, int size);

// The fixed byte stream the built-in tables are drawn from (xorshift32 from
// `seed`); the same seed gives the same bytes on every peer.
void crypt_builtin_bytes(uint32_t seed, unsigned char *out, int size);

// Back to the built-in value, freeing what was made on first use.
void fast_crypt_reset(void);
void et263_reset(void);
void avs_reset(void);
void n2c_reset(void);
void ecm_reset(void);

#endif
