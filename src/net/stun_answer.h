// stun_answer: what the SIP transport asks of the STUN client about a
// received datagram. The client decodes it and accepts a Binding Response
// only from the configured STUN server and with a transaction ID it sent;
// the transport then takes the mapped address as the phone's public address.
#ifndef GW_NET_STUN_ANSWER_H
#define GW_NET_STUN_ANSWER_H

#include <cstdint>
#include <netinet/in.h>

struct phone;

struct stun_answer {
    uint32_t mapped_addr; // IPv4 address, host byte order
    uint16_t mapped_port; // host byte order
};

#define STUN_NOT_STUN -1    // not a Binding Response: the SIP parse gets it
#define STUN_REFUSED 0      // a Binding Response we did not ask for: dropped
#define STUN_ACCEPTED 1     // `answer` filled

// Decides on a received datagram of `length` bytes from `from`.
int stun_check_answer(struct phone *phone, const char *bytes, int length,
                      const struct sockaddr_in *from, struct stun_answer *answer);

#endif
