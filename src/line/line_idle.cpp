// line_idle: the handlers of the on-hook states IDLE, IDLE-ERROR, LOGOUT
// and HW-FAIL and of the off-hook states DIAL and DIAL-ERROR: lifting the
// handset, dialling, registration changes, an incoming call while idle or
// dialling, and taking a held or waiting call back (on_dial_lue_hold and
// line_take_back, which the later states share). Their rows are in line.cpp.
#include "line/line.h"
#include "line/line_int.h"

#include "line/line_report.h"
#include "runtime/klog.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/phone_call.h"

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// Helpers

// "ci(%s,%s)" of the current call, then the ring word ("fw%s" instead in
// gateway mode when the caller asked for another number and `forward`).
static void ring_phone(struct line *line, int forward)
{
    struct line_names names;
    char caller_id[LINE_CALLER_ID_SIZE];
    line_take_names(line, &names);
    // The caller-ID number is built in its own 128-byte buffer, while names.number can hold 255
    // characters, so a long number reaches "ci" shortened to at most 127.
    line_caller_id(line, names.number, caller_id, sizeof caller_id);
    line_cmdf(line, "ci(%s,%s)", caller_id, names.name);
    struct call *call = line->cur_call;
    // The called number is used up here: it is freed and cleared once "fw" is queued, and the
    // return leaves out the "rg" word. With forward 0, as on_dial_lne_call_in passes it,
    // called_number stays with the call and the ordinary ring word goes out.
    if (forward && gi_gateway && call && call->called_number) {
        char number[256];
        line_ui_safe_text(number, sizeof number, call->called_number);
        line_cmdf(line, "fw%s", number);
        free(call->called_number);
        call->called_number = nullptr;
        return;
    }
    if (gi_cs_phone && call && call->dialog && call->dialog->call_id)
        line_cmdf(line, "rg%d %s", line->ring_type, call->dialog->call_id);
    else
        line_cmdf(line, "rg%d", line->ring_type);
}

// "SVRD%d" with the first registered account of the group, or "SVRD".
static void report_registered(struct line *line)
{
    struct group *group = line_group_of(line);
    if (group) {
        for (struct klist_node *n = group->aliases.head; n; n = n->next) {
            struct alias *alias = static_cast<struct alias *>(n->element);
            // The first account in list order with state 1 decides the word; a group without one,
            // like a line without a group, gets the bare "SVRD".
            if (alias->state == 1) {
                line_cmdf(line, "SVRD%d", alias->i_id);
                return;
            }
        }
    }
    line_ui_cmd(line, "SVRD");
}

// A walk over the group's accounts with one of the registration operations.
static void group_accounts_do(struct line *line, int (*op)(struct alias *, struct ktimer *))
{
    struct group *group = line_group_of(line);
    if (!group)
        return;
    struct ktimer *timers = line_timers(line);
    // The result of op is not used, so one account's failure does not keep the later ones from
    // their turn. n->next is read after op returns, so an operation must leave its account in the
    // list.
    for (struct klist_node *n = group->aliases.head; n; n = n->next)
        op(static_cast<struct alias *>(n->element), timers);
}

// The pending call a take-back chooses, taken off the list; null when none.
static struct call *choose_pending_call(struct line *line)
{
    struct contact *contact =
        gi_pending_lbc && line->select_id ? get_contact_by_id(line) : nullptr;
    // Without the option, without a selection, or when the selection leads to no contact, the next
    // call of the list is taken; a Call-ID in select_callid is not looked at then.
    if (!contact)
        return static_cast<struct call *>(klist_pop(&line->pending_calls));
    void *call;
    if (line->select_callid)
        call = klist_remove_get(&line->pending_calls, line, pending_call_callid_cmp);
    else
        call = klist_remove_get(&line->pending_calls, contact, pending_call_contact_cmp);
    // Cleared whether or not a call matched, so the number applies to this search only and the
    // next take-back does not inherit it.
    line->select_id = 0;
    return static_cast<struct call *>(call);
}

// ---------------------------------------------------------------------------
// IDLE, IDLE-ERROR, LOGOUT, HW-FAIL

int on_idle_lue_hook_on(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_default()) {
        line_ui_cmd(line, "dial");
        line_ui_cmd(line, "dl");
    } else if (line_dialect_oldui()) {
        line_ui_cmd(line, "dl");
    }
    return 0;
}

int on_idle_lne_disconnect(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_default())
        line_ui_cmd(line, "RSIP");
    else if (line_dialect_oldui())
        line_ui_cmd(line, "FAIL");
    return 0;
}

int on_idle_lne_call_in(void *arg)
{
    struct line *line = as_line(arg);
    ring_phone(line, 1);
    // Both timers are cancelled because line_timer_arm replaces only a pending timer of its own
    // kind; the other one could otherwise still run from an earlier call and fire during this one.
    line_timer_cancel(line, line_incoming_call_noresponse_timeout);
    line_timer_cancel(line, line_incoming_call_noanswer_forward);
    struct alias *alias = line->cur_alias;
    // One of the two timers runs, not both. Forwarding needs type 3 or 4 and a non-empty number:
    // type 3 with an empty forward_number still gets the no-response timer.
    if (alias && (alias->forward_type == 3 || alias->forward_type == 4) &&
        alias->forward_number && *alias->forward_number)
        line_timer_arm(line, unanswer_fw_exp, line_incoming_call_noanswer_forward);
    else
        line_timer_arm(line, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_idle_lne_refresh(void *arg)
{
    line_show_pending_call(as_line(arg));
    return 0;
}

int on_idle_lne_local_ring(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_default()) {
        line_ui_cmd(line, "rg1");
        line_ui_cmd(line, "display TRANSFER FAILED");
    }
    return 0;
}

int on_idle_lne_connect(void *line)
{
    return on_idle_error_lne_connect(line);
}

int on_idle_lue_logout(void *arg)
{
    group_accounts_do(as_line(arg), line_phone->unregister_alias);
    return 0;
}

int on_idle_lne_retrieve(void *arg)
{
    struct line *line = as_line(arg);
    struct line_names names;
    line_take_names(line, &names);
    if (line_dialect_default()) {
        line_cmdf(line, "SCRI PICK UP TO RECONNECT %s", names.number);
        line_ui_cmd(line, "lchold");
    } else if (line_dialect_newui()) {
        line_detail(line, "number: %s\nname: %s\n", names.number, names.name);
    }
    // Armed in every dialect, also in oldui, which gets no word here, so an unanswered reconnect
    // ring ends in lne_local_timeout.
    line_timer_arm(line, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_idle_lue_retrieve(void *arg)
{
    struct line *line = as_line(arg);
    // Sent before the take-back is tried, so it goes out even when on_dial_lue_hold returns -1.
    line_ui_cmd(line, "dial");
    return on_dial_lue_hold(line);
}

int on_registry_fail(void *)
{
    return 0;
}

int on_hw_fail(void *)
{
    return 0;
}

int on_idle_error_lue_hook_on(void *arg)
{
    struct line *line = as_line(arg);
    // In peer-to-peer mode a missing registration does not block calls, so the line gives the same
    // words as in IDLE instead of the busy tone or the login reason.
    if (gi_p2p)
        return on_idle_lue_hook_on(line);
    if (line_dialect_default()) {
        line_ui_cmd(line, "idle");
        line_ui_cmd(line, "bz");
    } else if (line_dialect_newui()) {
        line_detail(line, "reason: NOT LOGIN\n");
    } else {
        line_ui_cmd(line, "hu");
    }
    return 0;
}

int on_idle_error_lne_connect(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_default())
        report_registered(line);
    else if (line_dialect_oldui())
        line_ui_cmd(line, "LOGIN");
    return 0;
}

int on_idle_error_lne_auth(void *arg)
{
    if (line_dialect_default())
        line_ui_cmd(as_line(arg), "AUTH");
    return 0;
}

int on_idle_error_lne_reauth(void *arg)
{
    if (line_dialect_default())
        line_ui_cmd(as_line(arg), "REAUTH");
    return 0;
}

int on_idle_error_lne_errid(void *arg)
{
    if (line_dialect_default())
        line_ui_cmd(as_line(arg), "ERRID");
    return 0;
}

int on_logout_lue_login(void *arg)
{
    struct line *line = as_line(arg);
    // Queues "login" after the walk whatever the single registrations returned; the outcome
    // reaches the line later as events of its own.
    group_accounts_do(line, line_phone->register_alias);
    line_ui_cmd(line, "login");
    return 0;
}

// ---------------------------------------------------------------------------
// DIAL, DIAL-ERROR

int on_dial_lue_hook_off(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_default())
        line_ui_cmd(line, "ss");
    line_show_idle(line);
    // The presented number applies to one dialling only.
    free(line->rpid);
    // Cleared so that the next hang-up, from DIAL or DIAL-ERROR, frees null and not the same text
    // again.
    line->rpid = nullptr;
    return 0;
}

int on_dial_error_lue_hook_off(void *line)
{
    return on_dial_lue_hook_off(line);
}

int on_dial_lue_input(void *arg)
{
    struct line *line = as_line(arg);
    // The invite runs only once dial_number is set. The 1 asks for the cut at the last "#":
    // "1234#" is dialled as "1234", and "12#34#" as "12#34", unless "#" counts as a digit.
    // line_invite_dial_number has already worded a failure, so only -1 is returned here.
    if (line_take_dial_number(line, 1) != 0 || line_invite_dial_number(line) < 0)
        return -1;
    if (line_dialect_default() && gi_virtual_rb_tone)
        line_ui_cmd(line, "wt");
    return 0;
}

int on_dial_lne_disconnect(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_default()) {
        line_ui_cmd(line, "RSIP");
        line_ui_cmd(line, "idle");
        line_ui_cmd(line, "bz");
    } else if (line_dialect_newui()) {
        line_detail(line, "reason: NOT LOGIN\n");
    } else {
        line_ui_cmd(line, "FAIL");
    }
    return 0;
}

int on_dial_lne_refresh(void *arg)
{
    line_show_pending_call(as_line(arg));
    return 0;
}

int on_dial_lne_retrieve(void *arg)
{
    struct line *line = as_line(arg);
    line_ui_cmd(line, "ss");
    line_report_call(line, "number: %s\nname: %s\nduration: %ld");
    line_timer_arm(line, LINE_INDICATION_TONE_MS, lne_indication_tone_timer);
    return 0;
}

int on_dial_lne_call_in(void *arg)
{
    struct line *line = as_line(arg);
    // "idle" goes first, to end the dialling display before the ring words. Unlike
    // on_idle_lne_call_in, no no-answer forward is armed here, whatever the account's forward
    // settings.
    if (line_dialect_default()) {
        line_ui_cmd(line, "idle");
        ring_phone(line, 0);
    }
    line_timer_arm(line, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

int on_dial_error_lne_connect(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_default()) {
        // The handset is already lifted in this state, so the words of on_idle_lue_hook_on follow
        // at once and the user can dial without hanging up first.
        line_ui_cmd(line, "SVRD");
        line_ui_cmd(line, "dial");
        line_ui_cmd(line, "dl");
    } else if (line_dialect_oldui()) {
        line_ui_cmd(line, "LOGIN");
    }
    return 0;
}

int on_dial_lue_transfer(void *arg)
{
    struct line *line = as_line(arg);
    // A transfer needs a held or waiting call to act on. Only the mode is set here; no request is
    // sent yet.
    if (line->pending_calls.count == 0)
        return -1;
    line->transfer_mode = 1;
    return 0;
}

int on_dial_lue_hook_flash(void *line)
{
    return on_dial_lue_hold(line);
}

// Takes a held or waiting call back as the current call: a waiting call is
// answered, a held one re-INVITEd off hold. Also the take-back of IDLE,
// REMOTE-BUSY and CALL-END and of several mode tables.
int on_dial_lue_hold(void *arg)
{
    struct line *line = as_line(arg);
    if (line_dialect_oldui())
        return -1;
    if (line->cur_call) {
        // Taking a call back would put it in place of a call not yet ended.
        kwarn("line %d still has a current call, nothing taken back", line->line_id);
        return -1;
    }
    // This comes after the refusals above because it takes the call off pending_calls; a return
    // between here and line_take_back would leave the call on no list.
    struct call *call = choose_pending_call(line);
    if (!call)
        return -1;
    return line_take_back(line, call, "reinvite falied");
}

int line_resume_call(struct line *line, struct call *call, const char *fail_log)
{
    struct phone *phone = line_phone_of(line);
    // connect and reinvite are handed the line and not the call, so the call must be the current
    // one before either runs.
    line->cur_call = call;
    if (call->flags == CALL_FLAG_WAITING) {
        // A waiting call is answered only now, so its duration starts here. A held call keeps its
        // start_time, and its duration runs on across the hold: started at 1000 and taken back at
        // 1090, it is reported as 90 seconds.
        call->start_time = line_clock();
        line_phone->connect(phone, line);
        return 0;
    }
    if (line_phone->reinvite(phone, line, PHONE_REINVITE_RETRIEVE) != 0) {
        kwarn("%s", fail_log);
        klist_push(&line->pending_calls, call);
        // With cur_call left set, the call would be current and pending at once, and
        // on_dial_lue_hold would refuse every further try.
        line->cur_call = nullptr;
        return -1;
    }
    return 0;
}

int line_take_back(struct line *line, struct call *call, const char *fail_log)
{
    // The words wait for the resume to succeed, so a failed re-INVITE leaves the display as it
    // was.
    if (line_resume_call(line, call, fail_log) != 0)
        return -1;
    if (line_dialect_default())
        line_ui_cmd(line, "ss");
    line_report_call(line, "number: %s\nname: %s\nduration: %ld\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Take-back selection

struct contact *get_contact_by_id(struct line *line)
{
    // The same selection is counted differently in the two modes: select_id 2 asks for account id
    // 3 with gi_mul_svr, whose first contact is taken, and otherwise for contact id 1 of the
    // current account. The lookups get the address of a local copy, so select_id itself stays as
    // it is.
    if (gi_mul_svr) {
        int id = line->select_id + 1;
        struct alias *alias = group_get_alias_by_id(line_group_of(line), &id);
        return alias ? static_cast<struct contact *>(klist_first(&alias->contacts)) : nullptr;
    }
    if (line->cur_alias) {
        int id = line->select_id - 1;
        return alias_get_contact_by_id(line->cur_alias, &id);
    }
    return nullptr;
}

int pending_call_contact_cmp(void *call, void *contact)
{
    // Compares the pointers, not the numbers: the call must refer to the very contact record that
    // get_contact_by_id found.
    return static_cast<struct call *>(call)->contact == contact ? 0 : -1;
}

int pending_call_callid_cmp(void *record, void *arg)
{
    struct call *call = static_cast<struct call *>(record);
    struct line *line = as_line(arg);
    if (!line->select_callid || !call->dialog || !call->dialog->call_id)
        return -1;
    const char *call_id = call->dialog->call_id;
    // Only the length of the dialog's Call-ID is compared, so text after it in select_callid does
    // not matter: "a1b2 x" matches the call "a1b2", while the shorter "a1" does not.
    if (strncmp(line->select_callid, call_id, strlen(call_id)) != 0)
        return -1;
    // A match uses the selection up. Any record compared after this one fails the null test above,
    // so one Call-ID picks at most one call.
    free(line->select_callid);
    line->select_callid = nullptr;
    return 0;
}

int pending_call_ended_cmp(void *call, void *)
{
    return static_cast<struct call *>(call)->remote_ended ? 0 : 1;
}
