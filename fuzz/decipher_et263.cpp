// Fuzz target: a received datagram through the et263 reordering of type 1,
// depth 40, then the rest of the receive path (see decipher_fuzz.h).
#include "decipher_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return decipher_fuzz::run(&gi_et263_crypt, data, size);
}
