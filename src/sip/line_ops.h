// line_ops: the seam between the SIP user agent and the line machine. The
// line lies above the SIP side (it holds calls and transfer sessions and
// places its calls through the phone), yet the SIP side must make a group's
// lines, raise line events, send words to the line controller, choose the
// line an incoming call rings, have the line make an offer or a record for
// a call, and find the line of an answer to our INVITE. It does so
// only through this table, which the start-up fills with the line machine's
// operations (app_bind_seams). Until then every operation is a harmless
// "no line" stand-in: no line is made and nothing is raised or sent.
// Keep in step with line_machine_ops in line/line.cpp.
#ifndef GW_SIP_LINE_OPS_H
#define GW_SIP_LINE_OPS_H

#include "sip/sipstack.h"

struct call;
struct group;
struct line;

struct line_ops {
    // A heap line owned by the group, or null (line_create).
    struct line *(*create)(struct group *group);
    // Destroy callback of a group's lines (line_destroy).
    int (*destroy)(void *line);
    // Raises a line event; 0 taken, -1 refused (line_raise_event).
    int (*raise_event)(struct line *line, int event);
    // klist_do form: raises *(int *)event on the line; 0 (line_change_state).
    int (*change_state)(void *line, void *event);
    // Queues a word for the line controller; 0 or -1 (line_ui_cmd).
    int (*ui_cmd)(struct line *line, const char *text);
    // klist_do callbacks of the start-up: the controller link (arg the socket
    // registry) and the media-gateway link (arg the timer list); 0
    // (line_connect_ui, line_connect_mg).
    int (*connect_ui)(void *line, void *registry);
    int (*connect_mg)(void *line, void *timers);
    // klist_search predicates, 0 is a match: an idle line; the line whose
    // current call has the INVITE transaction (line_search_idle,
    // line_search_trans_cmp).
    int (*search_idle)(void *line, void *key);
    int (*search_trans_cmp)(void *line, void *transaction);
    // The admission of an incoming INVITE: an IDLE or IDLE-ERROR line; the
    // IDLE or IDLE-IN-HELD line whose line_id is *(int *)number (the default
    // line, the Request-URI's "port"); klist_do accumulators, `choice` a
    // struct line ** starting at null: the idle line with the fewest calls,
    // the line with the fewest pending calls (line_search_error_idle,
    // line_search_default_and_idle, match_idle_line_by_id, line_search_idle2,
    // line_search_min_pending).
    int (*search_error_idle)(void *line, void *key);
    int (*search_default_and_idle)(void *line, void *number);
    int (*match_idle_by_id)(void *line, void *number);
    int (*search_idle2)(void *line, void *choice);
    int (*search_min_pending)(void *line, void *choice);
    // The line's offer for an incoming call without SDP, new and the
    // caller's, or null (line_create_sdp_with_call).
    sdp_message_t *(*create_sdp_with_call)(struct line *line, struct call *call);
    // Refreshes the pending-call indication (line_show_pending_call).
    void (*show_pending_call)(struct line *line);
    // Call-detail records: the newui INFO message into `buf`
    // (LINE_UI_CCP_SIZE bytes) and the default-dialect word into gs_buffer;
    // each gives its length (build_cdr, build_cdr_1).
    int (*build_cdr)(char *buf, const char *direction, const char *number, const char *name,
                     long start, long duration);
    int (*build_cdr_1)(struct line *line, const char *direction, const char *number,
                       const char *name, long start, long duration);
    // The far end of a call as the words show it, safe for a word; "" when
    // none (call_get_user_name, call_get_display_name).
    const char *(*call_user_name)(struct call *call);
    const char *(*call_display_name)(struct call *call);
    // The line whose current call's dialog matches the answer as UAC
    // (line_search_dialog_uac).
    int (*search_dialog_uac)(void *line, void *response);
    // The offers of the calls the phone places, new and the caller's, or
    // null (line_create_sdp, line_create_t38_sdp, line_create_hold_sdp; see
    // line/line_sdp.h).
    sdp_message_t *(*create_sdp)(struct line *line);
    sdp_message_t *(*create_t38_sdp)(struct line *line);
    sdp_message_t *(*create_hold_sdp)(sdp_message_t *stored);
    // The newui register-state message into `buf` (LINE_UI_CCP_SIZE bytes);
    // its length (build_register_state).
    int (*build_register_state)(char *buf, const char *state);
};

// The operations in force: the stand-ins until sip_set_line_ops.
extern const struct line_ops *sip_line_ops;
// Binds the line machine's operations; null puts the stand-ins back.
void sip_set_line_ops(const struct line_ops *ops);

#endif
