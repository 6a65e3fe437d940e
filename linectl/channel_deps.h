// channel_deps: what the channel, audio, dial-out and LED modules call in the
// modules that come later (the FXO state tables, the protocol link to
// sip-agent, the PSTN sensing, caller ID and dial plans). Until those modules
// exist, standin_channel_deps.cpp holds small working versions; each module
// that replaces one moves its declarations into its own header and deletes
// them here.
#ifndef LINECTL_CHANNEL_DEPS_H
#define LINECTL_CHANNEL_DEPS_H

#include "fxo_idle.h"
#include "ipp.h"
#include "state_machine.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>

struct fxo_channel;
struct lc_timer;

// The FXO state tables are fxo_idle.h's, the protocol link ipp.h's.

// ---- PSTN sensing: ring, loop current, busy tone ----------------------------------

enum : unsigned long {
    VPDSP_RING_PARAM = 0x40045610,
    VPDSP_TONE_DETECT = 0x40045615,
    VPDSP_TONE_DESC = 0x40285616
};

struct pstn_ring {
    struct lc_timer *stop_timer;   // 6000 ms, no ring event for 6 s
    struct lc_timer *sample_timer; // 300 ms window
    struct lc_timer *answer_timer; // the answer delay
    struct fxo_channel *ch;
    uint32_t param;                // "O_L%d_RING"
    int count;
    int armed;
};

struct pstn_ring *pstn_ring_create(struct fxo_channel *ch);
void pstn_ring_destroy(struct pstn_ring *r);
// Sends the ring parameter to the line's DSP.
int pstn_ring_send_param(struct pstn_ring *r);
void processRingDetect(struct pstn_ring *r, int indication);
void pstn_ring_clear(struct pstn_ring *r, int restart);

struct loop_detect {
    struct lc_timer *timer; // 200 ms
    struct fxo_channel *ch;
    int n_input;
    int p_input;
    int n_val;
    int p_val;
    int loss;
    int reversals;
};

struct loop_detect *loop_detect_create(struct fxo_channel *ch);

int enable_tone_detect(struct fxo_channel *ch, int word, int threshold);
int disable_tone_detect(struct fxo_channel *ch);
int tone_detection_sample_analyzing(struct fxo_channel *ch, uint16_t word);

// ---- caller ID ------------------------------------------------------------------

struct cid_record {
    char date[32];
    char name[64];
    char number[64];
};

void fsk_detector(struct fxo_channel *ch, int on);
// One caller-ID chunk; 1 when it completed a record.
int vpDspEventRcvCid(int fd, int flag, int len, const unsigned char *data, struct cid_record *rec);

// ---- dial plans -------------------------------------------------------------------

int dial_plan_matching(char *number, const char *plan, const char *override_rule);
int handle_star_cmd(struct fxo_channel *ch, char *number);
// The plan for numbers sent toward VoIP (loaded map first when in use).
void voip_dial_plan(int index, char *out, size_t len);

#endif
