// Stand-ins for the signalling ciphers until they are built: each leaves the
// datagram as it is. The cipher modules delete each one here as they land.
#include "crypt/crypt.h"

#include <cstring>

int fast_encrypt(const unsigned char *in, int length, unsigned char *out)
{
    if (length % 8 != 0)
        return -1;
    if (out != in)
        memmove(out, in, (size_t)length);
    return 0;
}

int fast_decrypt(const unsigned char *in, int length, unsigned char *out)
{
    return fast_encrypt(in, length, out);
}

void rc4_setup(struct rc4_ctx *ctx, const unsigned char *, int)
{
    memset(ctx, 0, sizeof(*ctx));
}

void rc4_crypt(struct rc4_ctx *, unsigned char *, int) {}
void et263_crypt(char *, int) {}
int vos_encrypt(char **, int) { return -1; }
void vos_decrypt(char *, int) {}
int avs_encrypt(char **, int) { return 0; }
int avs_decrypt(char *, int) { return 0; }
int n2c_encrypt(char **, int) { return -1; }
int n2c_decrypt(char *, int) { return -1; }
int ecm_encrypt(char *, int length) { return length; }
int ecm_decrypt(char *, int length) { return length; }
