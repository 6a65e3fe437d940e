// line_int: what the line modules share among themselves: the callbacks
// they hand to the state machine, the socket registry and the timer list,
// and a few helpers. Not for use outside src/line (its unit tests aside).
#ifndef GW_LINE_LINE_INT_H
#define GW_LINE_LINE_INT_H

#include "line/line.h"
#include "runtime/ktimer.h"
#include "sip/sipstack.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

struct alias;
struct call;
struct contact;
struct group;
struct klist;
struct ksock;
struct ktimer;
struct phone;

// The line a handler or timer callback gets as its argument.
static inline struct line *as_line(void *line)
{
    return static_cast<struct line *>(line);
}

// line.cpp: state-change callback of the six handles, after every taken
// transition: the call timers the new state does not wait for are
// cancelled (line_drop_stale_timers), then line_send_state.
void line_state_changed(void *line);
// newui: sends the STATE message with the collected detail lines.
void line_send_state(void *line);

// --- the phone's operations (line_phone.cpp) ---------------------------------

// What the line handlers ask of the SIP side, in one table so that the unit
// tests can put a recording fake in its place. The program runs
// line_phone_calls, which are the phone's own operations.
struct line_phone_ops {
    int (*invite)(struct phone *phone, struct line *line, char *number);
    int (*connect)(struct phone *phone, struct line *line);
    int (*unanswer)(struct phone *phone, struct line *line, int status);
    int (*bye)(struct phone *phone, struct call *call);
    int (*cancel)(struct phone *phone, struct call *call);
    int (*ack)(struct phone *phone, struct call *call);
    int (*reinvite)(struct phone *phone, struct line *line, int mode);
    int (*refer)(struct phone *phone, struct call *call, char *target, const char *replaces,
                 const char *request_uri);
    int (*dtmf)(struct phone *phone, struct line *line);
    int (*forward)(osip_transaction_t *tr, struct alias *alias, osip_message_t *invite);
    int (*init_media)(struct phone *phone, struct call *call, int use_local_sdp,
                      int leave_disabled);
    int (*init_t38_media)(struct phone *phone, struct call *call, int use_local_sdp,
                          uint32_t flag);
    int (*set_channel_info)(struct phone *phone, struct call *call);
    int (*set_t38_channel_info)(struct phone *phone, struct call *call, uint32_t flag);
    int (*enable_media)(struct phone *phone, struct call *call);
    int (*disable_media)(struct phone *phone, struct call *call);
    int (*close_media)(struct phone *phone, struct call *call);
    int (*register_alias)(struct alias *alias, struct ktimer *timers);
    int (*unregister_alias)(struct alias *alias, struct ktimer *timers);
    int (*enable_media_conf)(struct phone *phone, struct call *call);
    int (*flashhook)(struct phone *phone, struct line *line);
};
extern const struct line_phone_ops line_phone_calls;
// The operations in force; line_set_phone_ops(null) puts the phone's back.
extern const struct line_phone_ops *line_phone;
void line_set_phone_ops(const struct line_phone_ops *ops);
// The wall clock of the handlers' call times [s since 1970].
extern time_t (*line_clock)(void);

// The phone, group and timer list above the line, or null.
struct phone *line_phone_of(struct line *line);
struct group *line_group_of(struct line *line);
struct ktimer *line_timers(struct line *line);

// Ends the line's current call with CANCEL or BYE. When the request cannot
// be sent the call is released here all the same (media closed, record
// destroyed), so no half-ended call stays on the line. Nothing without a
// current call.
void line_cancel_call(struct line *line);
void line_bye_call(struct line *line);
// Closes the current call's media, destroys it and clears cur_call.
void line_drop_call(struct line *line);

// --- words of the handlers (line_words.cpp) ------------------------------------

#define LINE_CALLER_ID_SIZE 128       // caller-ID number of "ci(%s,%s)" [bytes, NUL included]
#define LINE_INDICATION_TONE_MS 500   // [ms] from a call coming back to its tone
#define LINE_CALL_END_MS 30000        // [ms] from a failed or ended call back to idle
#define LINE_CT_WINDOW_MS 2000        // [ms] a hang-up within it makes the blind transfer
#define LINE_REPLACES_SIZE 512        // bytes of a Replaces value, NUL included

int line_dialect_default(void); // neither "oldui" nor "newui"
int line_dialect_oldui(void);
int line_dialect_newui(void);
// Formats one word and queues it for the controller.
void line_cmdf(struct line *line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes a detail from the start of ui_detail (512 bytes with the NUL).
void line_detail(struct line *line, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The far end of the current call as the words show it, copied when the
// handler takes them.
struct line_names {
    char number[256];
    char name[256];
};
void line_take_names(struct line *line, struct line_names *names);
// The caller-ID number of "ci(%s,%s)": the number, or "#%d%s" with the
// account index in multi-account modes; at most 127 characters.
void line_caller_id(struct line *line, const char *number, char *out, size_t size);
// Call-detail records: the default dialect's "CDR ..." word ("I"/"O") and
// the newui INFO message ("IN"/"OUT"); each sends in its dialect only.
void line_cdr_default(struct line *line, const char *direction, const struct line_names *names,
                      long start, long duration);
void line_cdr_newui(struct line *line, const char *direction, const struct line_names *names,
                    long start, long duration);
// 1 when the agent is the called side of the call's dialog.
int line_call_incoming(const struct call *call);
// Record times of an ended call: its start and duration, both 0 when it was
// never answered.
void line_call_times(const struct call *call, long *start, long *duration);
// Seconds since the call started by line_clock; 0 without a call or for a
// call never answered.
long line_call_age(const struct call *call);
// The record of an ended call: its direction, start and duration, in the
// default and newui dialects.
void line_ended_call_cdr(struct line *line, struct call *call, const struct line_names *names);
// "idle" and the pending calls (default), the pending calls (newui).
void line_show_idle(struct line *line);
// The current call is hung up: its end time, then "idle", the pending calls
// and its record (default), its record and the pending calls (newui).
void line_hang_up_words(struct line *line);
// The far end ended `call` (may be null; `names` are its): its end time,
// then "bz", "display CALL END" and its record (default), its record
// (newui), "REASON CALLEND" and "hu" (oldui).
void line_call_end_words(struct line *line, struct call *call, const struct line_names *names);
// The current call's "callstate %s,%s,%ld" (default) or its number, name
// and duration in `detail_fmt` (newui), then the pending calls and the
// account report "USED".
void line_report_call(struct line *line, const char *detail_fmt);

// --- timers (line_timer.cpp) -------------------------------------------------

// Timer callbacks; the argument is the line. Each raises one event and ends.
int line_incoming_call_noresponse_timeout(void *line); // lne_local_timeout
int line_incoming_call_noanswer_forward(void *line);   // lne_noanswer_forward
int lne_caller_drop_call_timer(void *line);            // lne_caller_drop
int line_call_end_timeout_timer(void *line);           // lne_local_timeout
int lne_indication_tone_timer(void *line);             // lne_local_timeout
int line_hook_off_timer(void *line);                   // lue_hook_off
int line_hook_on_timer(void *line);                    // lue_hook_on
int line_hook_flash_timer(void *line);                 // lue_hook_flash
int line_ct_waiting_timeout(void *line);               // lne_ct_wt_timeout

// Arms `callback` for the line after `ms`, cancelling its pending one first
// (a line has at most one timer of each kind). 0, or -1 when the line has no
// timer list or the delay is refused.
int line_timer_arm(struct line *line, int64_t ms, ktimer_fn callback);
void line_timer_cancel(struct line *line, ktimer_fn callback);
// Cancels the timers of a call in progress or just ended: call end, no
// response, no-answer forward, caller drop and the indication tone.
void line_cancel_call_timers(struct line *line);
// Cancels those of the call timers that the line's state does not wait for;
// run after every taken transition, so a timer never outlives the states
// it belongs to.
void line_drop_stale_timers(struct line *line);
// Cancels every timer that holds the line.
void line_cancel_timers(struct line *line);
// The flash inside a call attempt: a hang-up then a hook-on, each from a
// 0 ms timer after the current event.
void line_flash_rehook(struct line *line);

// line_ui.cpp: socket-registry callbacks of a line's link; the socket's
// user is the line.
void ui_trans_send(struct ksock *sock);
void ui_trans_recv(struct ksock *sock);
void ui_trans_error(struct ksock *sock);
// Timer callback: the words that waited on a busy controller go back to the
// registry's queue (0: the timer ends).
int ui_retry_timer(void *line);
// Part of the line's destroy: cancels the retry and drops the waiting words.
void line_ui_release(struct line *line);

// line_mg.cpp: the relink timer callback (0 when the line is linked and the
// timer ends, 1 to run again after 1000 ms) and the callbacks of the watch
// connection in the socket registry.
int line_connect_mg_timer(void *line);
void mg_trans_send(struct ksock *sock);
void mg_trans_recv(struct ksock *sock);
void mg_trans_error(struct ksock *sock);

// The socket registry of the application that owns the line, or null when
// the line has no application above it.
struct klist *line_registry(struct line *line);

// Codec negotiation context of a line (made in line_init, freed in
// line_destroy): 0 or -1.
int line_codec_ctx_new(struct line *line);
void line_codec_ctx_free(struct line *line);

// Writes one log line for a word crossing the link; the digits of key and
// DTMF words are masked (they may be a password being keyed in).
const char *line_ui_log_text(const char *text, char *out, int size);

// --- handlers of the idle, off-hook and dialling states (line_idle.cpp) -----

int on_idle_lue_hook_on(void *line);
int on_idle_lne_disconnect(void *line);
int on_idle_lne_call_in(void *line);
int on_idle_lne_refresh(void *line);
int on_idle_lne_local_ring(void *line);
int on_idle_lne_connect(void *line);
int on_idle_lue_logout(void *line);
int on_idle_lne_retrieve(void *line);
int on_idle_lue_retrieve(void *line);
int on_registry_fail(void *line);
int on_hw_fail(void *line);
int on_idle_error_lue_hook_on(void *line);
int on_idle_error_lne_connect(void *line);
int on_idle_error_lne_auth(void *line);
int on_idle_error_lne_reauth(void *line);
int on_idle_error_lne_errid(void *line);
int on_logout_lue_login(void *line);
int on_dial_lue_hook_off(void *line);
int on_dial_lue_input(void *line);
int on_dial_lne_disconnect(void *line);
int on_dial_lue_hold(void *line);
int on_dial_lue_hook_flash(void *line);
int on_dial_lue_transfer(void *line);
int on_dial_lne_refresh(void *line);
int on_dial_lne_retrieve(void *line);
int on_dial_lne_call_in(void *line);
int on_dial_error_lue_hook_off(void *line);
int on_dial_error_lne_connect(void *line);

// The number a take-back chooses with "hf1".."hf4" (option "pending-lbc").
struct contact *get_contact_by_id(struct line *line);
// klist_remove_get compare callbacks over pending_calls: 0 is a match.
int pending_call_contact_cmp(void *call, void *contact);
int pending_call_callid_cmp(void *call, void *line);
// A held call whose far end hung up (its BYE marked it) is a match.
int pending_call_ended_cmp(void *call, void *);

// The take-back: `call` (taken off the pending list) becomes the current
// call, a waiting call answered, a held one re-INVITEd off hold. 0, or -1
// after `fail_log` with the call back at the head of the pending list and no
// current call. line_take_back then words it: "ss" and "callstate" (default)
// or the detail (newui), the pending calls and the account report "USED".
int line_resume_call(struct line *line, struct call *call, const char *fail_log);
int line_take_back(struct line *line, struct call *call, const char *fail_log);

// --- the tables of "mode" 1 to 5 (line_mode1.cpp .. line_mode5.cpp) ---------
// Each mode runs the default op arrays except for the states below; the
// entry tables that pick them are in line.cpp.

extern const struct state_op mode1_ct_dial_state_op_array[];
extern const struct state_op start_in_progress_state_op_array[];
extern const struct state_op registry_failed_state_op_array[];
extern const struct state_op mode2_idle_state_op_array[];
extern const struct state_op mode2_dial_state_op_array[];
extern const struct state_op mode2_dialing_state_op_array[];
extern const struct state_op mode2_connected_state_op_array[];
extern const struct state_op mode2_held_state_op_array[];
extern const struct state_op mode2_conf_waiting_state_op_array[];
extern const struct state_op mode3_connected_state_op_array[];
extern const struct state_op mode4_idle_in_held_state_op_array[];
extern const struct state_op mode4_refer_state_op_array[];
extern const struct state_op mode4_connected_state_op_array[];
extern const struct state_op mode5_dial_state_op_array[];
extern const struct state_op mode5_dialing_state_op_array[];
extern const struct state_op mode5_remote_ringing_state_op_array[];
extern const struct state_op mode5_remote_in_prog_state_op_array[];
extern const struct state_op mode5_connected_state_op_array[];
extern const struct state_op mode5_holding_state_op_array[];
extern const struct state_op mode5_ct_dial_state_op_array[];
extern const struct state_op mode5_ct_waiting_state_op_array[];

int on_mode1_ct_dial_lue_input(void *line);

int on_mode2_dial_lue_input(void *line);
int on_mode2_dialing_lue_hook_off(void *line);
int on_mode2_connected_lue_transfer(void *line);
int on_mode2_connected_lue_conf(void *line);
int on_mode2_on_held_lne_remote_busy(void *line);
int on_mode2_conf_waiting_lne_success(void *line);
int on_mode2_conf_waiting_lne_fail(void *line);

int on_mode3_connected_lue_transfer(void *line);
int on_mode3_connected_lue_transfer_ex(void *line);
int line_transfer_ex_timer(void *line); // lue_transfer_ex

int on_mode4_connected_lue_hook_flash(void *line);
int mode4_on_connected_lne_retrieve(void *line);
int mode4_on_idle_in_held_lne_call_in(void *line);
int mode4_on_idle_in_held_ring(void *line);
int on_mode4_refer_lue_input(void *line);
int mode4_ring_timer(void *line); // lne_local_timeout
// Forgets what the line kept of the call a take-back ended (line_destroy).
void line_mode4_forget(struct line *line);

int mode5_on_dial_lue_input(void *line);
int mode5_on_dial_lne_invite_fail(void *line);
int mode5_on_dialing_lue_blind_transfer(void *line);
int mode5_on_remote_ringing_lue_blind_transfer(void *line);
int mode5_on_remote_in_prog_lue_blind_transfer(void *line);
int mode5_on_connected_lue_hold(void *line);
int mode5_on_connected_lue_hook_flash(void *line);
int mode5_on_connected_lne_remote_busy(void *line);
int mode5_on_holding_lne_retrieve(void *line);
int mode5_on_holding_lne_refresh(void *line);
int mode5_on_holding_lne_invite_fail(void *line);
int mode5_on_holding_lne_remote_busy(void *line);
int mode5_on_ct_dial_lue_input(void *line);
int mode5_on_ct_waiting_lue_hook_off(void *line);

// What the dialling handlers of the default and mode tables share
// (line_modes.cpp). A copy of input without the blanks that ended the
// controller's word; null after a log line when memory runs out.
char *line_input_copy(struct line *line);
// Cuts a dialled number at its last "#" (the "#" and what follows go),
// unless "#" is a digit or the text is one character.
void line_cut_at_pound(char *number);
// dial_number becomes line_input_copy, cut at its last "#" when `cut` (the
// rule of on_dial_lue_input); 0, or -1 when memory runs out.
int line_take_dial_number(struct line *line, int cut);
// Calls dial_number: 0 after line_show_connecting, or the phone's failure
// (< 0) after the default dialect's words of line_show_invite_failure.
int line_invite_dial_number(struct line *line);
// D "ss", "display CONNECTING %s"; N the number detail.
void line_show_connecting(struct line *line);
// D "ss", "display HANGUP FOR BLNDXFR"; N the message detail; then the
// window of the blind transfer (line_ct_waiting_timeout).
void line_open_transfer_window(struct line *line);
// The words of a call that could not be placed: D "ss", "display NOT
// REGISTERED" (rc -2) or "display LINE ERROR", "bz"; N the same text as
// the reason detail of the next STATE message.
void line_show_invite_failure(struct line *line, int rc);
// The default dialect's "CDR ..." record, sent whatever the dialect (the
// modes word some records so).
void line_cdr_word(struct line *line, const char *direction, const struct line_names *names,
                   long start, long duration);

// --- handlers of ringing and call progress (line_progress.cpp) --------------

int on_dialing_lue_hook_off(void *line);
int on_dialing_lne_timeout(void *line);
int on_dialing_lne_remote_busy(void *line);
int on_dialing_lne_remote_ringing(void *line);
int on_dialing_lne_remote_in_prog(void *line);
int on_dialing_lne_remote_answer(void *line);
int on_dialing_lne_held(void *line);
int on_dialing_lue_hook_flash(void *line);
int on_dialing_lue_transfer(void *line);
int on_remote_busy_lue_hook_off(void *line);
int on_remote_busy_lne_disconnect(void *line);
int on_remote_busy_lne_local_timeout(void *line);
int on_remote_busy_lue_hook_flash(void *line);
int on_remote_busy_lue_transfer(void *line);
int on_remote_ringing_lue_hook_off(void *line);
int on_remote_ringing_lne_remote_answer(void *line);
int on_remote_ringing_lne_timeout(void *line);
int on_remote_ringing_lne_remote_busy(void *line);
int on_remote_ringing_lue_hook_flash(void *line);
int on_remote_ringing_lue_transfer(void *line);
int on_remote_ringing_lne_remote_in_prog(void *line);
int on_remote_ringing_lue_held(void *line);
int on_remote_in_prog_lue_hook_off(void *line);
int on_remote_in_prog_lne_remote_answer(void *line);
int on_remote_in_prog_lne_timeout(void *line);
int on_remote_in_prog_lne_remote_busy(void *line);
int on_remote_in_prog_lue_hook_flash(void *line);
int on_remote_in_prog_lue_transfer(void *line);
int on_connected_lue_input(void *line);
int on_call_end_lue_hook_off(void *line);
int on_call_end_lne_disconnect(void *line);
int on_call_end_lne_local_timeout(void *line);
int on_call_end_lue_hook_flash(void *line);
int on_call_end_lue_retrieve(void *line);
int on_call_end_lne_retrieve(void *line);
int on_ringing_lue_hook_on(void *line);
int on_ringing_lne_call_end(void *line);
int on_ringing_lue_hook_off(void *line);
int on_ringing_lue_dnd(void *line);
int on_ringing_noresponse_timeout(void *line);
int on_ringing_noanswer_forward(void *line);
int on_ringing_call_in(void *line);
int on_retrieving_lue_hook_on(void *line);
int on_retrieving_lne_call_end(void *line);
int on_retrieving_lue_hook_off(void *line);
int on_retrieving_noresponse_timeout(void *line);
int on_held_lue_hook_off(void *line);
int on_held_lne_call_end(void *line);

// Blind transfer of the first held call to dial_number, when the user hangs
// up during the consultation call; transfer_mode is 0 afterwards.
void line_blind_transfer(struct line *line);
// The display text of fail_status: "VACANT NUMBER", "NO ANSWER",
// "PARTIAL DIAL", else "LINE BUSY".
const char *busy_display(struct line *line);

// --- handlers of connected calls, hold, transfer, conference (line_connected.cpp)

int on_connected_lue_hook_off(void *line);
int on_connected_lne_call_end(void *line);
int on_connected_retrieve_fail(void *line);
int on_connected_lue_hold(void *line);
int on_connected_lue_hook_flash(void *line);
int on_connected_lue_transfer(void *line);
int on_connected_lne_held(void *line);
int on_connected_lne_refresh(void *line);
int on_connected_lne_gen_indication_tone(void *line);
int on_connected_lue_t38(void *line);
int on_connected_lue_local_conf(void *line);
int on_connected_dispatching_keep_hold(void *line);
int on_connected_dispatching_keep_reject(void *line);
int on_connected_dispatching_keep_wait(void *line);
int on_connected_dispatching_drop_answer(void *line);
int on_connected_dispatching_hold_answer(void *line);
int on_holding_lue_hold(void *line);
int on_holding_lne_held(void *line);
int on_holding_lue_hook_off(void *line);
int on_holding_lue_hook_flash(void *line);
int on_holding_lne_call_end(void *line);
int on_holding_lne_refresh(void *line);
int on_holding_lne_retrieve(void *line);
int on_holding_lue_input(void *line);
int on_held_lne_retrieve(void *line);
int on_held_lue_hook_flash(void *line);
int on_held_lne_refresh(void *line);
int on_ct_dial_lue_hook_off(void *line);
int on_ct_dial_lue_input(void *line);
int on_ct_dial_lue_transfer(void *line);
int on_ct_waiting_lue_hook_off(void *line);
int on_ct_waiting_lne_ct_wt_timeout(void *line);
int on_local_ringing_lue_hook_on(void *line);
int on_local_ringing_lne_call_end(void *line);
int on_local_conf_lue_hook_off(void *line);
int on_local_conf_lne_call_end(void *line);
int on_local_conf_lne_refresh(void *line);

// Timer callback of "DISPATCH" 1, 100 ms after the waiting call was
// answered: that call is held while the current one goes on. Nothing when
// the line is no longer CONNECTED with a current call.
int dispatching_holding(void *line);

// The attended transfer: REFER of the held call to `target` with a Replaces
// of the current (consultation) call's dialog, and a role-0 transfer
// session holding both calls; cur_call is cleared and transfer_mode is 0.
// When the REFER cannot be sent no session is made, the held call goes back
// to the head of pending_calls and the consultation call ends with BYE: -1.
int line_attended_transfer(struct line *line, struct call *held, const char *target);
// The Replaces value "%s;to-tag=%s;from-tag=%s" of a dialog with a Call-ID,
// logged as it is made.
void line_replaces_of(const osip_dialog_t *dialog, char *out, size_t size);
// Holds the current call with a re-INVITE and takes it off as a held
// pending call (at the head when `at_head`, else at the tail). The held
// call, or null when there is none or the re-INVITE could not be sent.
struct call *line_hold_call(struct line *line, int at_head);

#endif
