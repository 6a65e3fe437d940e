// line_int: what the line modules share among themselves: the callbacks
// they hand to the state machine, the socket registry and the timer list,
// and a few helpers. Not for use outside src/line (its unit tests aside).
#ifndef GW_LINE_LINE_INT_H
#define GW_LINE_LINE_INT_H

#include "line/line.h"

struct klist;
struct ksock;

// line.cpp: state-change callback of the six handles: newui sends the
// STATE message.
void line_send_state(void *line);

// line_ui.cpp: socket-registry callbacks of a line's link; the socket's
// user is the line.
void ui_trans_send(struct ksock *sock);
void ui_trans_recv(struct ksock *sock);
void ui_trans_error(struct ksock *sock);

// line_mg.cpp: the relink timer callback (0 when the line is linked and the
// timer ends, 1 to run again after 1000 ms) and the callbacks of the watch
// connection in the socket registry.
int line_connect_mg_timer(void *line);
void mg_trans_send(struct ksock *sock);
void mg_trans_recv(struct ksock *sock);
void mg_trans_error(struct ksock *sock);

// The socket registry of the application that owns the line, or null when
// the line has no application above it.
struct klist *line_registry(struct line *line);

// Codec negotiation context of a line (made in line_init, freed in
// line_destroy): 0 or -1.
int line_codec_ctx_new(struct line *line);
void line_codec_ctx_free(struct line *line);

// Writes one log line for a word crossing the link; the digits of key and
// DTMF words are masked (they may be a password being keyed in).
const char *line_ui_log_text(const char *text, char *out, int size);

#endif
