// mg_conn: reading a media-gateway address and opening a stream connection
// to the media daemon. Used by the client's control and session connections
// and by the line's watch connection, so all three read an address alike.
#ifndef GW_MG_CONN_H
#define GW_MG_CONN_H

#include <netinet/in.h>
#include <sys/un.h>

#define MG_DEFAULT_PORT 6221   // TCP port when the address gives none
#define MG_UNIX_PATH_MAX 107   // longest Unix path a socket address holds [chars]
#define MG_TCP_LINGER 5        // lingering on close of a TCP connection [s]

enum mg_addr_kind {
    MG_ADDR_UNIX = 1,
    MG_ADDR_TCP = 2,
};

struct mg_addr {
    int kind;                 // enum mg_addr_kind
    char path[MG_UNIX_PATH_MAX + 1]; // Unix: the path as the system names it
    struct sockaddr_in sin;   // TCP: address and port
};

// Reads an address text: "unix:" and a path; "tcp:" and an IPv4 address;
// any other text holding "/" is a Unix path; anything else an IPv4 address.
// An IPv4 address is four decimal numbers 0-255 joined by ".", then the end
// or ":" and a decimal port 1-65535 (default 6221). A Unix path that is empty
// or longer than 107 characters is refused. 0, or -1 (not logged).
int mg_addr_parse(const char *text, struct mg_addr *addr);

// Opens a stream connection to the address text. With `bind_path` (a Unix
// path as the system names it) a Unix socket is first bound there, after a
// stale socket file of that name is removed; a file there that is not a
// socket is left alone and the bind fails. A Unix peer is trusted only when
// it runs as our own user or root. The connect waits at most
// mg_io_timeout_ms. The connected descriptor, or -1 with the failure logged
// ("socket create error:%s", "socket bind error:%s", "connect error:%s").
int mg_connect(const char *text, const char *bind_path);

#endif
