// line_mode2: the rows and handlers of "mode" 2: with the newui dialect the
// line starts in START-IN-PROGRESS until the first registration result, a
// failed registration has its own state (REGISTRY-FAIL), a number dialled
// while a call is held is a blind-transfer target (hang up within 2 s to
// transfer, else it is called), ":transfer" is an attended transfer at once
// and ":conf" asks the far end to conference by REFER. The other states run
// the default rows (line.cpp picks them).
#include "line/line.h"
#include "line/line_int.h"

#include "line/line_report.h"
#include "runtime/klog.h"
#include "sip/call.h"
#include "sip/phone_call.h"

#include <cstdio>
#include <cstring>

#define TARGET_SIZE 256 // bytes of the conference target, NUL included

// ---------------------------------------------------------------------------
// Tables

// event, handler, next state
const struct state_op start_in_progress_state_op_array[] = {
    {lue_hook_on, on_idle_error_lue_hook_on, LS_START_IN_PROGRESS},
    {lne_connect, on_idle_error_lne_connect, LS_IDLE},
    {lne_call_in, on_idle_lne_call_in, LS_RINGING},
    {lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {lne_auth, on_idle_error_lne_auth, LS_REGISTRY_FAIL},
    {lne_reauth, on_idle_error_lne_reauth, LS_REGISTRY_FAIL},
    {lne_errid, on_idle_error_lne_errid, LS_REGISTRY_FAIL},
    {lne_registry_fail, on_registry_fail, LS_REGISTRY_FAIL},
    {lue_hw_fail, on_hw_fail, LS_HW_FAIL},
    {0, nullptr, 0},
};

const struct state_op registry_failed_state_op_array[] = {
    {lne_auth, on_idle_error_lne_auth, LS_REGISTRY_FAIL},
    {lne_reauth, on_idle_error_lne_reauth, LS_REGISTRY_FAIL},
    {lne_errid, on_idle_error_lne_errid, LS_REGISTRY_FAIL},
    {lne_connect, on_idle_error_lne_connect, LS_IDLE},
    {lue_hook_on, on_idle_error_lue_hook_on, LS_REGISTRY_FAIL},
    {lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {lue_hw_fail, on_hw_fail, LS_HW_FAIL},
    {0, nullptr, 0},
};

// No lne_connect, lue_retrieve or lue_hw_fail row.
const struct state_op mode2_idle_state_op_array[] = {
    {lue_hook_on, on_idle_lue_hook_on, LS_DIAL},
    {lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {lne_call_in, on_idle_lne_call_in, LS_RINGING},
    {lne_refresh, on_idle_lne_refresh, LS_IDLE},
    {lne_local_ring, on_idle_lne_local_ring, LS_CT_FAILED},
    {lue_logout, on_idle_lue_logout, LS_LOGOUT},
    {lne_retrieve, on_idle_lne_retrieve, LS_RETRIEVING},
    {lne_registry_fail, on_registry_fail, LS_REGISTRY_FAIL},
    {0, nullptr, 0},
};

// The default DIAL rows with the mode's number handler and no lne_call_in.
const struct state_op mode2_dial_state_op_array[] = {
    {lue_hook_off, on_dial_lue_hook_off, LS_IDLE},
    {lue_input, on_mode2_dial_lue_input, LS_DIALING},
    {lne_disconnect, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {lue_hold, on_dial_lue_hold, LS_CONNECTED},
    {lue_hook_flash, on_dial_lue_hook_flash, LS_CONNECTED},
    {lue_retrieve, on_dial_lue_hook_flash, LS_CONNECTED},
    {lue_transfer, on_dial_lue_transfer, LS_CT_DIAL},
    {lne_refresh, on_dial_lne_refresh, LS_DIAL},
    {lne_retrieve, on_dial_lne_retrieve, LS_CONNECTED},
    {0, nullptr, 0},
};

// No lne_held row.
const struct state_op mode2_dialing_state_op_array[] = {
    {lue_hook_off, on_mode2_dialing_lue_hook_off, LS_IDLE},
    {lne_timeout, on_dialing_lne_timeout, LS_CALL_END},
    {lne_remote_busy, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {lne_remote_ringing, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING},
    {lne_remote_in_prog, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {lne_remote_answer, on_dialing_lne_remote_answer, LS_CONNECTED},
    {lue_hook_flash, on_dialing_lue_hook_flash, LS_DIALING},
    {lue_transfer, on_dialing_lue_transfer, LS_CONNECTED},
    {lne_ct_wt_timeout, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING},
    {0, nullptr, 0},
};

const struct state_op mode2_connected_state_op_array[] = {
    {lue_hook_off, on_connected_lue_hook_off, LS_IDLE},
    {lue_input, on_connected_lue_input, LS_CONNECTED},
    {lne_call_end, on_connected_lne_call_end, LS_CALL_END},
    {lue_hold, on_connected_lue_hold, LS_HOLDING},
    {lue_hook_flash, on_connected_lue_hook_flash, LS_DIAL},
    {lue_retrieve, on_connected_lue_hook_flash, LS_DIAL},
    {lue_transfer, on_mode2_connected_lue_transfer, LS_IDLE},
    {lue_conf, on_mode2_connected_lue_conf, LS_CONNECTED},
    {lne_held, on_connected_lne_held, LS_HELD},
    {lne_refresh, on_connected_lne_refresh, LS_CONNECTED},
    {0, nullptr, 0},
};

// The default HELD rows with the failed target of a transfer or conference.
const struct state_op mode2_held_state_op_array[] = {
    {lue_hook_off, on_held_lue_hook_off, LS_IDLE},
    {lne_retrieve, on_held_lne_retrieve, LS_CONNECTED},
    {lne_call_end, on_held_lne_call_end, LS_CALL_END},
    {lue_hook_flash, on_held_lue_hook_flash, LS_HELD},
    {lne_remote_busy, on_mode2_on_held_lne_remote_busy, LS_REMOTE_BUSY},
    {lne_refresh, on_held_lne_refresh, LS_HELD},
    {0, nullptr, 0},
};

// No transition enters CONF-WAITING.
const struct state_op mode2_conf_waiting_state_op_array[] = {
    {lne_conf_success, on_mode2_conf_waiting_lne_success, LS_CONNECTED},
    {lne_conf_fail, on_mode2_conf_waiting_lne_fail, LS_CONNECTED},
    {0, nullptr, 0},
};

// ---------------------------------------------------------------------------
// DIAL, DIALING

// A number in DIAL. With a held call it is the target of a blind transfer:
// a hang-up within the 2 s window transfers the held call to it, else the
// window's end calls it (lne_ct_wt_timeout in DIALING). Without one it is
// called at once. DIALING follows in both cases, also when the call could
// not be placed (its words say why).
int on_mode2_dial_lue_input(void *arg)
{
    struct line *line = as_line(arg);
    if (line_take_dial_number(line, 1) != 0)
        return -1;
    if (line->pending_calls.count > 0) {
        line_open_transfer_window(line);
        return 0;
    }
    int rc = line_phone->invite(line_phone_of(line), line, line->dial_number);
    if (rc < 0)
        line_show_invite_failure(line, rc);
    else
        line_show_connecting(line);
    return 0;
}

// Hang-up in DIALING. With a held call: the blind transfer of the held call
// to the number (no record is sent). The window ends here: its timer would
// otherwise place the consultation call later, on whatever the line does by
// then. A consultation call already placed is cancelled, or it would ring on
// with the line idle. Without a held call the attempt ends as in the
// default tables.
int on_mode2_dialing_lue_hook_off(void *arg)
{
    struct line *line = as_line(arg);
    line_timer_cancel(line, line_ct_waiting_timeout);
    if (line->pending_calls.count == 0)
        return on_dialing_lue_hook_off(line);
    line_cancel_call(line);
    line_blind_transfer(line);
    return 0;
}

// ---------------------------------------------------------------------------
// CONNECTED

// ":transfer" while a call is held: the held call is REFERred at once to
// the consulted party with a Replaces of the current call (the attended
// transfer of a hang-up), and the line goes idle. Also the ":transfer" of
// mode 3 with a held call and the take-back of mode 4 during a transfer.
int on_mode2_connected_lue_transfer(void *arg)
{
    struct line *line = as_line(arg);
    struct call *held = static_cast<struct call *>(klist_pop(&line->pending_calls));
    if (!held)
        return -1;
    if (line_dialect_default())
        line_ui_cmd(line, "idle");
    line_show_pending_call(line);
    line_attended_transfer(line, held, line->dial_number ? line->dial_number : "");
    return 0;
}

// ":conf": the far end of the current call is asked by REFER to call the
// conference "conf_<our user>" and to replace our dialog with the held
// call's; the line stays CONNECTED with transfer_mode 2.
int on_mode2_connected_lue_conf(void *arg)
{
    struct line *line = as_line(arg);
    struct call *pending = static_cast<struct call *>(klist_first(&line->pending_calls));
    struct call *call = line->cur_call;
    if (!pending || !call)
        return -1;
    osip_dialog_t *dialog = pending->dialog;
    const char *user = nullptr;
    if (dialog && dialog->local_uri && dialog->local_uri->url)
        user = dialog->local_uri->url->username;
    if (!dialog || !dialog->call_id || !user) {
        kwarn("refer error!");
        return -1;
    }
    char target[TARGET_SIZE];
    char replaces[LINE_REPLACES_SIZE];
    snprintf(target, sizeof target, "conf_%s", user);
    line_replaces_of(dialog, replaces, sizeof replaces);
    // The stack escapes the URI header when it writes the Refer-To.
    if (line_phone->refer(line_phone_of(line), call, target, replaces, nullptr) != 0) {
        kwarn("refer error!");
        return -1;
    }
    line->transfer_mode = 2;
    return 0;
}

// ---------------------------------------------------------------------------
// HELD, CONF-WAITING

// The target of a transfer or conference failed while the far end holds
// the call.
int on_mode2_on_held_lne_remote_busy(void *arg)
{
    struct line *line = as_line(arg);
    struct line_names names;
    line_take_names(line, &names);
    line_ui_cmd(line, "ss");
    line_cmdf(line, "display %s", busy_display(line));
    line_ui_cmd(line, "bz");
    if (names.number[0])
        line_cdr_word(line, "O", &names, 0, 0);
    line_timer_arm(line, LINE_CALL_END_MS, line_call_end_timeout_timer);
    return 0;
}

int on_mode2_conf_waiting_lne_success(void *)
{
    klog("conference REFER accepted");
    return 0;
}

int on_mode2_conf_waiting_lne_fail(void *)
{
    klog("conference REFER refused");
    return 0;
}
