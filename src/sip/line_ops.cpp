// line_ops: the seam to the line machine (see line_ops.h).
#include "sip/line_ops.h"

static struct line *no_line_create(struct group *)
{
    return nullptr;
}

static int no_line_destroy(void *)
{
    return -1;
}

static int no_line_raise_event(struct line *, int)
{
    return -1;
}

static int no_line_walk(void *, void *)
{
    return 0;
}

static int no_line_ui_cmd(struct line *, const char *)
{
    return -1;
}

static int no_line_match(void *, void *)
{
    return 1;
}

static sdp_message_t *no_line_sdp_with_call(struct line *, struct call *)
{
    return nullptr;
}

static void no_line_show(struct line *) {}

static int no_line_cdr(char *buf, const char *, const char *, const char *, long, long)
{
    if (buf)
        buf[0] = '\0';
    return 0;
}

static int no_line_cdr_1(struct line *, const char *, const char *, const char *, long, long)
{
    return 0;
}

static const char *no_call_name(struct call *)
{
    return "";
}

static sdp_message_t *no_line_sdp(struct line *)
{
    return nullptr;
}

static sdp_message_t *no_hold_sdp(sdp_message_t *)
{
    return nullptr;
}

static int no_line_register_state(char *buf, const char *)
{
    if (buf)
        buf[0] = '\0';
    return 0;
}

// In the order of the fields of struct line_ops.
static const struct line_ops no_line_ops = {
    no_line_create,         // create
    no_line_destroy,        // destroy
    no_line_raise_event,    // raise_event
    no_line_walk,           // change_state
    no_line_ui_cmd,         // ui_cmd
    no_line_walk,           // connect_ui
    no_line_walk,           // connect_mg
    no_line_match,          // search_idle
    no_line_match,          // search_trans_cmp
    no_line_match,          // search_error_idle
    no_line_match,          // search_default_and_idle
    no_line_match,          // match_idle_by_id
    no_line_walk,           // search_idle2
    no_line_walk,           // search_min_pending
    no_line_sdp_with_call,  // create_sdp_with_call
    no_line_show,           // show_pending_call
    no_line_cdr,            // build_cdr
    no_line_cdr_1,          // build_cdr_1
    no_call_name,           // call_user_name
    no_call_name,           // call_display_name
    no_line_match,          // search_dialog_uac
    no_line_sdp,            // create_sdp
    no_line_sdp,            // create_t38_sdp
    no_hold_sdp,            // create_hold_sdp
    no_line_register_state, // build_register_state
};

const struct line_ops *sip_line_ops = &no_line_ops;

void sip_set_line_ops(const struct line_ops *ops)
{
    sip_line_ops = ops ? ops : &no_line_ops;
}
