// line: the line record, its states and events, the six state-machine
// handles, the searches the SIP side uses to pick a line, and the
// state-change callback that announces every transition in newui.
#include "line/line.h"
#include "sip/group.h"

#include "app/app.h"
#include "line/line_int.h"
#include "line/line_mg.h"
#include "line/line_report.h"
#include "line/line_sdp.h"
#include "runtime/klog.h"
#include "runtime/ksock.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/ct_session.h"
#include "sip/line_ops.h"
#include "sip/rfc3264.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// State texts of the STATE message; the five states without a row are
// announced as "UNKNOWN". Keep in step with enum line_state_id.
const struct line_state_cmd line_state_cmd_array[] = {
    {LS_IDLE, "IDLE"},
    {LS_IDLE_ERROR, "IDLE-ERROR"},
    {LS_DIAL, "DIAL"},
    {LS_DIAL_ERROR, "DIAL-ERROR"},
    {LS_DIALING, "DIALING"},
    {LS_REMOTE_BUSY, "REMOTE-BUSY"},
    {LS_REMOTE_RINGING, "REMOTE-RINGING"},
    {LS_REMOTE_IN_PROG, "REMOTE-IN-PROG"},
    {LS_CONNECTED, "CONNECTED"},
    {LS_CALL_END, "CALL-END"},
    {LS_RINGING, "RINGING"},
    {LS_HOLDING, "HOLDING"},
    {LS_HELD, "HELD"},
    {LS_CT_DIAL, "CT-DIAL"},
    {LS_CT_WAITING, "CT-WAITING"},
    {LS_CONF_WAITING, "CONF-WAITING"},
    {LS_CT_FAILED, "CT-FAILED"},
    {LS_LOCAL_CONF, "LOCAL-CONF"},
    {LS_LOGOUT, "LOGOUT"},
    {LS_RETRIEVING, "RETRIEVING"},
    {LS_START_IN_PROGRESS, "START-IN-PROGRESS"},
    {LS_REGISTRY_FAIL, "REGISTRY-FAIL"},
    {-1, nullptr},
};

// ---------------------------------------------------------------------------
// State tables. Each state has an op array named after it, its rows
// (event, handler, next state) searched in order: the handlers of the idle,
// off-hook and dialling states are in line_idle.cpp, those of ringing and
// call progress in line_progress.cpp, those of connected calls, hold,
// transfer and conference in line_connected.cpp, those of the five modes
// with their own op arrays in line_mode1.cpp .. line_mode5.cpp. An op array
// holding only its terminating row accepts no event. Each entry table lists
// the states that have rows in that mode, in the order the modes give.

// event, handler, next state
static const struct state_op idle_state_op_array[] = {
    {lue_hook_on, on_idle_lue_hook_on, LS_DIAL},
    {lne_disconnect, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {lne_call_in, on_idle_lne_call_in, LS_RINGING},
    {lne_refresh, on_idle_lne_refresh, LS_IDLE},
    {lne_local_ring, on_idle_lne_local_ring, LS_CT_FAILED},
    {lne_connect, on_idle_lne_connect, LS_IDLE},
    {lue_logout, on_idle_lue_logout, LS_LOGOUT},
    {lne_retrieve, on_idle_lne_retrieve, LS_RETRIEVING},
    {lue_retrieve, on_idle_lue_retrieve, LS_CONNECTED},
    {lne_registry_fail, on_registry_fail, LS_REGISTRY_FAIL},
    {lue_hw_fail, on_hw_fail, LS_HW_FAIL},
    {0, nullptr, 0},
};

// lue_hook_on is the phone being picked up and lue_hook_off the hang-up, as the next states show:
// here lue_hook_on leads to DIAL-ERROR, and in RINGING it connects the call. Event 0 is
// lue_hook_on, a real event, so only the null handler sets the closing row apart. A call can still
// come in without a registered account, through the same handler as in IDLE. All six machines
// share this array.
static const struct state_op idle_error_state_op_array[] = {
    {lue_hook_on, on_idle_error_lue_hook_on, LS_DIAL_ERROR},
    {lne_connect, on_idle_error_lne_connect, LS_IDLE},
    {lne_call_in, on_idle_lne_call_in, LS_RINGING},
    {lne_auth, on_idle_error_lne_auth, LS_IDLE_ERROR},
    {lne_reauth, on_idle_error_lne_reauth, LS_IDLE_ERROR},
    {lne_errid, on_idle_error_lne_errid, LS_IDLE_ERROR},
    {lne_registry_fail, on_registry_fail, LS_REGISTRY_FAIL},
    {lue_hw_fail, on_hw_fail, LS_HW_FAIL},
    {0, nullptr, 0},
};

// Flash and retrieve share one handler that leads back to CONNECTED. In connected_state_op_array
// the same two events lead to DIAL, so a repeated flash swings between the two states. Used by the
// default machine and modes 1, 3 and 4; modes 2 and 5 bring their own rows.
static const struct state_op dial_state_op_array[] = {
    {lue_hook_off, on_dial_lue_hook_off, LS_IDLE},
    {lue_input, on_dial_lue_input, LS_DIALING},
    {lne_disconnect, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {lue_hold, on_dial_lue_hold, LS_CONNECTED},
    {lue_hook_flash, on_dial_lue_hook_flash, LS_CONNECTED},
    {lue_retrieve, on_dial_lue_hook_flash, LS_CONNECTED},
    {lue_transfer, on_dial_lue_transfer, LS_CT_DIAL},
    {lne_refresh, on_dial_lne_refresh, LS_DIAL},
    {lne_retrieve, on_dial_lne_retrieve, LS_CONNECTED},
    {lne_call_in, on_dial_lne_call_in, LS_RINGING},
    {0, nullptr, 0},
};

// A number may be entered even though no account is registered, with the same handler as in DIAL.
// If registration comes back while the phone is off hook, lne_connect moves the line to DIAL, not
// to IDLE.
static const struct state_op dial_error_state_op_array[] = {
    {lue_input, on_dial_lue_input, LS_DIALING},
    {lue_hook_off, on_dial_error_lue_hook_off, LS_IDLE_ERROR},
    {lne_connect, on_dial_error_lne_connect, LS_DIAL},
    {0, nullptr, 0},
};

// A hold that arrives before the answer goes to HELD-ON-DIALING instead of HELD, because taking
// that hold off has to be handled as the answer. A flash keeps the state. Used by the default
// machine and modes 1, 3 and 4.
static const struct state_op dialing_state_op_array[] = {
    {lue_hook_off, on_dialing_lue_hook_off, LS_IDLE},
    {lne_timeout, on_dialing_lne_timeout, LS_CALL_END},
    {lne_remote_busy, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {lne_remote_ringing, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING},
    {lne_remote_in_prog, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {lne_remote_answer, on_dialing_lne_remote_answer, LS_CONNECTED},
    {lne_held, on_dialing_lne_held, LS_HELD_ON_DIALING},
    {lue_hook_flash, on_dialing_lue_hook_flash, LS_DIALING},
    {lue_transfer, on_dialing_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};

// The outgoing call has failed but the phone is still off hook, so the line stays here until
// hang-up, the local time-out or a lost registration. Retrieve borrows the handler of CALL-END.
// All six machines share these rows.
static const struct state_op remote_busy_state_op_array[] = {
    {lue_hook_off, on_remote_busy_lue_hook_off, LS_IDLE},
    {lne_disconnect, on_remote_busy_lne_disconnect, LS_DIAL_ERROR},
    {lne_local_timeout, on_remote_busy_lne_local_timeout, LS_IDLE},
    {lue_hook_flash, on_remote_busy_lue_hook_flash, LS_REMOTE_BUSY},
    {lue_transfer, on_remote_busy_lue_transfer, LS_CONNECTED},
    {lue_retrieve, on_call_end_lue_retrieve, LS_CONNECTED},
    {0, nullptr, 0},
};

// lne_caller_drop is handled just like lne_timeout, so a change to on_remote_ringing_lne_timeout
// affects both events. Used by the default machine and modes 1 to 4.
static const struct state_op remote_ringing_state_op_array[] = {
    {lue_hook_off, on_remote_ringing_lue_hook_off, LS_IDLE},
    {lne_remote_answer, on_remote_ringing_lne_remote_answer, LS_CONNECTED},
    {lne_timeout, on_remote_ringing_lne_timeout, LS_CALL_END},
    {lne_caller_drop, on_remote_ringing_lne_timeout, LS_CALL_END},
    {lne_remote_busy, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY},
    {lue_hook_flash, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING},
    {lue_transfer, on_remote_ringing_lue_transfer, LS_CONNECTED},
    {lne_remote_in_prog, on_remote_ringing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {lne_held, on_remote_ringing_lue_held, LS_HELD_ON_REMOTE_RINGING},
    {0, nullptr, 0},
};

// Unlike REMOTE-RINGING, this state takes lue_input, and with the handler of CONNECTED: what is
// typed during early media goes to the current call and does not start a new one. lne_caller_drop
// and lne_timeout share a handler here too.
static const struct state_op remote_in_prog_state_op_array[] = {
    {lue_hook_off, on_remote_in_prog_lue_hook_off, LS_IDLE},
    {lne_remote_answer, on_remote_in_prog_lne_remote_answer, LS_CONNECTED},
    {lne_timeout, on_remote_in_prog_lne_timeout, LS_CALL_END},
    {lne_caller_drop, on_remote_in_prog_lne_timeout, LS_CALL_END},
    {lne_remote_busy, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY},
    {lue_hook_flash, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG},
    {lue_input, on_connected_lue_input, LS_REMOTE_IN_PROG},
    {lue_transfer, on_remote_in_prog_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};

// Only the default machine and mode 1 use these rows; modes 2 to 5 each have their own. lue_hold
// parks the call in HOLDING, while a flash goes to DIAL so that a second number can be entered. A
// failed retrieve and a failed re-INVITE share one handler and end the call. The lue_keep_* and
// lue_*_answer rows name CONNECTED as next state, so they are no visible change of state.
static const struct state_op connected_state_op_array[] = {
    {lue_hook_off, on_connected_lue_hook_off, LS_IDLE},
    {lue_input, on_connected_lue_input, LS_CONNECTED},
    {lne_call_end, on_connected_lne_call_end, LS_CALL_END},
    {lne_retrieve_fail, on_connected_retrieve_fail, LS_CALL_END},
    {lue_hold, on_connected_lue_hold, LS_HOLDING},
    {lue_hook_flash, on_connected_lue_hook_flash, LS_DIAL},
    {lue_retrieve, on_connected_lue_hook_flash, LS_DIAL},
    {lue_transfer, on_connected_lue_transfer, LS_CT_DIAL},
    {lne_held, on_connected_lne_held, LS_HELD},
    {lne_refresh, on_connected_lne_refresh, LS_CONNECTED},
    {lue_conf, on_connected_lue_local_conf, LS_LOCAL_CONF},
    {lne_local_timeout, on_connected_lne_gen_indication_tone, LS_CONNECTED},
    {lue_t38, on_connected_lue_t38, LS_CONNECTED},
    {lne_reinvite_fail, on_connected_retrieve_fail, LS_CALL_END},
    {lue_keep_hold, on_connected_dispatching_keep_hold, LS_CONNECTED},
    {lue_keep_reject, on_connected_dispatching_keep_reject, LS_CONNECTED},
    {lue_keep_wait, on_connected_dispatching_keep_wait, LS_CONNECTED},
    {lue_drop_answer, on_connected_dispatching_drop_answer, LS_CONNECTED},
    {lue_hold_answer, on_connected_dispatching_hold_answer, LS_CONNECTED},
    {0, nullptr, 0},
};

// The far end is gone but the phone is still off hook. Flash and both retrieve events lead back to
// CONNECTED, hang-up and the local time-out to IDLE, and a lost registration to DIAL-ERROR, the
// off-hook counterpart of IDLE-ERROR.
static const struct state_op call_end_state_op_array[] = {
    {lue_hook_off, on_call_end_lue_hook_off, LS_IDLE},
    {lne_disconnect, on_call_end_lne_disconnect, LS_DIAL_ERROR},
    {lne_local_timeout, on_call_end_lne_local_timeout, LS_IDLE},
    {lue_hook_flash, on_call_end_lue_hook_flash, LS_CONNECTED},
    {lue_retrieve, on_call_end_lue_retrieve, LS_CONNECTED},
    {lne_retrieve, on_call_end_lne_retrieve, LS_CONNECTED},
    {0, nullptr, 0},
};

// Five different events end the ringing in IDLE, each with its own handler, so the reason for the
// end is known only to the handler and not from the next state. lne_refresh keeps the line
// ringing.
static const struct state_op ringing_state_op_array[] = {
    {lue_hook_on, on_ringing_lue_hook_on, LS_CONNECTED},
    {lne_call_end, on_ringing_lne_call_end, LS_IDLE},
    {lue_hook_off, on_ringing_lue_hook_off, LS_IDLE},
    {lue_dnd, on_ringing_lue_dnd, LS_IDLE},
    {lne_local_timeout, on_ringing_noresponse_timeout, LS_IDLE},
    {lne_noanswer_forward, on_ringing_noanswer_forward, LS_IDLE},
    {lne_refresh, on_ringing_call_in, LS_RINGING},
    {0, nullptr, 0},
};

// The same outline as RINGING, but without rows for do-not-disturb, no-answer forwarding and
// refresh, so those events are not accepted while a call is offered back.
static const struct state_op retrieving_state_op_array[] = {
    {lue_hook_on, on_retrieving_lue_hook_on, LS_CONNECTED},
    {lne_call_end, on_retrieving_lne_call_end, LS_IDLE},
    {lue_hook_off, on_retrieving_lue_hook_off, LS_IDLE},
    {lne_local_timeout, on_retrieving_noresponse_timeout, LS_IDLE},
    {0, nullptr, 0},
};

// lue_hold works as a toggle: CONNECTED goes to HOLDING, and a second lue_hold returns to
// CONNECTED. lne_refresh names CALL-END here, while CONNECTED and HELD keep their state on it, so
// rows cannot be copied between these states unchecked. Mode 5 has its own rows.
static const struct state_op holding_state_op_array[] = {
    {lue_hold, on_holding_lue_hold, LS_CONNECTED},
    {lne_held, on_holding_lne_held, LS_HELD},
    {lue_hook_off, on_holding_lue_hook_off, LS_IDLE},
    {lue_hook_flash, on_holding_lue_hook_flash, LS_DIAL},
    {lne_call_end, on_holding_lne_call_end, LS_CALL_END},
    {lne_refresh, on_holding_lne_refresh, LS_CALL_END},
    {lne_retrieve, on_holding_lne_retrieve, LS_CONNECTED},
    {lue_input, on_holding_lue_input, LS_DIALING},
    {0, nullptr, 0},
};

// The far end holds the call, so only its lne_retrieve leads back to CONNECTED; a flash by the
// user leaves the state as it is. Mode 2 has its own rows.
static const struct state_op held_state_op_array[] = {
    {lue_hook_off, on_held_lue_hook_off, LS_IDLE},
    {lne_retrieve, on_held_lne_retrieve, LS_CONNECTED},
    {lne_call_end, on_held_lne_call_end, LS_CALL_END},
    {lue_hook_flash, on_held_lue_hook_flash, LS_HELD},
    {lne_refresh, on_held_lne_refresh, LS_HELD},
    {0, nullptr, 0},
};

// The call was put on hold before it was answered, so lne_retrieve runs the handler of an answer
// while DIALING, not the one of HELD. Hang-up and call end need no difference and reuse the
// handlers of HELD.
static const struct state_op held_on_dialing_state_op_array[] = {
    {lue_hook_off, on_held_lue_hook_off, LS_IDLE},
    {lne_retrieve, on_dialing_lne_remote_answer, LS_CONNECTED},
    {lne_call_end, on_held_lne_call_end, LS_CALL_END},
    {0, nullptr, 0},
};

// Holds the same rows as HELD-ON-DIALING, and even the answer handler is the one of DIALING. A
// change to one of the two arrays has to be weighed for the other.
static const struct state_op held_on_remote_ringing_state_op_array[] = {
    {lue_hook_off, on_held_lue_hook_off, LS_IDLE},
    {lne_retrieve, on_dialing_lne_remote_answer, LS_CONNECTED},
    {lne_call_end, on_held_lne_call_end, LS_CALL_END},
    {0, nullptr, 0},
};

// Text entered here is the transfer target and leads to CT-WAITING, not straight to DIALING. A
// second lue_transfer takes the user back to CONNECTED. Modes 1 and 5 have their own rows.
static const struct state_op ct_dial_state_op_array[] = {
    {lue_hook_off, on_ct_dial_lue_hook_off, LS_IDLE},
    {lue_input, on_ct_dial_lue_input, LS_CT_WAITING},
    {lue_transfer, on_ct_dial_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
};

// No key or flash is accepted while the window runs: the line leaves only by hang-up or by
// lne_ct_wt_timeout, which moves it on to DIALING. The timer is therefore the only way forward,
// and a line that entered this state without one would wait for the hang-up.
static const struct state_op ct_waiting_state_op_array[] = {
    {lue_hook_off, on_ct_waiting_lue_hook_off, LS_IDLE},
    {lne_ct_wt_timeout, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING},
    {0, nullptr, 0},
};

// These are the rows of CT-FAILED, although the array is not named after that state. IDLE enters
// it on lne_local_ring; picking up connects the call again, and the end of the call stops the
// ring-back.
static const struct state_op local_ringing_state_op_array[] = {
    {lue_hook_on, on_local_ringing_lue_hook_on, LS_CONNECTED},
    {lne_call_end, on_local_ringing_lne_call_end, LS_IDLE},
    {0, nullptr, 0},
};

// When one party leaves, the line goes back to CONNECTED and not to CALL-END, since a call
// remains. All machines except mode 2 list this state.
static const struct state_op local_conf_state_op_array[] = {
    {lue_hook_off, on_local_conf_lue_hook_off, LS_IDLE},
    {lne_call_end, on_local_conf_lne_call_end, LS_CONNECTED},
    {lne_refresh, on_local_conf_lne_refresh, LS_CONNECTED},
    {0, nullptr, 0},
};

// Login leads to IDLE-ERROR, not IDLE: the line counts as unregistered until lne_connect arrives
// there. Until login no hook event is accepted.
static const struct state_op logout_state_op_array[] = {
    {lue_login, on_logout_lue_login, LS_IDLE_ERROR},
    {0, nullptr, 0},
};

// Entered by lue_hw_fail from IDLE and IDLE-ERROR. The same handler, on_hw_fail, serves both the
// failure and the recovery, so it must cope with either event. Picking up the phone is treated as
// it is without a registered account.
static const struct state_op hw_fail_state_op_array[] = {
    {lue_hook_on, on_idle_error_lue_hook_on, LS_DIAL_ERROR},
    {lue_hw_ok, on_hw_fail, LS_IDLE},
    {0, nullptr, 0},
};

// state, op array
static const struct state_entry default_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// The modes' own op arrays are in line_mode1.cpp .. line_mode5.cpp. Where
// a mode can enter a state that its own rows leave out (LOGOUT of mode 1,
// HELD-ON-REMOTE-RINGING of modes 1 to 4, HW-FAIL of every mode), the
// default rows of that state follow the mode's, so no line is ever left
// without a way back to IDLE.
static const struct state_entry mode1_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, mode1_ct_dial_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// The only table with rows for START-IN-PROGRESS, REGISTRY-FAIL and CONF-WAITING. line_init can
// start a line in START-IN-PROGRESS when gi_omode is 2, and such a line finds rows for its first
// state only here, so the two settings belong together. LOCAL-CONF is not listed, so no row of
// this mode may lead there.
static const struct state_entry mode2_line_state_entry[] = {
    {LS_START_IN_PROGRESS, start_in_progress_state_op_array},
    {LS_IDLE, mode2_idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_REGISTRY_FAIL, registry_failed_state_op_array},
    {LS_DIAL, mode2_dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, mode2_dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, mode2_connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, mode2_held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_CONF_WAITING, mode2_conf_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// Covers the same states as the default table and differs only in the op array of CONNECTED. A
// change to any other default array therefore reaches mode 3 as well.
static const struct state_entry mode3_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, mode3_connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// The default set plus IDLE-IN-HELD and REFERRING, with its own rows for CONNECTED. IDLE-IN-HELD
// is a second on-hook state that the line searches count as free, so its rows must be able to take
// an incoming call.
static const struct state_entry mode4_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_IN_HELD, mode4_idle_in_held_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, dial_state_op_array},
    {LS_REFERRING, mode4_refer_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array},
    {LS_CONNECTED, mode4_connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array},
    {LS_CT_DIAL, ct_dial_state_op_array},
    {LS_CT_WAITING, ct_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// Lists neither HELD-ON-DIALING nor HELD-ON-REMOTE-RINGING. The default rows of DIALING and
// REMOTE-RINGING lead to those states, so they cannot stand in for this mode's own arrays unless
// the two entries are added too.
static const struct state_entry mode5_line_state_entry[] = {
    {LS_IDLE, idle_state_op_array},
    {LS_IDLE_ERROR, idle_error_state_op_array},
    {LS_DIAL, mode5_dial_state_op_array},
    {LS_DIAL_ERROR, dial_error_state_op_array},
    {LS_DIALING, mode5_dialing_state_op_array},
    {LS_REMOTE_BUSY, remote_busy_state_op_array},
    {LS_REMOTE_RINGING, mode5_remote_ringing_state_op_array},
    {LS_REMOTE_IN_PROG, mode5_remote_in_prog_state_op_array},
    {LS_CONNECTED, mode5_connected_state_op_array},
    {LS_CALL_END, call_end_state_op_array},
    {LS_RINGING, ringing_state_op_array},
    {LS_RETRIEVING, retrieving_state_op_array},
    {LS_HOLDING, mode5_holding_state_op_array},
    {LS_HELD, held_state_op_array},
    {LS_CT_DIAL, mode5_ct_dial_state_op_array},
    {LS_CT_WAITING, mode5_ct_waiting_state_op_array},
    {LS_CT_FAILED, local_ringing_state_op_array},
    {LS_LOCAL_CONF, local_conf_state_op_array},
    {LS_LOGOUT, logout_state_op_array},
    {LS_HW_FAIL, hw_fail_state_op_array},
    {0, nullptr},
};

// All six handles name the same callback, so timer clean-up and the STATE message work alike in
// every mode; only the tables differ.
const struct state_handle default_line_state_handle = {default_line_state_entry, line_state_changed};
const struct state_handle mode1_line_state_handle = {mode1_line_state_entry, line_state_changed};
const struct state_handle mode2_line_state_handle = {mode2_line_state_entry, line_state_changed};
const struct state_handle mode3_line_state_handle = {mode3_line_state_entry, line_state_changed};
const struct state_handle mode4_line_state_handle = {mode4_line_state_entry, line_state_changed};
const struct state_handle mode5_line_state_handle = {mode5_line_state_entry, line_state_changed};
// One pointer for the whole program, read afresh by line_raise_event for each event. A change
// takes effect on all lines at once while their nm_state stays as it is, so it belongs before the
// first event: a line could otherwise stand in a state that the new tables do not list.
const struct state_handle *line_state_handle = &default_line_state_handle;

void line_use_mode_tables(int mode)
{
    // Mode n sits at index n - 1, so mode 3 picks modes[2], the handle of mode 3. The order of the
    // rows is what ties a mode number to its tables.
    static const struct state_handle *const modes[] = {
        &mode1_line_state_handle, &mode2_line_state_handle, &mode3_line_state_handle,
        &mode4_line_state_handle, &mode5_line_state_handle,
    };
    // The range test guards the index: the array is read only for 1 to 5, while 0, 6 or a negative
    // mode takes the default tables.
    line_state_handle = mode >= 1 && mode <= 5 ? modes[mode - 1] : &default_line_state_handle;
}

// ---------------------------------------------------------------------------

static int line_pending_call_destroy(void *call)
{
    // Gives call_destroy the void * signature that a klist callback needs. line_init installs it
    // for pending_calls, which is how the list owns its calls.
    return call_destroy(static_cast<struct call *>(call));
}

static int line_pending_call_cmp(void *call, void *other)
{
    // Only the first argument is known to be a call; the second is the search key and is passed on
    // untyped, for call_cmp to interpret.
    return call_cmp(static_cast<struct call *>(call), other);
}

// The common test for a free line, used by line_search_idle and line_search_idle2; a new on-hook
// state that may take calls has to be added here. line_search_default_and_idle makes its own,
// narrower test.
static int line_is_idle(const struct line *line)
{
    if (line->nm_state == LS_IDLE || line->nm_state == LS_IDLE_IN_HELD)
        return 1;
    // With gi_user_type 2 a line in DIAL also counts as free, so it can be chosen although it is
    // off hook. With any other type, DIAL is busy.
    return gi_user_type == 2 && line->nm_state == LS_DIAL;
}

// The dialog of the line's current call, or null.
static osip_dialog_t *line_dialog(const struct line *line)
{
    // Null can mean no current call or a call that has no dialog yet. The searches below treat
    // both as no match.
    return line->cur_call ? line->cur_call->dialog : nullptr;
}

// Retires the line's link in the registry: the registry frees the record
// after its pass, and no callback reaches the line once it is gone.
static void line_retire_ui(struct line *line)
{
    // Runs before the descriptor test, so it is done even for a line that never had a link.
    line_ui_release(line);
    if (line->ui_fd < 0)
        return;
    // The registry is reached through the owner chain, so it is null for a line with no app above
    // it. The descriptor is still closed in that case.
    struct klist *registry = line_registry(line);
    struct ksock *sock = registry ? ksock_find(registry, line->ui_fd) : nullptr;
    // Descriptor numbers are reused by the system, so the record found under this number is
    // changed only if it really belongs to this line.
    if (sock && sock->user == line) {
        sock->user = nullptr;
        sock->fd = -1;
    }
    // The console link is descriptor 0, the standard input of the whole process, and must stay
    // open when a line goes away. The registry record was detached first, so it no longer names a
    // number that the system may hand out again after the close.
    if (line->ui_kind != LINE_UI_CONSOLE)
        close(line->ui_fd);
    // Resetting descriptor and kind makes a second call stop at the test above instead of closing
    // a number that may by then belong to something else.
    line->ui_fd = -1;
    line->ui_kind = LINE_UI_NONE;
}

// ---------------------------------------------------------------------------

int line_codec_ctx_new(struct line *line)
{
    // Success needs both a zero return and a context that is really there, so callers can use
    // codec_ctx without a further test after a 0.
    return osip_rfc3264_init(&line->codec_ctx) == 0 && line->codec_ctx ? 0 : -1;
}

void line_codec_ctx_free(struct line *line)
{
    osip_rfc3264_free(line->codec_ctx);
    // The record may outlive its context, so the pointer is cleared rather than left pointing at
    // freed memory.
    line->codec_ctx = nullptr;
}

struct klist *line_registry(struct line *line)
{
    // Climbs the owner links from the line to the object of class "app". This needs the header set
    // by obj_header_init, so the line must have been through line_init.
    struct app *app = static_cast<struct app *>(obj_find_parent(line, "app"));
    // The result points into the app record itself: it is borrowed, must not be freed, and is
    // valid only as long as the app.
    return app ? &app->socks : nullptr;
}

int line_init(struct line *line, struct group *group)
{
    // Wipes the record without releasing anything, so a line in use must go through line_destroy
    // first or its calls and texts are lost. The zeros also serve as starting values: no current
    // call, no texts, LINE_UI_NONE as link kind.
    memset(line, 0, sizeof *line);
    obj_header_init(&line->hdr, "line", group, line_destroy);
    // Both conditions are needed. With newui and gi_omode 1, or with gi_omode 2 and another
    // controller interface, the line starts in IDLE-ERROR and waits for a registration.
    line->nm_state = (gi_old_ui == LINE_UI_NEWUI && gi_omode == 2) ? LS_START_IN_PROGRESS
                                                                  : LS_IDLE_ERROR;
    // The memset left 0 here, which is a valid descriptor and the one of the console, so "none"
    // has to be set explicitly.
    line->ui_fd = -1;
    line->mg_fd = -1;
    // The context is made before the lists, so on failure no list exists yet and the record must
    // not be given to line_destroy. line_create relies on this and only frees the memory.
    if (line_codec_ctx_new(line) != 0) {
        kwarn("rfc3264 init error!");
        return -1;
    }
    // Left unsorted because the order of the pending calls carries meaning. The comparison
    // callback is there for searches.
    klist_init(&line->pending_calls, KLIST_UNSORTED, line_pending_call_destroy,
               line_pending_call_cmp);
    // This list and the backlog have no comparison callback, so they can be walked or searched
    // with a predicate of the caller's own, but have no default one.
    klist_init(&line->ct_sessions, KLIST_UNSORTED, ct_session_destroy, nullptr);
    klist_init(&line->ui_backlog, KLIST_UNSORTED, send_buf_destroy, nullptr);
    return 0;
}

struct line *line_create(struct group *group)
{
    struct line *line = static_cast<struct line *>(malloc(sizeof *line));
    if (!line) {
        kwarn("line create, malloc fail! %m");
        kwarn("%s %s(): %d", __FILE__, __func__, __LINE__);
        exit(-1);
    }
    if (line_init(line, group) != 0) {
        // Nothing but the record itself was made.
        free(line);
        return nullptr;
    }
    // Marks the record as heap memory. It is set after line_init, which clears the record, and
    // line_destroy frees the record only when it finds this mark; a line set up by line_init in
    // other storage is emptied but not freed.
    line->hdr.magic = OBJ_MAGIC_CREATE;
    return line;
}

int line_destroy(void *record)
{
    struct line *line = static_cast<struct line *>(record);
    if (!line)
        return -1;
    // Nothing may reach the line once it is gone: its timers (relink, the
    // line's own time-outs and follow-up events) and its links go first.
    struct app *app = static_cast<struct app *>(obj_find_parent(line, "app"));
    // Timers hold the bare line pointer, so one that fired after the free would use dead memory.
    // The app is looked up while the header is still intact.
    if (app)
        obj_cancel_timers(&app->timers, line);
    line_retire_ui(line);
    line_disconnect_mg(line);
    line_codec_ctx_free(line);
    line_mode4_forget(line);
    // Sessions first: a session's call that is also the current call (the
    // call a received REFER came on) is left to the line.
    klist_destroy(&line->ct_sessions);
    // The pointer is taken out of the line before the call is destroyed, so code that runs inside
    // call_destroy and looks at the line finds no current call instead of a half-destroyed one.
    if (line->cur_call) {
        struct call *call = line->cur_call;
        line->cur_call = nullptr;
        call_destroy(call);
    }
    klist_destroy(&line->pending_calls);
    // Any of these texts may never have been set; free accepts null, so no tests are needed.
    free(line->input);
    free(line->dial_number);
    free(line->transfer_target);
    free(line->mg_addr);
    free(line->ui_addr);
    free(line->ui_path);
    free(line->rpid);
    free(line->select_callid);
    // Matters for a line that is not on the heap: its record stays, and must not keep pointers to
    // freed texts.
    line->input = line->dial_number = line->transfer_target = nullptr;
    line->mg_addr = line->ui_addr = line->ui_path = nullptr;
    line->rpid = line->select_callid = nullptr;
    // Comes last because the magic lies inside the record; nothing may read the line after this.
    if (line->hdr.magic == OBJ_MAGIC_CREATE)
        free(line);
    return 0;
}

int line_raise_event(struct line *line, int event)
{
    // The address of nm_state is passed so that the step can store the next state in place. For
    // example, lue_hook_off (1) in DIAL (3) under the default tables finds the first row of
    // dial_state_op_array, with on_dial_lue_hook_off as handler and IDLE (0) as next state.
    return state_proc_event(line_state_handle, event, &line->nm_state, line);
}

int line_change_state(void *line, void *event)
{
    // The event comes as a pointer to one int shared by the whole walk, so that int must stay
    // unchanged until the walk ends. The result is dropped on purpose: a line that refuses the
    // event must not keep the others from getting it.
    line_raise_event(static_cast<struct line *>(line), *static_cast<int *>(event));
    return 0;
}

const char *line_state_text(int state)
{
    // The end mark is -1 because 0 is a real state, IDLE. HELD-ON-DIALING (24), for instance, has
    // no row, so the loop runs to the mark and the text is "UNKNOWN".
    for (const struct line_state_cmd *row = line_state_cmd_array; row->state != -1; row++)
        if (row->state == state)
            return row->text;
    return "UNKNOWN";
}

void line_state_changed(void *line)
{
    // Timers of the state just left are dropped before the new state is announced. This happens
    // with every controller interface, while the message is sent with newui only.
    line_drop_stale_timers(static_cast<struct line *>(line));
    line_send_state(line);
}

void line_send_state(void *record)
{
    struct line *line = static_cast<struct line *>(record);
    // Returns before ui_detail is touched, so with another interface the details are neither sent
    // nor cleared here.
    if (gi_old_ui != LINE_UI_NEWUI)
        return;
    // The buffer is read as a string below. Forcing the last of its 512 bytes to NUL bounds that
    // read even if a writer filled it completely; the cost is at most one character.
    line->ui_detail[LINE_UI_DETAIL_SIZE - 1] = '\0';
    char message[LINE_UI_CCP_SIZE];
    build_state_message(message, line_state_text(line->nm_state), line->ui_detail);
    // Details belong to one message only. They are cleared once they are in the message, so the
    // next STATE does not repeat them, and handlers must fill them in before the state change is
    // announced.
    memset(line->ui_detail, 0, sizeof line->ui_detail);
    line_ui_cmd(line, message);
}

// ---------------------------------------------------------------------------
// Searches over a group's lines (0 = match).

int line_search_idle(void *record, void *)
{
    // Turns the yes/no answer of line_is_idle round, since a klist search takes 0 as the match.
    return line_is_idle(static_cast<struct line *>(record)) ? 0 : 1;
}

int line_search_error_idle(void *record, void *)
{
    struct line *line = static_cast<struct line *>(record);
    // Also accepts a line without a registered account, but neither IDLE-IN-HELD nor the off-hook
    // case of gi_user_type 2, so it is not simply a wider line_search_idle.
    return (line->nm_state == LS_IDLE || line->nm_state == LS_IDLE_ERROR) ? 0 : 1;
}

int line_search_default_and_idle(void *record, void *line_number)
{
    struct line *line = static_cast<struct line *>(record);
    // The key points to a line number, counted from 1, not to an index. A null key matches no
    // line.
    if (!line_number || line->line_id != *static_cast<int *>(line_number))
        return 1;
    // An off-hook line is never free here. With gi_user_type 2, a line in DIAL matches
    // line_search_idle but gives 1 in this search.
    return (line->nm_state == LS_IDLE || line->nm_state == LS_IDLE_IN_HELD) ? 0 : 1;
}

int match_idle_line_by_id(void *record, void *line_number)
{
    // The same search under a second name; both fill their own slot in line_machine_ops, so a
    // change to the rule applies to both.
    return line_search_default_and_idle(record, line_number);
}

int line_search_trans_cmp(void *record, void *transaction)
{
    struct line *line = static_cast<struct line *>(record);
    // The test for a null key is needed: a call that has no INVITE transaction would otherwise
    // equal a null key and match.
    if (!line->cur_call || !transaction)
        return 1;
    // Compares addresses, not contents, so the key must be the very transaction object that the
    // call holds.
    return line->cur_call->inv_trans == transaction ? 0 : 1;
}

int line_search_dialog_uac(void *record, void *response)
{
    osip_dialog_t *dialog = line_dialog(static_cast<struct line *>(record));
    if (!dialog || !response)
        return 1;
    // oSIP reports a match as 0, the same sense as a klist search; any other result is folded to
    // 1. Only the current call is examined, so a response for a pending call finds no line here.
    return osip_dialog_match_as_uac(dialog, static_cast<osip_message_t *>(response)) == 0 ? 0 : 1;
}

int line_search_dialog_uas(void *record, void *request)
{
    osip_dialog_t *dialog = line_dialog(static_cast<struct line *>(record));
    if (!dialog || !request)
        return 1;
    // The counterpart for requests received from the far end: as UAS the local and remote tags
    // change places in the comparison, so the two searches cannot stand in for each other.
    return osip_dialog_match_as_uas(dialog, static_cast<osip_message_t *>(request)) == 0 ? 0 : 1;
}

int line_search_replaces(void *record, void *replaces)
{
    // A Replaces text names a dialog only by its exact Call-ID and both tags.
    osip_dialog_t *dialog = line_dialog(static_cast<struct line *>(record));
    if (!dialog || !replaces)
        return 1;
    // Unlike the oSIP match functions, this one returns non-zero for a match, so the result is
    // turned round.
    return replaces_match_dialog(static_cast<const char *>(replaces), dialog) ? 0 : 1;
}

int line_search_notin_dial(void *record, void *)
{
    struct line *line = static_cast<struct line *>(record);
    // Matches every state but these two. A line in CT-DIAL or CT-WAITING therefore counts as not
    // dialling, although it is collecting a number.
    return (line->nm_state == LS_DIAL || line->nm_state == LS_DIALING) ? 1 : 0;
}

int line_search_idle2(void *record, void *choice)
{
    struct line *line = static_cast<struct line *>(record);
    struct line **best = static_cast<struct line **>(choice);
    // A busy line is passed over with 0, not 1, because this is a walk and not a search. If no
    // line is free, the choice stays null and the caller has to expect that.
    if (!line_is_idle(line))
        return 0;
    // "<=": on a tie the later line wins.
    if (!*best || line->call_count <= (*best)->call_count)
        *best = line;
    // Picks the free line with the fewest calls so far, which spreads the load. With free lines
    // counting 4, 2 and 2, the choice moves from the first to the second and ends at the third.
    return 0;
}

int line_search_min_pending(void *record, void *choice)
{
    // The state of the line is not looked at, so this finds a queue for a call even when every
    // line is busy. With 1, 0 and 0 pending calls the second line is chosen; only an empty group
    // leaves the choice null.
    struct line *line = static_cast<struct line *>(record);
    struct line **best = static_cast<struct line **>(choice);
    // "<": on a tie the earlier line wins.
    if (!*best || line->pending_calls.count < (*best)->pending_calls.count)
        *best = line;
    return 0;
}

// In the order of the fields of struct line_ops.
const struct line_ops line_machine_ops = {
    line_create,                  // create
    line_destroy,                 // destroy
    line_raise_event,             // raise_event
    line_change_state,            // change_state
    line_ui_cmd,                  // ui_cmd
    line_connect_ui,              // connect_ui
    line_connect_mg,              // connect_mg
    line_search_idle,             // search_idle
    line_search_trans_cmp,        // search_trans_cmp
    line_search_error_idle,       // search_error_idle
    line_search_default_and_idle, // search_default_and_idle
    match_idle_line_by_id,        // match_idle_by_id
    line_search_idle2,            // search_idle2
    line_search_min_pending,      // search_min_pending
    line_create_sdp_with_call,    // create_sdp_with_call
    line_show_pending_call,       // show_pending_call
    build_cdr,                    // build_cdr
    build_cdr_1,                  // build_cdr_1
    call_get_user_name,           // call_user_name
    call_get_display_name,        // call_display_name
    line_search_dialog_uac,       // search_dialog_uac
    line_create_sdp,              // create_sdp
    line_create_t38_sdp,          // create_t38_sdp
    line_create_hold_sdp,         // create_hold_sdp
    build_register_state,         // build_register_state
};
