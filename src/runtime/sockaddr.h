// sockaddr: turns a configured peer text into an IPv4 socket address. The line
// set-up uses the result to tell an IP peer from a local socket path.
#ifndef GW_RUNTIME_SOCKADDR_H
#define GW_RUNTIME_SOCKADDR_H

#include <netinet/in.h>

#define SOCKADDR_DEFAULT_PORT 5060

// `text` is a dotted IPv4 address, optionally ":port" (decimal as atoi reads
// it, modulo 65536; 5060 when absent). Fills `addr` (which the caller clears)
// and returns 0, or -1 when the address part is not a dotted address (the
// port may already be filled then, the family is not).
int parse_sockaddr_in(const char *text, struct sockaddr_in *addr);

#endif
