// line_phone: the phone's operations that the line handlers call, through
// one table (line_int.h), and the records above a line that they need: the
// phone, the group and the application's timer list.
#include "line/line.h"
#include "line/line_int.h"

#include "app/app.h"
#include "gw_clock.h"
#include "runtime/klog.h"
#include "sip/call.h"
#include "sip/call_media.h"
#include "sip/group.h"
#include "sip/incoming_invite.h"
#include "sip/phone.h"
#include "sip/phone_call.h"
#include "sip/register.h"

// In the order of the fields of struct line_phone_ops.
const struct line_phone_ops line_phone_calls = {
    phone_invite,               // invite
    phone_connect,              // connect
    phone_unanswer,             // unanswer
    phone_bye,                  // bye
    phone_cancel,               // cancel
    phone_ack,                  // ack
    phone_reinvite,             // reinvite
    phone_refer,                // refer
    phone_dtmf,                 // dtmf
    forward_process,            // forward
    phone_init_media,           // init_media
    phone_init_t38_media,       // init_t38_media
    phone_set_channel_info,     // set_channel_info
    phone_set_t38_channel_info, // set_t38_channel_info
    phone_enable_media,         // enable_media
    phone_disable_media,        // disable_media
    phone_close_media,          // close_media
    alias_register,             // register_alias
    alias_unregister,           // unregister_alias
    phone_enable_media_conf,    // enable_media_conf
    phone_flashhook,            // flashhook
};

const struct line_phone_ops *line_phone = &line_phone_calls;
time_t (*line_clock)(void) = gw_wall_seconds;

void line_set_phone_ops(const struct line_phone_ops *ops)
{
    line_phone = ops ? ops : &line_phone_calls;
}

struct phone *line_phone_of(struct line *line)
{
    return static_cast<struct phone *>(obj_find_parent(line, "phone"));
}

struct group *line_group_of(struct line *line)
{
    return static_cast<struct group *>(obj_find_parent(line, "group"));
}

struct ktimer *line_timers(struct line *line)
{
    struct app *app = static_cast<struct app *>(obj_find_parent(line, "app"));
    return app ? &app->timers : nullptr;
}

void line_drop_call(struct line *line)
{
    struct call *call = line->cur_call;
    if (!call)
        return;
    line_phone->close_media(line_phone_of(line), call);
    line->cur_call = nullptr;
    call_destroy(call);
}

// A request that could not end the call leaves it in place (phone_call.h);
// the line cannot keep it, or the next call would take its place unended.
static void line_end_call(struct line *line, int (*end)(struct phone *, struct call *),
                          const char *what)
{
    struct call *call = line->cur_call;
    if (!call)
        return;
    if (end(line_phone_of(line), call) == 0) {
        if (line->cur_call == call)
            line->cur_call = nullptr;
        return;
    }
    kwarn("%s failed, the call is released here", what);
    line_drop_call(line);
}

void line_cancel_call(struct line *line)
{
    line_end_call(line, line_phone->cancel, "CANCEL");
}

void line_bye_call(struct line *line)
{
    line_end_call(line, line_phone->bye, "BYE");
}
