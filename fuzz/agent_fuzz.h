// Shared by the fuzz targets of sip-agent: the application record as
// start-up makes it, the receive path over a real loopback socket (for the
// targets that send a datagram to the SIP transport), a phone with accounts
// and lines whose words are checked (for the targets that hand a request to
// a server transaction of the real stack), and the release of what an input
// left: transactions, timers and queued datagrams.
#ifndef GW_FUZZ_AGENT_FUZZ_H
#define GW_FUZZ_AGENT_FUZZ_H

#include "app/app.h"
#include "line/line.h"
#include "net/net_int.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace agent_fuzz {

// --- the application record ------------------------------------------------

// The record with its phone, socket registry and timer list, and the SIP
// side's work buffer.
inline struct app *new_app()
{
    gs_buffer = (char *)calloc(1, GS_BUFFER_SIZE);
    struct app *app = (struct app *)calloc(1, sizeof(struct app));
    obj_header_init(&app->hdr, "app", nullptr, nullptr);
    phone_init(&app->phone, app);
    klist_init(&app->socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
    ktimer_init(&app->timers, nullptr);
    return app;
}

// Removes and frees every transaction of the stack.
inline void drop_transactions(osip_t *osip)
{
    osip_list_t *lists[] = {&osip->osip_ict_transactions, &osip->osip_ist_transactions,
                            &osip->osip_nict_transactions, &osip->osip_nist_transactions};
    for (osip_list_t *list : lists) {
        while (osip_list_size(list) > 0) {
            osip_transaction_t *tr = (osip_transaction_t *)osip_list_get(list, 0);
            osip_remove_transaction(osip, tr);
            osip_transaction_free2(tr);
        }
    }
}

// --- the receive path over loopback ---------------------------------------------

// The agent's SIP socket, registered as the transport registers it, and the
// peer that sends it the datagrams.
struct receiver {
    struct ksock *sock;
    int peer;
    struct sockaddr_in addr; // of the agent's socket
};

// A non-blocking UDP socket on a free loopback port (given in *addr) with a
// receive buffer large enough for one datagram of every size.
inline int bound_socket(struct sockaddr_in *addr)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr *)addr, sizeof(*addr));
    socklen_t len = sizeof(*addr);
    getsockname(fd, (struct sockaddr *)addr, &len);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return fd;
}

inline void open_receiver(struct app *app, struct receiver *r)
{
    int fd = bound_socket(&r->addr);
    struct sockaddr_in peer;
    r->peer = bound_socket(&peer);
    app->phone.sock = fd;
    ksock_register(&app->socks, fd, transport_on_writable, transport_on_readable,
                   transport_on_error, app);
    r->sock = ksock_find(&app->socks, fd);
    transport_compile_spam();
}

// One datagram (cut to 65000 bytes) from the peer through the transport's
// receive path and the stack's turn; the transactions it made are dropped.
inline void receive(struct app *app, struct receiver *r, const uint8_t *data, size_t size)
{
    if (size > 65000)
        size = 65000;
    if (sendto(r->peer, data, size, 0, (struct sockaddr *)&r->addr, sizeof(r->addr)) < 0)
        return;
    transport_recv(r->sock);
    osip_t *osip = app->phone.sip_stack;
    osip_transaction_loop(osip);
    drop_transactions(osip);
}

// --- a phone whose requests come from the network ---------------------------------

inline int no_event(struct line *, int)
{
    return 0;
}

// A word to the line with a control character stops the run.
inline int check_controls(struct line *, const char *text)
{
    for (const char *p = text; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7f)
            abort();
    return 0;
}

// The seams bound as start-up binds them, but the words to a line go to
// `ui_cmd` and its events are dropped; the stack's trace is silenced. The
// phone answers from 192.0.2.10:5060 on a socket nothing reads; `source`
// is the sender of the request to come.
inline struct app *new_phone_app(int (*ui_cmd)(struct line *, const char *), const char *source)
{
    app_bind_seams();
    static struct line_ops ops;
    ops = *sip_line_ops;
    ops.ui_cmd = ui_cmd;
    ops.raise_event = no_event;
    sip_set_line_ops(&ops);
    sip_adapt_silence_trace();
    struct app *app = new_app();
    struct phone *phone = &app->phone;
    phone->public_addr = strdup("192.0.2.10:5060");
    phone->sock = socket(AF_INET, SOCK_DGRAM, 0);
    ksock_register(&app->socks, phone->sock, nullptr, nullptr, nullptr, nullptr);
    snprintf(app->last_source, sizeof(app->last_source), "%s", source);
    return app;
}

inline struct group *add_group(struct app *app)
{
    struct group *group = group_create(&app->phone);
    klist_push_back(&app->phone.groups, group);
    return group;
}

inline struct alias *add_alias(struct group *group)
{
    struct alias *alias = alias_create(group);
    klist_push_back(&group->aliases, alias);
    return alias;
}

// A number of the account whose login is the number and password "pw".
inline struct contact *add_contact(struct alias *alias, const char *number)
{
    struct contact *c = contact_create(alias);
    c->dial_digits = strdup(number);
    c->login_name = strdup(number);
    c->passwd = strdup("pw");
    c->display_name = strdup("");
    alias_add_contact(alias, c);
    return c;
}

// Line 1 of the group.
inline struct line *add_line(struct group *group)
{
    struct line *line = line_create(group);
    klist_push_back(&group->lines, line);
    line->line_id = 1;
    return line;
}

// Account 3 of a group, at the registrar 127.0.0.1, with the number 1001,
// and line 1 of the group.
inline struct line *add_local_account(struct app *app, struct alias **alias_out)
{
    struct group *group = add_group(app);
    struct alias *alias = add_alias(group);
    alias->i_id = 3;
    alias->registrar = strdup("127.0.0.1");
    alias->domain = strdup("127.0.0.1");
    add_contact(alias, "1001");
    *alias_out = alias;
    return add_line(group);
}

// The text parsed as the transport parses it when it is an event of `type`,
// else null.
inline osip_event_t *parse_event(const char *text, size_t size, type_t type)
{
    osip_event_t *evt = sip_parse(text, size);
    if (evt && evt->type != type) {
        osip_event_free(evt);
        return nullptr;
    }
    return evt;
}

// The request handed to a new server transaction as the transport hands it;
// false, the event freed, when the stack makes none.
inline bool start_transaction(struct app *app, osip_event_t *evt)
{
    osip_transaction_t *tr = osip_create_transaction(app->phone.osip, evt);
    if (!tr) {
        osip_event_free(evt);
        return false;
    }
    sip_trans_set_timers(tr);
    osip_transaction_set_reserved1(tr, app);
    osip_transaction_add_event(tr, evt);
    return true;
}

// Every transaction, finished transaction, timer and queued datagram an
// input left.
inline void release_input(struct app *app)
{
    drop_transactions(app->phone.osip);
    while (app->phone.finished_trans.count > 0)
        klist_pop(&app->phone.finished_trans);
    while (app->timers.items.count > 0) {
        struct ktimer_item *item = (struct ktimer_item *)klist_first(&app->timers.items);
        ktimer_reset(&app->timers, item->callback, item->arg);
    }
    struct ksock *sock = ksock_find(&app->socks, app->phone.sock);
    if (sock)
        klist_destroy(&sock->send_list);
}

} // namespace agent_fuzz

#endif
