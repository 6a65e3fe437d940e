// line_ui: the line-controller protocol of a line: the link (console, UDP or
// local datagram socket), the reader that turns the controller's words into
// line events and the writer. The texts a line sends about its calls belong
// to line_report.h; which handler sends which word to the line handlers.
#ifndef GW_LINE_LINE_UI_H
#define GW_LINE_LINE_UI_H

#include <cstddef>

struct call;
struct klist;
struct ksock;
struct line;

#define LINE_UI_WORD_MAX 254     // characters of a word the controller reads whole
#define LINE_UI_CCP_SIZE 512     // bound of a whole CCP/1.0 message [bytes, NUL included]
#define LINE_UI_STATE_BODY 512   // bound of a STATE body [bytes]
#define LINE_UI_INFO_BODY 256    // bound of an INFO body [bytes]
#define LINE_UI_PATH_MAX 107     // longest socket path (a Unix address holds 108 with NUL)
#define LINE_UI_FIRST_MSG_SIZE 64 // bound of the first newui STATE message [bytes]

// Dialects, the values of gi_old_ui.
#define LINE_UI_DEFAULT 0
#define LINE_UI_OLDUI 1
#define LINE_UI_NEWUI 2

// Opens the line's link from ui_addr (none: console), sends the first message
// and registers the descriptor with `registry` (a struct klist * of ksock).
// klist_do walk callback over a group's lines. A line whose link cannot be
// opened logs "socket create error!" and stays unlinked (its words are
// dropped); the result is 0 all the same so that the other lines are linked.
int line_connect_ui(void *line, void *registry);
// IPv4 "a.b.c.d[:port]": a socket of `type` connected to it. Otherwise a local
// socket of `type` bound to `own_path` (under a private umask; a stale file is
// removed only when it is a socket). The descriptor, or -1.
int create_ui_socket(const char *address, int type, const char *own_path);
// Queues `text` (plus its NUL) for the controller; the caller may reuse its
// buffer at once. Control characters are blanked and an over-long word is cut
// (newui keeps the line breaks of its messages). 0, or -1 when the line has
// no link or the datagram could not be queued.
int line_ui_cmd(struct line *line, const char *text);


// Acts on one word from the controller (already NUL-terminated in `text`,
// which is changed: its newlines become blanks unless it is a "MSG" word).
// 0, or -1 when "dtmf" arrives without a current call.
int line_ui_process(struct line *line, char *text);
// "DISPATCH <n>": with the option "dispatch", 1-5 raise lue_keep_hold ..
// lue_hold_answer; nothing otherwise.
void process_dispatch(struct line *line, const char *text);

// Copies outside text (SIP user parts, display names, INFO and MESSAGE
// bodies) for a word: control characters (CR, LF, NUL, ...) become blanks and
// the copy is cut to fit `size` (NUL included). Returns `dst`.
char *line_ui_safe_text(char *dst, size_t size, const char *src);

#endif
