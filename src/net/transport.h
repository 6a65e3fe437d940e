// transport: the SIP socket's callbacks. Every SIP datagram of sip-agent
// leaves through transport_send (with at most one signalling cipher) and
// enters through transport_recv and its filters before the SIP stack sees
// it. The socket itself is opened and registered by the phone; the ciphers,
// the STUN client and the re-send records are their own modules.
#ifndef GW_NET_TRANSPORT_H
#define GW_NET_TRANSPORT_H

#include "sip/sipstack.h"

#include <cstddef>
#include <netinet/in.h>
#include <regex.h>

struct app;
struct ksock;
struct ktimer;
struct phone;
struct stun_answer;

// transport_ops: the seam between the transport and the SIP user agent
// above it. The transport hands what it received to the SIP side and stamps
// the phone's traffic only through this table, which the start-up fills
// with the phone's operations (app_bind_seams). Until then a datagram is
// not parsed (it is dropped) and the rest does nothing. Keep in step with
// phone_transport_ops in sip/phone_net.cpp.
struct transport_ops {
    // The SIP parse step: the event for the datagram's text, or null.
    osip_event_t *(*parse)(const char *text, size_t length);
    // The configured timers on a new server transaction.
    void (*set_timers)(osip_transaction_t *tr);
    // A request created or joined a server transaction (whose instance is
    // set): the transaction's life starts again.
    void (*request_in)(osip_transaction_t *tr);
    // The last-traffic stamp of the phone.
    void (*keepalive)(struct phone *phone);
    // The first STUN answer: the phone probes every 30 s from now on and
    // starts the network work that waited for the public address. 0, or -1
    // when the probe timer cannot be armed (the next answer tries again).
    int (*stun_ready)(struct phone *phone, struct ktimer *timers);
};

// The operations in force: the stand-ins until transport_set_ops.
extern const struct transport_ops *transport_sip_ops;
// Binds the SIP side's operations; null puts the stand-ins back.
void transport_set_ops(const struct transport_ops *ops);

// The STUN client's answer check the filter asks (stun_check_answer; tests
// put their own here).
typedef int (*stun_check_fn)(struct phone *phone, const char *bytes, int length,
                             const struct sockaddr_in *from, struct stun_answer *answer);
extern stun_check_fn transport_stun_check;

extern int gi_is_stun; // 1 when a STUN server is configured
extern int g_stun_ok;  // 1 once the first STUN Binding Response was handled
extern const char *gs_spam_pattern; // POSIX extended expression of known spam
extern regex_t gt_regex;            // its compiled form (REG_EXTENDED | REG_NEWLINE)

// Compiles gs_spam_pattern into gt_regex, first freeing an earlier compile;
// -1 after "compile spam pattern error" (the spam filter is then turned off).
int transport_compile_spam(void);
// Frees the compiled pattern, if any.
void transport_free_spam(void);

// Socket-registry callbacks of the SIP socket: send the head of its queue,
// receive one datagram through the filters into the stack.
void transport_on_writable(struct ksock *sock);
void transport_on_readable(struct ksock *sock);
void transport_on_error(struct ksock *sock);

// 0 when the datagram was a STUN Binding Response and is consumed, -1 when
// it goes on to the SIP parse. Runs only while a STUN server is configured.
int transport_stun_filter(struct app *app, const char *bytes, int length,
                          const struct sockaddr_in *from = nullptr);

#endif
