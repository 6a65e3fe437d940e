// sockaddr: dotted IPv4 address with an optional port into a socket address;
// the stale-file check and the private bind of our local sockets.
#include "runtime/sockaddr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

int sockaddr_unix_clear_stale(const char *host_path)
{
    struct stat st;
    if (lstat(host_path, &st) != 0)
        return 0;
    if (!S_ISSOCK(st.st_mode))
        return -1;
    unlink(host_path);
    return 0;
}

int sockaddr_unix_bind_private(int fd, const struct sockaddr_un *sun)
{
    mode_t old_mask = umask(077);
    int rc = bind(fd, reinterpret_cast<const struct sockaddr *>(sun), sizeof(*sun));
    int bind_errno = errno;
    umask(old_mask);
    errno = bind_errno;
    return rc == 0 ? 0 : -1;
}
