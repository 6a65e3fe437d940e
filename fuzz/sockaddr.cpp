// Fuzz target: the peer-address parser on arbitrary texts.
#include "runtime/sockaddr.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    struct sockaddr_in addr = {};
    int rc = parse_sockaddr_in(text.c_str(), &addr);
    if (rc == 0 && addr.sin_family != AF_INET)
        abort(); // success always names the family
    if (rc != 0 && rc != -1)
        abort();
    return 0;
}
