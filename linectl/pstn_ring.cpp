#include "pstn_ring.h"

#include "cid.h"
#include "fxo_channel.h"
#include "lc_app.h"
#include "lc_dev.h"
#include "lc_log.h"
#include "state_machine.h"
#include "utils.h"

#include <climits>
#include <cstdlib>

// ---- settings ---------------------------------------------------------------------

void set_pstn_ring_io_params(struct pstn_ring *r)
{
    r->param = (uint32_t)(cfg_number(get_syscfg("O_L%d_RING", r->ch->index + 1)) & 0xFFFF);
}

// A negative delay, or one too long for a timer, is refused and the default
// used: the line must still be answered.
int get_pstn_answer_time(int index)
{
    const char *v = get_syscfg("O_L%d_VOIP_ANSWER_T", index + 1);
    if (!v || !*v)
        return PSTN_ANSWER_DEFAULT_MS;
    int n = cfg_atoi(v);
    if (n == 0)
        return PSTN_ANSWER_ZERO_MS;
    if (n < 0 || n > INT_MAX / 1000) {
        LC_LOG(2, "O_L%d_VOIP_ANSWER_T %s: FAILED", index + 1, v);
        return PSTN_ANSWER_DEFAULT_MS;
    }
    return n * 1000;
}

int pstn_ring_send_param(struct pstn_ring *r)
{
    unsigned char arg[4] = {(unsigned char)r->param, (unsigned char)(r->param >> 8), (unsigned char)(r->param >> 16),
                            (unsigned char)(r->param >> 24)};
    if (lc_dev_ioctl(r->ch->audio.ctl_fd, VPDSP_RING_PARAM, arg, sizeof(arg)) < 0) {
        LC_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    return 0;
}

// ---- timers -------------------------------------------------------------------------

// No ring event for 6 s: the ringing is over.
void pstn_ring_stopped(void *arg)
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

// The window closes: four or more indications in it qualify the ringing and
// start the answer delay once per ringing.
void pstn_ring_sample(void *arg)
{
    struct pstn_ring *r = (struct pstn_ring *)arg;
    stop_timer(r->sample_timer);
    if (r->count >= PSTN_RING_QUALIFY && !r->armed) {
        set_timer_interval(r->answer_timer, get_pstn_answer_time(r->ch->index));
        start_timer(r->answer_timer, 1);
    }
    if (r->count >= PSTN_RING_QUALIFY)
        r->armed = 1;
    r->count = 0;
}

// The answer delay passed. With incoming calls disabled nothing happens and
// the detector stays armed, so the line rings out unanswered.
void pstn_ring_delay_emit(void *arg)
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

// ---- create / destroy -----------------------------------------------------------------

struct pstn_ring *pstn_ring_create(struct fxo_channel *ch)
{
    struct pstn_ring *r = (struct pstn_ring *)calloc(1, sizeof(*r));
    if (!r) {
        LC_LOG(1, "SYS ERROR: %m");
        return nullptr;
    }
    r->ch = ch;
    set_pstn_ring_io_params(r);
    pstn_ring_send_param(r);
    r->stop_timer = create_timer(PSTN_RING_STOP_MS, r, pstn_ring_stopped);
    r->sample_timer = create_timer(PSTN_RING_SAMPLE_MS, r, pstn_ring_sample);
    r->answer_timer = create_timer(get_pstn_answer_time(ch->index), r, pstn_ring_delay_emit);
    if (!r->stop_timer || !r->sample_timer || !r->answer_timer) {
        LC_LOG(1, "SYS ERROR: %m");
        pstn_ring_destroy(r);
        return nullptr;
    }
    return r;
}

// Every timer that holds the detector goes with it.
void pstn_ring_destroy(struct pstn_ring *r)
{
    if (!r)
        return;
    destroy_timer(r->stop_timer);
    destroy_timer(r->sample_timer);
    destroy_timer(r->answer_timer);
    free(r);
}

// ---- events ---------------------------------------------------------------------------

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

void pstn_ring_key_on_hook(struct pstn_ring *r)
{
    start_timer(r->stop_timer, 1);
    stop_timer(r->answer_timer);
}
