#include "tone_detect.h"

#include "fxo_channel.h"
#include "lc_dev.h"
#include "lc_log.h"

#include <cstdlib>
#include <cstring>

static_assert((int)BUSY_SAMPLES == (int)FXO_BUSY_HISTORY, "the channel holds the busy history");

static const uint16_t TONE_DESC_NUMBERS[TONE_DESCRIPTORS] = {8, 11, 10, 12};
// Runs between transitions of 400 samples: at most this many are kept.
static const int BUSY_RUNS_MAX = BUSY_SAMPLES / BUSY_RUN_MIN + 1;

// ---- device requests -----------------------------------------------------------------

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

// Descriptor: bytes 0-1 its number, 4-5 the threshold, 6-7 the number again,
// the rest zero (bytes 38-39 are not read by the DSP).
static int tone_descriptor(struct fxo_channel *ch, uint16_t number, int threshold)
{
    unsigned char d[TONE_DESC_LEN];
    memset(d, 0, sizeof(d));
    d[0] = (unsigned char)number;
    d[1] = (unsigned char)(number >> 8);
    d[4] = (unsigned char)threshold;
    d[5] = (unsigned char)(threshold >> 8);
    d[6] = (unsigned char)number;
    d[7] = (unsigned char)(number >> 8);
    return tone_request(ch, VPDSP_TONE_DESC, d, sizeof(d));
}

int enable_tone_detect(struct fxo_channel *ch, int word, int threshold)
{
    memset(ch->busy_history, 0, sizeof(ch->busy_history));
    LC_LOG(4, "!!!!!!!!! enable tone detection !!!!!!!!!!!!!");
    if (tone_word(ch, 0) < 0)
        return -1;
    if (threshold) {
        for (uint16_t number : TONE_DESC_NUMBERS)
            if (tone_descriptor(ch, number, threshold) < 0)
                return -1;
        LC_LOG(4, "line %d value of threshold is 0x%x\n", ch->index, threshold);
    }
    return tone_word(ch, word ? (uint32_t)word : (uint32_t)TONE_DETECT_WORD);
}

int disable_tone_detect(struct fxo_channel *ch)
{
    LC_LOG(4, "!!!!!!!!! disable tone detection !!!!!!!!!!!!!");
    memset(ch->busy_history, 0, sizeof(ch->busy_history));
    return tone_word(ch, 0);
}

// ---- the cadence analyser ---------------------------------------------------------------

// A run list is regular when five successive runs each lie within 8 % of the
// one before: each entry is compared with the next (the last with 0), a
// match counts up, a mismatch starts the count again.
static int busy_regular(const int *runs, int n)
{
    int count = 0;
    for (int i = 0; i < n && count <= BUSY_REGULAR; i++) {
        int r = runs[i], next = i + 1 < n ? runs[i + 1] : 0;
        count = 8 * r > 100 * abs(r - next) ? count + 1 : 0;
    }
    return count > BUSY_REGULAR;
}

/*
 * The cadence, in this order: smooth the history (a sample becomes 1 when at
 * least 3 of its two neighbours on either side are 1; the two newest and the
 * three oldest samples stay as they are); find where the smoothed samples
 * change; keep the runs between two changes that last 14 to 45 samples,
 * 0-runs and 1-runs apart; busy when each kind has at least four kept runs
 * and both are regular.
 */
int busy_cadence(const uint16_t *h)
{
    uint16_t s[BUSY_SAMPLES];
    memcpy(s, h, sizeof(s));
    for (int i = 0; i + 2 < BUSY_SAMPLES - BUSY_SMOOTH_KEEP_OLD; i++)
        s[i + 2] = (h[i] + h[i + 1] + h[i + 3] + h[i + 4]) >= 3;
    int runs[2][BUSY_RUNS_MAX]; // [0] runs of 0s, [1] runs of 1s
    int nruns[2] = {0, 0};
    int prev = -1;
    for (int j = 0; j + 1 < BUSY_SAMPLES; j++) {
        if (s[j] == s[j + 1])
            continue;
        if (prev >= 0) {
            int len = j - prev;
            int kind = s[prev] ? 0 : 1; // the run after a change from 1 is of 0s
            if (len >= BUSY_RUN_MIN && len <= BUSY_RUN_MAX && nruns[kind] < BUSY_RUNS_MAX)
                runs[kind][nruns[kind]++] = len;
        }
        prev = j;
    }
    if (nruns[0] < BUSY_RUNS_NEEDED || nruns[1] < BUSY_RUNS_NEEDED)
        return 0;
    return busy_regular(runs[0], nruns[0]) && busy_regular(runs[1], nruns[1]);
}

int busy_history_push(uint16_t *h, uint16_t word)
{
    memmove(h + BUSY_WORD_BITS, h, (BUSY_SAMPLES - BUSY_WORD_BITS) * sizeof(*h));
    for (int i = 0; i < BUSY_WORD_BITS; i++)
        h[i] = (word >> i) & 1;
    return busy_cadence(h);
}

int tone_detection_sample_analyzing(struct fxo_channel *ch, uint16_t word)
{
    return busy_history_push(ch->busy_history, word);
}
