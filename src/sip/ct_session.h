// ct_session: one call transfer followed to its end, kept on its line's
// ct_sessions. Role 0: the line sent the REFER (blind or attended transfer)
// and waits for its answer and the far end's NOTIFY; role 1: the agent
// received a REFER and calls the target itself, reporting the outcome to
// the referrer with NOTIFY. The session owns its two calls (their owner
// field stays the line) and its release timer; the line owns the session.
// The SIP callbacks and the line raise the session's events through the
// operations below; the session acts on the SIP side through the phone's
// call requests and tells the line through the line seam.
#ifndef GW_SIP_CT_SESSION_H
#define GW_SIP_CT_SESSION_H

#include "runtime/obj.h"
#include "runtime/state.h"
#include "sip/sipstack.h"

struct call;
struct line;
struct phone;

#define CT_SESSION_RELEASE_MS 2000 // [ms] from the end of a transfer to its release

// Fragments of the NOTIFY that reports a received REFER's outcome.
#define CT_NOTIFY_OK "SIP/2.0 200 OK\r\n"
#define CT_NOTIFY_BUSY "SIP/2.0 480 Remote Busy\r\n"

// Session states: the value of ct_session.state.
enum ct_session_state_id {
    ct_finished = 1,               // over: every event is refused until the release
    ct_waiting_refer_response = 2, // role 0 start: our REFER waits for its answer
    ct_waiting_notify = 3,         // our REFER was accepted; waiting for the result NOTIFY
    ct_remote_ringing = 5,         // role 1: the target rings
    ct_connecting = 6              // role 1 start: the INVITE to the target is out
};

// Session events.
enum ct_session_event_id {
    cte_refer_success = 0,   // 2xx to the line's REFER
    cte_refer_failed = 1,    // final failure of the line's REFER
    cte_remote_ringing = 2,  // 180 or 183 for the second call
    cte_remote_busy = 3,     // failure answer for the second call
    cte_remote_answer = 4,   // 200 for the second call
    cte_first_call_end = 5,  // the first call ended (BYE, or the user hung up in HELD)
    cte_second_call_end = 6, // BYE received on the second call
    cte_notify_success = 7,  // refer NOTIFY with status 200
    cte_notify_failed = 8    // refer NOTIFY with a status from 400 to 499
};

struct ct_session {
    struct obj_header hdr;    // "ct_session", owner is the line
    int role;                 // 0 the line sent the REFER; 1 the agent received it
    struct call *first_call;  // owned: the transferred call / the call the REFER came on
    struct call *second_call; // owned, or null: the consultation call / the call to the target
    int state;                // enum ct_session_state_id
};

// The machine of every session (no state-change callback).
extern const struct state_handle ct_session_state_handle;

// --- record --------------------------------------------------------------------

// Clears the record and fills the header (magic 0xABCD); 0, -1 for null.
int ct_session_init(struct ct_session *session, struct line *line);
// A heap session owned by the line (magic 0xDCBA), or null when memory runs
// out. The creator sets role, calls and state.
struct ct_session *ct_session_create(struct line *line);
// Destroy callback of a line's ct_sessions: cancels the session's release
// timer, destroys both calls (their media is not closed here) except a call
// that is also its line's current call (a role-1 first call: the line owns
// it too and releases it), frees a heap record. -1 for null, else 0.
int ct_session_destroy(void *session);
// A session made by the line or for a received REFER: role 0 starts in
// ct_waiting_refer_response at the tail of the line's ct_sessions, role 1
// in ct_connecting at the head. The session owns both calls from now on.
// Null (nothing changed) when memory runs out.
struct ct_session *ct_session_start(struct line *line, int role, struct call *first,
                                    struct call *second);

// Compare callbacks, 0 is a match: the same record; either call's inv_trans
// is the transaction; either call has a dialog that matches the answer as
// UAC / the request as UAS (the first call is tried first); the call is one
// of the two.
int ct_session_cmp_common(void *session, void *other);
int ct_session_cmp_trans(void *session, void *transaction);
int ct_session_cmp_dialog_uac(void *session, void *response);
int ct_session_cmp_dialog_uas(void *session, void *request);
int ct_session_cmp_call(void *session, void *call);

// --- searches over the sessions of every line of the phone -------------------

// The session of which a call has this INVITE transaction.
struct ct_session *phone_search_ct_session_by_transaction(struct phone *phone,
                                                          osip_transaction_t *tr);
// The session of which a call's dialog matches the answer as UAC.
struct ct_session *phone_search_ct_session_by_dialog_uac(struct phone *phone,
                                                         osip_message_t *answer);
// The session of which a call's dialog matches the request as UAS.
struct ct_session *phone_search_ct_session_by_dialog_uas(struct phone *phone,
                                                         osip_message_t *request);
// The session holding the call as its first or second call.
struct ct_session *phone_search_ct_session_by_call(struct phone *phone, struct call *call);

// --- events ------------------------------------------------------------------------
// Each steps the session's machine; 0 when the event was taken, -1 when it
// was refused (or the session is null). A handler may end or hand over a
// call: the raiser looks again at what the session holds afterwards.

int ct_session_raise_event(struct ct_session *session, int event);
// The answer to the line's REFER.
int ct_session_refer_success(struct ct_session *session);
int ct_session_refer_failed(struct ct_session *session);
// A refer NOTIFY's fragment status: 200 success, 400-499 failure, any other
// status nothing (-1).
int ct_session_notify_result(struct ct_session *session, int status);
// The user hung up while the line's current call is the session's first
// call: cte_first_call_end; the line no longer holds that call as its
// current call (the session ends it at its release).
int ct_session_first_call_end(struct ct_session *session);
// A BYE received on the first call: cte_first_call_end, then the first call
// is released (media closed, destroyed, first_call cleared). When it was
// also its line's current call the line hears lne_call_end first and the
// call is released here only if the line kept it.
int ct_session_first_call_bye(struct ct_session *session);
// A BYE received on the second call: cte_second_call_end; a second call
// the session still holds afterwards (the event refused) is released here.
int ct_session_second_call_bye(struct ct_session *session);
// The second call failed (a 4xx not re-sent, 5xx, 6xx, or its INVITE ended
// without a final answer): cte_remote_busy, then the second call is
// released (media closed, destroyed) when the session still holds it.
int ct_session_second_call_failed(struct ct_session *session);
// An ended INVITE transaction (kill_transaction): a session's second call
// whose INVITE ended without a final answer failed as by 408. Its
// transaction is forgotten first. 1 when a session took it, else 0.
int ct_session_transaction_ended(struct phone *phone, osip_transaction_t *tr);
// klist_do callback over a line's ct_sessions: the calls forget a
// transaction that is being freed. Always 0.
int ct_session_forget_transaction(void *session, void *transaction);

// Timer callback of the release: BYE on the calls the session still holds,
// then the session leaves its line's ct_sessions and is destroyed. 0.
int ct_session_release_timer(void *session);

// A session's role (0: we sent the REFER; -1 for null) and its calls.
int ct_session_get_role(struct ct_session *session);
struct call *ct_session_get_first_call(struct ct_session *session);
struct call *ct_session_get_second_call(struct ct_session *session);

#endif
