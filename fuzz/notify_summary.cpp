// Fuzz target: the body of a message-summary NOTIFY from the network, in a
// whole NOTIFY from the account's registrar handed to a server transaction of
// the real stack and answered by nist_notify_received. The first byte picks
// the settings: bit 0 the phone's message-waiting switch, bit 1 "mul-svr",
// bits 2-3 the dialect (0 default, 1 oldui, 2 newui); the rest is the body.
// Every word the line is told must be a message-waiting word: "MWI", "MWI1"
// or "MWI" and a count, with "mul-svr" preceded by "LINE" and the account's
// index; every transaction and queued answer is released after each input.
#include "agent_fuzz.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct app *g_app;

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

// The NOTIFY comes from the account's registrar.
void setup()
{
    g_app = agent_fuzz::new_phone_app(check_word, "127.0.0.1:5070");
    struct alias *alias;
    agent_fuzz::add_local_account(g_app, &alias);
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
    osip_event_t *evt = agent_fuzz::parse_event(text.data(), text.size(), RCV_REQUEST);
    if (!evt || !agent_fuzz::start_transaction(g_app, evt))
        return 0;
    osip_nist_execute(g_app->phone.osip);
    agent_fuzz::release_input(g_app);
    return 0;
}
