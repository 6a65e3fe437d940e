#include "cid.h"

#include "fxo_channel.h"
#include "lc_app.h"
#include "lc_dev.h"
#include "lc_log.h"

#include <cstring>
#include <unistd.h>

// Receiver settings: mode, value, bytes 2 and 3; the enable byte is given
// at the call.
static const int CID_RX_MODE = 1;
static const int CID_RX_VALUE = 2;   // byte 1 = 1
static const int CID_RX_BYTE3 = 13;
static const int CID_RESET_VALUE = 0; // after a message, first: byte 1 = 0xFF
static const int CID_REARM_VALUE = 1; // 100 ms later: byte 1 = 0

// The accumulator and its clean-up timer, shared by all lines.
static unsigned char g_cid_buf[CID_BUF_LEN];
static int g_cid_count;
static struct lc_timer *g_cid_timer;

static void cid_buf_clear(void)
{
    g_cid_count = 0;
}

int cid_buf_count(void)
{
    return g_cid_count;
}

void clean_cid_buf(void *)
{
    stop_timer(g_cid_timer);
    cid_buf_clear();
}

void cid_release(void)
{
    cid_buf_clear();
    if (g_cid_timer)
        destroy_timer(g_cid_timer);
    g_cid_timer = nullptr;
}

// ---- the receiver -------------------------------------------------------------------

int vpRcvCidEnable(int fd, int mode, int value, int b2, int b3, int enable)
{
    cid_buf_clear();
    unsigned char arg[6] = {(unsigned char)mode, (unsigned char)(value - 1), (unsigned char)b2, (unsigned char)b3,
                            (unsigned char)enable, 0};
    return lc_dev_ioctl(fd, VPDSP_CID_RX, arg, sizeof(arg));
}

void fsk_detector(struct fxo_channel *ch, int on)
{
    if (ch->fsk_state == on)
        return;
    ch->fsk_state = on;
    if (vpRcvCidEnable(ch->audio.ctl_fd, CID_RX_MODE, CID_RX_VALUE, 0, CID_RX_BYTE3, on) < 0)
        LC_LOG(1, "SYS ERROR: %m");
}

int process_last_pack(int fd, int flag)
{
    (void)flag;
    if (vpRcvCidEnable(fd, CID_RX_MODE, CID_RESET_VALUE, 0, 0, 0) < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    gw_log_flush();
    usleep(CID_REARM_PAUSE_MS * 1000);
    if (vpRcvCidEnable(fd, CID_RX_MODE, CID_REARM_VALUE, 0, CID_RX_BYTE3, 1) < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

// ---- parsing ----------------------------------------------------------------------------

// Copies n bytes of a field as text, at most size - 1 of them; control
// characters become blanks, so a number never carries a line break into the
// words sent to sip-agent.
static void cid_copy(char *out, size_t size, const unsigned char *p, int n)
{
    if (n < 0)
        n = 0;
    if ((size_t)n > size - 1)
        n = (int)size - 1;
    for (int i = 0; i < n; i++)
        out[i] = p[i] < 0x20 || p[i] == 0x7F ? ' ' : (char)p[i];
    out[n] = '\0';
}

// Type, length and checksum of a message of the given type; 0 when it is
// used, -1 when it is dropped (the accumulator is emptied).
static int cid_check(const unsigned char *msg, int len, int type, const char *not_type, int min_body)
{
    if (len < 1 || msg[0] != type) {
        LC_LOG(4, "%s", not_type);
        cid_buf_clear();
        return -1;
    }
    if (len < 3 || msg[1] + 3 != len || msg[1] < min_body) {
        LC_LOG(4, "bad length\n");
        cid_buf_clear();
        return -1;
    }
    LC_LOG(4, "strling len is %d\n", len);
    unsigned sum = 0;
    for (int i = 0; i < len - 1; i++)
        sum += msg[i];
    if (((sum + msg[len - 1]) & 0xFF) != 0)
        LC_LOG(4, " bad checksum \n"); // logged only: the record is used all the same
    return 0;
}

static void cid_log(const struct cid_record *rec)
{
    LC_LOG(4, "num:%s name:%s data:%s", rec->number, rec->name, rec->date);
}

// 0x04, L, eight date and time digits, the number (L - 8 bytes), checksum.
// A body too short for its date is a bad length.
int sdmf_parser(const unsigned char *msg, int len, struct cid_record *rec)
{
    if (cid_check(msg, len, CID_SDMF, "not SDMF\n", CID_SDMF_DATE) < 0)
        return -1;
    int body = msg[1];
    memset(rec, 0, sizeof(*rec));
    cid_copy(rec->date, sizeof(rec->date), msg + 2, CID_SDMF_DATE);
    cid_copy(rec->number, sizeof(rec->number), msg + 2 + CID_SDMF_DATE, body - CID_SDMF_DATE);
    cid_log(rec);
    return 1;
}

// 0x80, L, parameters (type, length n, n bytes), checksum. The walk ends at
// a parameter whose length would run past the body.
int mdmf_parser(const unsigned char *msg, int len, struct cid_record *rec)
{
    if (cid_check(msg, len, CID_MDMF, "not MDMF\n", 0) < 0)
        return -1;
    int body_end = 2 + msg[1]; // the checksum follows
    memset(rec, 0, sizeof(*rec));
    // the offset stays below L, so type and length lie inside the body
    for (int off = 2; off < msg[1];) {
        int type = msg[off], n = msg[off + 1];
        const unsigned char *v = msg + off + 2;
        if (off + 2 + n > body_end)
            break;
        if (type == CID_PARAM_DATE)
            cid_copy(rec->date, sizeof(rec->date), v, n);
        else if (type == CID_PARAM_NUMBER)
            cid_copy(rec->number, sizeof(rec->number), v, n);
        else if (type == CID_PARAM_NAME)
            cid_copy(rec->name, sizeof(rec->name), v, n);
        else
            LC_LOG(4, "unknown \n");
        off += n + 2;
    }
    cid_log(rec);
    return 1;
}

int vpCidParse(const unsigned char *msg, int len, struct cid_record *rec)
{
    if (len < 1) {
        LC_LOG(4, "bad length\n");
        cid_buf_clear();
        return -1;
    }
    LC_LOG(4, "message type is %x", msg[0]);
    if (msg[0] == CID_SDMF)
        return sdmf_parser(msg, len, rec);
    if (msg[0] == CID_MDMF)
        return mdmf_parser(msg, len, rec);
    cid_buf_clear();
    return -1;
}

// ---- chunks -------------------------------------------------------------------------------

/*
 * One chunk, in this order: a chunk with flag 0 or 1 is appended (a 2-byte
 * chunk with its bytes swapped; what does not fit the accumulator is
 * dropped); at a flag other than 0 the message is parsed.
 */
int cid_take_chunk(int flag, int len, const unsigned char *data, struct cid_record *rec)
{
    if (len < 0 || !data)
        len = 0;
    if (len > CID_CHUNK_MAX)
        len = CID_CHUNK_MAX;
    if (flag == CID_MORE || flag == CID_LAST) {
        for (int i = 0; i < len && g_cid_count < CID_BUF_LEN; i++)
            g_cid_buf[g_cid_count++] = len == 2 ? data[1 - i] : data[i];
    }
    if (flag == CID_MORE)
        return 0;
    return vpCidParse(g_cid_buf, g_cid_count, rec) > 0 ? 1 : 0;
}

// After the last chunk the receiver is re-armed; every chunk starts the
// clean-up timer again, so a message that stays incomplete for a second is
// thrown away.
int vpDspEventRcvCid(int fd, int flag, int len, const unsigned char *data, struct cid_record *rec)
{
    int result = cid_take_chunk(flag, len, data, rec);
    if (flag != CID_MORE)
        process_last_pack(fd, flag);
    if (!g_cid_timer)
        g_cid_timer = create_timer(CID_CLEAN_MS, nullptr, clean_cid_buf);
    start_timer(g_cid_timer, 1);
    return result;
}
