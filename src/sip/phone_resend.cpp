// phone_resend: what the re-send records (net/resend.h) need from the phone:
// its two lists, the timer list, the send path's serialisation and queue,
// the padded SDP parse for an ACK's body, and the call an ACK belongs to
// with its media. Bound once by phone_init.
#include "sip/phone.h"

#include "app/app.h"
#include "line/line.h"
#include "net/resend.h"
#include "runtime/options.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/sdp_ops.h"
#include "sip/sip_adapt.h"
#include "sip/sip_int.h"
#include "sip/sip_send.h"

static struct klist *phone_resend_list(struct app *app)
{
    return &app->phone.resend_list;
}

static struct klist *phone_rerecv_list(struct app *app)
{
    return &app->phone.rerecv_list;
}

static struct ktimer *phone_timers(struct app *app)
{
    return &app->timers;
}

static int phone_resend_serialise(osip_message_t *msg, char **text)
{
    return osip_message_to_str_route(msg, text, gi_disable_route_field);
}

// An ACK's body takes the padded parse every outside SDP takes, bound as it
// is: its failures are the re-send records' own.
static_assert(SDP_PARSE_NO_RECORD == RESEND_SDP_NO_RECORD && SDP_PARSE_BAD == RESEND_SDP_BAD,
              "the SDP parse and the re-send records name its failures alike");

static void *phone_ack_call(struct app *app, osip_message_t *ack)
{
    return phone_search_call_by_dialog_uas(&app->phone, ack);
}

static int phone_call_facts(void *record)
{
    struct call *call = static_cast<struct call *>(record);
    struct line *line = static_cast<struct line *>(obj_find_parent(call, "line"));
    int facts = 0;
    if (line && line->cur_call == call)
        facts |= RESEND_CALL_CURRENT;
    if (call->i_sdp_flag)
        facts |= RESEND_CALL_OFFERED;
    if (line && line->nm_state == LS_HELD)
        facts |= RESEND_CALL_HELD;
    return facts;
}

// Media that waited for the ACK: from the stored local description, or,
// when the ACK carries the far end's answer to our 200's offer, from a
// local description made anew for that answer (the call takes it over as
// its remote description).
static int phone_call_start_media(void *record, sdp_message_t *answer)
{
    struct call *call = static_cast<struct call *>(record);
    struct phone *phone = static_cast<struct phone *>(obj_find_parent(call, "phone"));
    if (answer) {
        if (call->remote_sdp)
            sdp_message_free(call->remote_sdp);
        call->remote_sdp = answer;
    }
    // A call whose 200 answered a T.38 offer starts fax media, as the 200
    // itself does when no STUN server makes the media wait for the ACK.
    if (!answer && call->t38_flag)
        return phone_init_t38_media(phone, call, 1, 0);
    return phone_init_media(phone, call, answer ? 0 : 1, 0);
}

// In the order of struct resend_ops.
static const struct resend_ops phone_resend_ops = {
    phone_resend_list,      phone_rerecv_list,      phone_timers,
    phone_resend_serialise, msg_send,               sdp_text_parse_to,
    phone_ack_call,         phone_call_facts,       phone_call_start_media,
};

void phone_resend_bind(void)
{
    resend_set_ops(&phone_resend_ops);
}
