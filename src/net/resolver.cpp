// resolver: name servers, static names, cache, pending lookups, the queries
// and the answers of the asynchronous DNS resolver, and the blocking lookup.
//
// An answer is taken, in both the asynchronous and the blocking path, only
// when all of these hold, checked in this order:
//   1. it came from a configured name server, from port 53;
//   2. it is an answer to one A question of class IN;
//   3. its identifier is that of a query we sent and still wait on, and its
//      question is the name that query asked for;
//   4. it parses as an A answer with at least one address.
// Anything else is logged and dropped. Query identifiers are random.
#include "net/resolver.h"

#include "app/app.h"
#include "gw_clock.h"
#include "gw_path.h"
#include "runtime/klog.h"
#include "runtime/ksock.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>


#define RESOLVER_RX_MAX 65535 // largest datagram read [bytes]
#define DNS_HEADER_LEN 12     // fixed header of a DNS message [bytes]
#define DNS_TYPE_A 1
#define DNS_CLASS_IN 1

// Answers are read here rather than into the shared scratch buffer: a
// blocking lookup runs inside a caller that may still hold that buffer.
static unsigned char resolver_rx[RESOLVER_RX_MAX];

static struct klist *resolver_registry(struct resolver *resolver);
static int resolver_new_id(uint16_t *id);
static int resolver_build_query(const char *name, uint16_t *id, unsigned char **query, int *len);
static FILE *resolver_open(const char *name, const char *what);
static int resolver_cache_add(struct resolver *resolver, const char *name, uint32_t addr, int64_t expiry);
static int resolver_read_line(FILE *file, char *buf, size_t size, int *too_long);
static int resolver_read_servers(struct resolver *resolver, FILE *file);
static void resolver_read_hosts(struct resolver *resolver, FILE *file);
static void resolver_send_query(struct resolver *resolver, struct wait_item *item);
static int resolver_screen(const struct resolver *resolver, const unsigned char *buf, int len,
                           const struct sockaddr_in *from, uint16_t *id, char **qname);
static struct hostent *resolver_parse_a(const unsigned char *buf, int len, const char *name, uint32_t *addr);
static int resolver_instant_send(const struct resolver *resolver, int fd, const char *host, uint16_t *id);
static int resolver_instant_wait(const struct resolver *resolver, int fd, const char *host, const uint16_t *id,
                                 uint32_t *addr, int64_t deadline);
static int lookup_item_name_cmp(void *item, void *name);
static int wait_item_answer_cmp(void *item, void *key);
static int wait_item_same_cmp(void *item, void *key);

// Key of wait_item_answer_cmp: the identifier and question of an answer.
struct resolver_answer_key {
    uint16_t id;
    const char *qname;
};

// --- helpers ---------------------------------------------------------------

int64_t resolver_now(void)
{
    return gw_monotonic_ms() / 1000;
}

// The registry is found once through the application record that owns the
// resolver; a resolver without one (a test, a tool) has it set by its maker.
static struct klist *resolver_registry(struct resolver *resolver)
{
    if (!resolver->socks) {
        struct app *app = (struct app *)obj_find_parent(resolver, "app");
        if (app)
            resolver->socks = &app->socks;
    }
    return resolver->socks;
}

static int resolver_new_id(uint16_t *id)
{
    ssize_t n;
    do {
        n = getrandom(id, sizeof(*id), 0);
    } while (n < 0 && errno == EINTR);
    if (n != (ssize_t)sizeof(*id)) {
        kwarn("no random query id: %s", n < 0 ? strerror(errno) : "short read");
        return -1;
    }
    return 0;
}

// A recursive A query of class IN under a fresh random identifier. 0 with
// *id and the query (free it with ares_free_string), or -1.
static int resolver_build_query(const char *name, uint16_t *id, unsigned char **query, int *len)
{
    *query = nullptr;
    *len = 0;
    if (resolver_new_id(id) != 0)
        return -1;
    int status = ares_mkquery(name, DNS_CLASS_IN, DNS_TYPE_A, *id, 1, query, len);
    if (status != ARES_SUCCESS) {
        kwarn("cannot build query for %s: %s", name, ares_strerror(status));
        *query = nullptr;
        return -1;
    }
    return 0;
}

static int resolver_cache_add(struct resolver *resolver, const char *name, uint32_t addr, int64_t expiry)
{
    struct lookup_item *item = lookup_item_create(resolver);
    if (!item)
        return -1;
    item->name = strdup(name);
    if (!item->name) {
        lookup_item_destroy(item);
        return -1;
    }
    item->addr = addr;
    item->expiry = expiry;
    if (klist_insert(&resolver->cache, item) != 0) {
        lookup_item_destroy(item);
        return -1;
    }
    return 0;
}

// Reads one line into buf (without its line feed). A line longer than
// size - 1 bytes, its line feed counted, is read on to its end and reported
// through *too_long, so its tail is never taken for a line of its own.
// Returns 0, or -1 at the end of the file with nothing read.
static int resolver_read_line(FILE *file, char *buf, size_t size, int *too_long)
{
    size_t n = 0; // bytes of the line so far, its line feed counted
    int c = EOF;
    *too_long = 0;
    buf[0] = '\0';
    while ((c = getc(file)) != EOF) {
        n++;
        if (c == '\n')
            break;
        if (n < size)
            buf[n - 1] = (char)c;
    }
    if (c == EOF && n == 0)
        return -1;
    if (n > size - 1) {
        *too_long = 1;
        buf[0] = '\0';
        return 0;
    }
    buf[c == '\n' ? n - 1 : n] = '\0';
    return 0;
}

// Opens one of the start-up files through the root prefix; logs
// "open <what> file error" when it cannot.
static FILE *resolver_open(const char *name, const char *what)
{
    char path[4096];
    FILE *file = nullptr;
    if (gw_path(name, path, sizeof(path)) == 0)
        file = fopen(path, "r");
    if (!file)
        kwarn("open %s file error:%s", what, strerror(errno ? errno : ENAMETOOLONG));
    return file;
}

static int resolver_read_servers(struct resolver *resolver, FILE *file)
{
    char line[RESOLVER_LINE_MAX + 1];
    int count = 0;
    int too_long;
    while (count < RESOLVER_MAX_SERVERS && resolver_read_line(file, line, sizeof(line), &too_long) == 0) {
        if (too_long) {
            kwarn("the config line is too long!");
            continue;
        }
        klog("line = %s", line);
        char key[RESOLVER_LINE_MAX + 1] = "";
        char value[RESOLVER_LINE_MAX + 1] = "";
        if (sscanf(line, "%99s %99s", key, value) < 2)
            continue;
        klog("%s:%s", key, value);
        struct in_addr addr;
        if (strcasecmp(key, "nameserver") != 0 || inet_pton(AF_INET, value, &addr) != 1)
            continue;
        struct sockaddr_in *slot = &resolver->servers[count++];
        slot->sin_family = AF_INET;
        slot->sin_port = htons(RESOLVER_DNS_PORT);
        slot->sin_addr = addr;
    }
    return count;
}

static void resolver_read_hosts(struct resolver *resolver, FILE *file)
{
    char line[RESOLVER_LINE_MAX + 1];
    int too_long;
    while (resolver_read_line(file, line, sizeof(line), &too_long) == 0) {
        if (too_long) {
            kwarn("hosts file line too long!");
            continue;
        }
        if (line[0] == '#')
            continue;
        char ip[RESOLVER_LINE_MAX + 1] = "";
        char name[RESOLVER_LINE_MAX + 1] = "";
        if (sscanf(line, "%99s %99s", ip, name) < 2)
            continue;
        struct in_addr addr;
        if (inet_pton(AF_INET, ip, &addr) != 1 || name[0] == '\0')
            continue;
        if (resolver_cache_add(resolver, name, addr.s_addr, 0) != 0)
            kwarn("cannot keep hosts entry %s", name);
    }
}

// Queues one query for the lookup to every configured name server. The
// lookup counts as sent even when nothing could be queued: it is never
// retried and fails when it expires.
static void resolver_send_query(struct resolver *resolver, struct wait_item *item)
{
    item->sent = 1;
    unsigned char *query;
    int len;
    if (resolver_build_query(item->name, &item->qid, &query, &len) != 0)
        return;
    struct klist *socks = resolver_registry(resolver);
    for (int i = 0; i < RESOLVER_MAX_SERVERS && resolver->servers[i].sin_family == AF_INET; i++) {
        if (!socks) {
            kwarn("resolver socket not registered, query for %s not sent", item->name);
            break;
        }
        ksock_sendto(socks, resolver->fd, query, len, (const struct sockaddr *)&resolver->servers[i],
                     sizeof(resolver->servers[i]));
    }
    ares_free_string(query);
}

// Checks 1 and 2 of the list above, logging a drop. 0 with the answer's id
// and question (free it with ares_free_string), or -1.
static int resolver_screen(const struct resolver *resolver, const unsigned char *buf, int len,
                           const struct sockaddr_in *from, uint16_t *id, char **qname)
{
    char from_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from->sin_addr, from_text, sizeof(from_text));
    if (!resolver_is_server(resolver, from)) {
        kwarn("answer from %s:%d, not a name server: dropped", from_text, ntohs(from->sin_port));
        return -1;
    }
    if (resolver_answer_question(buf, len, id, qname) != 0) {
        kwarn("malformed answer from %s: dropped", from_text);
        return -1;
    }
    return 0;
}

// Check 4: the parsed answer with its first address in *addr, or null.
static struct hostent *resolver_parse_a(const unsigned char *buf, int len, const char *name, uint32_t *addr)
{
    struct hostent *host = nullptr;
    int status = ares_parse_a_reply(buf, len, &host, nullptr, nullptr);
    if (status != ARES_SUCCESS || !host || !host->h_addr_list || !host->h_addr_list[0]) {
        kwarn("answer for %s carries no address: %s", name, ares_strerror(status));
        if (host)
            ares_free_hostent(host);
        return nullptr;
    }
    memcpy(addr, host->h_addr_list[0], sizeof(*addr));
    return host;
}

// Sends the blocking lookup's query straight to every name server.
// 1 when a query was built (its id in *id), else 0.
static int resolver_instant_send(const struct resolver *resolver, int fd, const char *host, uint16_t *id)
{
    unsigned char *query;
    int len;
    if (resolver_build_query(host, id, &query, &len) != 0)
        return 0;
    for (int i = 0; i < RESOLVER_MAX_SERVERS && resolver->servers[i].sin_family == AF_INET; i++) {
        ssize_t n;
        do {
            n = sendto(fd, query, len, 0, (const struct sockaddr *)&resolver->servers[i],
                       sizeof(resolver->servers[i]));
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            kwarn("send error:%s", strerror(errno));
    }
    ares_free_string(query);
    return 1;
}

// Waits on the private socket until the answer to query `id` (null: none
// was sent) arrives or the deadline [ms, monotonic] passes; each wait takes
// only the time left. 0 with *addr, 1 timed out, -1 failed.
static int resolver_instant_wait(const struct resolver *resolver, int fd, const char *host, const uint16_t *id,
                                 uint32_t *addr, int64_t deadline)
{
    for (;;) {
        int64_t left = deadline - gw_monotonic_ms();
        if (left <= 0) {
            kwarn(" resolve timeout");
            return 1;
        }
        struct pollfd pfd = {fd, POLLIN, 0};
        klog_flush(); // the whole program waits on the name server
        int ready = poll(&pfd, 1, left > INT32_MAX ? INT32_MAX : (int)left);
        // The agent catches no signal but the stop signals: the program is
        // ending, so the lookup ends as timed out rather than wait its bound.
        if (ready < 0 && errno == EINTR) {
            kwarn(" resolve interrupted");
            return 1;
        }
        if (ready < 0) {
            kwarn("poll error:%s", strerror(errno));
            return -1;
        }
        if (ready == 0)
            continue;

        struct sockaddr_in from;
        socklen_t from_len = sizeof(from);
        memset(&from, 0, sizeof(from));
        ssize_t n = recvfrom(fd, resolver_rx, sizeof(resolver_rx), 0, (struct sockaddr *)&from, &from_len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            kwarn("recv error:%s", strerror(errno));
            return -1;
        }
        uint16_t got_id;
        char *qname;
        if (resolver_screen(resolver, resolver_rx, (int)n, &from, &got_id, &qname) != 0)
            continue;
        int ours = id && got_id == *id && strcasecmp(qname, host) == 0;
        if (!ours)
            kwarn("answer id %u for %s matches no query: dropped", got_id, qname);
        ares_free_string(qname);
        if (!ours)
            continue;
        struct hostent *hostent = resolver_parse_a(resolver_rx, (int)n, host, addr);
        if (hostent) {
            ares_free_hostent(hostent);
            return 0;
        }
    }
}

// --- compare callbacks -----------------------------------------------------

int lookup_item_cmp(void *a, void *b)
{
    struct lookup_item *x = (struct lookup_item *)a;
    struct lookup_item *y = (struct lookup_item *)b;
    if (!x || !y || !x->name || !y->name)
        return 1;
    int c = strcmp(x->name, y->name);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int lookup_item_timeout_cmp(void *item, void *key)
{
    struct lookup_item *x = (struct lookup_item *)item;
    int64_t now = *(const int64_t *)key;
    return (x && x->expiry != 0 && x->expiry < now) ? 0 : 1;
}

static int lookup_item_name_cmp(void *item, void *name)
{
    struct lookup_item *x = (struct lookup_item *)item;
    return (x && x->name && strcmp(x->name, (const char *)name) == 0) ? 0 : 1;
}

int wait_item_timeout_cmp(void *item, void *key)
{
    struct wait_item *x = (struct wait_item *)item;
    int64_t now = *(const int64_t *)key;
    return (x && x->expiry < now) ? 0 : 1;
}

int wait_item_search_cmp(void *item, void *key)
{
    struct wait_item *x = (struct wait_item *)item;
    struct hostent *host = (struct hostent *)key;
    if (!x || !x->name || !host)
        return 1;
    if (host->h_name && strcmp(x->name, host->h_name) == 0)
        return 0;
    for (char **alias = host->h_aliases; alias && *alias; alias++)
        if (strcmp(x->name, *alias) == 0)
            return 0;
    return 1;
}

// A sent lookup whose query had this identifier and question.
static int wait_item_answer_cmp(void *item, void *key)
{
    struct wait_item *x = (struct wait_item *)item;
    const struct resolver_answer_key *k = (const struct resolver_answer_key *)key;
    if (!x || !x->sent || !x->name || x->qid != k->id)
        return 1;
    return strcasecmp(x->name, k->qname) == 0 ? 0 : 1;
}

static int wait_item_same_cmp(void *item, void *key)
{
    return item == key ? 0 : 1;
}

// --- records ---------------------------------------------------------------

// Both item kinds own their name; a heap-made item goes with it.
static void item_release(struct obj_header *hdr, char **name)
{
    free(*name);
    *name = nullptr;
    if (hdr->magic == OBJ_MAGIC_CREATE)
        free(hdr);
}

int lookup_item_init(struct lookup_item *item, void *owner)
{
    if (!item)
        return -1;
    memset(item, 0, sizeof(*item));
    obj_header_init(&item->hdr, "lookup_item", owner, lookup_item_destroy);
    return 0;
}

struct lookup_item *lookup_item_create(void *owner)
{
    struct lookup_item *item = (struct lookup_item *)malloc(sizeof(*item));
    if (!item) {
        kwarn("malloc error!");
        return nullptr;
    }
    lookup_item_init(item, owner);
    item->hdr.magic = OBJ_MAGIC_CREATE;
    return item;
}

int lookup_item_destroy(void *record)
{
    struct lookup_item *item = (struct lookup_item *)record;
    if (!item)
        return -1;
    item_release(&item->hdr, &item->name);
    return 0;
}

int wait_item_init(struct wait_item *item, void *owner)
{
    if (!item)
        return -1;
    memset(item, 0, sizeof(*item));
    obj_header_init(&item->hdr, "wait_item", owner, wait_item_destroy);
    return 0;
}

struct wait_item *wait_item_create(void *owner)
{
    struct wait_item *item = (struct wait_item *)malloc(sizeof(*item));
    if (!item) {
        kwarn("malloc error!");
        return nullptr;
    }
    wait_item_init(item, owner);
    item->hdr.magic = OBJ_MAGIC_CREATE;
    return item;
}

int wait_item_destroy(void *record)
{
    struct wait_item *item = (struct wait_item *)record;
    if (!item)
        return -1;
    item_release(&item->hdr, &item->name);
    return 0;
}

int resolver_init(struct resolver *resolver, void *owner)
{
    if (!resolver)
        return -1;
    memset(resolver, 0, sizeof(*resolver));
    obj_header_init(&resolver->hdr, "resolver", owner, resolver_destroy);
    // Marked as heap-made although it lives in the application record; its
    // destroy never frees it.
    resolver->hdr.magic = OBJ_MAGIC_CREATE;
    resolver->fd = -1;
    if (klist_init(&resolver->cache, KLIST_ASCENDING, lookup_item_destroy, lookup_item_cmp) != 0 ||
        klist_init(&resolver->pending, KLIST_UNSORTED, wait_item_destroy, nullptr) != 0)
        return -1;
    return 0;
}

struct resolver *resolver_create(void *owner)
{
    struct resolver *resolver = (struct resolver *)malloc(sizeof(*resolver));
    if (!resolver) {
        kwarn("malloc error!");
        return nullptr;
    }
    if (resolver_init(resolver, owner) != 0) {
        free(resolver);
        return nullptr;
    }
    return resolver;
}

int resolver_destroy(void *record)
{
    struct resolver *resolver = (struct resolver *)record;
    if (!resolver)
        return -1;
    klist_destroy(&resolver->cache);
    // A lookup still waiting fails now, as when it expires, so that what
    // waits on it (a datagram for the name) is freed by its owner and not
    // lost at exit.
    struct wait_item *item;
    while ((item = (struct wait_item *)klist_pop(&resolver->pending))) {
        item->callback(1, 0, item->user);
        wait_item_destroy(item);
    }
    klist_destroy(&resolver->pending);
    return 0;
}

// --- operations ------------------------------------------------------------

int resolver_start(struct resolver *resolver, const char *resolv_conf, const char *hosts)
{
    if (!resolver || !resolv_conf || !hosts)
        return -1;

    FILE *file = resolver_open(resolv_conf, "config");
    if (!file)
        return -1;
    resolver_read_servers(resolver, file);
    fclose(file);

    file = resolver_open(hosts, "hosts");
    if (!file)
        return -1;
    resolver_read_hosts(resolver, file);
    fclose(file);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kwarn("create resolver socket error!");
        return -1;
    }
    resolver->fd = fd;
    return 0;
}

uint32_t resolver_lookup(struct resolver *resolver, const char *host)
{
    if (!resolver || !host)
        return 0;
    struct lookup_item *item =
        (struct lookup_item *)klist_search_ex(&resolver->cache, (void *)host, lookup_item_name_cmp);
    return item ? item->addr : 0;
}

int resolver_go(struct resolver *resolver, const char *host, void *user, resolver_done_fn done)
{
    if (!resolver || !host || !done)
        return -1;
    struct wait_item *item = wait_item_create(resolver);
    if (!item)
        return -1;
    item->name = strdup(host);
    if (!item->name) {
        wait_item_destroy(item);
        return -1;
    }
    item->expiry = resolver_now() + RESOLVER_WAIT_S;
    item->user = user;
    item->callback = done;
    if (klist_push_back(&resolver->pending, item) != 0) {
        wait_item_destroy(item);
        return -1;
    }
    return 0;
}

int resolver_send_lookup(void *record, const char *host, void *user, resolver_done_fn done)
{
    struct resolver *resolver = (struct resolver *)record;
    if (!resolver || !host || !done)
        return -1;
    uint32_t known = resolver_lookup(resolver, host);
    if (known != 0) {
        done(0, known, user);
        return 0;
    }
    return resolver_go(resolver, host, user, done);
}

int resolver_run(struct resolver *resolver)
{
    if (!resolver)
        return 0;
    int64_t now = resolver_now();

    klist_delete_ex(&resolver->cache, &now, lookup_item_timeout_cmp);

    struct wait_item *item;
    while ((item = (struct wait_item *)klist_remove_get(&resolver->pending, &now, wait_item_timeout_cmp))) {
        item->callback(1, 0, item->user);
        wait_item_destroy(item);
    }

    for (void *e = klist_first(&resolver->pending); e; e = klist_next(&resolver->pending, e)) {
        item = (struct wait_item *)e;
        if (!item->sent)
            resolver_send_query(resolver, item);
    }
    return 0;
}

int resolver_instant_go(struct resolver *resolver, const char *host, uint32_t *addr, int timeout_s)
{
    return resolver_instant_go_ms(resolver, host, addr, (int64_t)timeout_s * 1000);
}

int resolver_instant_go_ms(struct resolver *resolver, const char *host, uint32_t *addr, int64_t timeout_ms)
{
    if (!resolver || !host || !addr)
        return -1;
    int64_t deadline = gw_monotonic_ms() + timeout_ms;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kwarn("socket create error:%s", strerror(errno));
        return -1;
    }
    uint16_t id = 0;
    int asked = resolver_instant_send(resolver, fd, host, &id);
    int rc = resolver_instant_wait(resolver, fd, host, asked ? &id : nullptr, addr, deadline);
    close(fd);
    if (rc == 0 && resolver_cache_add(resolver, host, *addr, resolver_now() + RESOLVER_CACHE_S) != 0)
        kwarn("cannot cache %s", host);
    return rc;
}

int resolver_answer(struct resolver *resolver, const unsigned char *buf, int len,
                    const struct sockaddr_in *from)
{
    if (!resolver || !buf || !from)
        return -1;
    uint16_t id;
    char *qname;
    if (resolver_screen(resolver, buf, len, from, &id, &qname) != 0)
        return -1;
    struct resolver_answer_key key = {id, qname};
    struct wait_item *asked = (struct wait_item *)klist_search_ex(&resolver->pending, &key, wait_item_answer_cmp);
    if (!asked)
        kwarn("answer id %u for %s matches no query: dropped", id, qname);
    ares_free_string(qname);
    if (!asked)
        return -1;

    uint32_t addr;
    struct hostent *host = resolver_parse_a(buf, len, asked->name, &addr);
    if (!host)
        return -1; // the lookup goes on waiting and fails when it expires
    klist_remove_get(&resolver->pending, asked, wait_item_same_cmp);
    int64_t expiry = resolver_now() + RESOLVER_CACHE_S;

    // The lookup the query was for, then every other one the answer names.
    struct wait_item *item = asked;
    while (item) {
        item->callback(0, addr, item->user);
        if (resolver_cache_add(resolver, item->name, addr, expiry) != 0)
            kwarn("cannot cache %s", item->name);
        wait_item_destroy(item);
        item = (struct wait_item *)klist_remove_get(&resolver->pending, host, wait_item_search_cmp);
    }
    ares_free_hostent(host);
    return 0;
}

void resolv_send(struct ksock *sock)
{
    if (!sock)
        return;
    struct send_buf *buf = (struct send_buf *)klist_pop(&sock->send_list);
    if (!buf)
        return;
    ssize_t n;
    do {
        n = sendto(sock->fd, buf->data, buf->len, 0, buf->addr, buf->addr ? buf->addr_len : 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        kwarn("send error:%s", strerror(errno));
    send_buf_destroy(buf);
}

void resolv_recv(struct ksock *sock)
{
    if (!sock || !sock->user)
        return;
    struct resolver *resolver = (struct resolver *)sock->user;
    struct sockaddr_in from;
    socklen_t from_len = sizeof(from);
    ssize_t n;
    do {
        memset(&from, 0, sizeof(from));
        from_len = sizeof(from);
        n = recvfrom(sock->fd, resolver_rx, sizeof(resolver_rx), 0, (struct sockaddr *)&from, &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        kwarn("recv error:%s", strerror(errno));
        return;
    }
    if (n == 0) {
        kwarn("recv 0 byte!");
        return;
    }
    resolver_answer(resolver, resolver_rx, (int)n, &from);
}

void resolv_error(struct ksock *sock)
{
    (void)sock;
}

// --- answer checks ---------------------------------------------------------

int resolver_answer_question(const unsigned char *buf, int len, uint16_t *id, char **qname)
{
    if (!buf || len < DNS_HEADER_LEN || !id || !qname)
        return -1;
    *qname = nullptr;
    int flags = (buf[2] << 8) | buf[3];
    int qdcount = (buf[4] << 8) | buf[5];
    if (!(flags & 0x8000) || ((flags >> 11) & 0xf) != 0 || qdcount != 1)
        return -1; // not a response to a standard query with one question
    char *name = nullptr;
    long enclen = 0;
    if (ares_expand_name(buf + DNS_HEADER_LEN, buf, len, &name, &enclen) != ARES_SUCCESS)
        return -1;
    long at = DNS_HEADER_LEN + enclen;
    if (at + 4 > len) {
        ares_free_string(name);
        return -1;
    }
    int qtype = (buf[at] << 8) | buf[at + 1];
    int qclass = (buf[at + 2] << 8) | buf[at + 3];
    if (qtype != DNS_TYPE_A || qclass != DNS_CLASS_IN) {
        ares_free_string(name);
        return -1;
    }
    *id = (uint16_t)((buf[0] << 8) | buf[1]);
    *qname = name;
    return 0;
}

int resolver_is_server(const struct resolver *resolver, const struct sockaddr_in *from)
{
    if (!resolver || !from || from->sin_family != AF_INET || from->sin_port != htons(RESOLVER_DNS_PORT))
        return 0;
    for (int i = 0; i < RESOLVER_MAX_SERVERS && resolver->servers[i].sin_family == AF_INET; i++)
        if (resolver->servers[i].sin_addr.s_addr == from->sin_addr.s_addr)
            return 1;
    return 0;
}
