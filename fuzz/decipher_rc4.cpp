// Fuzz target: a received datagram through RC4 under the empty rc4-key, then
// the rest of the receive path (see decipher_fuzz.h).
#include "decipher_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return decipher_fuzz::run(&gi_rc4_crypt, data, size);
}
