// crypt: the optional whole-datagram scramblers of SIP signalling (fast
// crypt, RC4, et263, VOS, avs, N2C, ECM). The transport applies at most one
// of them per datagram, in its own order; this header fixes their names.
#ifndef GW_CRYPT_CRYPT_H
#define GW_CRYPT_CRYPT_H

struct rc4_ctx {
    unsigned char s[256];
    int x;
    int y;
};

// Each 8-byte block of `in` into the same place of `out` (may be `in`);
// -1 when the length is not a multiple of 8.
int fast_encrypt(const unsigned char *in, int length, unsigned char *out);
int fast_decrypt(const unsigned char *in, int length, unsigned char *out);

void rc4_setup(struct rc4_ctx *ctx, const unsigned char *key, int key_length);
void rc4_crypt(struct rc4_ctx *ctx, unsigned char *buf, int length);

// In place; nothing while "et263-crypt" is off.
void et263_crypt(char *buf, int length);

// The *_encrypt operations that take a buffer pointer may replace the
// caller's buffer (heap, freed by them) by one holding the packet; they return
// the packet length, or -1 (0 for avs on an empty datagram) with the buffer
// unchanged.
int vos_encrypt(char **buf, int length);
// A valid packet becomes its plain text at the start of the buffer, zeros up
// to `length`; anything else stays as received.
void vos_decrypt(char *buf, int length);
int avs_encrypt(char **buf, int length);
// 1 when accepted: the message starts the buffer and is length - 4 long.
int avs_decrypt(char *buf, int length);
int n2c_encrypt(char **buf, int length);
// The payload length with the payload at the start of the buffer, or -1.
int n2c_decrypt(char *buf, int length);
int ecm_encrypt(char *buf, int length);
int ecm_decrypt(char *buf, int length);

#endif
