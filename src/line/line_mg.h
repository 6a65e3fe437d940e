// line_mg: a line's link to the media daemon. It keeps a watch connection
// open to notice the daemon going away, makes and replaces the line's
// media-gateway client, and links again 1000 ms after a failure or a break.
// The client itself belongs to mgcli; the codec list built from its formats
// to the line's SDP module.
#ifndef GW_LINE_LINE_MG_H
#define GW_LINE_LINE_MG_H

#include "line/line.h"
#include "mg/mgcli.h"
#include "runtime/ksock.h"

#define LINE_MG_RELINK_MS 1000       // delay of every link attempt [ms]
#define LINE_MG_WATCH_PATH "/tmp/.mg_cli0" // local name of every watch socket

// List-walk callback over a group's lines (arg: the application's timer
// list): arms line_connect_mg_timer for the line after 1000 ms; 0.
int line_connect_mg(void *line, void *timers);
// A connected stream descriptor to the media-gateway address, or -1. The
// address reads as the client reads it (mg_addr_parse); a Unix socket is
// first bound to "/tmp/.mg_cli0".
int create_mg_socket(const char *addr, int type);

// Ends the line's link for good: the relink timer, the watch connection and
// the client (every session of it). For a line being destroyed.
void line_disconnect_mg(struct line *line);

#endif
