// Fuzz target: one datagram through the whole receive path of the SIP
// transport (decipher, spam filter, STUN filter, parse, re-send filters,
// transaction matching) over a real loopback socket. The first byte picks
// the options: bit 0 spam filter, bit 1 fast cipher, bit 2 STUN server.
#include "agent_fuzz.h"

#include <cstdint>

namespace {

struct app *g_app;
agent_fuzz::receiver g_receiver;

void setup()
{
    app_bind_seams();
    g_app = agent_fuzz::new_app();
    agent_fuzz::open_receiver(g_app, &g_receiver);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (g_app == nullptr)
        setup();
    if (size < 1)
        return 0;
    gi_spam_filter = data[0] & 1;
    gi_fast_crypt = (data[0] >> 1) & 1;
    gi_is_stun = (data[0] >> 2) & 1;
    agent_fuzz::receive(g_app, &g_receiver, data + 1, size - 1);
    return 0;
}
