// avs_crypt: the avs scrambler. Each datagram gets a row R of the scramble
// table and a factor F, both chosen per datagram and sent in the clear, and
// every byte after them is XORed with the row (cycling over its 16 bytes) and
// with F. Both peers must hold the same table, a setting whose built-in
// value is drawn from a fixed stream.
#include "crypt/crypt.h"

#include "crypt/crypt_int.h"
#include "runtime/klog.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#define AVS_BUILTIN_SEED 0x41565331u // "AVS1": the built-in table's stream
#define AVS_LENGTH_MAX 65535         // [bytes] largest length field

unsigned char Secret_Data[AVS_TABLE_SIZE];
static int avs_table_ready; // Secret_Data holds a table

static void avs_builtin_table(void)
{
    crypt_builtin_bytes(AVS_BUILTIN_SEED, Secret_Data, AVS_TABLE_SIZE);
    avs_table_ready = 1;
}

static void avs_need_table(void)
{
    if (!avs_table_ready)
        avs_builtin_table();
}

// XORs bytes 2 .. length - 1 of `in` into `out` with row `row` and `factor`.
static void avs_scramble(const unsigned char *in, int length, int row, int factor,
                         unsigned char *out)
{
    const unsigned char *r = Secret_Data + (row & 0xFF) * AVS_TABLE_ROW;
    for (int i = 2; i < length; i++)
        out[i] = (unsigned char)(in[i] ^ r[(i - 2) % AVS_TABLE_ROW] ^ factor);
}

void TKPT_Secret(const unsigned char *plain, int length, int row, int factor, unsigned char *out)
{
    avs_need_table();
    out[0] = (unsigned char)row;
    out[1] = (unsigned char)factor;
    avs_scramble(plain, length, row, factor, out);
}

int TKPT_DeSecret(const unsigned char *packet, int length, unsigned char *out)
{
    if (length <= AVS_HEADER_LEN)
        return 0;
    avs_need_table();
    out[0] = packet[0];
    out[1] = packet[1];
    avs_scramble(packet, length, packet[0], packet[1], out);
    return (out[2] << 8 | out[3]) == length ? 1 : 0;
}

int check_packet(const unsigned char *packet, int length)
{
    if (length <= AVS_HEADER_LEN)
        return 0;
    unsigned char head[AVS_HEADER_LEN];
    avs_need_table();
    avs_scramble(packet, AVS_HEADER_LEN, packet[0], packet[1], head);
    return (head[2] << 8 | head[3]) == length ? 1 : 0;
}

int avs_encrypt(char **buf, int length)
{
    if (buf == nullptr || *buf == nullptr || length <= 0)
        return 0;
    if (length + AVS_HEADER_LEN > AVS_LENGTH_MAX) {
        kwarn("datagram too long for the avs length field: len=%d", length);
        return 0;
    }
    // R and F from a generator of our own, seeded as the time and the first
    // draw say; other users of the process's random numbers are not disturbed.
    unsigned int seed = (unsigned int)time(nullptr);
    int first = rand_r(&seed);
    int row = first & 0xFF;
    seed = (unsigned int)time(nullptr) | (unsigned int)first;
    int factor = rand_r(&seed) & 0xFF;

    int total = length + AVS_HEADER_LEN;
    unsigned char *packet = (unsigned char *)malloc((size_t)total);
    if (packet == nullptr)
        return 0;
    packet[2] = (unsigned char)(total >> 8);
    packet[3] = (unsigned char)total;
    memcpy(packet + AVS_HEADER_LEN, *buf, (size_t)length);
    TKPT_Secret(packet, total, row, factor, packet);
    char *grown = (char *)realloc(*buf, (size_t)total);
    if (grown == nullptr) {
        free(packet);
        return 0;
    }
    memcpy(grown, packet, (size_t)total);
    free(packet);
    *buf = grown;
    klog("SCNo=%d Factor=%d", row, factor);
    return total;
}

int avs_decrypt(char *buf, int length)
{
    if (buf == nullptr || length <= AVS_HEADER_LEN)
        return 0;
    unsigned char *plain = (unsigned char *)malloc((size_t)length);
    if (plain == nullptr)
        return 0;
    int ok = TKPT_DeSecret((const unsigned char *)buf, length, plain);
    klog("SCNo=%d Factor=%d raw_len=%d len=%d", plain[0], plain[1], length,
         plain[2] << 8 | plain[3]);
    if (ok) {
        memset(buf, 0, (size_t)length);
        memcpy(buf, plain + AVS_HEADER_LEN, (size_t)(length - AVS_HEADER_LEN));
    }
    free(plain);
    return ok;
}

int avs_load_table(void)
{
    int rc = crypt_hex_setting(AVS_CRYPT_TABLE_SETTING, Secret_Data, AVS_TABLE_SIZE);
    if (rc == 1) {
        avs_table_ready = 1;
        return 0;
    }
    if (rc < 0)
        kwarn("avs-crypt: " AVS_CRYPT_TABLE_SETTING " is not %d hexadecimal digits",
              2 * AVS_TABLE_SIZE);
    avs_builtin_table();
    kwarn("avs-crypt: the built-in scramble table is in use; set " AVS_CRYPT_TABLE_SETTING
          " to the table of the peer");
    return 1;
}

void avs_reset(void)
{
    memset(Secret_Data, 0, sizeof(Secret_Data));
    avs_table_ready = 0;
}
