// line: one record per telephone port of the gateway; the unit of call
// control. It owns its current and pending calls, its transfer sessions and
// its codec context, and holds the link to the line controller (line_ui) and
// to the media daemon (line_mg). The SIP side of a call belongs to phone_*;
// the rows of the state tables come with the line handlers.
#ifndef GW_LINE_LINE_H
#define GW_LINE_LINE_H

#include "runtime/klist.h"
#include "runtime/obj.h"
#include "runtime/state.h"

#include <sys/socket.h>

struct alias;
struct call;
struct ct_session;
struct group;
struct line_ops;
struct line_taken_back;
struct mg_info;
struct mgcli;
struct osip_rfc3264;

#define LINE_UI_DETAIL_SIZE 512 // bytes of ui_detail, NUL included

// Line states: the value of nm_state. Keep in step with line_state_cmd_array.
enum line_state_id {
    LS_IDLE = 0,                    // on hook, an account of the group is registered
    LS_IDLE_IN_HELD = 1,            // mode 4: on hook after the far end took a flashed call back
    LS_IDLE_ERROR = 2,              // on hook, no account registered; the initial state
    LS_DIAL = 3,                    // off hook with dial tone, collecting a number
    LS_DIAL_ERROR = 4,              // off hook while no account is registered
    LS_DIALING = 5,                 // INVITE sent, waiting for a provisional answer
    LS_REMOTE_BUSY = 6,             // outgoing call failed, waiting for hang-up
    LS_REMOTE_RINGING = 7,          // the far end rings (180)
    LS_REMOTE_IN_PROG = 8,          // early media (183, or 180 with SDP)
    LS_CONNECTED = 9,               // the current call is established
    LS_CALL_END = 10,               // the far end ended the call, waiting for hang-up
    LS_RINGING = 11,                // an incoming call alerts the phone
    LS_HOLDING = 12,                // the user put the call on hold
    LS_HELD = 13,                   // the far end put the call on hold
    LS_CT_DIAL = 14,                // first call held, collecting a transfer target
    LS_CT_WAITING = 15,             // target entered, waiting for the 2 s window
    LS_CONF_WAITING = 16,           // mode 2 tables only; nothing enters it
    LS_CT_FAILED = 17,              // a transfer failed, the phone is rung back
    LS_LOCAL_CONF = 18,             // local three-way conference
    LS_LOGOUT = 19,                 // accounts logged out, waiting for ":login"
    LS_REFERRING = 20,              // mode 4 tables only; nothing enters it
    LS_RETRIEVING = 21,             // on hook while a call is offered back
    LS_START_IN_PROGRESS = 22,      // mode 2 with newui: until the first registration result
    LS_REGISTRY_FAIL = 23,          // mode 2: registration of the group failed
    LS_HELD_ON_DIALING = 24,        // hold SDP or hold while DIALING
    LS_HELD_ON_REMOTE_RINGING = 25, // the same while REMOTE-RINGING
    LS_HW_FAIL = 26,                // the controller reported the PSTN line missing
    LINE_STATE_COUNT = 27
};

// Line events: lue_* come from the line controller's words (or the line's own
// 0 ms timers), lne_* from the SIP side and the line's timers.
enum line_event_id {
    lue_hook_on = 0,
    lue_hook_off = 1,
    lue_hook_flash = 2,
    lue_hold = 3,
    lue_transfer = 4,
    lue_transfer_ex = 5,
    lue_blind_transfer = 6,
    lue_input = 7,
    lue_conf = 8,
    lue_reserved9 = 9,
    lue_login = 10,
    lue_logout = 11,
    lue_t38 = 12,
    lue_keep_hold = 13,
    lue_keep_reject = 14,
    lue_keep_wait = 15,
    lue_drop_answer = 16,
    lue_hold_answer = 17,
    lue_retrieve = 18,
    lue_dnd = 19,
    lue_hw_fail = 20,
    lue_hw_ok = 21,
    lne_timeout = 22,
    lne_refresh = 23,
    lne_connect = 24,
    lne_disconnect = 25,
    lne_call_in = 26,
    lne_call_end = 27,
    lne_remote_busy = 28,
    lne_reserved29 = 29,
    lne_reserved30 = 30,
    lne_remote_ringing = 31,
    lne_remote_in_prog = 32,
    lne_remote_answer = 33,
    lne_reserved34 = 34,
    lne_reserved35 = 35,
    lne_held = 36,
    lne_held_timer = 37,
    lne_retrieve = 38,
    lne_retrieve_fail = 39,
    lne_reinvite_fail = 40,
    lne_ct_wt_timeout = 41,
    lne_local_ring = 42,
    lne_local_timeout = 43,
    lne_conf_success = 44,
    lne_conf_fail = 45,
    lne_auth = 46,
    lne_reauth = 47,
    lne_errid = 48,
    lne_invite_fail = 49,
    lne_caller_drop = 50,
    lne_registry_fail = 51,
    lne_noanswer_forward = 52,
    LINE_EVENT_COUNT = 53
};

// Kind of the link to the line controller (set by line_connect_ui).
enum line_ui_kind {
    LINE_UI_NONE = 0,    // not linked (yet, or the link could not be opened)
    LINE_UI_CONSOLE = 1, // standard input and output
    LINE_UI_UDP = 2,     // IPv4 datagram socket connected to ui_addr
    LINE_UI_UNIX = 3     // local datagram socket bound to ui_path, peer ui_addr
};

struct line {
    struct obj_header hdr;      // "line", owner is the group
    struct call *cur_call;      // the current call, owned; null when none
    struct alias *cur_alias;    // account of the line's calls, not owned
    int nm_state;               // enum line_state_id; written only by the step
    int transfer_mode;          // 0 none, 1 transfer being set up, 2 conference REFER sent
    int ring_type;              // ring cadence of the current incoming call
    int ui_fd;                  // line-controller link; -1 when none; 0 on the console
    int mg_fd;                  // media-gateway watch connection; -1 when none
    int select_id;              // 0, or 1-4 chosen by "hf1".."hf4", ":retrieve1".."4"
    int fail_status;            // SIP status of the last failure answer to our INVITE
    struct osip_rfc3264 *codec_ctx; // codec negotiation context, owned
    char *input;                // last non-command text from the controller
    char *dial_number;          // the number being called
    char *transfer_target;      // transfer target as entered in CT-DIAL
    char *mg_addr;              // media-gateway address
    char *ui_addr;              // controller path or IPv4 "a.b.c.d[:port]"; null = console
    char *ui_path;              // path of the line's own local socket
    char *rpid;                 // caller number for the next INVITE ("RPID")
    char *select_callid;        // console-phone mode: Call-ID prefix typed after hd/hf/:retrieve
    struct mgcli *mg_client;    // media-gateway client, owned
    struct mg_info *gateway_info; // borrowed from mg_client
    struct klist pending_calls; // call: waiting, held, conference member (order matters)
    struct klist ct_sessions;   // ct_session started by this line
    char ui_detail[LINE_UI_DETAIL_SIZE]; // newui: detail lines for the next STATE message
    int t38_enable;             // 1 when T.38 is enabled on the line
    int line_id;                // 1-based line number
    int reject_code;            // status for rejecting a ringing call; 0 = default
    int call_count;             // calls ever created on the line

    // Link details kept by line_ui (after the fields every module names).
    int ui_kind;                        // enum line_ui_kind
    int ui_eof;                         // console: end of input seen, reading stopped
    struct sockaddr_storage ui_peer;    // where words go; the only accepted sender
    socklen_t ui_peer_len;              // 0 when words go to the connected peer
    struct klist ui_backlog;            // send_buf: words waiting while the controller is busy

    // Mode 4: the call that the far end's take-back ended, which the next
    // INVITE may name to be answered at once (line_mode4.cpp); owned.
    struct line_taken_back *taken_back;
};

// State texts of the newui STATE message, {state, text}, ended by {-1, null}.
struct line_state_cmd {
    int state;
    const char *text;
};
extern const struct line_state_cmd line_state_cmd_array[];

// The six machines; line_state_handle points at the one every line runs
// (default_line_state_handle until the start-up picks the "mode" tables).
extern const struct state_handle default_line_state_handle;
extern const struct state_handle mode1_line_state_handle;
extern const struct state_handle mode2_line_state_handle;
extern const struct state_handle mode3_line_state_handle;
extern const struct state_handle mode4_line_state_handle;
extern const struct state_handle mode5_line_state_handle;
extern const struct state_handle *line_state_handle;
// The line machine's operations that the SIP side calls through its seam
// (sip/line_ops.h); the start-up binds them.
extern const struct line_ops line_machine_ops;
// Points line_state_handle at the tables of "mode" 1..5, or at the default
// tables for any other value (gi_mode_tables at start-up).
void line_use_mode_tables(int mode);

// Clears the record, fills the header, sets the initial state (START-IN-PROGRESS
// with newui and mode 2, else IDLE-ERROR), both descriptors -1, makes the codec
// context and the two lists. -1 after "rfc3264 init error!".
int line_init(struct line *line, struct group *group);
// Heap line owned by `group`. Ends the program (status -1) when memory runs
// out; returns null, with nothing left allocated, when the codec context
// cannot be made: the caller treats that as a failed configuration.
struct line *line_create(struct group *group);
// Destroy callback of the group's line list: -1 for null, else releases the
// calls, sessions, texts and codec context and frees a heap line. Does not
// close the descriptors (the socket registry owns them).
int line_destroy(void *line);
// klist_do walk callback: raises *(int *)event on the line through
// line_state_handle; always 0 so the walk reaches every line.
int line_change_state(void *line, void *event);
// Raises `event` on the line through line_state_handle; the step's result
// (0 taken, -1 refused or declined).
int line_raise_event(struct line *line, int event);
// Text of a state for the STATE message, "UNKNOWN" for a state without one.
const char *line_state_text(int state);

// Search predicates for klist_search over a group's lines: 0 is a match.
int line_search_idle(void *line, void *key);
int line_search_error_idle(void *line, void *key);
int line_search_default_and_idle(void *line, void *line_number);
int match_idle_line_by_id(void *line, void *line_number);
int line_search_trans_cmp(void *line, void *transaction);
int line_search_dialog_uac(void *line, void *response);
int line_search_dialog_uas(void *line, void *request);
int line_search_replaces(void *line, void *replaces);
int line_search_notin_dial(void *line, void *key);

// Accumulators for klist_do; `choice` is a struct line ** starting at null.
// Always 0 so the walk visits every line.
int line_search_idle2(void *line, void *choice);
int line_search_min_pending(void *line, void *choice);

#include "line/line_ui.h"

#endif
