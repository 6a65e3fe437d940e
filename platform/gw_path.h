// gw_path: maps the absolute paths the system names ("/tmp/.ippui0",
// "/dev/vpdspctl0", "/etc/resolv.conf") under the directory in GW_ROOT when
// that variable is set and non-empty. Length limits and name rules stay with
// the path as the system names it; only the host location moves.
#ifndef GW_PLATFORM_PATH_H
#define GW_PLATFORM_PATH_H

#include <cstddef>

// The root prefix, "" when none is set.
const char *gw_root(void);

// Writes the host path of `path` into `out` (size `outlen`).
// Returns 0, or -1 when it does not fit (out then holds an empty text).
int gw_path(const char *path, char *out, size_t outlen);

#endif
