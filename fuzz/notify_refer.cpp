// Fuzz target: the message fragment (sipfrag) of a refer NOTIFY from the
// network, the far end's report on a transfer the line asked for with
// REFER: a whole NOTIFY in the dialog of the transferred call, handed to a
// server transaction of the real stack and answered by
// nist_notify_received, which gives the fragment's status to the line's
// transfer session (role 0, waiting for the REFER's answer). The first byte
// picks the Event text (bit 0: "refer;id=7", which is answered but not acted
// on) and whether the NOTIFY's To tag is the dialog's (bit 1 clear); the
// rest is the body. Every word the line is told is checked for control
// characters; the session, its call, every transaction, timer and queued
// datagram are released after each input.
#include "app/app.h"
#include "line/line.h"
#include "runtime/ksock.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/call.h"
#include "sip/contact.h"
#include "sip/ct_session.h"
#include "sip/group.h"
#include "sip/line_ops.h"
#include "sip/phone.h"
#include "sip/sip_adapt.h"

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

int check_word(struct line *, const char *text)
{
    for (const char *p = text; *p; p++)
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            abort();
    return 0;
}

int no_event(struct line *, int)
{
    return 0;
}

osip_message_t *parse(const std::string &text)
{
    osip_message_t *msg = nullptr;
    if (osip_message_init(&msg) != 0)
        return nullptr;
    if (osip_message_parse(msg, text.data(), text.size()) != 0) {
        osip_message_free(msg);
        return nullptr;
    }
    return msg;
}

const char kInvite[] =
    "INVITE sip:1001@192.0.2.10:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKinv1\r\n"
    "From: <sip:2002@192.0.2.20>;tag=far7\r\n"
    "To: <sip:1001@192.0.2.10>\r\n"
    "Call-ID: xfer1@192.0.2.20\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:2002@192.0.2.20:5060>\r\n"
    "Content-Length: 0\r\n\r\n";

const char kAnswer[] =
    "SIP/2.0 200 OK\r\n"
    "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKinv1\r\n"
    "From: <sip:2002@192.0.2.20>;tag=far7\r\n"
    "To: <sip:1001@192.0.2.10>;tag=gw9\r\n"
    "Call-ID: xfer1@192.0.2.20\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:1001@192.0.2.10:5060>\r\n"
    "Content-Length: 0\r\n\r\n";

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
    snprintf(g_app->last_source, sizeof(g_app->last_source), "192.0.2.20:5060");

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

// The transferred call, answered by us (its dialog as UAS), and the session
// of the REFER the line sent on it.
void start_transfer()
{
    osip_message_t *invite = parse(kInvite);
    osip_message_t *answer = parse(kAnswer);
    struct call *call = call_create(g_line);
    if (!invite || !answer || !call || osip_dialog_init_as_uas(&call->dialog, invite, answer) != 0)
        abort();
    osip_message_free(invite);
    osip_message_free(answer);
    call->alias = g_alias;
    call_set_contact(call, static_cast<struct contact *>(klist_first(&g_alias->contacts)));
    if (!ct_session_start(g_line, 0, call, nullptr))
        abort();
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
    klist_destroy(&g_line->ct_sessions);
    osip_t *osip = g_app->phone.osip;
    drop_transactions(&osip->osip_nist_transactions, osip);
    drop_transactions(&osip->osip_nict_transactions, osip);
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

std::string notify(bool with_params, bool our_tag, const std::string &body)
{
    return std::string("NOTIFY sip:1001@192.0.2.10:5060 SIP/2.0\r\n"
                       "Via: SIP/2.0/UDP 192.0.2.20:5060;branch=z9hG4bKntf1\r\n"
                       "From: <sip:2002@192.0.2.20>;tag=far7\r\n") +
           (our_tag ? "To: <sip:1001@192.0.2.10>;tag=gw9\r\n" : "To: <sip:1001@192.0.2.10>;tag=x\r\n") +
           "Call-ID: xfer1@192.0.2.20\r\n"
           "CSeq: 2 NOTIFY\r\n" +
           (with_params ? "Event: refer;id=7\r\n" : "Event: refer\r\n") +
           "Subscription-State: terminated\r\n"
           "Content-Type: message/sipfrag\r\n"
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
    std::string text = notify(data[0] & 1, !(data[0] & 2),
                              std::string(reinterpret_cast<const char *>(data + 1), size - 1));
    osip_event_t *evt = sip_parse(text.data(), text.size());
    if (!evt)
        return 0;
    if (evt->type != RCV_REQUEST) {
        osip_event_free(evt);
        return 0;
    }
    start_transfer();
    osip_t *osip = g_app->phone.osip;
    osip_transaction_t *tr = osip_create_transaction(osip, evt);
    if (!tr) {
        osip_event_free(evt);
        cleanup();
        return 0;
    }
    sip_trans_set_timers(tr);
    osip_transaction_set_reserved1(tr, g_app);
    osip_transaction_add_event(tr, evt);
    osip_nist_execute(osip);
    cleanup();
    return 0;
}
