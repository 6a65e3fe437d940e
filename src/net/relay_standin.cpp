// Stand-in relay client: a client can be made and configured, but binding
// through a relay server always fails with last error 22, so a start-up with
// "relay-server" tries every server and then ends. The relay client replaces
// this file.
#include "net/relay.h"

#include <cerrno>
#include <cstdlib>

// Keeps one error code per client and opens no socket. relay_socket allocates the struct, later
// calls write the code into it, relay_get_last_error reads it back and relay_close frees the
// block. A null client is accepted throughout: nothing is written, and every call on it but
// relay_close reports an error.
struct relay {
    int last_error;
};

struct relay *relay_socket(int family, int type, int protocol)
{
    (void)type;
    (void)protocol;
    if (family != AF_INET)
        return nullptr;
    // calloc zeroes the struct, so last_error reads 0 until a call fails. Null here means that
    // memory ran out.
    return static_cast<struct relay *>(calloc(1, sizeof(struct relay)));
}

int relay_setopt(struct relay *relay, int option, const void *value)
{
    (void)value;
    if (relay == nullptr)
        return -1;
    // Both ends of the range are accepted. The value is never read, so even a null one passes, and
    // success wipes an earlier error.
    if (option < RELAY_OPT_TIMEOUT || option > RELAY_OPT_BIND_EXT1) {
        relay->last_error = EINVAL;
        return -1;
    }
    relay->last_error = 0;
    return 0;
}

int relay_bind(struct relay *relay, const struct sockaddr *addr, socklen_t addr_len)
{
    (void)addr;
    (void)addr_len;
    if (relay != nullptr)
        relay->last_error = EINVAL;
    return -1;
}

int relay_get_last_error(struct relay *relay)
{
    return relay != nullptr ? relay->last_error : EINVAL;
}

int relay_close(struct relay *relay)
{
    // free accepts null, so closing a null client also returns 0.
    free(relay);
    return 0;
}

int relay_sendto(struct relay *relay, const void *data, size_t len, int flags,
                 const struct sockaddr *to, socklen_t to_len)
{
    (void)data;
    (void)len;
    (void)flags;
    (void)to;
    (void)to_len;
    if (relay != nullptr)
        relay->last_error = ENOTTY; // 25: not established
    return -1;
}

int relay_recvfrom(struct relay *relay, void *buf, size_t size, int flags,
                   struct sockaddr *from, socklen_t *from_len)
{
    (void)buf;
    (void)size;
    (void)flags;
    (void)from;
    (void)from_len;
    if (relay != nullptr)
        relay->last_error = ENOTTY;
    return -1;
}

int relay_getsockname(struct relay *relay, struct sockaddr *addr, socklen_t *addr_len)
{
    (void)addr;
    (void)addr_len;
    if (relay != nullptr)
        relay->last_error = EINVAL;
    return -1;
}

int relay_socket_no(struct relay *relay)
{
    (void)relay;
    return -1;
}

int relay_keepalive(struct relay *relay)
{
    if (relay != nullptr)
        relay->last_error = ENOTTY;
    return -1;
}
