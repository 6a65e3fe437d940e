// phone_net: the phone's place on the network: the SIP server's address and
// the local and public addresses toward it, the one SIP socket (own, or the
// relay's), the line links, and the periodic work (UDP keep-alive, STUN
// probe, relay keep-alive). Registration and subscription belong to
// register.h and subscribe.h.
#ifndef GW_SIP_PHONE_NET_H
#define GW_SIP_PHONE_NET_H

#include <cstddef>
#include <cstdint>

struct klist;
struct ktimer;
struct phone;
struct resolver;
struct transport_ops;

#define PHONE_STUN_FIRST_MS 3000    // [ms] first STUN probe, and its period until answered
#define PHONE_STUN_PERIOD_MS 30000  // [ms] STUN probe period after the first answer
#define PHONE_STUN_PORT 3478        // default STUN server port
#define PHONE_STUN_BUF_SIZE 2048    // [bytes] encoded STUN request

// The SIP server's address (outbound proxy, else registrar, else the first
// account's registrar; a name by a blocking lookup) and the local and public
// addresses toward it. 0; -1 when the address cannot be had now (the
// start-up tries again); -2 when no server is configured.
int phone_set_addr(struct phone *phone, struct resolver *resolver);
// Opens the SIP socket (own, or the relay's), registers it with `registry`
// and links every line to its controller. 0 or -1.
int phone_create_socket(struct phone *phone, struct klist *registry);
// Arms the periodic work and, without a STUN server, starts the network
// work (media links, registration, subscriptions) at once. 0 or -1.
int phone_set_timer(struct phone *phone, struct ktimer *timers);

// The first STUN answer arrived: the probe runs every PHONE_STUN_PERIOD_MS
// from now on, then the media links, the subscriptions (message waiting on)
// and the registrations start. 0, or -1 after "set timer error!".
int phone_stun_ready(struct phone *phone, struct ktimer *timers);
// The phone's operations that the transport calls through its seam
// (net/transport.h); the start-up binds them.
extern const struct transport_ops phone_transport_ops;

// Timer callbacks (argument the phone); each returns 1 to run again after
// the same interval.
int phone_check_keepalive(void *phone);
int phone_stun(void *phone);
int phone_relay(void *phone);

// Writes a STUN Binding Request without user name, change flags or password
// into `buf`; the number of bytes, or -1. The STUN client may keep the
// transaction ID to check the answer.
int phone_stun_request(struct phone *phone, unsigned char *buf, size_t size);

// Splits "host[:port]" into `host` (at most size - 1 characters) and a port
// (`default_port` when there is none). 0, or -1 when the host does not fit
// or the port is not a number in 1..65535.
int phone_split_hostport(const char *text, char *host, size_t size, int default_port, int *port);

#endif
