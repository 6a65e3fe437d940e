// sockaddr: turns a configured peer text into an IPv4 socket address (the
// line set-up uses the result to tell an IP peer from a local socket path),
// and binds the program's own local sockets in the one safe way.
#ifndef GW_RUNTIME_SOCKADDR_H
#define GW_RUNTIME_SOCKADDR_H

#include <netinet/in.h>
#include <sys/un.h>

#define SOCKADDR_DEFAULT_PORT 5060

// `text` is a dotted IPv4 address, optionally ":port" (decimal as atoi reads
// it, modulo 65536; 5060 when absent). Fills `addr` (which the caller clears)
// and returns 0, or -1 when the address part is not a dotted address (the
// port may already be filled then, the family is not).
int parse_sockaddr_in(const char *text, struct sockaddr_in *addr);

// Makes room for one of our local sockets at `host_path` (already mapped
// under the root): a socket file left there by an earlier run is removed,
// anything else is left alone. 0, or -1 when a file that is not a socket is
// in the way.
int sockaddr_unix_clear_stale(const char *host_path);
// Binds `fd` to `sun` under a private umask, so the socket file is ours
// alone. 0, or -1 with errno from bind.
int sockaddr_unix_bind_private(int fd, const struct sockaddr_un *sun);

#endif
