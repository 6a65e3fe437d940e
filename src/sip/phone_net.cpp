// phone_net: server address, SIP socket and periodic work (see phone_net.h).
#include "sip/phone_net.h"

#include "app/app.h"
#include "gw_clock.h"
#include "net/relay.h"
#include "net/resolver.h"
#include "net/stun.h"
#include "net/transport.h"
#include "runtime/klog.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/register.h"
#include "sip/sip_adapt.h"
#include "sip/sip_send.h"
#include "sip/strans.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#define PHONE_HOST_SIZE 256         // [bytes] host part of a server text, NUL included
#define PHONE_LOOKUP_TIMEOUT_S 10   // [s] blocking lookup of the server name
#define PHONE_PROBE_PRIORITY 7      // SO_PRIORITY of the start-up probe socket
#define PHONE_SIP_PRIORITY 6        // SO_PRIORITY of the SIP socket
#define PHONE_ADDR_TEXT_SIZE 64     // [bytes] "a.b.c.d:port", NUL included

static const char keepalive_bytes[3] = {'\r', '\n', '\0'};

static int nonempty(const char *text)
{
    return text && *text;
}

int phone_split_hostport(const char *text, char *host, size_t size, int default_port, int *port)
{
    if (!text || !host || size == 0 || !port)
        return -1;
    const char *colon = strchr(text, ':');
    size_t len = colon ? (size_t)(colon - text) : strlen(text);
    if (len >= size)
        return -1;
    memcpy(host, text, len);
    host[len] = '\0';
    *port = default_port;
    if (colon) {
        char *end = nullptr;
        errno = 0;
        long value = strtol(colon + 1, &end, 10);
        if (end == colon + 1 || *end != '\0' || errno != 0 || value < 1 || value > 65535)
            return -1;
        *port = (int)value;
    }
    return 0;
}

// The server text: outbound proxy, else registrar, else the registrar of the
// first account that has one.
static const char *phone_server_text(struct phone *phone)
{
    if (nonempty(phone->outbound_proxy))
        return phone->outbound_proxy;
    if (nonempty(phone->registrar))
        return phone->registrar;
    for (struct klist_node *g = phone->groups.head; g; g = g->next) {
        struct group *group = (struct group *)g->element;
        for (struct klist_node *a = group->aliases.head; a; a = a->next) {
            struct alias *alias = (struct alias *)a->element;
            if (nonempty(alias->registrar))
                return alias->registrar;
        }
    }
    return nullptr;
}

static void set_priority(int fd, int priority)
{
    if (setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof(priority)) != 0)
        klog("set socket priority %d failed: %s (ignored)", priority, strerror(errno));
}

// Learns the local address toward `server`: a UDP socket connected to it
// (nothing is sent) and asked for its name. The socket is closed on every path.
static int local_addr_toward(const struct sockaddr_in *server, struct sockaddr_in *local)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        kwarn("socket create error:%s", strerror(errno));
        return -1;
    }
    set_priority(fd, PHONE_PROBE_PRIORITY);
    int rc = -1;
    socklen_t len = sizeof(*local);
    if (connect(fd, (const struct sockaddr *)server, sizeof(*server)) != 0)
        kwarn("connect error:%s", strerror(errno));
    else if (getsockname(fd, (struct sockaddr *)local, &len) != 0)
        kwarn("get sock error:%s", strerror(errno));
    else
        rc = 0;
    close(fd);
    return rc;
}

int phone_set_addr(struct phone *phone, struct resolver *resolver)
{
    if (!phone)
        return -1;
    const char *server = phone_server_text(phone);
    if (!server) {
        kwarn("no proxy or server set");
        return -2;
    }
    klog("server: %s", server);
    char host[PHONE_HOST_SIZE];
    int port = 0;
    if (phone_split_hostport(server, host, sizeof(host), 5060, &port) != 0) {
        kwarn("get server domain %s error!", server);
        return -1;
    }

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1) {
        uint32_t found = 0;
        if (!resolver ||
            resolver_instant_go(resolver, host, &found, PHONE_LOOKUP_TIMEOUT_S) != 0 ||
            found == 0) {
            kwarn("get server domain %s error!", host);
            return -1;
        }
        addr.sin_addr.s_addr = found;
    }

    struct sockaddr_in local;
    memset(&local, 0, sizeof(local));
    if (local_addr_toward(&addr, &local) != 0)
        return -1;
    phone->server_addr = addr;
    local.sin_port = htons((uint16_t)phone->sip_port);

    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof(dotted));
    if (!phone->portfwd && !phone->public_addr) {
        char text[PHONE_ADDR_TEXT_SIZE];
        snprintf(text, sizeof(text), "%s:%d", dotted, phone->sip_port);
        phone->public_addr = strdup(text);
    }
    phone->local_addr = local;
    return 0;
}

// With port 0 the kernel chose the SIP port: it becomes sip_port, and the
// public address made from the local one follows it.
static void phone_take_bound_port(struct phone *phone, int fd)
{
    struct sockaddr_in bound;
    socklen_t len = sizeof(bound);
    if (phone->sip_port != 0 || getsockname(fd, (struct sockaddr *)&bound, &len) != 0)
        return;
    phone->sip_port = ntohs(bound.sin_port);
    phone->local_addr.sin_port = bound.sin_port;
    if (!phone->portfwd && phone->public_addr) {
        char *colon = strrchr(phone->public_addr, ':');
        if (colon && strcmp(colon, ":0") == 0) {
            char text[PHONE_ADDR_TEXT_SIZE];
            *colon = '\0';
            snprintf(text, sizeof(text), "%s:%d", phone->public_addr, phone->sip_port);
            free(phone->public_addr);
            phone->public_addr = strdup(text);
        }
    }
}

static int phone_use_relay_socket(struct phone *phone)
{
    phone->sock = relay_socket_no(phone->relay);
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    memset(&addr, 0, sizeof(addr));
    if (relay_getsockname(phone->relay, (struct sockaddr *)&addr, &len) != 0) {
        kwarn("get sock error:%d", relay_get_last_error(phone->relay));
        return -1;
    }
    phone->local_addr = addr;
    phone->sip_port = ntohs(addr.sin_port);
    char dotted[INET_ADDRSTRLEN];
    char text[PHONE_ADDR_TEXT_SIZE];
    inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof(dotted));
    snprintf(text, sizeof(text), "%s:%d", dotted, phone->sip_port);
    free(phone->public_addr);
    phone->public_addr = strdup(text);
    return 0;
}

static int phone_own_socket(struct phone *phone)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        kwarn("socket create error:%s", strerror(errno));
        return -1;
    }
    set_priority(fd, PHONE_SIP_PRIORITY);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &phone->local_addr.sin_addr, dotted, sizeof(dotted));
    klog("local address: %s:%d", dotted, ntohs(phone->local_addr.sin_port));
    phone->local_addr.sin_family = AF_INET;
    if (bind(fd, (struct sockaddr *)&phone->local_addr, sizeof(phone->local_addr)) != 0) {
        kwarn("socket bind error:%s", strerror(errno));
        close(fd);
        return -1;
    }
    phone_take_bound_port(phone, fd);
    phone->sock = fd;
    return 0;
}

int phone_create_socket(struct phone *phone, struct klist *registry)
{
    if (!phone || !registry)
        return -1;
    phone->sock = -1;
    if (phone->relay) {
        if (phone_use_relay_socket(phone) != 0)
            return -1;
    } else if (phone_own_socket(phone) != 0) {
        return -1;
    }
    if (gi_tos != 0 &&
        setsockopt(phone->sock, IPPROTO_IP, IP_TOS, &gi_tos, sizeof(gi_tos)) != 0)
        klog("set tos %d failed: %s (ignored)", gi_tos, strerror(errno));
    ksock_register(registry, phone->sock, transport_on_writable, transport_on_readable,
                   transport_on_error, obj_find_parent(phone, "app"));
    klist_do(&phone->groups, registry, group_connect_ui);
    return 0;
}

int phone_set_timer(struct phone *phone, struct ktimer *timers)
{
    if (!phone || !timers)
        return -1;
    int64_t keepalive_ms = (int64_t)(keepalive_exp > 0 ? keepalive_exp : 10) * 1000;
    if (ktimer_set(timers, keepalive_ms, phone_check_keepalive, phone) != 0) {
        kwarn("set timer error!");
        return -1;
    }
    if (nonempty(phone->stun_server)) {
        if (ktimer_set(timers, PHONE_STUN_FIRST_MS, phone_stun, phone) != 0) {
            kwarn("set timer error!");
            return -1;
        }
    } else {
        // Each walk covers all groups before the next begins.
        klist_do(&phone->groups, timers, group_connect_mg);
        klist_do(&phone->groups, timers, group_register);
        if (phone->mwi)
            klist_do(&phone->groups, timers, group_subscriber);
    }
    if (phone->relay &&
        ktimer_set(timers, relay_keepalive_period_ms(), phone_relay, phone) != 0) {
        kwarn("set timer error!");
        return -1;
    }
    return 0;
}

int phone_stun_request(struct phone *phone, unsigned char *buf, size_t size)
{
    if (!phone || !nonempty(phone->stun_server) || !buf)
        return -1;
    char host[PHONE_HOST_SIZE];
    int port = 0;
    if (phone_split_hostport(phone->stun_server, host, sizeof(host), PHONE_STUN_PORT, &port) != 0)
        return -1;
    struct app *app = (struct app *)obj_find_parent(phone, "app");
    return stun_client_request(host, port, app ? &app->resolver : nullptr, buf, size);
}

int phone_stun_ready(struct phone *phone, struct ktimer *timers)
{
    if (!phone || !timers)
        return -1;
    // Cancelling finds nothing when no probe is armed; only a failure to arm
    // counts.
    ktimer_reset(timers, phone_stun, phone);
    if (ktimer_set(timers, PHONE_STUN_PERIOD_MS, phone_stun, phone) != 0) {
        kwarn("set timer error!");
        return -1;
    }
    if (phone->mwi)
        klist_do(&phone->groups, timers, group_subscriber);
    klist_do(&phone->groups, timers, group_connect_mg);
    klist_do(&phone->groups, timers, group_register);
    return 0;
}

// In the order of the fields of struct transport_ops.
const struct transport_ops phone_transport_ops = {
    sip_parse,            // parse
    sip_trans_set_timers, // set_timers
    strans_touch,         // request_in
    phone_keepalive,      // keepalive
    phone_stun_ready,     // stun_ready
};

// Queues bytes from the SIP socket toward "host[:port]".
static int phone_send_to(struct phone *phone, const char *target, int default_port,
                         const char *bytes, int length)
{
    struct app *app = (struct app *)obj_find_parent(phone, "app");
    char host[PHONE_HOST_SIZE];
    int port = 0;
    if (!app || phone_split_hostport(target, host, sizeof(host), default_port, &port) != 0) {
        klog("bad server address %s, nothing sent", target ? target : "");
        return -1;
    }
    return msg_send(app, bytes, length, host, port);
}

int phone_stun(void *arg)
{
    struct phone *phone = (struct phone *)arg;
    if (!phone || !nonempty(phone->stun_server))
        return 1;
    unsigned char buf[PHONE_STUN_BUF_SIZE];
    int length = phone_stun_request(phone, buf, sizeof(buf));
    if (length > 0)
        phone_send_to(phone, phone->stun_server, PHONE_STUN_PORT, (const char *)buf, length);
    return 1;
}

int phone_relay(void *arg)
{
    struct phone *phone = (struct phone *)arg;
    if (phone && phone->relay && relay_keepalive(phone->relay) < 0) {
        kwarn("relay keepalive failed");
        exit(-1);
    }
    return 1;
}

int phone_check_keepalive(void *arg)
{
    struct phone *phone = (struct phone *)arg;
    if (!phone)
        return 1;
    // Peer-to-peer mode 2 from the command line turns the keep-alive off
    // (gi_no_keepalive); from the store it stays on.
    if (gi_no_keepalive) {
        klog("no keepalive!");
        return 1;
    }
    int64_t now = gw_monotonic_ms() / 1000;
    int64_t interval = keepalive_exp > 0 ? keepalive_exp : 10;
    if (now - (int64_t)phone->last_traffic < interval) {
        klog("no need to keepalive!");
        return 1;
    }
    klog("UDP keepalive!");
    for (struct klist_node *g = phone->groups.head; g; g = g->next) {
        struct group *group = (struct group *)g->element;
        for (struct klist_node *a = group->aliases.head; a; a = a->next) {
            struct alias *alias = (struct alias *)a->element;
            if (nonempty(alias->registrar))
                phone_send_to(phone, alias->registrar, 5060, keepalive_bytes,
                              (int)sizeof(keepalive_bytes));
        }
    }
    phone_keepalive(phone);
    return 1;
}
