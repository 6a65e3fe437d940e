// Stand-in for the STUN client's answer check until the client is built: no
// datagram counts as a STUN answer, so every one goes on to the SIP parse.
// The STUN client deletes this file when it lands.
#include "net/stun_answer.h"

int stun_check_answer(struct phone *, const char *, int, const struct sockaddr_in *,
                      struct stun_answer *)
{
    return STUN_NOT_STUN;
}
