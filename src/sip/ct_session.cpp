// ct_session: call-transfer sessions (see ct_session.h). The record, its
// destroy and the search by call are built; the machine's operations below
// them stand in for the transfer work and refuse every event.
#include "sip/ct_session.h"

#include "line/line.h"
#include "sip/call.h"
#include "sip/group.h"
#include "sip/phone.h"

#include <cstdlib>
#include <cstring>

int ct_session_init(struct ct_session *session, struct line *line)
{
    if (!session)
        return -1;
    memset(session, 0, sizeof *session);
    obj_header_init(&session->hdr, "ct_session", line, ct_session_destroy);
    return 0;
}

struct ct_session *ct_session_create(struct line *line)
{
    struct ct_session *session = static_cast<struct ct_session *>(malloc(sizeof *session));
    if (!session)
        return nullptr;
    ct_session_init(session, line);
    session->hdr.magic = OBJ_MAGIC_CREATE;
    return session;
}

int ct_session_destroy(void *record)
{
    struct ct_session *session = static_cast<struct ct_session *>(record);
    if (!session)
        return -1;
    if (session->first_call)
        call_destroy(session->first_call);
    if (session->second_call)
        call_destroy(session->second_call);
    session->first_call = session->second_call = nullptr;
    if (session->hdr.magic == OBJ_MAGIC_CREATE)
        free(session);
    return 0;
}

static int session_has_call(void *record, void *call)
{
    struct ct_session *session = static_cast<struct ct_session *>(record);
    return call && (session->first_call == call || session->second_call == call) ? 0 : 1;
}

struct ct_session *phone_search_ct_session_by_call(struct phone *phone, struct call *call)
{
    if (!phone || !call)
        return nullptr;
    for (struct klist_node *g = phone->groups.head; g; g = g->next) {
        struct group *group = static_cast<struct group *>(g->element);
        for (struct klist_node *l = group->lines.head; l; l = l->next) {
            struct line *line = static_cast<struct line *>(l->element);
            void *found = klist_search_ex(&line->ct_sessions, call, session_has_call);
            if (found)
                return static_cast<struct ct_session *>(found);
        }
    }
    return nullptr;
}

struct ct_session *phone_search_ct_session_by_dialog_uac(struct phone *, osip_message_t *)
{
    return nullptr;
}

int ct_session_get_role(struct ct_session *)
{
    return -1;
}

struct call *ct_session_get_first_call(struct ct_session *)
{
    return nullptr;
}

struct call *ct_session_get_second_call(struct ct_session *)
{
    return nullptr;
}

int ct_session_refer_success(struct ct_session *)
{
    return -1;
}

int ct_session_refer_failed(struct ct_session *)
{
    return -1;
}

int ct_session_first_call_end(struct ct_session *)
{
    return -1;
}
