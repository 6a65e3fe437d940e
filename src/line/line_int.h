// line_int: what the line modules share among themselves and the few
// operations of other subsystems they call before those subsystems publish
// a header for them. Not for use outside src/line.
#ifndef GW_LINE_LINE_INT_H
#define GW_LINE_LINE_INT_H

#include "line/line.h"

struct klist;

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
