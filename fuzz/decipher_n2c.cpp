// Fuzz target: a received datagram through the N2C scrambler under the built-
// in permutation, then the rest of the receive path (see decipher_fuzz.h).
#include "decipher_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return decipher_fuzz::run(&gi_n2c_crypt, data, size);
}
