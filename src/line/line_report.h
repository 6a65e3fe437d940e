// line_report: the texts a line sends about its calls: the CCP/1.0 messages
// of the newui dialect, the call-detail records, the account and
// pending-call reports, and the caller names those texts carry. The link
// that carries them belongs to line_ui.
#ifndef GW_LINE_LINE_REPORT_H
#define GW_LINE_LINE_REPORT_H

struct call;
struct line;

// CCP/1.0 builders of the newui dialect. `buf` holds at least
// LINE_UI_CCP_SIZE bytes. The result is the length of the text written.
int build_ccp_message(char *buf, const char *name, const char *body);
int build_state_message(char *buf, const char *state, const char *detail);
int build_cdr(char *buf, const char *direction, const char *number, const char *name,
              long start, long duration);
int build_register_state(char *buf, const char *state);

// Default-dialect call-detail record ("I"/"O") into gs_buffer; its length.
int build_cdr_1(struct line *line, const char *direction, const char *number,
                const char *name, long start, long duration);
// Account (mul-svr) or number (mul-num) index for reports, or -1.
int get_line_id(struct line *line);
// "LINE%d <word> <number>" for the account of the current call, or nothing.
void report_used_alias_state(struct line *line, const char *word, const char *number);
// klist_do walk callback over pending calls (`line` is the struct line *): 0.
int show_pending_call(void *call, void *line);
// Refreshes the pending-call indication of the line for its dialect.
void line_show_pending_call(struct line *line);

// Caller names for the words; each result is safe to put into a word (no
// control characters, at most 255 characters). The display names live in a
// buffer of each function that the next call overwrites.
const char *call_get_display_name(struct call *call);
const char *call_get_user_name(struct call *call);
const char *line_get_display_name(struct line *line);
const char *line_get_user_name(struct line *line);

#endif
