// phone: the SIP side of sip-agent, one record inside the application record.
// It owns the SIP stack instance, the groups and the re-send and re-receive
// lists; lines, accounts and calls reach it through obj_find_parent("phone").
// Ended transactions are queued on it and freed one per main-loop turn.
#ifndef GW_SIP_PHONE_H
#define GW_SIP_PHONE_H

#include "runtime/klist.h"
#include "runtime/obj.h"
#include "sip/sipstack.h"

#include <netinet/in.h>
#include <time.h>

struct alias;
struct call;
struct line;
struct relay;

#define PHONE_MAX_FORWARDS 30

struct phone {
    struct obj_header hdr; // "phone", owner is the application record
    union {
        osip_t *osip;      // the SIP stack instance (osip_init)
        osip_t *sip_stack; // the same, under the name the handlers use
    };
    struct relay *relay;        // the relay-tunnel client, or null when no relay is used
    struct klist finished_trans; // ended transactions, freed by phone_trans_remove
    struct klist groups;        // group, owned
    int line_count;             // lines made while the command line probes sockets
    struct sockaddr_in server_addr; // the SIP server chosen at start-up
    struct sockaddr_in local_addr;  // local interface toward the server, port sip_port
    int sock;                   // the SIP socket (own UDP socket or the relay's)
    char *registrar;            // host[:port], or null
    char *domain;
    char *proxy;                // host[:port], or null
    char *public_addr;          // host[:port] of our Via and Contact headers
    char *stun_server;          // host[:port]; STUN is off when null
    char *outbound_proxy;       // host[:port], or null
    char *trunk_gw_list;        // comma-separated trusted gateways (command line)
    int sip_port;               // local SIP port, 5060
    int portfwd;                // 1: public_addr was configured and is kept
    int max_forwards;           // 30
    int mwi;                    // message-waiting subscriptions when nonzero
    time_t last_traffic;        // [s] monotonic time of the last SIP datagram
    char *user_agent;           // upper-cased product text, or null
    struct klist resend_list;   // resend_msg, owned
    struct klist rerecv_list;   // rerecv_msg, owned
    int strans_armed;           // 1 while strans_expire waits for a server transaction's end
    int trans_peak;             // most live transactions of the stack since the last heap trim
};

int phone_init(struct phone *phone, void *owner);
struct phone *phone_create(void *owner);
int phone_destroy(void *phone);
// Binds the program's handlers to the stack's events.
int phone_set_callback(struct phone *phone);
// The configuration (sip_config.h), the server address, SIP socket and
// periodic work (phone_net.h) have their own modules.

// Queues an ended transaction for phone_trans_remove. A transaction is
// queued once only (a second call is ignored); references to it held by
// accounts, contacts and the calls of every line are cleared when it is
// freed. 0, -1 for null.
int phone_trans_finished(struct phone *phone, osip_transaction_t *tr);
// Takes the first ended transaction off the list, removes it from the stack
// and frees it; nothing when the list is empty. Always 0.
int phone_trans_remove(struct phone *phone);
// Frees one transaction at once: off finished_trans when it is queued there,
// its references cleared, out of the stack. Never from inside the stack's
// own passes (a stack callback): a timer callback may. 0, -1 for null.
int phone_trans_free(struct phone *phone, osip_transaction_t *tr);
// 1 when the transaction is queued on finished_trans.
int phone_trans_is_finished(osip_transaction_t *tr);
// Element destroy of finished_trans: does nothing (phone_trans_remove frees).
int trans_destroy(void *transaction);

// The heap is given back after a burst: once the stack holds at most half
// the transactions it held at its peak since the last trim, and at least
// this many fewer.
#define PHONE_TRIM_ENDED 64
// The transactions of the stack's four lists (queued ended ones included).
int phone_live_transactions(struct phone *phone);
// Run once a turn of the main loop, after the turn's ended transaction is
// freed. The C library keeps the memory of
// freed transactions (some 20 KB each) for the process, and only from the
// top of its heap would it give any back: after a burst of ended
// transactions this returns the free pages to the system (malloc_trim) and
// makes the current count the new peak. 1 when it trimmed, else 0.
int phone_trim_memory(struct phone *phone);

// Runs the queued events of the four transaction kinds, in the order ict,
// nict, ist, nist.
void osip_transaction_loop(osip_t *osip);

// Stamps last_traffic with the current (monotonic) time [s].
void phone_keepalive(struct phone *phone);
// Upper-cases a text in place.
void agent_toupper(char *text);

// Searches over the groups (first match in list order, else null).
struct line *phone_search_line_by_transaction(struct phone *phone, osip_transaction_t *tr);
struct alias *phone_search_alias_by_transaction(struct phone *phone, osip_transaction_t *tr);
struct alias *phone_search_alias_by_inv_transaction(struct phone *phone, osip_transaction_t *tr);
struct alias *phone_search_alias_by_sub_trans(struct phone *phone, osip_transaction_t *tr);
struct alias *phone_search_alias_by_bye_transaction(struct phone *phone, osip_transaction_t *tr);

// Calls of the lines (current call first, then pending calls). A call
// without a dialog never matches a dialog search.
struct call *phone_search_call_by_inv_trans(struct phone *phone, osip_transaction_t *tr);
struct call *phone_search_call_by_reinv_trans(struct phone *phone, osip_transaction_t *tr);
struct call *phone_search_call_by_dialog_uas(struct phone *phone, osip_message_t *request);
struct call *phone_search_call_by_dialog_uac(struct phone *phone, osip_message_t *response);

// The first line of the first group, or null.
struct line *phone_first_line(struct phone *phone);
// 1 when the phone or any account has a registrar.
int phone_has_server(struct phone *phone);

#endif
