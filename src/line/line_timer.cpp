// line_timer: the line's own timers on the application's timer list (the
// line is the argument): the call timers of ringing and call progress, the
// indication tone after a call came back, the hook timers of a flash; and
// the rule that cancels a call timer once the line has left the states
// that wait for it, so a stale timer never acts on a later call.
#include "line/line.h"
#include "line/line_int.h"

#include "runtime/klog.h"
#include "runtime/ktimer.h"

// The call timers and the states that wait for each; after every taken
// transition a timer whose state set lacks the new state is cancelled.
// A handler arms a timer for the state its row leads to, so the rule runs
// after the handler and keeps it. Keep in step with the handlers that arm
// them (line_idle.cpp, line_progress.cpp, the connected-call handlers and
// the mode handlers).
struct line_call_timer {
    ktimer_fn callback;
    uint32_t states; // bit n: state n waits for it
};

#define STATE_BIT(s) (1u << (s))

// callback, the states that keep it
static const struct line_call_timer call_timers[] = {
    {line_call_end_timeout_timer, STATE_BIT(LS_REMOTE_BUSY) | STATE_BIT(LS_CALL_END)},
    {line_incoming_call_noresponse_timeout, STATE_BIT(LS_RINGING) | STATE_BIT(LS_RETRIEVING)},
    {line_incoming_call_noanswer_forward, STATE_BIT(LS_RINGING)},
    {lne_caller_drop_call_timer, STATE_BIT(LS_REMOTE_RINGING) | STATE_BIT(LS_REMOTE_IN_PROG)},
    {lne_indication_tone_timer, STATE_BIT(LS_CONNECTED)},
    {dispatching_holding, STATE_BIT(LS_CONNECTED)},
    {line_ct_waiting_timeout, STATE_BIT(LS_CT_WAITING) | STATE_BIT(LS_DIALING)},
    {line_transfer_ex_timer, STATE_BIT(LS_CONNECTED)},
    {mode4_ring_timer, STATE_BIT(LS_IDLE_IN_HELD)},
};

// ---------------------------------------------------------------------------
// Timer callbacks

static int raise_on(void *line, int event)
{
    line_raise_event(static_cast<struct line *>(line), event);
    return 0;
}

int line_incoming_call_noresponse_timeout(void *line)
{
    klog("incoming call no response!");
    return raise_on(line, lne_local_timeout);
}

int line_incoming_call_noanswer_forward(void *line)
{
    return raise_on(line, lne_noanswer_forward);
}

int lne_caller_drop_call_timer(void *line)
{
    return raise_on(line, lne_caller_drop);
}

int line_call_end_timeout_timer(void *line)
{
    return raise_on(line, lne_local_timeout);
}

int lne_indication_tone_timer(void *line)
{
    // The tone's event is the call-end timer's as well: only one may come.
    line_timer_cancel(static_cast<struct line *>(line), line_call_end_timeout_timer);
    return raise_on(line, lne_local_timeout);
}

int line_hook_off_timer(void *line)
{
    klog("line %d hook off after a flash", static_cast<struct line *>(line)->line_id);
    return raise_on(line, lue_hook_off);
}

int line_hook_on_timer(void *line)
{
    klog("line %d hook on after a flash", static_cast<struct line *>(line)->line_id);
    return raise_on(line, lue_hook_on);
}

int line_hook_flash_timer(void *line)
{
    return raise_on(line, lue_hook_flash);
}

int line_ct_waiting_timeout(void *line)
{
    return raise_on(line, lne_ct_wt_timeout);
}

// ---------------------------------------------------------------------------

int line_timer_arm(struct line *line, int64_t ms, ktimer_fn callback)
{
    struct ktimer *timers = line_timers(line);
    if (!timers)
        return -1;
    ktimer_reset(timers, callback, line);
    return ktimer_set(timers, ms, callback, line);
}

void line_timer_cancel(struct line *line, ktimer_fn callback)
{
    struct ktimer *timers = line_timers(line);
    if (timers)
        ktimer_reset(timers, callback, line);
}

void line_cancel_call_timers(struct line *line)
{
    for (const struct line_call_timer &t : call_timers)
        line_timer_cancel(line, t.callback);
}

void line_drop_stale_timers(struct line *line)
{
    if (line->nm_state < 0 || line->nm_state >= LINE_STATE_COUNT)
        return;
    for (const struct line_call_timer &t : call_timers)
        if (!(t.states & STATE_BIT(line->nm_state)))
            line_timer_cancel(line, t.callback);
}

void line_cancel_timers(struct line *line)
{
    obj_cancel_timers(line_timers(line), line);
}

void line_flash_rehook(struct line *line)
{
    line_timer_arm(line, 0, line_hook_off_timer);
    line_timer_arm(line, 0, line_hook_on_timer);
}
