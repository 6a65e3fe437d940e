// line_mode5: the rows and handlers of "mode" 5: one held call at most
// (with "max-pending-call" 2), ":btransfer" during a call attempt or a
// transfer set-up ends both calls, the transfer target is called at once,
// a refused hold (488) gives the call back, and the newui dialect gets raw
// texts besides its STATE messages. The other states run the default rows
// (line.cpp picks them).
//
// A call attempt that could not be placed still leads to DIALING or
// CT-WAITING, so their handlers may find no current call: they end what
// there is and skip the rest.
#include "line/line.h"
#include "line/line_int.h"

#include "line/line_report.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/phone_call.h"

// ---------------------------------------------------------------------------
// Tables

// event, handler, next state
const struct state_op mode5_dial_state_op_array[] = {
    {lue_hook_off, on_dial_lue_hook_off, LS_IDLE},
    {lue_input, mode5_on_dial_lue_input, LS_DIALING},
    {lne_disconnect, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {lue_hold, on_dial_lue_hold, LS_CONNECTED},
    {lue_hook_flash, on_dial_lue_hook_flash, LS_CONNECTED},
    {lue_transfer, on_dial_lue_transfer, LS_CT_DIAL},
    {lne_refresh, on_dial_lne_refresh, LS_DIAL},
    {lne_retrieve, on_dial_lne_retrieve, LS_CONNECTED},
    {lne_invite_fail, mode5_on_dial_lne_invite_fail, LS_CONNECTED},
    {0, nullptr, 0},
};

// The default DIALING rows without lne_held, and ":btransfer".
const struct state_op mode5_dialing_state_op_array[] = {
    {lue_hook_off, on_dialing_lue_hook_off, LS_IDLE},
    {lne_timeout, on_dialing_lne_timeout, LS_CALL_END},
    {lne_remote_busy, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {lne_remote_ringing, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING},
    {lne_remote_in_prog, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {lne_remote_answer, on_dialing_lne_remote_answer, LS_CONNECTED},
    {lue_hook_flash, on_dialing_lue_hook_flash, LS_DIALING},
    {lue_transfer, on_dialing_lue_transfer, LS_CONNECTED},
    {lue_blind_transfer, mode5_on_dialing_lue_blind_transfer, LS_IDLE},
    {0, nullptr, 0},
};

const struct state_op mode5_remote_ringing_state_op_array[] = {
    {lue_hook_off, on_remote_ringing_lue_hook_off, LS_IDLE},
    {lne_remote_answer, on_remote_ringing_lne_remote_answer, LS_CONNECTED},
    {lne_timeout, on_remote_ringing_lne_timeout, LS_CALL_END},
    {lne_remote_busy, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY},
    {lue_hook_flash, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING},
    {lue_transfer, on_remote_ringing_lue_transfer, LS_CONNECTED},
    {lue_blind_transfer, mode5_on_remote_ringing_lue_blind_transfer, LS_IDLE},
    {0, nullptr, 0},
};

const struct state_op mode5_remote_in_prog_state_op_array[] = {
    {lue_hook_off, on_remote_in_prog_lue_hook_off, LS_IDLE},
    {lne_remote_answer, on_remote_in_prog_lne_remote_answer, LS_CONNECTED},
    {lne_timeout, on_remote_in_prog_lne_timeout, LS_CALL_END},
    {lne_remote_busy, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY},
    {lue_hook_flash, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG},
    {lue_transfer, on_remote_in_prog_lue_transfer, LS_CONNECTED},
    {lue_blind_transfer, mode5_on_remote_in_prog_lue_blind_transfer, LS_IDLE},
    {0, nullptr, 0},
};

const struct state_op mode5_connected_state_op_array[] = {
    {lue_hook_off, on_connected_lue_hook_off, LS_IDLE},
    {lue_input, on_connected_lue_input, LS_CONNECTED},
    {lne_call_end, on_connected_lne_call_end, LS_CALL_END},
    {lue_hold, mode5_on_connected_lue_hold, LS_HOLDING},
    {lue_hook_flash, mode5_on_connected_lue_hook_flash, LS_DIAL},
    {lue_transfer, on_connected_lue_transfer, LS_CT_DIAL},
    {lne_held, on_connected_lne_held, LS_HELD},
    {lne_refresh, on_connected_lne_refresh, LS_CONNECTED},
    {lue_conf, on_connected_lue_local_conf, LS_LOCAL_CONF},
    {lne_local_timeout, on_connected_lne_gen_indication_tone, LS_CONNECTED},
    {lne_remote_busy, mode5_on_connected_lne_remote_busy, LS_REMOTE_BUSY},
    {0, nullptr, 0},
};

const struct state_op mode5_holding_state_op_array[] = {
    {lue_hold, on_holding_lue_hold, LS_CONNECTED},
    {lne_held, on_holding_lne_held, LS_HELD},
    {lue_hook_off, on_holding_lue_hook_off, LS_IDLE},
    {lue_hook_flash, on_holding_lue_hook_flash, LS_DIAL},
    {lne_retrieve, mode5_on_holding_lne_retrieve, LS_CONNECTED},
    {lne_call_end, on_holding_lne_call_end, LS_CALL_END},
    {lne_refresh, mode5_on_holding_lne_refresh, LS_CALL_END},
    {lne_invite_fail, mode5_on_holding_lne_invite_fail, LS_CONNECTED},
    {lne_remote_busy, mode5_on_holding_lne_remote_busy, LS_REMOTE_BUSY},
    {0, nullptr, 0},
};

const struct state_op mode5_ct_dial_state_op_array[] = {
    {lue_hook_off, on_ct_dial_lue_hook_off, LS_IDLE},
    {lue_input, mode5_on_ct_dial_lue_input, LS_CT_WAITING},
    {lue_transfer, on_ct_dial_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};

const struct state_op mode5_ct_waiting_state_op_array[] = {
    {lue_hook_off, mode5_on_ct_waiting_lue_hook_off, LS_IDLE},
    {lue_blind_transfer, mode5_on_ct_waiting_lue_hook_off, LS_IDLE},
    {lue_hold, mode5_on_ct_waiting_lue_hook_off, LS_IDLE},
    {lne_remote_ringing, on_dialing_lne_remote_ringing, LS_CT_WAITING},
    {lne_remote_answer, on_remote_ringing_lne_remote_answer, LS_CONNECTED},
    {lne_remote_busy, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY},
    {0, nullptr, 0},
};

// ---------------------------------------------------------------------------
// Helpers

// The held-call limit: holding one more call would reach "max-pending-call"
// (with the default 2, one held call is the most). At or beyond it, so a
// call held by another way (":transfer") cannot lift the limit.
static int hold_refused(struct line *line)
{
    if (line->pending_calls.count + 1 < gi_max_pending_call)
        return 0;
    klog("disable retrieve");
    return 1;
}

// Ends a call that is no longer on the line's lists with BYE; when the BYE
// cannot be sent the call is released here all the same.
static void bye_taken_call(struct line *line, struct call *call)
{
    struct phone *phone = line_phone_of(line);
    if (line_phone->bye(phone, call) == 0)
        return;
    kwarn("BYE failed, the call is released here");
    line_phone->close_media(phone, call);
    call_destroy(call);
}

// ---------------------------------------------------------------------------
// DIAL, DIALING

// A number in DIAL is called at once, also while a call is held (the
// display then tells how to transfer it). DIALING follows even when the call
// could not be placed; the words then say why.
int mode5_on_dial_lue_input(void *arg)
{
    struct line *line = as_line(arg);
    if (line_take_dial_number(line, 1) != 0)
        return -1;
    int rc = line_phone->invite(line_phone_of(line), line, line->dial_number);
    if (rc < 0) {
        line_show_invite_failure(line, rc);
        return 0;
    }
    if (line->pending_calls.count > 0) {
        line_ui_cmd(line, "ss");
        line_ui_cmd(line, "display PRESS 'Esc' FOR UNATTENDED TRANSFER");
    } else if (line_dialect_default()) {
        line_ui_cmd(line, "ss");
        line_cmdf(line, "display CONNECTING %s", line->dial_number);
    } else if (line_dialect_newui()) {
        line_ui_cmd(line, "CONNECTING\nreason: call\n");
    }
    return 0;
}

int mode5_on_dialing_lue_blind_transfer(void *line)
{
    return mode5_on_ct_waiting_lue_hook_off(line);
}

int mode5_on_remote_ringing_lue_blind_transfer(void *line)
{
    return mode5_on_ct_waiting_lue_hook_off(line);
}

int mode5_on_remote_in_prog_lue_blind_transfer(void *line)
{
    return mode5_on_ct_waiting_lue_hook_off(line);
}

// ---------------------------------------------------------------------------
// CONNECTED

int mode5_on_connected_lue_hook_flash(void *arg)
{
    struct line *line = as_line(arg);
    if (hold_refused(line) || !line_hold_call(line, 0))
        return -1;
    if (line_dialect_default()) {
        line_ui_cmd(line, "LED:ON");
        line_ui_cmd(line, "dial");
        line_ui_cmd(line, "dl");
    } else if (line_dialect_newui()) {
        line_ui_cmd(line, "DIAL\nreason: hold\n");
    }
    return 0;
}

int mode5_on_connected_lue_hold(void *arg)
{
    struct line *line = as_line(arg);
    if (hold_refused(line) || !line_hold_call(line, 0))
        return -1;
    if (line_dialect_default()) {
        line_ui_cmd(line, "LED:ON");
        line_ui_cmd(line, "display HOLDING");
        line_ui_cmd(line, "ss");
    } else if (line_dialect_newui()) {
        line_ui_cmd(line, "IDLE\nreason: hold\n");
    }
    return 0;
}

int mode5_on_connected_lne_remote_busy(void *line)
{
    return on_dialing_lne_remote_busy(line);
}

// ---------------------------------------------------------------------------
// DIAL and HOLDING: the far end refused our hold (488)

// The held call comes back as the current call with its media on.
static int invite_fail(struct line *line)
{
    if (line->cur_call)
        return -1;
    struct call *call = static_cast<struct call *>(klist_pop(&line->pending_calls));
    if (!call) {
        kwarn("Cann't find pending call");
        return -1;
    }
    line->cur_call = call;
    line_phone->enable_media(line_phone_of(line), call);
    struct line_names names;
    line_take_names(line, &names);
    if (line_dialect_default())
        line_cmdf(line, "callstate %s,%s,%ld", names.number, names.name, line_call_age(call));
    report_used_alias_state(line, "USED", names.number);
    return 0;
}

int mode5_on_dial_lne_invite_fail(void *line)
{
    return invite_fail(as_line(line));
}

int mode5_on_holding_lne_invite_fail(void *line)
{
    return invite_fail(as_line(line));
}

// ---------------------------------------------------------------------------
// HOLDING

// The far end's re-INVITE made the held call current; unlike the default
// tables the media are left as the re-INVITE set them.
int mode5_on_holding_lne_retrieve(void *arg)
{
    struct line *line = as_line(arg);
    klog("line handle retrieve");
    struct line_names names;
    line_take_names(line, &names);
    long age = line_call_age(line->cur_call);
    line_ui_cmd(line, "ss");
    if (line_dialect_default())
        line_cmdf(line, "callstate %s,%s,%ld", names.number, names.name, age);
    else if (line_dialect_newui())
        line_cmdf(line, "CONNECTED\nreason: retrieve\nnumber: %s\nname: %s\nduration: %lu\n",
                  names.number, names.name, static_cast<unsigned long>(age));
    report_used_alias_state(line, "USED", names.number);
    return 0;
}

// The far end of the held call hung up. Only a held call whose BYE came
// ends here (any other change of the pending calls, a waiting call arriving,
// must not end the held one unannounced); otherwise the change is shown and
// the line holds on.
int mode5_on_holding_lne_refresh(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = static_cast<struct call *>(
        klist_remove_get(&line->pending_calls, nullptr, pending_call_ended_cmp));
    if (!call) {
        line_show_pending_call(line);
        return -1;
    }
    struct call *cur = line->cur_call;
    if (!cur)
        line->cur_call = call; // for the names
    call->end_time = line_clock();
    struct line_names names;
    line_take_names(line, &names);
    long start, duration;
    line_call_times(call, &start, &duration);
    int in = line_call_incoming(call);
    if (line_dialect_default()) {
        line_ui_cmd(line, "bz");
        line_ui_cmd(line, "display CALL END");
        line_cdr_default(line, in ? "I" : "O", &names, start, duration);
    } else if (line_dialect_newui()) {
        line_ui_cmd(line, "CALLEND\n");
        line_cmdf(line, "CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %lu\nduration: %lu\n",
                  in ? "IN" : "OUT", names.number, names.name,
                  static_cast<unsigned long>(start), static_cast<unsigned long>(duration));
    } else {
        line_ui_cmd(line, "REASON CALLEND");
        line_ui_cmd(line, "hu");
    }
    line_timer_arm(line, LINE_CALL_END_MS, line_call_end_timeout_timer);
    line_phone->close_media(line_phone_of(line), call);
    if (line->cur_call == call)
        line->cur_call = nullptr;
    call_destroy(call);
    return 0;
}

int mode5_on_holding_lne_remote_busy(void *line)
{
    return on_dialing_lne_remote_busy(line);
}

// ---------------------------------------------------------------------------
// CT-DIAL, CT-WAITING

// The transfer target is called at once (the consultation call); a hang-up,
// ":btransfer" or ":hold" in CT-WAITING then ends both calls.
int mode5_on_ct_dial_lue_input(void *arg)
{
    struct line *line = as_line(arg);
    if (line_take_dial_number(line, 1) != 0)
        return -1;
    on_ct_waiting_lne_ct_wt_timeout(line);
    if (line_dialect_default()) {
        line_ui_cmd(line, "ss");
        line_ui_cmd(line, "display HANGUP FOR BLNDXFR");
    } else if (line_dialect_newui()) {
        line_ui_cmd(line, "TRANSFERING\nmessage: HANGUP FOR BLIND TRANSFER\n");
    }
    return 0;
}

// Hang-up, ":btransfer" or ":hold" in CT-WAITING, and ":btransfer" in a call
// attempt: with a held call both calls end (BYE for the held one, CANCEL for
// the attempt); without one the attempt is cancelled. Either call may be
// missing (an attempt that could not be placed).
int mode5_on_ct_waiting_lue_hook_off(void *arg)
{
    struct line *line = as_line(arg);
    struct call *held = static_cast<struct call *>(klist_pop(&line->pending_calls));
    if (held) {
        bye_taken_call(line, held);
        line_cancel_call(line);
        line_show_idle(line);
        line->transfer_mode = 0;
        return 0;
    }
    struct line_names names;
    line_take_names(line, &names);
    line_cancel_call(line);
    line_ui_cmd(line, "ss");
    line_ui_cmd(line, "idle");
    line_show_pending_call(line);
    line_cdr_word(line, "O", &names, 0, 0);
    return 0;
}
