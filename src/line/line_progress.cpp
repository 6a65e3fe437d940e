// line_progress: the handlers of a call that is not yet connected or has
// just ended: the outgoing call (DIALING, REMOTE-RINGING, REMOTE-IN-PROG,
// REMOTE-BUSY and the held-before-answer states), the incoming call
// (RINGING), a call offered back to the on-hook phone (RETRIEVING) and
// CALL-END; with the blind transfer on hang-up and the end handlers of a
// call the far end holds, which later states share. Their rows are in
// line.cpp; their timers in line_timer.cpp.
//
// A handler may find no current call: a take-back that could not re-INVITE
// the held call leaves the line in its state without one, and the SIP side
// may have released the call before the event. Such a handler still sends
// its words and takes its row, skipping what needs the call, except where
// the row's purpose is the call itself (answering, acknowledging): that
// row is refused.
#include "line/line.h"
#include "line/line_int.h"

#include "line/line_report.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/ct_session.h"
#include "sip/phone_call.h"

#include <cstdlib>
#include <cstring>


// SIP failure statuses with their display texts, ended by status 0.
struct ict_err_text {
    int status;
    const char *text;
};

static const struct ict_err_text ict_4xx_err[] = {
    {404, "VACANT NUMBER"},
    {408, "NO ANSWER"},
    {484, "PARTIAL DIAL"},
    {0, nullptr},
};

// ---------------------------------------------------------------------------
// Helpers

const char *busy_display(struct line *line)
{
    for (const struct ict_err_text *row = ict_4xx_err; row->status; row++)
        if (row->status == line->fail_status)
            return row->text;
    return "LINE BUSY";
}

// Names, then "idle" and the pending calls (default), the record of the
// unanswered incoming call (default "I", newui "IN"); "hu" in oldui.
static void incoming_call_gone(struct line *line)
{
    struct line_names names;
    line_take_names(line, &names);
    if (line_dialect_default()) {
        line_ui_cmd(line, "ss");
        line_ui_cmd(line, "idle");
        line_show_pending_call(line);
        line_cdr_default(line, "I", &names, 0, 0);
    } else if (line_dialect_newui()) {
        line_cdr_newui(line, "IN", &names, 0, 0);
        line_show_pending_call(line);
    } else {
        line_ui_cmd(line, "hu");
    }
}

// "ss", then "idle" and the pending calls in the default dialect, the
// pending calls in newui.
static void stop_and_idle(struct line *line)
{
    line_ui_cmd(line, "ss");
    line_show_idle(line);
}

// The records of an unanswered incoming call that the line ended itself.
static void incoming_unanswered_cdr(struct line *line)
{
    struct line_names names;
    line_take_names(line, &names);
    line_cdr_default(line, "I", &names, 0, 0);
    line_cdr_newui(line, "IN", &names, 0, 0);
}

// The caller-drop timer, when CALLEE_UNANSWER_EXP set one.
static void arm_caller_drop(struct line *line)
{
    if (gi_caller_drop_call_exp != 0)
        line_timer_arm(line, gi_caller_drop_call_exp, lne_caller_drop_call_timer);
}

// The far end answered: the call starts now unless an earlier answer (a 2xx
// with a hold SDP) already started it.
static void call_answered(struct call *call)
{
    if (call->start_time <= 0)
        call->start_time = line_clock();
}

// The words and report once the far end answered.
static void report_answer(struct line *line)
{
    struct line_names names;
    line_take_names(line, &names);
    if (line_dialect_default()) {
        line_ui_cmd(line, "ss");
        line_cmdf(line, "callstate %s,%s,0", names.number, names.name);
        line_show_pending_call(line);
        line_ui_cmd(line, "CONNECTED");
    } else if (line_dialect_newui()) {
        line_detail(line, "number: %s\nname: %s\nduration: 0\n", names.number, names.name);
        line_show_pending_call(line);
    }
    report_used_alias_state(line, "USED", names.number);
}

// The early-media channel is set up again from the answer and enabled.
static void media_reconfigure(struct line *line, struct call *call)
{
    struct phone *phone = line_phone_of(line);
    line_phone->disable_media(phone, call);
    if (line->t38_enable && call->t38_flag)
        line_phone->set_t38_channel_info(phone, call, 1);
    else
        line_phone->set_channel_info(phone, call);
    line_phone->enable_media(phone, call);
}

// ":transfer" during the consultation call: it is cancelled and the held
// call taken back.
static int transfer_back(struct line *line)
{
    if (line->transfer_mode != 1 || line->pending_calls.count == 0)
        return -1;
    struct call *held = static_cast<struct call *>(klist_pop(&line->pending_calls));
    line_cancel_call(line);
    // The consultation call has ended: none of its timers may act later.
    line_cancel_call_timers(line);
    line->transfer_mode = 0;
    return line_take_back(line, held, "reinvite failed!");
}

// The outgoing call attempt ends on hang-up: its record, the CANCEL, then
// the blind transfer when one is being set up. In newui the pending calls
// follow the record once the far end rang (`rang`).
static void outgoing_hang_up(struct line *line, int rang)
{
    struct line_names names;
    line_take_names(line, &names);
    if (line_dialect_default()) {
        line_ui_cmd(line, "idle");
        line_show_pending_call(line);
        line_cdr_default(line, "O", &names, 0, 0);
    } else if (line_dialect_newui()) {
        line_cdr_newui(line, "OUT", &names, 0, 0);
        if (rang)
            line_show_pending_call(line);
    }
    line_cancel_call(line);
    if (line->transfer_mode == 1)
        line_blind_transfer(line);
}

// No final answer, or the caller-drop time passed: the attempt is
// cancelled and the line waits for hang-up or the call-end timer. The
// display comes before the busy tone unless `tone_first`.
static void outgoing_timed_out(struct line *line, int tone_first)
{
    struct line_names names;
    line_take_names(line, &names);
    if (line_dialect_default()) {
        if (tone_first)
            line_ui_cmd(line, "bz");
        line_ui_cmd(line, "display CALL END");
        if (!tone_first)
            line_ui_cmd(line, "bz");
        line_cdr_default(line, "O", &names, 0, 0);
    } else if (line_dialect_newui()) {
        line_detail(line, "reason: TIME OUT\n");
        line_cdr_newui(line, "OUT", &names, 0, 0);
    } else {
        line_ui_cmd(line, "REASON CALLEND");
        line_ui_cmd(line, "hu");
    }
    line_cancel_call(line);
    line_timer_arm(line, LINE_CALL_END_MS, line_call_end_timeout_timer);
}

// A final failure after the far end rang; the SIP side releases the call.
// `newline` ends the newui reason detail.
static void outgoing_busy(struct line *line, int newline)
{
    struct line_names names;
    line_take_names(line, &names);
    const char *text = busy_display(line);
    if (line_dialect_default()) {
        line_ui_cmd(line, "bz");
        line_cmdf(line, "display %s", text);
        line_cdr_default(line, "O", &names, 0, 0);
    } else if (line_dialect_newui()) {
        line_detail(line, newline ? "reason: %s\n" : "reason: %s", text);
        line_cdr_newui(line, "OUT", &names, 0, 0);
    } else {
        line_ui_cmd(line, "REASON LINEBUSY");
        line_ui_cmd(line, "hu");
    }
    line_timer_arm(line, LINE_CALL_END_MS, line_call_end_timeout_timer);
}

// ---------------------------------------------------------------------------
// The blind transfer of the held call on hang-up

void line_blind_transfer(struct line *line)
{
    struct call *held = static_cast<struct call *>(klist_pop(&line->pending_calls));
    line->transfer_mode = 0;
    if (!held)
        return;
    if (!line->dial_number ||
        line_phone->refer(line_phone_of(line), held, line->dial_number, nullptr, nullptr) != 0) {
        klist_push(&line->pending_calls, held);
        return;
    }
    struct ct_session *session = ct_session_create(line);
    if (!session) {
        // The REFER is out; without its session the held call stays ours.
        kwarn("malloc fail: %m");
        klist_push(&line->pending_calls, held);
        return;
    }
    session->role = 0;
    session->first_call = held;
    session->second_call = nullptr;
    session->state = ct_waiting_refer_response;
    klist_push_back(&line->ct_sessions, session);
    line_show_pending_call(line);
}

// ---------------------------------------------------------------------------
// DIALING

int on_dialing_lue_hook_off(void *arg)
{
    outgoing_hang_up(as_line(arg), 0);
    return 0;
}

int on_dialing_lne_timeout(void *arg)
{
    outgoing_timed_out(as_line(arg), 0);
    return 0;
}

int on_dialing_lne_remote_busy(void *arg)
{
    struct line *line = as_line(arg);
    struct line_names names;
    line_take_names(line, &names);
    const char *text = busy_display(line);
    if (line_dialect_default()) {
        line_cmdf(line, "display %s", text);
        line_ui_cmd(line, "bz");
        if (names.number[0])
            line_cdr_default(line, "O", &names, 0, 0);
    } else if (line_dialect_newui()) {
        line_detail(line, "%s\n", text);
        line_cdr_newui(line, "OUT", &names, 0, 0);
    } else {
        line_ui_cmd(line, "REASON LINEBUSY");
        line_ui_cmd(line, "hu");
    }
    line_timer_arm(line, LINE_CALL_END_MS, line_call_end_timeout_timer);
    return 0;
}

int on_dialing_lne_remote_ringing(void *arg)
{
    struct line *line = as_line(arg);
    if (!line_dialect_newui())
        line_ui_cmd(line, "wt");
    arm_caller_drop(line);
    return 0;
}

int on_dialing_lne_remote_in_prog(void *arg)
{
    struct line *line = as_line(arg);
    if (!gi_virtual_rb_tone) {
        struct call *call = line->cur_call;
        if (call)
            call->early_media_started = 1;
        line_ui_cmd(line, "ss");
        if (call)
            line_phone->init_media(line_phone_of(line), call, 0, 0);
    }
    arm_caller_drop(line);
    return 0;
}

int on_dialing_lne_remote_answer(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = line->cur_call;
    if (!call)
        return -1;
    struct phone *phone = line_phone_of(line);
    line_phone->ack(phone, call);
    line_phone->init_media(phone, call, 0, 0);
    call_answered(call);
    report_answer(line);
    return 0;
}

int on_dialing_lne_held(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = line->cur_call;
    if (!call)
        return -1;
    line_phone->ack(line_phone_of(line), call);
    // The 2xx answered the call, even on hold: its record counts from now.
    call_answered(call);
    return 0;
}

int on_dialing_lue_hook_flash(void *arg)
{
    line_flash_rehook(as_line(arg));
    return 0;
}

int on_dialing_lue_transfer(void *arg)
{
    return transfer_back(as_line(arg));
}

// ---------------------------------------------------------------------------
// REMOTE-RINGING, REMOTE-IN-PROG

// The far end rang or sent early media: its caller-drop timer and early
// media end with the attempt.
static void end_ringing(struct line *line)
{
    line_timer_cancel(line, lne_caller_drop_call_timer);
    if (line->cur_call)
        line->cur_call->early_media_started = 0;
}

static void remote_hang_up(struct line *line)
{
    end_ringing(line);
    outgoing_hang_up(line, 1);
}

int on_remote_ringing_lue_hook_off(void *arg)
{
    remote_hang_up(as_line(arg));
    return 0;
}

int on_remote_in_prog_lue_hook_off(void *arg)
{
    remote_hang_up(as_line(arg));
    return 0;
}

static void remote_timed_out(struct line *line, int tone_first)
{
    if (line->cur_call)
        line->cur_call->early_media_started = 0;
    outgoing_timed_out(line, tone_first);
}

int on_remote_ringing_lne_timeout(void *arg)
{
    remote_timed_out(as_line(arg), 0);
    return 0;
}

int on_remote_in_prog_lne_timeout(void *arg)
{
    remote_timed_out(as_line(arg), 1);
    return 0;
}

static void remote_busy(struct line *line, int newline)
{
    end_ringing(line);
    outgoing_busy(line, newline);
}

int on_remote_ringing_lne_remote_busy(void *arg)
{
    remote_busy(as_line(arg), 0);
    return 0;
}

int on_remote_in_prog_lne_remote_busy(void *arg)
{
    remote_busy(as_line(arg), 1);
    return 0;
}

int on_remote_ringing_lne_remote_answer(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = line->cur_call;
    if (!call)
        return -1;
    struct phone *phone = line_phone_of(line);
    line_timer_cancel(line, lne_caller_drop_call_timer);
    line_phone->ack(phone, call);
    int t38 = line->t38_enable && call->t38_flag;
    if (call->early_media_started)
        media_reconfigure(line, call);
    else if (t38)
        line_phone->init_t38_media(phone, call, 0, 1);
    else
        line_phone->init_media(phone, call, 0, 0);
    call->early_media_started = 0;
    call_answered(call);
    report_answer(line);
    return 0;
}

int on_remote_in_prog_lne_remote_answer(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = line->cur_call;
    if (!call)
        return -1;
    call->early_media_started = 0;
    line_timer_cancel(line, lne_caller_drop_call_timer);
    call_answered(call);
    line_phone->ack(line_phone_of(line), call);
    media_reconfigure(line, call);
    report_answer(line);
    return 0;
}

int on_remote_ringing_lne_remote_in_prog(void *line)
{
    return on_dialing_lne_remote_in_prog(line);
}

int on_remote_ringing_lue_held(void *line)
{
    return on_dialing_lne_held(line);
}

int on_remote_ringing_lue_hook_flash(void *line)
{
    return on_dialing_lue_hook_flash(line);
}

int on_remote_in_prog_lue_hook_flash(void *line)
{
    return on_dialing_lue_hook_flash(line);
}

int on_remote_ringing_lue_transfer(void *arg)
{
    return transfer_back(as_line(arg));
}

int on_remote_in_prog_lue_transfer(void *arg)
{
    return transfer_back(as_line(arg));
}

int on_connected_lue_input(void *arg)
{
    struct line *line = as_line(arg);
    char *key = strdup(line->input ? line->input : "");
    if (!key) {
        kwarn("malloc fail: %m");
        return -1;
    }
    free(line->dial_number);
    line->dial_number = key;
    line_phone->dtmf(line_phone_of(line), line);
    return 0;
}

// ---------------------------------------------------------------------------
// REMOTE-BUSY, CALL-END

int on_remote_busy_lne_local_timeout(void *arg)
{
    line_show_idle(as_line(arg));
    return 0;
}

int on_call_end_lne_local_timeout(void *arg)
{
    line_show_idle(as_line(arg));
    return 0;
}

int on_remote_busy_lue_hook_off(void *arg)
{
    struct line *line = as_line(arg);
    line_cancel_call_timers(line);
    line_show_idle(line);
    return 0;
}

int on_call_end_lue_hook_off(void *line)
{
    return on_remote_busy_lue_hook_off(line);
}

int on_remote_busy_lne_disconnect(void *)
{
    return 0;
}

int on_call_end_lne_disconnect(void *)
{
    return 0;
}

int on_remote_busy_lue_hook_flash(void *line)
{
    return on_dialing_lue_hook_flash(line);
}

int on_remote_busy_lue_transfer(void *arg)
{
    struct line *line = as_line(arg);
    if (line->transfer_mode != 1) {
        kwarn("not in transfer mode!");
        return -1;
    }
    if (line->pending_calls.count == 0) {
        kwarn("no pending call!");
        return -1;
    }
    // The failed call is gone already; one left over would be lost here.
    line_drop_call(line);
    struct call *held = static_cast<struct call *>(klist_pop(&line->pending_calls));
    return line_take_back(line, held, "reinvite falied");
}

int on_call_end_lue_hook_flash(void *arg)
{
    struct line *line = as_line(arg);
    if (on_dial_lue_hold(line) == 0)
        return 0;
    line_flash_rehook(line);
    return -1;
}

int on_call_end_lue_retrieve(void *line)
{
    return on_dial_lue_hold(line);
}

int on_call_end_lne_retrieve(void *line)
{
    return on_dial_lne_retrieve(line);
}

// ---------------------------------------------------------------------------
// RINGING

int on_ringing_lue_hook_on(void *arg)
{
    struct line *line = as_line(arg);
    klog("line handle hook up");
    struct call *call = line->cur_call;
    if (!call)
        return -1;
    long now = static_cast<long>(line_clock());
    call->start_time = now;
    struct line_names names;
    line_take_names(line, &names);
    line_timer_cancel(line, line_incoming_call_noresponse_timeout);
    line_timer_cancel(line, line_incoming_call_noanswer_forward);
    line_timer_cancel(line, lne_caller_drop_call_timer);
    if (line->select_callid) {
        // Console phone: the typed Call-ID picks a waiting call to answer
        // instead; the ringing one waits in its place.
        void *chosen = klist_remove_get(&line->pending_calls, line, pending_call_callid_cmp);
        if (chosen) {
            call->flags = CALL_FLAG_WAITING;
            klist_push_back(&line->pending_calls, call);
            line->cur_call = static_cast<struct call *>(chosen);
            line->cur_call->start_time = now;
        }
    }
    line_ui_cmd(line, "ss");
    line_ui_cmd(line, "CONNECTED");
    line_cmdf(line, "callstate %s,%s,0", names.number, names.name);
    line_show_pending_call(line);
    report_used_alias_state(line, "USED", names.number);
    line_phone->connect(line_phone_of(line), line);
    return 0;
}

int on_ringing_lne_call_end(void *arg)
{
    struct line *line = as_line(arg);
    incoming_call_gone(line);
    line_drop_call(line);
    line_timer_cancel(line, line_incoming_call_noresponse_timeout);
    line_timer_cancel(line, line_incoming_call_noanswer_forward);
    return 0;
}

// Refuses the ringing call with `status` and releases it.
static void reject_ringing(struct line *line, int status)
{
    incoming_call_gone(line);
    if (line->cur_call)
        line_phone->unanswer(line_phone_of(line), line, status);
    line_drop_call(line);
}

int on_ringing_lue_hook_off(void *arg)
{
    struct line *line = as_line(arg);
    int status = line->reject_code;
    if (status == 0)
        status = gi_gateway ? 503 : 486;
    line->reject_code = 0;
    reject_ringing(line, status);
    return 0;
}

int on_ringing_lue_dnd(void *arg)
{
    reject_ringing(as_line(arg), 480);
    return 0;
}

int on_ringing_noresponse_timeout(void *arg)
{
    struct line *line = as_line(arg);
    stop_and_idle(line);
    if (line->cur_call) {
        struct phone *phone = line_phone_of(line);
        if (gi_omode == 5)
            line_phone->unanswer(phone, line, 180);
        line_phone->unanswer(phone, line, 408);
    }
    incoming_unanswered_cdr(line);
    line_drop_call(line);
    return 0;
}

int on_ringing_noanswer_forward(void *arg)
{
    struct line *line = as_line(arg);
    klog("no answer forward");
    stop_and_idle(line);
    struct call *call = line->cur_call;
    if (call && call->inv_trans)
        line_phone->forward(call->inv_trans, line->cur_alias, call->inv_trans->orig_request);
    incoming_unanswered_cdr(line);
    line_drop_call(line);
    return 0;
}

int on_ringing_call_in(void *arg)
{
    struct line *line = as_line(arg);
    if (!gi_cs_phone)
        return 0;
    if (line->pending_calls.count == 0)
        line_ui_cmd(line, "LINEX NOPEND");
    else if (gi_pending_lbc)
        klist_do(&line->pending_calls, line, show_pending_call);
    struct line_names names;
    line_take_names(line, &names);
    report_used_alias_state(line, "INCOMING", names.number);
    return 0;
}

// ---------------------------------------------------------------------------
// RETRIEVING

int on_retrieving_lue_hook_on(void *arg)
{
    struct line *line = as_line(arg);
    klog("line handle hook up");
    struct call *call = line->cur_call;
    if (!call)
        return -1;
    long now = static_cast<long>(line_clock());
    struct line_names names;
    line_take_names(line, &names);
    int duration = call->start_time > 0 ? static_cast<int>(now - call->start_time) : 0;
    line_timer_cancel(line, line_incoming_call_noresponse_timeout);
    line_timer_cancel(line, lne_caller_drop_call_timer);
    if (line_dialect_default()) {
        line_ui_cmd(line, "dial");
        line_ui_cmd(line, "ss");
        line_cmdf(line, "callstate %s,%s,%d", names.number, names.name, duration);
        line_show_pending_call(line);
    } else if (line_dialect_newui()) {
        line_detail(line, "number: %s\nname: %s\nduration: %d", names.number, names.name,
                    duration);
        line_show_pending_call(line);
    }
    report_used_alias_state(line, "USED", names.number);
    line_timer_arm(line, LINE_INDICATION_TONE_MS, lne_indication_tone_timer);
    return 0;
}

int on_retrieving_lne_call_end(void *line)
{
    return on_ringing_lne_call_end(line);
}

// The call offered back is established: hanging up ends it with BYE (a
// final answer would go to an INVITE transaction answered long ago).
int on_retrieving_lue_hook_off(void *arg)
{
    struct line *line = as_line(arg);
    line->reject_code = 0;
    incoming_call_gone(line);
    line_bye_call(line);
    return 0;
}

int on_retrieving_noresponse_timeout(void *arg)
{
    struct line *line = as_line(arg);
    stop_and_idle(line);
    line_bye_call(line);
    return 0;
}

// ---------------------------------------------------------------------------
// HELD-ON-DIALING, HELD-ON-REMOTE-RINGING (and HELD)

int on_held_lue_hook_off(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = line->cur_call;
    line_hang_up_words(line);
    if (!call)
        return 0;
    struct ct_session *session = phone_search_ct_session_by_call(line_phone_of(line), call);
    if (!session)
        line_bye_call(line);
    else if (session->first_call == call)
        ct_session_first_call_end(session);
    return 0;
}

int on_held_lne_call_end(void *arg)
{
    struct line *line = as_line(arg);
    struct line_names names;
    line_take_names(line, &names);
    line_call_end_words(line, line->cur_call, &names);
    line_timer_arm(line, LINE_CALL_END_MS, line_call_end_timeout_timer);
    line_drop_call(line);
    return 0;
}
