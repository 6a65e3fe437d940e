// ecm_crypt: the ECM scrambler. Every byte has its nibbles exchanged and is
// XORed with the key, the 32-character lowercase hexadecimal MD5 of a key
// text from the store, made once for the process's life. No header; the
// length never changes.
#include "crypt/crypt.h"

#include "crypt/crypt_int.h"
#include "runtime/klog.h"
#include "runtime/md5.h"
#include "syscfg.h"

#include <cstdio>
#include <cstring>

static const char ecm_builtin_text[] = "kestralondew";

static char ecm_key[ECM_KEY_LEN + 1];
static int ecm_init; // ecm_key is made

static unsigned char swap_nibbles(unsigned char b)
{
    return (unsigned char)(b << 4 | b >> 4);
}

int ecm_crypt_init(void)
{
    if (ecm_init)
        return 0;
    const char *text = getsyscfg(ECM_CRYPT_KEY_SETTING);
    if (text == nullptr || *text == '\0') {
        text = ecm_builtin_text;
        kwarn("ecm-crypt: the built-in key text is in use; set " ECM_CRYPT_KEY_SETTING
              " to the key text of the peer");
    }
    unsigned char digest[MD5_DIGEST_LEN];
    MD5(text, strlen(text), digest);
    for (int i = 0; i < MD5_DIGEST_LEN; i++)
        snprintf(ecm_key + 2 * i, 3, "%2.2x", digest[i]);
    memset(digest, 0, sizeof(digest));
    ecm_init = 1;
    return 0;
}

int ecm_encrypt(char *buf, int length)
{
    ecm_crypt_init();
    for (int i = 0; i < length; i++)
        buf[i] = (char)(swap_nibbles((unsigned char)buf[i]) ^ (unsigned char)ecm_key[i % ECM_KEY_LEN]);
    return length;
}

int ecm_decrypt(char *buf, int length)
{
    ecm_crypt_init();
    for (int i = 0; i < length; i++)
        buf[i] = (char)swap_nibbles((unsigned char)buf[i] ^ (unsigned char)ecm_key[i % ECM_KEY_LEN]);
    return length;
}

void ecm_reset(void)
{
    memset(ecm_key, 0, sizeof(ecm_key));
    ecm_init = 0;
}
