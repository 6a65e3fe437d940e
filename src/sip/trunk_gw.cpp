// trunk_gw: trusted gateways of an account (see trunk_gw.h).
#include "sip/trunk_gw.h"

#include <cstdlib>
#include <cstring>

int trunk_gw_destroy(void *entry)
{
    if (entry == nullptr)
        return -1;
    free(entry);
    return 0;
}

int trunk_gw_cmp(void *entry, void *source)
{
    const char *gw = (const char *)entry;
    const char *src = (const char *)source;
    if (gw == nullptr || src == nullptr || gw[0] == '\0')
        return -1;
    size_t n = strlen(gw);
    if (gw[n - 1] == '.')
        // A network: the source address starts with these whole octets.
        return strncmp(src, gw, n) == 0 ? 0 : -1;
    if (strchr(gw, ':') != nullptr)
        // One address and port.
        return strcmp(src, gw) == 0 ? 0 : -1;
    // One address on any port: the address must end where the entry does.
    if (strncmp(src, gw, n) != 0)
        return -1;
    return src[n] == '\0' || src[n] == ':' ? 0 : -1;
}
