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
#include "agent_fuzz.h"
#include "sip/call.h"
#include "sip/ct_session.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct app *g_app;
struct alias *g_alias;
struct line *g_line;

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
    g_app = agent_fuzz::new_phone_app(agent_fuzz::check_controls, "192.0.2.20:5060");
    g_line = agent_fuzz::add_local_account(g_app, &g_alias);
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

void cleanup()
{
    klist_destroy(&g_line->ct_sessions);
    agent_fuzz::release_input(g_app);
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
    osip_event_t *evt = agent_fuzz::parse_event(text.data(), text.size(), RCV_REQUEST);
    if (!evt)
        return 0;
    start_transfer();
    if (agent_fuzz::start_transaction(g_app, evt))
        osip_nist_execute(g_app->phone.osip);
    cleanup();
    return 0;
}
