// sockaddr: dotted IPv4 address with an optional port into a socket address.
#include "runtime/sockaddr.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#define SOCKADDR_TEXT_MAX 256 // [bytes] longest text looked at, its NUL included

int parse_sockaddr_in(const char *text, struct sockaddr_in *addr)
{
    if (text == nullptr || addr == nullptr)
        return -1;
    char copy[SOCKADDR_TEXT_MAX];
    size_t len = strlen(text);
    if (len >= sizeof(copy))
        return -1; // no dotted address is this long
    memcpy(copy, text, len + 1);

    int port = SOCKADDR_DEFAULT_PORT;
    char *colon = strchr(copy, ':');
    if (colon != nullptr) {
        *colon = '\0';
        // Decimal as atoi reads it, taken modulo 65536.
        port = static_cast<int>(static_cast<uint16_t>(strtol(colon + 1, nullptr, 10)));
    }
    addr->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_aton(copy, &addr->sin_addr) == 0)
        return -1;
    addr->sin_family = AF_INET;
    return 0;
}
