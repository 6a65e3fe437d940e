// ct_session: call-transfer sessions (see ct_session.h). The record, its
// compare callbacks and the searches are here; the session's machine is
// still a stand-in: every event is refused, so a session stays in the state
// it was made in until its line ends it.
#include "sip/ct_session.h"

#include "line/line.h"
#include "runtime/klog.h"
#include "sip/call.h"
#include "sip/group.h"
#include "sip/phone.h"

#include <cstdlib>
#include <cstring>

// --- compare callbacks --------------------------------------------------------

static int session_has_trans(struct ct_session *session, osip_transaction_t *tr)
{
    return (session->first_call && session->first_call->inv_trans == tr) ||
           (session->second_call && session->second_call->inv_trans == tr);
}

int ct_session_cmp_trans(void *session, void *transaction)
{
    if (!session || !transaction)
        return 1;
    return session_has_trans(static_cast<struct ct_session *>(session),
                             static_cast<osip_transaction_t *>(transaction))
               ? 0
               : 1;
}

int ct_session_cmp_dialog_uac(void *record, void *response)
{
    struct ct_session *session = static_cast<struct ct_session *>(record);
    if (!session || !response)
        return 1;
    if (session->first_call && call_dialog_uac_cmp(session->first_call, response) == 0)
        return 0;
    if (session->second_call && call_dialog_uac_cmp(session->second_call, response) == 0)
        return 0;
    return 1;
}

int ct_session_cmp_call(void *record, void *call)
{
    struct ct_session *session = static_cast<struct ct_session *>(record);
    if (!session || !call)
        return 1;
    return session->first_call == call || session->second_call == call ? 0 : 1;
}

// --- init, create, destroy ----------------------------------------------------

int ct_session_init(struct ct_session *session, struct line *line)
{
    if (!session)
        return -1;
    memset(session, 0, sizeof(*session));
    obj_header_init(&session->hdr, "ct_session", line, ct_session_destroy);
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

// A call the session holds that is also its line's current call (the call a
// received REFER came on) belongs to the line: the line destroys it.
static void session_call_destroy(struct call *call)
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
    session_call_destroy(session->first_call);
    session_call_destroy(session->second_call);
    session->first_call = session->second_call = nullptr;
    if (session->hdr.magic == OBJ_MAGIC_CREATE)
        free(session);
    return 0;
}

// --- searches -----------------------------------------------------------------

// The first session of a line of the phone that the predicate matches.
static struct ct_session *phone_search_ct_session(struct phone *phone, void *key,
                                                  klist_cmp_fn cmp)
{
    if (!phone || !key)
        return nullptr;
    for (struct group *g = static_cast<struct group *>(klist_first(&phone->groups)); g;
         g = static_cast<struct group *>(klist_next(&phone->groups, g))) {
        for (struct line *l = static_cast<struct line *>(klist_first(&g->lines)); l;
             l = static_cast<struct line *>(klist_next(&g->lines, l))) {
            void *found = klist_search_ex(&l->ct_sessions, key, cmp);
            if (found)
                return static_cast<struct ct_session *>(found);
        }
    }
    return nullptr;
}

struct ct_session *phone_search_ct_session_by_dialog_uac(struct phone *phone,
                                                         osip_message_t *answer)
{
    return phone_search_ct_session(phone, answer, ct_session_cmp_dialog_uac);
}

struct ct_session *phone_search_ct_session_by_call(struct phone *phone, struct call *call)
{
    return phone_search_ct_session(phone, call, ct_session_cmp_call);
}

struct ct_session *phone_search_ct_session_by_transaction(struct phone *phone,
                                                          osip_transaction_t *tr)
{
    return phone_search_ct_session(phone, tr, ct_session_cmp_trans);
}

// --- operations -----------------------------------------------------------------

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

int ct_session_raise_event(struct ct_session *session, int event)
{
    if (session)
        klog("transfer session event %d refused: no session machine yet", event);
    return -1;
}

int ct_session_refer_success(struct ct_session *session)
{
    return ct_session_raise_event(session, cte_refer_success);
}

int ct_session_refer_failed(struct ct_session *session)
{
    return ct_session_raise_event(session, cte_refer_failed);
}

int ct_session_first_call_end(struct ct_session *session)
{
    return ct_session_raise_event(session, cte_first_call_end);
}
