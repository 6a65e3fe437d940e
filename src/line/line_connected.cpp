// line_connected: the handlers of an established call and of the features
// built on it: CONNECTED (hang-up with the attended transfer, the far end's
// end, hold, flash and swap, ":transfer", far-end hold, T.38, the local
// conference and the call-waiting dispatch), HOLDING, HELD, the transfer
// set-up states CT-DIAL and CT-WAITING, CT-FAILED (a failed transfer rings
// the phone back) and LOCAL-CONF. Their rows are in line.cpp, the timers
// they arm in line_timer.cpp; the transfer sessions they make belong to
// ct_session.
//
// Like the handlers of line_progress.cpp, a handler that finds no current
// call still sends its words and takes its row, skipping what needs the
// call, unless its row is about that call (hold, transfer, conference).
#include "line/line.h"
#include "line/line_int.h"

#include "line/line_report.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/ct_session.h"
#include "sip/phone_call.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define DISPATCH_HOLD_MS 100 // [ms] from answering a waiting call to holding it
#define USER_SIZE 256        // bytes of a remote user part for a word, NUL included

// ---------------------------------------------------------------------------
// Helpers

// The user part of the call's far end (its dialog's remote URI), safe for a
// word; "" without one.
static const char *remote_user(struct call *call, char *buf, size_t size)
{
    const char *user = nullptr;
    if (call && call->dialog && call->dialog->remote_uri && call->dialog->remote_uri->url)
        user = call->dialog->remote_uri->url->username;
    return line_ui_safe_text(buf, size, user ? user : "");
}

// The names of a call that is not the current one, taken as for the
// current call.
static void names_of(struct line *line, struct call *call, struct line_names *names)
{
    struct call *cur = line->cur_call;
    line->cur_call = call;
    line_take_names(line, names);
    line->cur_call = cur;
}

struct call *line_hold_call(struct line *line, int at_head)
{
    struct call *call = line->cur_call;
    if (!call)
        return nullptr;
    if (line_phone->reinvite(line_phone_of(line), line, PHONE_REINVITE_HOLD) != 0) {
        kwarn("reinvite failed!");
        return nullptr;
    }
    call->flags = CALL_FLAG_HELD;
    if (at_head)
        klist_push(&line->pending_calls, call);
    else
        klist_push_back(&line->pending_calls, call);
    line->cur_call = nullptr;
    return call;
}

// REFER of the held call to `target`, with a Replaces value when given.
// 0 when it went out.
static int refer_held(struct line *line, struct call *held, const char *target,
                      const char *replaces)
{
    char *copy = strdup(target ? target : "");
    if (!copy) {
        kwarn("malloc fail: %m");
        return -1;
    }
    int rc = line_phone->refer(line_phone_of(line), held, copy, replaces, nullptr);
    free(copy);
    return rc;
}

// The first pending call for a dispatch operation: -1 after "No pending
// call" when there is none, 1 when it is not a waiting call (nothing to do),
// else 0 with *waiting the call, still at the head of the list.
static int dispatch_first(struct line *line, struct call **waiting)
{
    *waiting = static_cast<struct call *>(klist_first(&line->pending_calls));
    if (!*waiting) {
        klog("No pending call");
        return -1;
    }
    return (*waiting)->flags == CALL_FLAG_WAITING ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The attended transfer (also the modes' ":transfer")

void line_replaces_of(const osip_dialog_t *dialog, char *out, size_t size)
{
    snprintf(out, size, "%s;to-tag=%s;from-tag=%s", dialog->call_id,
             dialog->remote_tag ? dialog->remote_tag : "",
             dialog->local_tag ? dialog->local_tag : "");
    klog("replaces: %s", out);
}

int line_attended_transfer(struct line *line, struct call *held, const char *target)
{
    struct call *consult = line->cur_call;
    osip_dialog_t *dialog = consult ? consult->dialog : nullptr;
    char replaces[LINE_REPLACES_SIZE];
    int rc = -1;
    if (dialog && dialog->call_id) {
        line_replaces_of(dialog, replaces, sizeof replaces);
        // The stack escapes the URI header when it writes the Refer-To.
        rc = refer_held(line, held, target, replaces);
    }
    line->transfer_mode = 0;
    if (rc == 0 && ct_session_start(line, 0, held, consult)) {
        line->cur_call = nullptr; // the session holds both calls
        return 0;
    }
    // No transfer: the held call stays ours, the consultation call ends.
    kwarn("attended transfer not started, the held call stays pending");
    klist_push(&line->pending_calls, held);
    line_bye_call(line);
    return -1;
}

// ---------------------------------------------------------------------------
// CONNECTED

int on_connected_lue_hook_off(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = line->cur_call;
    if (line->transfer_mode == 1 && call && line->pending_calls.count > 0) {
        struct call *held = static_cast<struct call *>(klist_pop(&line->pending_calls));
        line_ui_cmd(line, "idle");
        line_show_pending_call(line);
        const char *target = line->transfer_target ? line->transfer_target : line->dial_number;
        line_attended_transfer(line, held, target);
        return 0;
    }
    line_hang_up_words(line);
    line_bye_call(line);
    return 0;
}

int on_connected_lne_call_end(void *arg)
{
    struct line *line = as_line(arg);
    struct line_names names;
    line_take_names(line, &names);
    line_call_end_words(line, line->cur_call, &names);
    // Without "auto-idle" CALL-END waits for the hang-up.
    if (gi_auto_idle > 0)
        line_timer_arm(line, gi_auto_idle, line_call_end_timeout_timer);
    line_drop_call(line);
    return 0;
}

int on_connected_retrieve_fail(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = line->cur_call;
    if (call) {
        line_phone->close_media(line_phone_of(line), call);
        call->end_time = line_clock();
    }
    struct line_names names;
    line_take_names(line, &names);
    if (line_dialect_default()) {
        line_ui_cmd(line, "display CALL END");
        line_ended_call_cdr(line, call, &names);
        line_ui_cmd(line, "bz");
    } else if (line_dialect_newui()) {
        line_ended_call_cdr(line, call, &names);
    } else {
        line_ui_cmd(line, "REASON CALLEND");
        line_ui_cmd(line, "hu");
    }
    line_bye_call(line);
    return 0;
}

int on_connected_lue_hold(void *arg)
{
    struct line *line = as_line(arg);
    if (!line_hold_call(line, 0))
        return -1;
    if (line_dialect_default()) {
        line_ui_cmd(line, "LED:ON");
        line_ui_cmd(line, "display HOLDING");
        line_ui_cmd(line, "ss");
    } else if (line_dialect_newui()) {
        line_detail(line, "number: %s", line->dial_number ? line->dial_number : "");
    }
    return 0;
}

// With "pending-lbc" and a number chosen by "hf1".."hf4": 1 when that number
// has a call in progress other than the one just held (the flash in DIAL
// then takes that call back), 0 when it has none, -1 when no such number.
static int chosen_number_busy(struct line *line, struct call *held)
{
    struct contact *contact = get_contact_by_id(line);
    if (!contact)
        return -1;
    int other = (contact->calls == 1 && contact != held->contact) || contact->calls > 1;
    return other && (!gi_cs_phone || line->select_callid) ? 1 : 0;
}

int on_connected_lue_hook_flash(void *arg)
{
    struct line *line = as_line(arg);
    struct call *held = line_hold_call(line, 0);
    if (!held)
        return -1;
    if (gi_pending_lbc && line->select_id) {
        int busy = chosen_number_busy(line, held);
        if (busy < 0) {
            // No such number: the call just held comes back.
            line->cur_call = static_cast<struct call *>(klist_pop_back(&line->pending_calls));
            line_phone->reinvite(line_phone_of(line), line, PHONE_REINVITE_RETRIEVE);
            return -1;
        }
        if (busy) {
            line_timer_arm(line, 0, line_hook_flash_timer);
            return 0;
        }
    }
    if (line->pending_calls.count == gi_max_pending_call) {
        // The flash in DIAL takes the first held call back: the calls swap.
        line_timer_arm(line, 0, line_hook_flash_timer);
        return 0;
    }
    if (line_dialect_default()) {
        line_ui_cmd(line, "LED:ON");
        line_ui_cmd(line, "dial");
        line_ui_cmd(line, "dl");
    } else if (line_dialect_newui()) {
        line_detail(line, "reason: hold\n");
    }
    if (gi_mul_svr || gi_mul_num)
        line_show_pending_call(line);
    return 0;
}

int on_connected_lue_transfer(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_oldui())
        return -1;
    if (!line_hold_call(line, 1))
        return -1;
    line->transfer_mode = 1;
    if (line_dialect_default()) {
        line_ui_cmd(line, "LED:ON");
        line_ui_cmd(line, "dial");
        line_ui_cmd(line, "dl");
    } else if (line_dialect_newui()) {
        line_detail(line, "reason: transfer\n");
    }
    return 0;
}

int on_connected_lne_held(void *arg)
{
    struct line *line = as_line(arg);
    if (line->cur_call)
        line_phone->disable_media(line_phone_of(line), line->cur_call);
    if (line_dialect_default() && gi_lc_music_on_hold)
        line_ui_cmd(line, "music");
    line_ui_cmd(line, "held");
    return 0;
}

int on_connected_lne_refresh(void *arg)
{
    line_report_call(as_line(arg), "number: %s\nname: %s\nduration: %ld");
    return 0;
}

int on_connected_lne_gen_indication_tone(void *arg)
{
    line_ui_cmd(as_line(arg), "tonef5");
    return 0;
}

int on_connected_lue_t38(void *arg)
{
    struct line *line = as_line(arg);
    if (!line->t38_enable)
        return 0;
    if (line_phone->reinvite(line_phone_of(line), line, PHONE_REINVITE_T38) != 0) {
        kwarn("reinvite failed!");
        return -1;
    }
    return 0;
}

int on_connected_lue_local_conf(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = line->cur_call;
    struct call *other = static_cast<struct call *>(klist_first(&line->pending_calls));
    if (!call || call->flags == CALL_FLAG_CONF || !other || other->flags == CALL_FLAG_WAITING)
        return -1;
    char user[USER_SIZE], other_user[USER_SIZE];
    remote_user(call, user, sizeof user);
    remote_user(other, other_user, sizeof other_user);
    struct phone *phone = line_phone_of(line);
    if (line_phone->enable_media_conf(phone, call) != 0)
        return -1;
    // The re-INVITE acts on the current call: the other call is it for a moment.
    line->cur_call = other;
    int rc = line_phone->reinvite(phone, line, PHONE_REINVITE_CONF);
    line->cur_call = call;
    if (rc != 0) {
        kwarn("reinvite failed!");
        return -1;
    }
    call->flags = CALL_FLAG_CONF;
    other->flags = CALL_FLAG_CONF;
    line_cmdf(line, "CONF(%s,%s)", user, other_user);
    return 0;
}

// --- call waiting: the "DISPATCH" operations ------------------------------------

// The waiting call is answered and becomes the current call.
static void answer_waiting(struct line *line, struct call *waiting)
{
    line->cur_call = waiting;
    waiting->start_time = line_clock();
    line_phone->connect(line_phone_of(line), line);
    on_connected_lne_refresh(line);
}

int on_connected_dispatching_keep_hold(void *arg)
{
    struct line *line = as_line(arg);
    struct call *waiting = nullptr;
    int rc = dispatch_first(line, &waiting);
    if (rc != 0)
        return rc < 0 ? -1 : 0;
    klist_pop(&line->pending_calls);
    struct call *cur = line->cur_call;
    line->cur_call = waiting;
    line_phone->connect(line_phone_of(line), line);
    line->cur_call = cur;
    klist_push(&line->pending_calls, waiting);
    line_timer_arm(line, DISPATCH_HOLD_MS, dispatching_holding);
    return 0;
}

int dispatching_holding(void *arg)
{
    struct line *line = as_line(arg);
    // The answered call is held while the conversation goes on; once the
    // line has left it the call waits as it is.
    if (line->nm_state != LS_CONNECTED || !line->cur_call) {
        klog("line %d not in a call any more, answered call not held", line->line_id);
        return 0;
    }
    struct call *waiting = static_cast<struct call *>(klist_pop(&line->pending_calls));
    if (!waiting) {
        klog("No pending call");
        return -1;
    }
    if (waiting->flags != CALL_FLAG_WAITING) {
        klist_push(&line->pending_calls, waiting);
        return 0;
    }
    struct call *cur = line->cur_call;
    line->cur_call = waiting;
    waiting->start_time = line_clock();
    int rc = line_phone->reinvite(line_phone_of(line), line, PHONE_REINVITE_HOLD);
    klist_push(&line->pending_calls, waiting);
    line->cur_call = cur;
    if (rc != 0) {
        kwarn("reinvite failed!");
        return -1;
    }
    waiting->flags = CALL_FLAG_HELD;
    on_connected_lne_refresh(line);
    return 0;
}

int on_connected_dispatching_keep_reject(void *arg)
{
    struct line *line = as_line(arg);
    struct call *waiting = nullptr;
    int rc = dispatch_first(line, &waiting);
    if (rc != 0)
        return rc < 0 ? -1 : 0;
    klist_pop(&line->pending_calls);
    struct call *cur = line->cur_call;
    line->cur_call = waiting;
    line_phone->unanswer(line_phone_of(line), line, 486);
    line->cur_call = cur;
    line_phone->close_media(line_phone_of(line), waiting);
    call_destroy(waiting);
    return 0;
}

int on_connected_dispatching_keep_wait(void *line)
{
    return on_connected_lne_refresh(line);
}

int on_connected_dispatching_drop_answer(void *arg)
{
    struct line *line = as_line(arg);
    struct call *waiting = nullptr;
    int rc = dispatch_first(line, &waiting);
    if (rc != 0)
        return rc < 0 ? -1 : 0;
    klist_pop(&line->pending_calls);
    line_bye_call(line);
    answer_waiting(line, waiting);
    return 0;
}

int on_connected_dispatching_hold_answer(void *arg)
{
    struct line *line = as_line(arg);
    struct call *waiting = nullptr;
    int rc = dispatch_first(line, &waiting);
    if (rc != 0)
        return rc < 0 ? -1 : 0;
    struct call *cur = line->cur_call;
    if (cur && line_phone->reinvite(line_phone_of(line), line, PHONE_REINVITE_HOLD) != 0) {
        kwarn("reinvite failed!");
        return -1;
    }
    klist_pop(&line->pending_calls);
    if (cur) {
        cur->flags = CALL_FLAG_HELD;
        klist_push_back(&line->pending_calls, cur);
    }
    answer_waiting(line, waiting);
    return 0;
}

// ---------------------------------------------------------------------------
// HOLDING

int on_holding_lue_hold(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_oldui() || line->cur_call)
        return -1;
    // ":hold" again takes back the call held last.
    struct call *call = static_cast<struct call *>(klist_pop_back(&line->pending_calls));
    if (!call)
        return -1;
    return line_take_back(line, call, "reinvite falied");
}

int on_holding_lne_held(void *line)
{
    return on_connected_lne_held(line);
}

int on_holding_lue_hook_off(void *line)
{
    return on_dial_lue_hook_off(line);
}

int on_holding_lue_hook_flash(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_oldui())
        return -1;
    if (line_dialect_default()) {
        line_ui_cmd(line, "dial");
        line_ui_cmd(line, "dl");
    } else if (line_dialect_newui()) {
        line_detail(line, "reason: hold\n");
    }
    return 0;
}

int on_holding_lne_call_end(void *line)
{
    return on_connected_lne_call_end(line);
}

int on_holding_lne_refresh(void *arg)
{
    struct line *line = as_line(arg);
    // Only a held call whose far end hung up ends here (the BYE marked it);
    // any other change of the pending calls is shown and the line holds on.
    struct call *call = static_cast<struct call *>(
        klist_remove_get(&line->pending_calls, nullptr, pending_call_ended_cmp));
    if (!call) {
        line_show_pending_call(line);
        return -1;
    }
    struct line_names names;
    names_of(line, call, &names);
    line_call_end_words(line, call, &names);
    line_timer_arm(line, LINE_CALL_END_MS, line_call_end_timeout_timer);
    line_phone->close_media(line_phone_of(line), call);
    call_destroy(call);
    return 0;
}

int on_holding_lne_retrieve(void *arg)
{
    struct line *line = as_line(arg);
    klog("line handle retrieve");
    struct line_names names;
    line_take_names(line, &names);
    long duration = line_call_age(line->cur_call);
    line_ui_cmd(line, "ss");
    if (line_dialect_default())
        line_cmdf(line, "callstate %s,%s,%ld", names.number, names.name, duration);
    else if (line_dialect_newui())
        line_cmdf(line, "CONNECTED\nreason: retrieve\nnumber: %s\nname: %s\nduration: %ld\n",
                  names.number, names.name, duration);
    report_used_alias_state(line, "USED", names.number);
    if (line->cur_call)
        line_phone->enable_media(line_phone_of(line), line->cur_call);
    return 0;
}

int on_holding_lue_input(void *line)
{
    if (!gi_dial_on_hold)
        return -1;
    return on_dial_lue_input(line);
}

// ---------------------------------------------------------------------------
// HELD

int on_held_lne_retrieve(void *arg)
{
    struct line *line = as_line(arg);
    klog("line handle retrieve");
    struct line_names names;
    line_take_names(line, &names);
    long duration = line_call_age(line->cur_call);
    if (line_dialect_default())
        line_ui_cmd(line, "ss");
    else if (line_dialect_newui())
        line_detail(line, "number: %s\nname: %s\nduration: %ld\n", names.number, names.name,
                    duration);
    if (line->cur_call)
        line_phone->enable_media(line_phone_of(line), line->cur_call);
    line_ui_cmd(line, "retrieved");
    line_show_pending_call(line);
    return 0;
}

int on_held_lue_hook_flash(void *line)
{
    // The call ends as on hang-up and dial tone follows.
    line_flash_rehook(as_line(line));
    return 0;
}

int on_held_lne_refresh(void *line)
{
    line_show_pending_call(as_line(line));
    return 0;
}

// ---------------------------------------------------------------------------
// CT-DIAL, CT-WAITING

int on_ct_dial_lue_hook_off(void *arg)
{
    as_line(arg)->transfer_mode = 0;
    return on_dial_lue_hook_off(arg);
}

int on_ct_dial_lue_input(void *arg)
{
    struct line *line = as_line(arg);
    char *number = line_input_copy(line);
    char *target = line_input_copy(line);
    if (!number || !target) {
        free(number);
        free(target);
        return -1;
    }
    free(line->dial_number);
    line->dial_number = number;
    klog("copy input %s to contact", line->dial_number);
    free(line->transfer_target);
    line->transfer_target = target; // kept as entered
    line_cut_at_pound(line->dial_number);
    line_open_transfer_window(line);
    return 0;
}

int on_ct_dial_lue_transfer(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_oldui() || line->transfer_mode == 0 || line->cur_call)
        return -1;
    struct call *call = static_cast<struct call *>(klist_pop(&line->pending_calls));
    if (!call)
        return -1;
    line->transfer_mode = 0;
    return line_take_back(line, call, "reinvite failed!");
}

int on_ct_waiting_lue_hook_off(void *arg)
{
    struct line *line = as_line(arg);
    struct call *held = static_cast<struct call *>(klist_pop(&line->pending_calls));
    if (!held) {
        line_ui_cmd(line, "idle");
        line_show_pending_call(line);
        return 0;
    }
    // Blind transfer: the held party is asked to call the number entered.
    if (refer_held(line, held, line->dial_number, nullptr) != 0 ||
        !ct_session_start(line, 0, held, nullptr))
        klist_push(&line->pending_calls, held);
    line_show_idle(line);
    line->transfer_mode = 0;
    return 0;
}

int on_ct_waiting_lne_ct_wt_timeout(void *arg)
{
    struct line *line = as_line(arg);
    if (!line->dial_number)
        return -1;
    line_cut_at_pound(line->dial_number);
    // The consultation call; transfer_mode stays 1 for the hang-up during it.
    return line_invite_dial_number(line) < 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// CT-FAILED

int on_local_ringing_lue_hook_on(void *arg)
{
    struct line *line = as_line(arg);
    struct call *call = line->cur_call;
    if (!call)
        return -1;
    line->cur_call = nullptr;
    if (line_resume_call(line, call, "reinvite falied") != 0)
        return -1;
    struct line_names names;
    line_take_names(line, &names);
    long duration = line_call_age(call);
    if (line_dialect_default()) {
        line_ui_cmd(line, "ss");
        line_ui_cmd(line, "dial");
        line_cmdf(line, "callstate %s,%s,%ld", names.number, names.name, duration);
    } else if (line_dialect_newui()) {
        line_detail(line, "number: %s\nname: %s\nduration: %ld\n", names.number, names.name,
                    duration);
    }
    line_show_pending_call(line);
    report_used_alias_state(line, "USED", names.number);
    return 0;
}

int on_local_ringing_lne_call_end(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_default()) {
        line_ui_cmd(line, "ss");
        line_ui_cmd(line, "idle");
        line_show_pending_call(line);
    } else if (line_dialect_newui()) {
        line_show_pending_call(line);
    } else {
        line_ui_cmd(line, "hu");
    }
    line_drop_call(line);
    return 0;
}

// ---------------------------------------------------------------------------
// LOCAL-CONF

// The end time and record of the current call, a conference member.
static void member_record(struct line *line)
{
    struct call *call = line->cur_call;
    call->end_time = line_clock();
    struct line_names names;
    line_take_names(line, &names);
    line_ended_call_cdr(line, call, &names);
}

// The record of a conference member that ends (with the idle words of a
// hang-up when `idle_words`), then BYE on it.
static void end_member(struct line *line, int idle_words)
{
    if (idle_words)
        line_hang_up_words(line);
    else
        member_record(line);
    line_bye_call(line);
}

int on_local_conf_lue_hook_off(void *arg)
{
    struct line *line = as_line(arg);
    if (line->cur_call)
        end_member(line, 0);
    struct call *other = static_cast<struct call *>(klist_first(&line->pending_calls));
    if (other && other->flags == CALL_FLAG_CONF && !line->cur_call) {
        line->cur_call = static_cast<struct call *>(klist_pop(&line->pending_calls));
        end_member(line, 1);
    }
    return 0;
}

int on_local_conf_lne_call_end(void *arg)
{
    struct line *line = as_line(arg);
    struct call *other = static_cast<struct call *>(klist_first(&line->pending_calls));
    if (!other || other->flags != CALL_FLAG_CONF) {
        kwarn("something very wrong!");
        return -1;
    }
    klist_pop(&line->pending_calls);
    if (line->cur_call) {
        member_record(line);
        line_drop_call(line);
    }
    other->flags = CALL_FLAG_NONE;
    line->cur_call = other;
    char user[USER_SIZE];
    line_cmdf(line, "callstate %s,,%ld", remote_user(other, user, sizeof user),
              line_call_age(other));
    return 0;
}

int on_local_conf_lne_refresh(void *arg)
{
    struct line *line = as_line(arg);
    struct call *other = static_cast<struct call *>(klist_first(&line->pending_calls));
    if (other && other->flags == CALL_FLAG_CONF)
        return -1;
    struct call *call = line->cur_call;
    if (call) {
        call->flags = CALL_FLAG_NONE;
        char user[USER_SIZE];
        line_cmdf(line, "callstate %s,,%ld", remote_user(call, user, sizeof user),
                  line_call_age(call));
    }
    return 0;
}
