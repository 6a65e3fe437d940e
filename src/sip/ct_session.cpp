// ct_session: call-transfer sessions (see ct_session.h): the record, its
// compare callbacks and searches, the session machine with its handlers,
// the NOTIFYs of a received REFER's outcome, and the release timer.
#include "sip/ct_session.h"

#include "app/app.h"
#include "gw_clock.h"
#include "line/line.h"
#include "runtime/klog.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/phone_call.h"
#include "sip/sip_build_call.h"
#include "sip/sip_send.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#define CT_WORD_SIZE 160 // bytes of a "REPLACE %s" word, NUL included

static const char CT_SESSION_TYPE[] = "ct_session";

// --- helpers ---------------------------------------------------------------------

static struct line *session_line(struct ct_session *session)
{
    return static_cast<struct line *>(obj_find_parent(session, "line"));
}

static struct phone *session_phone(struct ct_session *session)
{
    return static_cast<struct phone *>(obj_find_parent(session, "phone"));
}

static struct ktimer *session_timers(struct ct_session *session)
{
    struct app *app = static_cast<struct app *>(obj_find_parent(session, "app"));
    return app ? &app->timers : nullptr;
}

// Release in `ms`: at most one release timer per session.
static void release_in(struct ct_session *session, int ms)
{
    struct ktimer *timers = session_timers(session);
    if (!timers) {
        kwarn("no timer list, transfer session not released");
        return;
    }
    ktimer_reset(timers, ct_session_release_timer, session);
    if (ktimer_set(timers, ms, ct_session_release_timer, session) != 0)
        kwarn("release timer of the transfer session not armed");
}

// Closes the call's media, takes it off its line when it is the line's
// current call, and destroys it: a call that could not be ended in SIP or
// whose far end already ended it.
static void release_locally(struct call *call)
{
    if (!call)
        return;
    call_close_media(call);
    struct line *line = static_cast<struct line *>(obj_find_parent(call, "line"));
    if (line && line->cur_call == call)
        line->cur_call = nullptr;
    call_destroy(call);
}

// Ends a call the session gives up with BYE (or CANCEL); when the request
// cannot be sent the call is released here all the same, so no call with
// open media is left that nothing holds.
static void end_or_release(struct phone *phone, struct call *call,
                           int (*end)(struct phone *, struct call *), const char *what)
{
    if (!call)
        return;
    if (end(phone, call) == 0)
        return;
    kwarn("%s of a transfer call failed, the call is released here", what);
    release_locally(call);
}

// The NOTIFY that reports the outcome of a received REFER on the first
// call's dialog: Event "refer", Subscription-State "terminated" and the
// status line as message fragment. 0, or -1 after a log line.
static int send_notify(struct ct_session *session, const char *fragment)
{
    struct phone *phone = session_phone(session);
    osip_message_t *msg = nullptr;
    if (build_notify_msg(&msg, phone, session->first_call, "refer", "terminated", fragment) != 0) {
        kwarn("build notify message failed!");
        return -1;
    }
    if (sip_send_request(phone, msg, nullptr) != 0) {
        kwarn("notify not sent!");
        osip_message_free(msg);
        return -1;
    }
    return 0;
}

static void raise_line(struct line *line, int event)
{
    if (line)
        sip_line_ops->raise_event(line, event);
}

// Gives a transferred call back to its line. A line that took another
// current call meanwhile keeps that one: the call comes back as a held
// pending call instead. 1 when it became the current call, 0 when pending.
static int give_back_to_line(struct line *line, struct call *call)
{
    if (!line->cur_call || line->cur_call == call) {
        line->cur_call = call;
        return 1;
    }
    klog("line has a current call, transferred call back as held call");
    call->flags = CALL_FLAG_HELD;
    klist_push_back(&line->pending_calls, call);
    return 0;
}

// A text from the network for a word: control characters become blanks.
static void word_safe(char *text)
{
    for (; *text; text++)
        if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7f)
            *text = ' ';
}

// --- handlers, in table order --------------------------------------------------------

static int on_ct_connecting_remote_ringing(void *)
{
    return 0;
}

static int on_ct_connecting_remote_busy(void *object)
{
    struct ct_session *session = static_cast<struct ct_session *>(object);
    struct line *line = session_line(session);
    if (!session->first_call || !line)
        return -1;
    if (send_notify(session, CT_NOTIFY_BUSY) != 0)
        return -1;
    // The call the REFER came on stays with the line.
    give_back_to_line(line, session->first_call);
    session->first_call = nullptr;
    release_in(session, CT_SESSION_RELEASE_MS);
    return 0;
}

static int on_ct_remote_ringing_remote_answer(void *object)
{
    struct ct_session *session = static_cast<struct ct_session *>(object);
    struct line *line = session_line(session);
    struct phone *phone = session_phone(session);
    struct call *call = session->second_call;
    if (!session->first_call || !call || !line)
        return -1;
    if (send_notify(session, CT_NOTIFY_OK) != 0)
        return -1;
    if (phone_ack(phone, call) != 0)
        return -1;
    line->cur_call = call;
    session->second_call = nullptr;
    // A line the far end holds gets the channel enabled by its retrieve.
    phone_init_media(phone, call, 0, line->nm_state == LS_HELD);
    // The new call starts now: the words of the retrieve show its duration.
    call->start_time = gw_wall_seconds();
    raise_line(line, lne_retrieve);
    raise_line(line, lne_refresh);
    release_in(session, CT_SESSION_RELEASE_MS);
    return 0;
}

static int on_ct_connecting_remote_answer(void *object)
{
    on_ct_remote_ringing_remote_answer(object);
    return 0;
}

static int on_ct_connecting_first_call_end(void *object)
{
    struct ct_session *session = static_cast<struct ct_session *>(object);
    struct call *call = session->second_call;
    if (!call)
        return -1;
    session->second_call = nullptr;
    end_or_release(session_phone(session), call, phone_cancel, "CANCEL");
    release_in(session, CT_SESSION_RELEASE_MS);
    return 0;
}

static int on_ct_remote_ringing_first_call_end(void *object)
{
    on_ct_connecting_first_call_end(object);
    return 0;
}

static int on_ct_remote_ringing_remote_busy(void *object)
{
    struct ct_session *session = static_cast<struct ct_session *>(object);
    struct line *line = session_line(session);
    if (!session->first_call || !line)
        return -1;
    struct call *call = session->second_call;
    if (call && call->dialog && call->dialog->remote_uri && call->dialog->remote_uri->url) {
        char word[CT_WORD_SIZE];
        const char *user = call->dialog->remote_uri->url->username;
        snprintf(word, sizeof word, "REPLACE %s", user ? user : "");
        word_safe(word);
        sip_line_ops->ui_cmd(line, word);
    }
    if (send_notify(session, CT_NOTIFY_BUSY) != 0)
        return -1;
    release_in(session, 0);
    raise_line(line, lne_remote_busy);
    return 0;
}

static int on_ct_waiting_notify_failed(void *object);
static int on_ct_waiting_notify_success(void *object);

static int on_ct_waiting_refer_response_success(void *)
{
    return 0;
}

static int on_ct_waiting_refer_response_failed(void *object)
{
    on_ct_waiting_notify_failed(object);
    return 0;
}

static int on_ct_waiting_refer_response_notify_success(void *object)
{
    on_ct_waiting_notify_success(object);
    return 0;
}

static int on_ct_waiting_refer_response_notify_failed(void *object)
{
    on_ct_waiting_notify_failed(object);
    return 0;
}

static int on_ct_waiting_notify_success(void *object)
{
    struct ct_session *session = static_cast<struct ct_session *>(object);
    struct call *call = session->first_call;
    if (!call)
        return -1;
    if (phone_bye(session_phone(session), call) != 0)
        return -1;
    session->first_call = nullptr;
    release_in(session, CT_SESSION_RELEASE_MS);
    return 0;
}

static int on_ct_waiting_notify_failed(void *object)
{
    struct ct_session *session = static_cast<struct ct_session *>(object);
    struct line *line = session_line(session);
    struct call *call = session->first_call;
    if (!call || !line)
        return -1;
    session->first_call = nullptr;
    int current = give_back_to_line(line, call);
    struct call *second = session->second_call;
    session->second_call = nullptr;
    end_or_release(session_phone(session), second, phone_bye, "BYE");
    // Ring the phone back; a line busy with another call shows the held
    // call among its pending calls instead.
    raise_line(line, current ? lne_local_ring : lne_refresh);
    release_in(session, CT_SESSION_RELEASE_MS);
    return 0;
}

static int on_ct_waiting_notify_first_call_end(void *object)
{
    release_in(static_cast<struct ct_session *>(object), CT_SESSION_RELEASE_MS);
    return 0;
}

static int on_ct_waiting_notify_second_call_end(void *object)
{
    struct ct_session *session = static_cast<struct ct_session *>(object);
    struct call *call = session->second_call;
    if (call) {
        session->second_call = nullptr;
        release_locally(call);
    }
    return 0;
}

// --- the machine ---------------------------------------------------------------------

// event, handler, next state
static const struct state_op ct_connecting_op_array[] = {
    {cte_remote_ringing, on_ct_connecting_remote_ringing, ct_remote_ringing},
    {cte_remote_busy, on_ct_connecting_remote_busy, ct_finished},
    {cte_remote_answer, on_ct_connecting_remote_answer, ct_finished},
    {cte_first_call_end, on_ct_connecting_first_call_end, ct_finished},
    {0, nullptr, 0},
};

static const struct state_op ct_remote_ringing_op_array[] = {
    {cte_remote_answer, on_ct_remote_ringing_remote_answer, ct_finished},
    {cte_first_call_end, on_ct_remote_ringing_first_call_end, ct_finished},
    {cte_remote_busy, on_ct_remote_ringing_remote_busy, ct_finished},
    {0, nullptr, 0},
};

static const struct state_op ct_waiting_refer_response_op_array[] = {
    {cte_refer_success, on_ct_waiting_refer_response_success, ct_waiting_notify},
    {cte_refer_failed, on_ct_waiting_refer_response_failed, ct_finished},
    {cte_notify_success, on_ct_waiting_refer_response_notify_success, ct_finished},
    {cte_notify_failed, on_ct_waiting_refer_response_notify_failed, ct_finished},
    {0, nullptr, 0},
};

static const struct state_op ct_waiting_notify_op_array[] = {
    {cte_notify_success, on_ct_waiting_notify_success, ct_finished},
    {cte_notify_failed, on_ct_waiting_notify_failed, ct_finished},
    {cte_first_call_end, on_ct_waiting_notify_first_call_end, ct_finished},
    {cte_second_call_end, on_ct_waiting_notify_second_call_end, ct_waiting_notify},
    {cte_remote_busy, on_ct_waiting_notify_second_call_end, ct_finished},
    {0, nullptr, 0},
};

// state, op array (ct_finished has no rows: every event is refused)
static const struct state_entry ct_session_state_entry[] = {
    {ct_connecting, ct_connecting_op_array},
    {ct_remote_ringing, ct_remote_ringing_op_array},
    {ct_waiting_refer_response, ct_waiting_refer_response_op_array},
    {ct_waiting_notify, ct_waiting_notify_op_array},
    {0, nullptr},
};

const struct state_handle ct_session_state_handle = {ct_session_state_entry, nullptr};

// --- init, create, destroy ---------------------------------------------------------

int ct_session_init(struct ct_session *session, struct line *line)
{
    if (!session)
        return -1;
    memset(session, 0, sizeof(*session));
    obj_header_init(&session->hdr, CT_SESSION_TYPE, line, ct_session_destroy);
    return 0;
}

struct ct_session *ct_session_create(struct line *line)
{
    struct ct_session *session = static_cast<struct ct_session *>(malloc(sizeof(*session)));
    if (!session) {
        kwarn("malloc fail: %m");
        return nullptr;
    }
    ct_session_init(session, line);
    session->hdr.magic = OBJ_MAGIC_CREATE;
    return session;
}

// A call that is also its line's current call belongs to the line as well
// (a role-1 first call): the line releases it.
static void destroy_held_call(struct call *call)
{
    if (!call)
        return;
    struct line *line = static_cast<struct line *>(obj_find_parent(call, "line"));
    if (line && line->cur_call == call)
        return;
    call_destroy(call);
}

int ct_session_destroy(void *record)
{
    struct ct_session *session = static_cast<struct ct_session *>(record);
    if (!session)
        return -1;
    struct ktimer *timers = session_timers(session);
    if (timers)
        obj_cancel_timers(timers, session);
    destroy_held_call(session->first_call);
    destroy_held_call(session->second_call);
    bool heap = session->hdr.magic == OBJ_MAGIC_CREATE;
    memset(session, 0, sizeof(*session));
    if (heap)
        free(session);
    return 0;
}

struct ct_session *ct_session_start(struct line *line, int role, struct call *first,
                                    struct call *second)
{
    if (!line)
        return nullptr;
    struct ct_session *session = ct_session_create(line);
    if (!session)
        return nullptr;
    session->role = role;
    session->first_call = first;
    session->second_call = second;
    if (role == 0) {
        session->state = ct_waiting_refer_response;
        klist_push_back(&line->ct_sessions, session);
    } else {
        session->state = ct_connecting;
        klist_push(&line->ct_sessions, session);
    }
    return session;
}

// --- compare callbacks ------------------------------------------------------------------

int ct_session_cmp_common(void *record, void *other)
{
    return record && record == other ? 0 : 1;
}

int ct_session_cmp_trans(void *record, void *transaction)
{
    struct ct_session *session = static_cast<struct ct_session *>(record);
    if (!session || !transaction)
        return 1;
    if (session->first_call && call_search_inv_trans_cmp(session->first_call, transaction) == 0)
        return 0;
    if (session->second_call && call_search_inv_trans_cmp(session->second_call, transaction) == 0)
        return 0;
    return 1;
}

static int session_cmp_calls(struct ct_session *session, void *key, klist_cmp_fn cmp)
{
    if (!session || !key)
        return 1;
    if (session->first_call && cmp(session->first_call, key) == 0)
        return 0;
    if (session->second_call && cmp(session->second_call, key) == 0)
        return 0;
    return 1;
}

int ct_session_cmp_dialog_uac(void *record, void *response)
{
    return session_cmp_calls(static_cast<struct ct_session *>(record), response,
                             call_dialog_uac_cmp);
}

int ct_session_cmp_dialog_uas(void *record, void *request)
{
    return session_cmp_calls(static_cast<struct ct_session *>(record), request,
                             call_dialog_uas_cmp);
}

int ct_session_cmp_call(void *record, void *call)
{
    return session_cmp_calls(static_cast<struct ct_session *>(record), call, call_simple_cmp);
}

// --- searches -------------------------------------------------------------------------------

// The first session of a line of the phone, groups and lines in list order,
// that `cmp` matches with the key.
static struct ct_session *search_sessions(struct phone *phone, void *key, klist_cmp_fn cmp)
{
    if (!phone || !key)
        return nullptr;
    for (struct klist_node *g = phone->groups.head; g; g = g->next) {
        struct group *group = static_cast<struct group *>(g->element);
        for (struct klist_node *l = group->lines.head; l; l = l->next) {
            struct line *line = static_cast<struct line *>(l->element);
            void *found = klist_search_ex(&line->ct_sessions, key, cmp);
            if (found)
                return static_cast<struct ct_session *>(found);
        }
    }
    return nullptr;
}

struct ct_session *phone_search_ct_session_by_transaction(struct phone *phone,
                                                          osip_transaction_t *tr)
{
    return search_sessions(phone, tr, ct_session_cmp_trans);
}

struct ct_session *phone_search_ct_session_by_dialog_uac(struct phone *phone,
                                                         osip_message_t *answer)
{
    return search_sessions(phone, answer, ct_session_cmp_dialog_uac);
}

struct ct_session *phone_search_ct_session_by_dialog_uas(struct phone *phone,
                                                         osip_message_t *request)
{
    return search_sessions(phone, request, ct_session_cmp_dialog_uas);
}

struct ct_session *phone_search_ct_session_by_call(struct phone *phone, struct call *call)
{
    return search_sessions(phone, call, ct_session_cmp_call);
}

// --- events -----------------------------------------------------------------------------------

int ct_session_raise_event(struct ct_session *session, int event)
{
    if (!session)
        return -1;
    return state_proc_event(&ct_session_state_handle, event, &session->state, session);
}

int ct_session_refer_success(struct ct_session *session)
{
    return ct_session_raise_event(session, cte_refer_success);
}

int ct_session_refer_failed(struct ct_session *session)
{
    return ct_session_raise_event(session, cte_refer_failed);
}

int ct_session_notify_result(struct ct_session *session, int status)
{
    if (status == 200)
        return ct_session_raise_event(session, cte_notify_success);
    if (status >= 400 && status <= 499)
        return ct_session_raise_event(session, cte_notify_failed);
    return -1;
}

int ct_session_first_call_end(struct ct_session *session)
{
    if (!session)
        return -1;
    struct call *call = session->first_call;
    int result = ct_session_raise_event(session, cte_first_call_end);
    // The phone hung up: the session, not the idle line, holds the call now.
    struct line *line = session_line(session);
    if (line && call && session->first_call == call && line->cur_call == call)
        line->cur_call = nullptr;
    return result;
}

int ct_session_first_call_bye(struct ct_session *session)
{
    if (!session)
        return -1;
    int result = ct_session_raise_event(session, cte_first_call_end);
    // A session whose transferred call is gone before its state takes that
    // event (our REFER not yet answered) can never finish: it is released.
    if (result != 0 && session->state != ct_finished)
        release_in(session, CT_SESSION_RELEASE_MS);
    struct call *call = session->first_call;
    if (!call)
        return result;
    session->first_call = nullptr;
    struct line *line = session_line(session);
    if (line && line->cur_call == call) {
        // The call the REFER came on is the line's call too: the line ends it
        // as any call its far end ends; what the line kept is released here.
        raise_line(line, lne_call_end);
        if (line->cur_call != call)
            return result;
    }
    release_locally(call);
    return result;
}

int ct_session_second_call_bye(struct ct_session *session)
{
    if (!session)
        return -1;
    int result = ct_session_raise_event(session, cte_second_call_end);
    struct call *call = session->second_call;
    if (call) {
        session->second_call = nullptr;
        release_locally(call);
    }
    return result;
}

int ct_session_second_call_failed(struct ct_session *session)
{
    if (!session)
        return -1;
    int result = ct_session_raise_event(session, cte_remote_busy);
    struct call *call = session->second_call;
    if (call) {
        session->second_call = nullptr;
        release_locally(call);
    }
    return result;
}

int ct_session_transaction_ended(struct phone *phone, osip_transaction_t *tr)
{
    struct ct_session *session = phone_search_ct_session_by_transaction(phone, tr);
    if (!session || !session->second_call || session->second_call->inv_trans != tr)
        return 0;
    call_forget_transaction(session->second_call, tr);
    if (session->state != ct_connecting && session->state != ct_remote_ringing)
        return 0;
    klog("no final answer from the transfer target, taken as 408");
    ct_session_second_call_failed(session);
    return 1;
}

int ct_session_forget_transaction(void *record, void *transaction)
{
    struct ct_session *session = static_cast<struct ct_session *>(record);
    osip_transaction_t *tr = static_cast<osip_transaction_t *>(transaction);
    if (session && session->first_call)
        call_forget_transaction(session->first_call, tr);
    if (session && session->second_call)
        call_forget_transaction(session->second_call, tr);
    return 0;
}

// --- release ------------------------------------------------------------------------------------

int ct_session_release_timer(void *record)
{
    struct ct_session *session = static_cast<struct ct_session *>(record);
    struct phone *phone = session_phone(session);
    struct call *first = session->first_call;
    struct call *second = session->second_call;
    session->first_call = session->second_call = nullptr;
    end_or_release(phone, first, phone_bye, "BYE");
    end_or_release(phone, second, phone_bye, "BYE");
    struct line *line = session_line(session);
    if (!line || klist_delete_ex(&line->ct_sessions, session, ct_session_cmp_common) != 0) {
        kwarn("transfer session not on its line");
        ct_session_destroy(session);
    }
    return 0;
}

// --- accessors --------------------------------------------------------------------------------------

int ct_session_get_role(struct ct_session *session)
{
    return session ? session->role : -1;
}

struct call *ct_session_get_first_call(struct ct_session *session)
{
    return session ? session->first_call : nullptr;
}

struct call *ct_session_get_second_call(struct ct_session *session)
{
    return session ? session->second_call : nullptr;
}
