#include "loop_detect.h"

#include "fxo_channel.h"
#include "gpio.h"
#include "lc_app.h"
#include "lc_log.h"
#include "state_machine.h"
#include "utils.h"

#include <cstdlib>
#include <unistd.h>

void set_loop_detect_io_params(struct loop_detect *l)
{
    l->n_input = (int)cfg_number(get_syscfg("O_L%d_LOOP_N", l->ch->index + 1));
    l->p_input = (int)cfg_number(get_syscfg("O_L%d_LOOP_P", l->ch->index + 1));
}

/*
 * One sample, in this order: nothing while both inputs keep their values and
 * no loss is being counted; both at 1 (no loop current) count towards a
 * loss, the fifth raises "LineDiscnt"; one input unchanged ends a loss
 * count; both changed is a polarity reversal. Then the values are kept.
 */
void process_loop_detect(struct loop_detect *l, int p, int n)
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
        gw_log_flush();
        usleep(LOOP_REVERSAL_PAUSE_MS * 1000); // the whole program waits, as the line settles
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

// Samples start with the first word the GPIO monitor really read: the words
// are 0 until then, which would look like a reversal followed by a loss.
void loop_detect_detect(void *arg)
{
    struct loop_detect *l = (struct loop_detect *)arg;
    stop_timer(l->timer);
    int w = gpio_line_word(l->ch->index);
    if (w >= 0) {
        int p = (w >> (l->p_input & 15)) & 1;
        int n = (w >> (l->n_input & 15)) & 1;
        process_loop_detect(l, p, n);
    }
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
    set_loop_detect_io_params(l);
    l->n_val = 1;
    l->p_val = 1;
    l->timer = create_timer(LOOP_SAMPLE_MS, l, loop_detect_detect);
    if (!l->timer) {
        LC_LOG(1, "SYS ERROR: %m");
        free(l);
        return nullptr;
    }
    start_timer(l->timer, 1);
    return l;
}

// The one timer that holds the detector goes with it.
void loop_detect_destroy(struct loop_detect *l)
{
    if (!l)
        return;
    destroy_timer(l->timer);
    free(l);
}

// A loss is counted within one seizure: samples of an earlier seizure that
// saw no current (the monitor's word still from before that seizure, for a
// call shorter than the monitor's period) do not add to the samples of this
// one, so a line with current is not lost after a run of short calls.
void loop_detect_restart(struct loop_detect *l)
{
    if (!l)
        return;
    stop_timer(l->timer);
    l->n_val = 0;
    l->p_val = 0;
    l->loss = 0;
    start_timer(l->timer, 1);
}

void loop_detect_stop(struct loop_detect *l)
{
    if (!l)
        return;
    stop_timer(l->timer);
    l->n_val = 0;
    l->p_val = 0;
    l->reversals = 0;
}

int loop_detect_state(const struct loop_detect *l)
{
    int w = l ? gpio_line_word(l->ch->index) : -1;
    if (w < 0)
        return 0;
    return !((w >> (l->p_input & 15)) & 1) || !((w >> (l->n_input & 15)) & 1);
}
