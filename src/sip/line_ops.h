// line_ops: the seam between the SIP user agent and the line machine. The
// line lies above the SIP side (it holds calls and transfer sessions and
// places its calls through the phone), yet the SIP side must make a group's
// lines, raise line events and send words to the line controller. It does so
// only through this table, which the start-up fills with the line machine's
// operations (app_bind_seams). Until then every operation is a harmless
// "no line" stand-in: no line is made and nothing is raised or sent.
// Keep in step with line_machine_ops in line/line.cpp.
#ifndef GW_SIP_LINE_OPS_H
#define GW_SIP_LINE_OPS_H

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
    // The newui register-state message into `buf` (LINE_UI_CCP_SIZE bytes);
    // its length (build_register_state).
    int (*build_register_state)(char *buf, const char *state);
};

// The operations in force: the stand-ins until sip_set_line_ops.
extern const struct line_ops *sip_line_ops;
// Binds the line machine's operations; null puts the stand-ins back.
void sip_set_line_ops(const struct line_ops *ops);

#endif
