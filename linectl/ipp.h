// ipp: linectl's end of the line-controller link, one record per line: the
// datagram socket bound to "/tmp/.ippui%d" and its peer "/tmp/.ippui_cli%d",
// the receive path (datagram split into lines, the word table that turns
// sip-agent's words into FXO events, the words acted on here), the send path
// with its failure path, and the status keys written to the store. The FXO
// states that act on the events are fxo_idle's and the call states'.
#ifndef LINECTL_IPP_H
#define LINECTL_IPP_H

#include <sys/socket.h>
#include <sys/un.h>

struct fxo_channel;

enum {
    IPP_RECV_MAX = 1024,   // one datagram is read up to this [bytes]
    IPP_LINE_MAX = 255,    // a line reaching this many characters is dropped
    IPP_RECV_TRIES = 6,    // receive attempts while nothing is waiting
    IPP_SEND_TRIES = 6,    // send attempts while the socket is busy
    IPP_SEND_MAX = 1023,   // longest text unix_write sends [bytes]
    IPP_COMMANDS = 17      // rows of COMMAND
};

struct ipp_callback {
    struct fxo_channel *ch;
    struct sockaddr_un peer; // "/tmp/.ippui_cli%d" under the root
    socklen_t peer_len;
    int sock;                // bound to "/tmp/.ippui%d"
    int failing;             // 1 while the failed-send path runs
};

// One word of sip-agent that becomes an FXO event; the argument of the event
// is the text after the prefix.
struct ipp_command {
    const char *prefix;
    int len;
    const char *event;
};

extern const struct ipp_command COMMAND[IPP_COMMANDS];

struct ipp_callback *callback_create(struct fxo_channel *ch, const char *path);
// Takes a link down again (a line whose creation failed after the link).
void callback_destroy(struct ipp_callback *cb);
// Binds the line's socket and registers it; the descriptor or -1.
int ipp_callback_init(struct ipp_callback *cb, const char *path);
// With sock -1 makes a socket; binds it to `path` (the system's name) after
// removing a stale socket file there. The descriptor, or -1.
int unix_datagram_sock_create(int sock, const char *path);

void ipp_info_callback(void *cb, int mask, int fd);
// Acts on one line from sip-agent (modified in place).
void process_ipp_info(struct fxo_channel *ch, char *line);
// Sends text (length bytes) and a newline to sip-agent; bytes sent or -1.
int unix_write(struct fxo_channel *ch, const char *text, int length);

void handle_SVRD_info(struct fxo_channel *ch);
void handle_RSIP_info(struct fxo_channel *ch);

// Splits received bytes into lines: at each newline, a line counting only up
// to its first NUL; text after the last newline is a line of its own; a line
// reaching IPP_LINE_MAX characters is dropped ("FAILED") up to its newline.
// Each line goes to `fn` as a NUL-terminated, writable text. Gives the number
// of lines handed on.
typedef void (*ipp_line_fn)(void *arg, char *line);
int ipp_split_lines(const char *data, int len, ipp_line_fn fn, void *arg);

// The same split over a stream ("/etc/ipin"), where a line may straddle two
// reads: the splitter keeps a line until its newline arrives.
struct line_splitter {
    char line[IPP_LINE_MAX + 1];
    int n;    // characters collected
    int cut;  // after a NUL: bytes are skipped up to the newline
    int drop; // the line grew too long: dropped up to the newline
};
// Feeds received bytes: each complete line goes to `fn`; a line without its
// newline yet stays in the splitter. Gives the number of lines handed on.
int ipp_split_feed(struct line_splitter *sp, const char *data, int len, ipp_line_fn fn, void *arg);

#endif
