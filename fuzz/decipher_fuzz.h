// Shared by the decipher fuzz targets (fuzz/decipher_*.cpp): one datagram
// through the receive path of the SIP transport with one cipher on, over a
// real loopback socket: decipher, the filters, the parse and transaction
// matching, as a datagram from the network takes it. Each target names its
// option and, for VOS, the accounts know the number 100 (password "secret").
#ifndef GW_FUZZ_DECIPHER_FUZZ_H
#define GW_FUZZ_DECIPHER_FUZZ_H

#include "agent_fuzz.h"
#include "crypt/crypt.h"

#include <cstdint>
#include <cstring>

namespace decipher_fuzz {

inline struct app *g_app;
inline agent_fuzz::receiver g_receiver;

inline const char *passwd(void *, const char *id)
{
    return strcmp(id, "100") == 0 ? "secret" : nullptr;
}

inline void setup(int *option)
{
    sip_adapt_silence_trace();
    g_app = agent_fuzz::new_app();
    agent_fuzz::open_receiver(g_app, &g_receiver);
    *option = 1;
    vos_set_passwd_lookup(passwd, nullptr);
    crypt_init();
}

inline int run(int *option, const uint8_t *data, size_t size)
{
    if (g_app == nullptr)
        setup(option);
    agent_fuzz::receive(g_app, &g_receiver, data, size);
    return 0;
}

} // namespace decipher_fuzz

#endif
