// call_media: the media side of a call: its channel on the line's
// media-gateway client and the connection addresses its SDP names. Today it
// holds only the resolution of an SDP connection host; the channels come
// with the call-media work.
#ifndef GW_SIP_CALL_MEDIA_H
#define GW_SIP_CALL_MEDIA_H

#include <netinet/in.h>

struct alias;
struct phone;

// Resolves an SDP connection (or registration) host to a dotted address:
// 0 with *addr set, -1 (address 0.0.0.0) when it cannot be resolved. A
// ":port" after the host is cut off in place.
int sdp_c_addr_resolver(struct phone *phone, char *host, struct in_addr *addr,
                        struct alias *alias);

#endif
