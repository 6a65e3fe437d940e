// relay: the client of the relay tunnel, with a socket-like interface: a
// client is created for a socket type, configured with options, bound through
// the relay server, and then carries datagrams. Failures are reported as a
// last-error number read after a -1 (22 invalid, 13 auth refused, 110
// time-out, 32 closed by the server, 33 malformed, 11 nothing to deliver, 25
// not established, or a system error number).
#ifndef GW_NET_RELAY_H
#define GW_NET_RELAY_H

#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

#define RELAY_OPT_TIMEOUT 1
#define RELAY_OPT_2 2
#define RELAY_OPT_SERVER 3
#define RELAY_OPT_USER 4
#define RELAY_OPT_PASSWD 5
#define RELAY_OPT_ENCRYPT 6
#define RELAY_OPT_UDP_EXT1 7
#define RELAY_OPT_BIND_EXT1 8

struct relay;

struct relay *relay_socket(int family, int type, int protocol);
// `value`: a pointer to an int for options 1, 2, 6, 7 and 8, to an IPv4
// socket address for option 3, and the text itself (copied; null clears) for
// options 4 (user) and 5 (password).
int relay_setopt(struct relay *relay, int option, const void *value);
int relay_bind(struct relay *relay, const struct sockaddr *addr, socklen_t addr_len);
int relay_get_last_error(struct relay *relay);
int relay_close(struct relay *relay);
int relay_sendto(struct relay *relay, const void *data, size_t len, int flags,
                 const struct sockaddr *to, socklen_t to_len);
int relay_recvfrom(struct relay *relay, void *buf, size_t size, int flags,
                   struct sockaddr *from, socklen_t *from_len);
int relay_getsockname(struct relay *relay, struct sockaddr *addr, socklen_t *addr_len);
int relay_socket_no(struct relay *relay);
int relay_keepalive(struct relay *relay);

#endif
