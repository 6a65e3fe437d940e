// transport: the SIP socket's callbacks. Every SIP datagram of sip-agent
// leaves through transport_send (with at most one signalling cipher) and
// enters through transport_recv and its filters before the SIP stack sees
// it. The socket itself is opened and registered by the phone; the ciphers,
// the STUN client and the re-send records are their own modules.
#ifndef GW_NET_TRANSPORT_H
#define GW_NET_TRANSPORT_H

#include <netinet/in.h>
#include <regex.h>

struct app;
struct ksock;
struct phone;
struct stun_answer;

// The STUN client's answer check the filter asks (stun_check_answer; tests
// put their own here).
typedef int (*stun_check_fn)(struct phone *phone, const char *bytes, int length,
                             const struct sockaddr_in *from, struct stun_answer *answer);
extern stun_check_fn transport_stun_check;

extern int gi_is_stun; // 1 when a STUN server is configured
extern int g_stun_ok;  // 1 once the first STUN Binding Response was handled
extern const char *gs_spam_pattern; // POSIX extended expression of known spam
extern regex_t gt_regex;            // its compiled form (REG_EXTENDED | REG_NEWLINE)

// Sends the datagram at the head of the socket's queue. 0 after sending,
// dropping, or with an empty queue; -1 after a failure other than EINTR and
// EAGAIN ("send error:%s").
int transport_send(struct ksock *sock);
// Receives one datagram and runs it through the filters into the stack.
// -1 after a receive failure or a refused fast-cipher datagram, else 0.
int transport_recv(struct ksock *sock);
int transport_error(struct ksock *sock);
// The same as socket-registry callbacks (results unused).
void transport_on_writable(struct ksock *sock);
void transport_on_readable(struct ksock *sock);
void transport_on_error(struct ksock *sock);

// 1 when the spam filter is on and the text matches the pattern, else 0.
int transport_spam_filter(const char *text);
// 0 when the datagram was a STUN Binding Response and is consumed, -1 when
// it goes on to the SIP parse. Runs only while a STUN server is configured.
int transport_stun_filter(struct app *app, const char *bytes, int length,
                          const struct sockaddr_in *from = nullptr);

// Compiles gs_spam_pattern into gt_regex; -1 after "compile spam pattern
// error" (the spam filter is then turned off).
int transport_compile_spam(void);

#endif
