// Fuzz target: the body of a message-summary NOTIFY from the network, in a
// whole NOTIFY from the account's registrar handed to a server transaction of
// the real stack and answered by nist_notify_received. The first byte picks
// the settings: bit 0 the phone's message-waiting switch, bit 1 "mul-svr",
// bits 2-3 the dialect (0 default, 1 oldui, 2 newui); the rest is the body.
// Every word the line is told must be a message-waiting word: "MWI", "MWI1"
// or "MWI" and a count, with "mul-svr" preceded by "LINE" and the account's
// index; every transaction and queued answer is released after each input.
#include "app/app.h"
#include "line/line.h"
#include "runtime/ksock.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/contact.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>

namespace {

struct app *g_app;
struct group *g_group;
struct alias *g_alias;
struct line *g_line;

// "MWI", "MWI1", "MWI<count>", optionally after "LINE<index> ".
int check_word(struct line *, const char *text)
{
    const char *p = text;
    if (strncmp(p, "LINE", 4) == 0) {
        p += 4;
        if (!isdigit(static_cast<unsigned char>(*p)))
            abort();
        while (isdigit(static_cast<unsigned char>(*p)))
            p++;
        if (*p++ != ' ')
            abort();
    }
    if (strncmp(p, "MWI", 3) != 0)
        abort();
    for (p += 3; *p; p++)
        if (!isdigit(static_cast<unsigned char>(*p)) && *p != '-')
            abort();
    return 0;
}

int no_event(struct line *, int)
{
    return 0;
}

void setup()
{
    app_bind_seams();
    static struct line_ops ops;
    ops = *sip_line_ops;
    ops.ui_cmd = check_word;
    ops.raise_event = no_event;
    sip_set_line_ops(&ops);
    sip_adapt_silence_trace();
    gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE));

    g_app = static_cast<struct app *>(calloc(1, sizeof(struct app)));
    obj_header_init(&g_app->hdr, "app", nullptr, nullptr);
    phone_init(&g_app->phone, g_app);
    klist_init(&g_app->socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
    ktimer_init(&g_app->timers, nullptr);
    struct phone *phone = &g_app->phone;
    phone->public_addr = strdup("192.0.2.10:5060");
    phone->sock = socket(AF_INET, SOCK_DGRAM, 0);
    ksock_register(&g_app->socks, phone->sock, nullptr, nullptr, nullptr, nullptr);
    // the NOTIFY comes from the account's registrar
    snprintf(g_app->last_source, sizeof(g_app->last_source), "127.0.0.1:5070");

    g_group = group_create(phone);
    klist_push_back(&phone->groups, g_group);
    g_alias = alias_create(g_group);
    klist_push_back(&g_group->aliases, g_alias);
    g_alias->i_id = 3;
    g_alias->registrar = strdup("127.0.0.1");
    g_alias->domain = strdup("127.0.0.1");
    struct contact *c = contact_create(g_alias);
    c->dial_digits = strdup("1001");
    c->login_name = strdup("1001");
    c->passwd = strdup("pw");
    c->display_name = strdup("");
    alias_add_contact(g_alias, c);
    g_line = line_create(g_group);
    klist_push_back(&g_group->lines, g_line);
    g_line->line_id = 1;
}

void drop_transactions(osip_list_t *list, osip_t *osip)
{
    while (osip_list_size(list) > 0) {
        osip_transaction_t *tr = static_cast<osip_transaction_t *>(osip_list_get(list, 0));
        osip_remove_transaction(osip, tr);
        osip_transaction_free(tr);
    }
}

void cleanup()
{
    osip_t *osip = g_app->phone.osip;
    drop_transactions(&osip->osip_nist_transactions, osip);
    while (g_app->phone.finished_trans.count > 0)
        klist_pop(&g_app->phone.finished_trans);
    while (g_app->timers.items.count > 0) {
        struct ktimer_item *item = static_cast<struct ktimer_item *>(klist_first(&g_app->timers.items));
        ktimer_reset(&g_app->timers, item->callback, item->arg);
    }
    struct ksock *sock = ksock_find(&g_app->socks, g_app->phone.sock);
    if (sock)
        klist_destroy(&sock->send_list);
}

std::string notify(const std::string &body)
{
    return "NOTIFY sip:1001@192.0.2.10:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKfz1\r\n"
           "From: <sip:1001@127.0.0.1>;tag=vm1\r\n"
           "To: <sip:1001@127.0.0.1>\r\n"
           "Call-ID: mwi1@127.0.0.1\r\n"
           "CSeq: 7 NOTIFY\r\n"
           "Event: message-summary\r\n"
           "Content-Type: application/simple-message-summary\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!g_app)
        setup();
    if (size < 1)
        return 0;
    options_set_defaults();
    g_app->phone.mwi = data[0] & 1;
    gi_mul_svr = (data[0] >> 1) & 1;
    gi_old_ui = (data[0] >> 2) & 3;
    std::string text = notify(std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    osip_event_t *evt = sip_parse(text.data(), text.size());
    if (!evt)
        return 0;
    if (evt->type != RCV_REQUEST) {
        osip_event_free(evt);
        return 0;
    }
    osip_t *osip = g_app->phone.osip;
    osip_transaction_t *tr = osip_create_transaction(osip, evt);
    if (!tr) {
        osip_event_free(evt);
        return 0;
    }
    sip_trans_set_timers(tr);
    osip_transaction_set_reserved1(tr, g_app);
    osip_transaction_add_event(tr, evt);
    osip_nist_execute(osip);
    cleanup();
    return 0;
}
