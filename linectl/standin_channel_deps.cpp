// Stand-ins of the modules that come after the channel: the ring and loop detectors
// and the busy-tone detectors with their device requests and the cadence
// analyser, the FSK caller-ID receiver, and a dial plan that rewrites
// nothing. Each later module replaces its part and deletes it here.
#include "channel_deps.h"

#include "auto_dial.h"
#include "coordinator.h"
#include "fxo_channel.h"
#include "gpio.h"
#include "gw_path.h"
#include "lc_app.h"
#include "lc_dev.h"
#include "lc_log.h"
#include "utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- ring detector ------------------------------------------------------------------

static const int RING_STOP_MS = 6000;
static const int RING_SAMPLE_MS = 300;

static int answer_time(int index)
{
    const char *v = get_syscfg("O_L%d_VOIP_ANSWER_T", index + 1);
    if (!v || !*v)
        return 4000;
    int n = cfg_atoi(v);
    if (n <= 0)
        return 100;
    return n > 86400 ? 86400000 : n * 1000;
}

static void pstn_ring_stopped(void *arg)
{
    struct pstn_ring *r = (struct pstn_ring *)arg;
    stop_timer(r->stop_timer);
    stop_timer(r->sample_timer);
    stop_timer(r->answer_timer);
    r->count = 0;
    r->armed = 0;
    LC_LOG(4, "PSTNReleaseCall");
    fsk_detector(r->ch, 0);
    linectl_emit_event(r->ch, "PSTNReleaseCall", nullptr);
}

static void pstn_ring_sample(void *arg)
{
    struct pstn_ring *r = (struct pstn_ring *)arg;
    stop_timer(r->sample_timer);
    if (r->count > 3 && !r->armed) {
        set_timer_interval(r->answer_timer, answer_time(r->ch->index));
        start_timer(r->answer_timer, 1);
    }
    if (r->count > 3)
        r->armed = 1;
    r->count = 0;
}

static void pstn_ring_delay_emit(void *arg)
{
    struct pstn_ring *r = (struct pstn_ring *)arg;
    if (disable_in(r->ch->index) != 0)
        return;
    LC_LOG(4, "PSTNIncoming");
    stop_timer(r->answer_timer);
    r->armed = 0;
    fsk_detector(r->ch, 0);
    linectl_emit_event(r->ch, "PSTNIncoming", nullptr);
}

int pstn_ring_send_param(struct pstn_ring *r)
{
    unsigned char arg[4] = {(unsigned char)r->param, (unsigned char)(r->param >> 8), 0, 0};
    if (lc_dev_ioctl(r->ch->audio.ctl_fd, VPDSP_RING_PARAM, arg, sizeof(arg)) < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

struct pstn_ring *pstn_ring_create(struct fxo_channel *ch)
{
    struct pstn_ring *r = (struct pstn_ring *)calloc(1, sizeof(*r));
    if (!r) {
        LC_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    r->ch = ch;
    r->param = (uint32_t)(cfg_number(get_syscfg("O_L%d_RING", ch->index + 1)) & 0xFFFF);
    pstn_ring_send_param(r);
    r->stop_timer = create_timer(RING_STOP_MS, r, pstn_ring_stopped);
    r->sample_timer = create_timer(RING_SAMPLE_MS, r, pstn_ring_sample);
    r->answer_timer = create_timer(answer_time(ch->index), r, pstn_ring_delay_emit);
    return r;
}

void pstn_ring_destroy(struct pstn_ring *r)
{
    if (!r)
        return;
    destroy_timer(r->stop_timer);
    destroy_timer(r->sample_timer);
    destroy_timer(r->answer_timer);
    free(r);
}

void processRingDetect(struct pstn_ring *r, int indication)
{
    if (!indication)
        return;
    start_timer(r->stop_timer, 1);
    if (r->count == 0)
        start_timer(r->sample_timer, 1);
    r->count++;
    fsk_detector(r->ch, 1);
}

void pstn_ring_clear(struct pstn_ring *r, int restart)
{
    if (restart)
        start_timer(r->stop_timer, 1);
    stop_timer(r->sample_timer);
    stop_timer(r->answer_timer);
    r->count = 0;
    r->armed = 0;
}

// ---- loop detector ------------------------------------------------------------------

static const int LOOP_SAMPLE_MS = 200;
static const int LOOP_LOSS_SAMPLES = 5;

static void process_loop_detect(struct loop_detect *l, int p, int n)
{
    if (l->loss == 0 && p == l->p_val && n == l->n_val)
        return;
    if (n == 1 && p == 1) {
        if (++l->loss == LOOP_LOSS_SAMPLES) {
            LC_LOG(4, "channel%d LineDiscnt", l->ch->index);
            l->reversals = 0;
            l->loss = 0;
            linectl_emit_event(l->ch, "LineDiscnt", nullptr);
        }
    } else if (n == l->n_val || p == l->p_val) {
        l->loss = 0;
    } else {
        usleep(300000);
        l->loss = 0;
        if (++l->reversals == 1) {
            linectl_emit_event(l->ch, "LineRvs", nullptr);
        } else {
            LC_LOG(4, "channel%d PSTNCallDrop", l->ch->index);
            linectl_emit_event(l->ch, "PSTNCallDrop", nullptr);
        }
    }
    l->p_val = p;
    l->n_val = n;
}

static void loop_detect_detect(void *arg)
{
    struct loop_detect *l = (struct loop_detect *)arg;
    stop_timer(l->timer);
    uint16_t w = gpio_line_word(l->ch->index);
    int p = (w >> (l->p_input & 15)) & 1;
    int n = (w >> (l->n_input & 15)) & 1;
    process_loop_detect(l, p, n);
    start_timer(l->timer, 1);
}

struct loop_detect *loop_detect_create(struct fxo_channel *ch)
{
    struct loop_detect *l = (struct loop_detect *)calloc(1, sizeof(*l));
    if (!l) {
        LC_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    l->ch = ch;
    l->n_input = (int)cfg_number(get_syscfg("O_L%d_LOOP_N", ch->index + 1));
    l->p_input = (int)cfg_number(get_syscfg("O_L%d_LOOP_P", ch->index + 1));
    l->n_val = 1;
    l->p_val = 1;
    l->timer = create_timer(LOOP_SAMPLE_MS, l, loop_detect_detect);
    start_timer(l->timer, 1);
    return l;
}

// ---- busy-tone detectors ------------------------------------------------------------

static const uint32_t TONE_DEFAULT_WORD = 0xCAB8;
static const int TONE_DESC_LEN = 40;

static int tone_request(struct fxo_channel *ch, unsigned long req, void *arg, size_t len)
{
    if (lc_dev_ioctl(ch->audio.ctl_fd, req, arg, len) < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

static int tone_word(struct fxo_channel *ch, uint32_t w)
{
    unsigned char arg[4] = {(unsigned char)w, (unsigned char)(w >> 8), (unsigned char)(w >> 16),
                            (unsigned char)(w >> 24)};
    return tone_request(ch, VPDSP_TONE_DETECT, arg, sizeof(arg));
}

int enable_tone_detect(struct fxo_channel *ch, int word, int threshold)
{
    memset(ch->busy_history, 0, sizeof(ch->busy_history));
    LC_LOG(4, "!!!!!!!!! enable tone detection !!!!!!!!!!!!!");
    if (tone_word(ch, 0) < 0)
        return -1;
    if (threshold) {
        static const uint16_t numbers[] = {8, 11, 10, 12};
        for (uint16_t num : numbers) {
            unsigned char d[TONE_DESC_LEN];
            memset(d, 0, sizeof(d));
            d[0] = (unsigned char)num;
            d[4] = (unsigned char)threshold;
            d[5] = (unsigned char)(threshold >> 8);
            d[6] = (unsigned char)num;
            if (tone_request(ch, VPDSP_TONE_DESC, d, sizeof(d)) < 0)
                return -1;
        }
        LC_LOG(4, "line %d value of threshold is 0x%x\n", ch->index, threshold);
    }
    return tone_word(ch, word ? (uint32_t)word : TONE_DEFAULT_WORD);
}

int disable_tone_detect(struct fxo_channel *ch)
{
    LC_LOG(4, "!!!!!!!!! disable tone detection !!!!!!!!!!!!!");
    memset(ch->busy_history, 0, sizeof(ch->busy_history));
    return tone_word(ch, 0);
}

int tone_detection_sample_analyzing(struct fxo_channel *ch, uint16_t word)
{
    const int N = FXO_BUSY_HISTORY;
    uint16_t *h = ch->busy_history;
    memmove(h + 16, h, (N - 16) * sizeof(*h));
    for (int i = 0; i < 16; i++)
        h[i] = (word >> i) & 1;
    uint16_t s[FXO_BUSY_HISTORY];
    memcpy(s, h, sizeof(s));
    for (int i = 0; i <= N - 5; i++)
        s[i + 2] = (h[i] + h[i + 1] + h[i + 3] + h[i + 4]) >= 3;
    int runs[2][32], nr[2] = {0, 0};
    int prev = -1;
    for (int j = 0; j < N - 1; j++) {
        if (s[j] == s[j + 1])
            continue;
        if (prev >= 0) {
            int len = j - prev;
            int kind = s[prev] ? 0 : 1; // 0-runs follow a 1 at the transition
            if (len >= 14 && len <= 45 && nr[kind] < 32)
                runs[kind][nr[kind]++] = len;
        }
        prev = j;
    }
    if (nr[0] < 4 || nr[1] < 4)
        return 0;
    int ok[2] = {0, 0};
    for (int k = 0; k < 2; k++) {
        int cnt = 0;
        for (int i = 0; i < nr[k] && cnt <= 3; i++) {
            int r = runs[k][i], r2 = i + 1 < nr[k] ? runs[k][i + 1] : 0;
            cnt = 8 * r > 100 * abs(r - r2) ? cnt + 1 : 0;
        }
        ok[k] = cnt > 3;
    }
    return ok[0] && ok[1];
}

// ---- FSK caller ID --------------------------------------------------------------------

static const unsigned long VPDSP_CID_RX = 0x4004563E;
static unsigned char g_cid_buf[256];
static int g_cid_count;

static int cid_rx(int fd, const unsigned char set[6])
{
    g_cid_count = 0;
    unsigned char arg[6];
    memcpy(arg, set, sizeof(arg));
    return lc_dev_ioctl(fd, VPDSP_CID_RX, arg, sizeof(arg));
}

void fsk_detector(struct fxo_channel *ch, int on)
{
    if (ch->fsk_state == on)
        return;
    ch->fsk_state = on;
    const unsigned char set[6] = {1, 1, 0, 13, (unsigned char)on, 0};
    if (cid_rx(ch->audio.ctl_fd, set) < 0)
        LC_LOG(1, "SYS ERROR: %m");
}

static void cid_copy(char *out, size_t size, const unsigned char *p, int n)
{
    if (n < 0)
        n = 0;
    if ((size_t)n > size - 1)
        n = (int)size - 1;
    memcpy(out, p, (size_t)n);
    out[n] = 0;
}

static int cid_parse(const unsigned char *m, int len, struct cid_record *rec)
{
    if (len < 3 || m[1] + 3 != len)
        return -1;
    int body = m[1];
    memset(rec, 0, sizeof(*rec));
    if (m[0] == 0x04) {
        if (body >= 8)
            cid_copy(rec->date, sizeof(rec->date), m + 2, 8);
        if (body >= 9)
            cid_copy(rec->number, sizeof(rec->number), m + 10, body - 8);
        return 1;
    }
    if (m[0] != 0x80)
        return -1;
    for (int off = 2; off + 1 < body + 2;) {
        int type = m[off], n = m[off + 1];
        if (off + 2 + n > body + 2)
            break;
        if (type == 1)
            cid_copy(rec->date, sizeof(rec->date), m + off + 2, n);
        else if (type == 2)
            cid_copy(rec->number, sizeof(rec->number), m + off + 2, n);
        else if (type == 7)
            cid_copy(rec->name, sizeof(rec->name), m + off + 2, n);
        off += n + 2;
    }
    return 1;
}

int vpDspEventRcvCid(int fd, int flag, int len, const unsigned char *data, struct cid_record *rec)
{
    int result = 0;
    if (flag == 0 || flag == 1) {
        for (int i = 0; i < len && g_cid_count < (int)sizeof(g_cid_buf); i++)
            g_cid_buf[g_cid_count++] = len == 2 ? data[1 - i] : data[i];
    }
    if (flag != 0) {
        result = cid_parse(g_cid_buf, g_cid_count, rec);
        g_cid_count = 0;
        const unsigned char first[6] = {1, 0xFF, 0, 0, 0, 0};
        const unsigned char second[6] = {1, 0, 0, 13, 1, 0};
        if (cid_rx(fd, first) < 0) {
            LC_LOG(1, "SYS ERROR: %m");
        } else {
            usleep(100000);
            if (cid_rx(fd, second) < 0)
                LC_LOG(1, "SYS ERROR: %m");
        }
    }
    return result > 0 ? 1 : 0;
}

// ---- dial plans ------------------------------------------------------------------------

int dial_plan_matching(char *, const char *, const char *)
{
    return -1;
}

int handle_star_cmd(struct fxo_channel *, char *)
{
    return 0;
}

void voip_dial_plan(int index, char *out, size_t len)
{
    const char *map = get_syscfg("L%d_V_DIGIT_MAP", index + 1);
    snprintf(out, len, "*xx:star_cmd|%s", map ? map : "");
}
