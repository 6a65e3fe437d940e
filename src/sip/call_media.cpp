// call_media: the media side of a call (see call_media.h).
#include "sip/call_media.h"

#include "runtime/klog.h"

#include <arpa/inet.h>
#include <cstring>

// Only a dotted address is taken until the call-media work lands; a name
// leaves the address at 0.0.0.0.
int sdp_c_addr_resolver(struct phone *, char *host, struct in_addr *addr, struct alias *)
{
    if (!host || !addr)
        return -1;
    char *colon = strchr(host, ':');
    if (colon)
        *colon = '\0';
    if (inet_pton(AF_INET, host, addr) == 1)
        return 0;
    klog("get server domain %s error!", host);
    addr->s_addr = 0;
    return -1;
}
