#include "gw_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *gw_root(void)
{
    const char *root = getenv("GW_ROOT");
    return (root && *root) ? root : "";
}

int gw_path(const char *path, char *out, size_t outlen)
{
    if (!out || outlen == 0)
        return -1;
    out[0] = '\0';
    if (!path)
        return -1;
    const char *root = path[0] == '/' ? gw_root() : "";
    int n = snprintf(out, outlen, "%s%s", root, path);
    if (n < 0 || (size_t)n >= outlen) {
        out[0] = '\0';
        return -1;
    }
    return 0;
}
