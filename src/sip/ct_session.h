// ct_session: one call transfer followed to its end, kept on its line's
// ct_sessions. Role 0: the line sent the REFER; role 1: the agent received a
// REFER and calls the target itself. The session owns its two calls; the
// line owns the session. The record and its searches are built; its
// machine and release timer come with the transfer work: until then every
// event raised on a session is refused.
#ifndef GW_SIP_CT_SESSION_H
#define GW_SIP_CT_SESSION_H

#include "runtime/obj.h"
#include "sip/sipstack.h"

struct call;
struct line;
struct phone;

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
    cte_first_call_end = 5,  // the first call ended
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

// Clears the record and fills the header (magic 0xABCD); 0, -1 for null.
int ct_session_init(struct ct_session *session, struct line *line);
// A heap session owned by the line (magic 0xDCBA), or null when memory runs
// out. The creator sets role, calls and state.
struct ct_session *ct_session_create(struct line *line);
// Destroy callback of a line's ct_sessions: destroys both calls (their media
// is not closed here), except a call that is still its line's current call,
// which the line destroys; frees a heap record. -1 for null, else 0.
int ct_session_destroy(void *session);

// Compare callbacks, 0 is a match: either call's inv_trans is the
// transaction; either call has a dialog that matches the answer as UAC.
int ct_session_cmp_trans(void *session, void *transaction);
int ct_session_cmp_dialog_uac(void *session, void *response);
// The given call is one of the session's two.
int ct_session_cmp_call(void *session, void *call);

// The transfer session holding `call` as its first or second call, over the
// sessions of every line of the phone; null when none.
struct ct_session *phone_search_ct_session_by_call(struct phone *phone, struct call *call);

// The transfer session whose first or second call's dialog matches the
// answer as UAC, over every line of the phone; null when none.
struct ct_session *phone_search_ct_session_by_dialog_uac(struct phone *phone,
                                                         osip_message_t *answer);
// The session whose first or second call has this INVITE transaction.
struct ct_session *phone_search_ct_session_by_transaction(struct phone *phone,
                                                          osip_transaction_t *tr);

// A session's role (0: we sent the REFER) and its calls.
int ct_session_get_role(struct ct_session *session);
struct call *ct_session_get_first_call(struct ct_session *session);
struct call *ct_session_get_second_call(struct ct_session *session);
// Steps the session's machine with an event (enum ct_session_event_id); 0
// when the event was taken, -1 when refused. The caller must look again at
// what the session holds afterwards: a handler may have ended a call.
int ct_session_raise_event(struct ct_session *session, int event);
// Steps the session's machine by the answer to its REFER (cte_refer_success,
// cte_refer_failed); 0 when the event was taken, -1 when refused.
int ct_session_refer_success(struct ct_session *session);
int ct_session_refer_failed(struct ct_session *session);
// Steps the session's machine by the end of its first call
// (cte_first_call_end); 0 taken, -1 refused.
int ct_session_first_call_end(struct ct_session *session);

#endif
