// resolver: the asynchronous DNS resolver embedded in the application record.
// Owns the name servers read from "/etc/resolv.conf", the cache (static names
// of "/etc/hosts" and DNS answers), the lookups waiting for an answer and the
// resolver's datagram socket. The socket registry sends and polls that socket;
// queries and answers are built and parsed with c-ares.
#ifndef GW_NET_RESOLVER_H
#define GW_NET_RESOLVER_H

#include "runtime/klist.h"
#include "runtime/obj.h"

#include <cstdint>
#include <netinet/in.h>

struct ksock;

#define RESOLVER_MAX_SERVERS 10 // name servers read from the name-server file
#define RESOLVER_LINE_MAX 99    // longest line of either start-up file, its line feed counted [bytes]
#define RESOLVER_WAIT_S 60      // life of a pending lookup [s]
#define RESOLVER_CACHE_S 3600   // life of a cached DNS answer [s]
#define RESOLVER_DNS_PORT 53    // the only port answers are taken from

// Completion of an asynchronous lookup: called once, with failed 1 and
// address 0 when the lookup expired, or failed 0 and the IPv4 address in
// network order. The pending record is destroyed right after it returns.
typedef int (*resolver_done_fn)(int failed, uint32_t addr, void *user);

struct resolver {
    struct obj_header hdr; // "resolver", owner is the application record
    int fd;                // the resolver's datagram socket, -1 before resolver_start
    struct klist cache;    // lookup_item, ascending by name
    struct klist pending;  // wait_item, in the order the lookups were started
    struct sockaddr_in servers[RESOLVER_MAX_SERVERS]; // filled from the first; empty slots all zero
    // Registry that carries `fd`. Null until first needed, then taken from
    // the owning application record; a test or tool without one sets it.
    struct klist *socks;
};

// One known name.
struct lookup_item {
    struct obj_header hdr; // "lookup_item", owner is the resolver
    int64_t expiry;        // 0 for a hosts-file entry, else the second after which it is stale [s]
    char *name;            // owned
    uint32_t addr;         // IPv4, network order
};

// One lookup waiting for an answer.
struct wait_item {
    struct obj_header hdr; // "wait_item", owner is the resolver
    int64_t expiry;        // creation second + RESOLVER_WAIT_S [s]
    char *name;            // owned
    void *user;            // handed back to the callback, not owned
    int sent;              // 0 until its query was sent (or the attempt made)
    resolver_done_fn callback;
    uint16_t qid;          // random identifier of its query; valid once sent
};

// Seconds of the clock that cache and lookup expiries are counted on.
int64_t resolver_now(void);

int resolver_init(struct resolver *resolver, void *owner);
// A heap resolver; nothing in the program uses one. resolver_destroy does not
// free it: its maker frees it after destroying it.
struct resolver *resolver_create(void *owner);
// Destroys every cache entry and pending lookup (without calling their
// callbacks); neither closes the socket nor frees the record. -1 for null.
int resolver_destroy(void *resolver);
// Reads the name servers and the static names and opens the socket.
// 0, or -1 when a file cannot be opened or the socket cannot be made.
int resolver_start(struct resolver *resolver, const char *resolv_conf, const char *hosts);
// One maintenance step per main-loop turn, before the poll: drops one stale
// cache entry, fails the expired lookups and queues the queries not sent yet.
int resolver_run(struct resolver *resolver);
// The cached address of `host` (network order), or 0 when it is not cached.
uint32_t resolver_lookup(struct resolver *resolver, const char *host);
// Starts an asynchronous lookup; the callback runs from resolv_recv or
// resolver_run. 0, or -1 when the lookup cannot be made.
int resolver_go(struct resolver *resolver, const char *host, void *user, resolver_done_fn done);
// The lookup that ksock_dns_sendto takes (`resolver` a struct resolver *): a
// cached name completes at once with done(0, address, user), another starts
// resolver_go. 0 when `done` was or will be called once, -1 when not.
int resolver_send_lookup(void *resolver, const char *host, void *user, resolver_done_fn done);
// Blocking lookup on a private socket for at most `timeout_s` seconds:
// 0 resolved (*addr written, entry cached), 1 timed out, -1 failed.
int resolver_instant_go(struct resolver *resolver, const char *host, uint32_t *addr, int timeout_s);
// The same with a bound in milliseconds, for lookups made on an outside
// party's say-so (an SDP host name) that must not stall the loop for long.
int resolver_instant_go_ms(struct resolver *resolver, const char *host, uint32_t *addr, int64_t timeout_ms);

// Callbacks of the resolver socket in the socket registry (user: the resolver).
void resolv_send(struct ksock *sock);
void resolv_recv(struct ksock *sock);
void resolv_error(struct ksock *sock);

// Takes one datagram that reached the resolver socket from `from`: completes
// the pending lookups it answers (see resolver.cpp for the checks). 0 when it
// was taken, -1 when it was dropped.
int resolver_answer(struct resolver *resolver, const unsigned char *buf, int len,
                    const struct sockaddr_in *from);
// Reads the identifier and the question name of a DNS answer. 0 with *id and
// *qname (free it with ares_free_string), or -1 when `buf` is not an answer
// to one A question of class IN.
int resolver_answer_question(const unsigned char *buf, int len, uint16_t *id, char **qname);
// 1 when `from` is one of the configured name servers on port 53, else 0.
int resolver_is_server(const struct resolver *resolver, const struct sockaddr_in *from);

int lookup_item_init(struct lookup_item *item, void *owner);
struct lookup_item *lookup_item_create(void *owner);
int lookup_item_destroy(void *item);
int lookup_item_cmp(void *a, void *b);
// key: pointer to the current second (int64_t).
int lookup_item_timeout_cmp(void *item, void *key);

int wait_item_init(struct wait_item *item, void *owner);
struct wait_item *wait_item_create(void *owner);
int wait_item_destroy(void *item);
// key: pointer to the current second (int64_t).
int wait_item_timeout_cmp(void *item, void *key);
// key: the parsed answer (struct hostent *): its name or any alias.
int wait_item_search_cmp(void *item, void *key);

#endif
