// pstn_ring: the ring detector of one line. It counts the DSP's ring
// indications in 300 ms windows, answers a line that rang four times in one
// window once the answer delay has passed ("PSTNIncoming"), and reports
// ringing that stopped for 6 s ("PSTNReleaseCall"). While the line rings it
// keeps the caller-ID receiver on (cid). It owns its three timers; the
// channel owns the detector.
#ifndef LINECTL_PSTN_RING_H
#define LINECTL_PSTN_RING_H

#include <cstdint>

struct fxo_channel;
struct lc_timer;

enum {
    PSTN_RING_STOP_MS = 6000,      // no ring event for this long: ringing stopped [ms]
    PSTN_RING_SAMPLE_MS = 300,     // window in which the indications are counted [ms]
    PSTN_RING_QUALIFY = 4,         // indications in one window that qualify the ringing
    PSTN_ANSWER_DEFAULT_MS = 4000, // answer delay without "O_L%d_VOIP_ANSWER_T" [ms]
    PSTN_ANSWER_ZERO_MS = 100      // answer delay for a setting of 0 [ms]
};

// Request on "/dev/vpdspctl%d": the ring detection parameter (32-bit word).
enum : unsigned long { VPDSP_RING_PARAM = 0x40045610 };

struct pstn_ring {
    struct lc_timer *stop_timer;   // 6000 ms, pstn_ring_stopped
    struct lc_timer *sample_timer; // 300 ms, pstn_ring_sample
    struct lc_timer *answer_timer; // the answer delay, pstn_ring_delay_emit
    struct fxo_channel *ch;
    uint32_t param;                // low 16 bits from "O_L%d_RING"
    int count;                     // indications since the window opened
    int armed;                     // 1 once the answer timer ran for this ringing
};

// Reads the answer delay and the ring parameter, sends the parameter to the
// line's DSP and creates the three timers (none started); null when memory
// is short.
struct pstn_ring *pstn_ring_create(struct fxo_channel *ch);
// Destroys the three timers and frees the detector (null: nothing).
void pstn_ring_destroy(struct pstn_ring *r);
void set_pstn_ring_io_params(struct pstn_ring *r);
// "O_L%d_VOIP_ANSWER_T" of line `index` (0-based) [ms].
int get_pstn_answer_time(int index);
// Sends the ring parameter to the line's DSP (creation and reopening).
int pstn_ring_send_param(struct pstn_ring *r);
// A ring event of the DSP with its indication (0: none).
void processRingDetect(struct pstn_ring *r, int indication);
// Ends the current ringing without an event; with `restart` the ring-stop
// timer starts again.
void pstn_ring_clear(struct pstn_ring *r, int restart);
// A key on-hook (caller ID sent as DTMF): the ring-stop timer starts again
// and the answer timer stops.
void pstn_ring_key_on_hook(struct pstn_ring *r);

// The timer callbacks (the argument is the detector).
void pstn_ring_stopped(void *r);
void pstn_ring_sample(void *r);
void pstn_ring_delay_emit(void *r);

#endif
