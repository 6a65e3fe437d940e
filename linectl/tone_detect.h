// tone_detect: busy-tone detection of a line. It sets up the DSP's four
// busy-tone descriptors and its tone detector while the line is seized, and
// recognises the exchange's busy tone by its cadence in the samples the DSP
// reports (a 400-sample history kept in the channel). The channel raises
// "BZ_TONE_DETECTED" when the analyser reports busy.
#ifndef LINECTL_TONE_DETECT_H
#define LINECTL_TONE_DETECT_H

#include <cstdint>

struct fxo_channel;

// Requests on "/dev/vpdspctl%d".
enum : unsigned long {
    VPDSP_TONE_DETECT = 0x40045615, // 32-bit detection word, 0 off
    VPDSP_TONE_DESC = 0x40285616    // one 40-byte tone descriptor
};

enum {
    TONE_DETECT_WORD = 0xCAB8, // detector setting when the caller gives none
    TONE_THRESHOLD = 18,       // descriptor threshold at every call site
    TONE_DESC_LEN = 40,        // tone descriptor [bytes]
    TONE_DESCRIPTORS = 4,      // numbered 8, 11, 10, 12, sent in that order
    BUSY_SAMPLES = 400,        // history length; position 0 the newest
    BUSY_SMOOTH_KEEP_OLD = 3,  // the oldest samples, kept as they are when smoothing
    BUSY_WORD_BITS = 16,       // samples one event carries
    BUSY_RUN_MIN = 14,         // runs of this length ...
    BUSY_RUN_MAX = 45,         // ... up to this one are kept [samples]
    BUSY_RUNS_NEEDED = 4,      // kept runs of each kind before regularity counts
    BUSY_REGULAR = 3           // a counter above this is a regular cadence
};

// Turns the busy-tone detectors on: the history cleared, detection off, the
// four descriptors with `threshold` (when not 0), then the detector `word`
// (0: TONE_DETECT_WORD). 0, or -1 when a request failed.
int enable_tone_detect(struct fxo_channel *ch, int word, int threshold);
// Clears the history and turns detection off; 0 or -1.
int disable_tone_detect(struct fxo_channel *ch);
// Feeds one sample word into the line's history: 1 busy, 0 not.
int tone_detection_sample_analyzing(struct fxo_channel *ch, uint16_t word);

// The analyser on its own: shifts `word` into `history` (BUSY_SAMPLES
// cells of one sample each) and gives 1 when its cadence is busy tone.
int busy_history_push(uint16_t *history, uint16_t word);
// Whether a history of BUSY_SAMPLES samples holds busy tone's cadence.
int busy_cadence(const uint16_t *history);

#endif
