// app: the one application record of sip-agent and its start-up and main
// loop, the top layer of the program: it links every subsystem below it and
// binds the seams through which a lower layer calls a higher one. It embeds
// the phone, the timer list, the socket registry and the resolver; other
// records reach it with obj_find_parent(record, "app") and read its fields
// (nothing below this layer calls its operations). Loading the configuration,
// the server address and the SIP socket belong to the phone; the relay
// tunnel's own operations to the relay client.
#ifndef GW_APP_APP_H
#define GW_APP_APP_H

#include "net/resolver.h"
#include "runtime/buffer.h"
#include "runtime/klist.h"
#include "runtime/ktimer.h"
#include "runtime/obj.h"
#include "sip/phone.h"

#include <netinet/in.h>

#define APP_LAST_SOURCE_LEN 32

struct cmd_config;

struct app {
    struct obj_header hdr;    // "app", owner null; magic and destroy stay 0
    struct phone phone;       // owner is this record
    struct ktimer timers;     // the timer list, null owner
    struct klist socks;       // the socket registry: ksock, ascending by descriptor
    struct resolver resolver; // owner is this record
    char last_source[APP_LAST_SOURCE_LEN]; // "%s:%d" sender of the last SIP datagram
};

// Builds the whole record. 0, or -1 after a logged failure; ends the process
// with status -1 when no relay server can be bound.
int app_init(struct app *app, struct cmd_config *config);
// Binds the seams through which a lower layer calls a higher one: the SIP
// side's calls into the line machine (sip/line_ops.h) and the transport's
// calls into the SIP user agent (net/transport.h). app_init does it first;
// a test that builds records without app_init calls it itself.
void app_bind_seams(void);
// Makes SIGTERM and SIGINT end the program on its normal path: the main
// loop (and loop()) return after the current turn. Called first in main.
// 0, or -1 when the signals cannot be caught.
int app_catch_stop_signals(void);
// 1 once a stop signal came.
int app_stopping(void);
// The main loop, until a stop signal: then 0.
int app_run(struct app *app);
// Frees what the record holds (live transactions, phone, stack, resolver,
// timers, socket registry, scratch buffer), after the loop has ended.
void app_destroy(struct app *app);
// One turn of the main loop (app_run repeats it).
void app_run_once(struct app *app);
// The poll time-out of a turn [ms]: the earlier of the SIP stack's next timer
// and the timer list's next expiry, 0 .. 2147483647.
int app_poll_timeout(struct app *app);
// Blocks the process until a stop signal (a failed start): it never serves again.
void loop(void);
// "SVRD2" to the first line of the first group in peer-to-peer mode without
// a server (gi_p2p 2) when no gateway is configured.
void p2p_send_dumy_login_state(struct app *app);
// Takes the next entry of a comma-separated relay-server list at *cursor
// ("host[:port]") and advances the cursor. 1 with `addr` filled (the port
// stays as prepared unless the entry names one), 0 when the list is
// exhausted, -1 when the name cannot be looked up.
int get_next_relay_server_addr(const char **cursor, struct sockaddr_in *addr);

#endif
