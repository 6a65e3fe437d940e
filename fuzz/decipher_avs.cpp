// Fuzz target: a received datagram through the avs scrambler under the built-
// in table, then the rest of the receive path (see decipher_fuzz.h).
#include "decipher_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return decipher_fuzz::run(&gi_avs_crypt, data, size);
}
