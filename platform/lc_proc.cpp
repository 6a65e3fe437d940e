#include "lc_proc.h"

#include "gw_path.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A system path we may run: absolute, and no "." or ".." component that
// could climb out of the root.
static int path_is_plain(const char *path)
{
    if (!path || path[0] != '/')
        return 0;
    for (const char *p = path; *p;) {
        while (*p == '/')
            p++;
        const char *end = strchrnul(p, '/');
        size_t n = (size_t)(end - p);
        if ((n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return 0;
        p = end;
    }
    return 1;
}

static int root_prefix(char *out, size_t len);

pid_t lc_proc_start(const char *path, char *const argv[])
{
    char host[PATH_MAX], real[PATH_MAX], root[PATH_MAX];
    if (!gw_root()[0] || !path_is_plain(path) || !argv || !argv[0])
        return -1;
    if (gw_path(path, host, sizeof(host)) < 0 || root_prefix(root, sizeof(root)) < 0)
        return -1;
    // a link under the root that leads out of it is not followed
    if (realpath(host, real) && strncmp(real, root, strlen(root)) != 0)
        return -1;
    pid_t pid = vfork();
    if (pid == 0) {
        execv(host, argv);
        _exit(0);
    }
    return pid < 0 ? -1 : pid;
}

// The real path of the root with a trailing "/", "" when none is set.
static int root_prefix(char *out, size_t len)
{
    char real[PATH_MAX];
    if (!gw_root()[0] || !realpath(gw_root(), real))
        return -1;
    int n = snprintf(out, len, "%s/", strcmp(real, "/") ? real : "");
    return (n < 0 || (size_t)n >= len) ? -1 : 0;
}

// Process `pid` (its /proc entry `entry`) may be signalled: it is ours, and
// its executable is a file under the root whose name is `name`.
static int may_signal(const char *entry, pid_t pid, const char *name, const char *root)
{
    if (pid == getpid())
        return 0;
    char p[300];
    struct stat st;
    snprintf(p, sizeof(p), "/proc/%s", entry);
    if (stat(p, &st) < 0 || st.st_uid != getuid())
        return 0;
    char exe[PATH_MAX];
    snprintf(p, sizeof(p), "/proc/%s/exe", entry);
    ssize_t n = readlink(p, exe, sizeof(exe) - 1);
    if (n <= 0)
        return 0;
    exe[n] = '\0';
    size_t rl = strlen(root);
    if (strncmp(exe, root, rl) != 0)
        return 0;
    const char *base = strrchr(exe, '/');
    return base && strcmp(base + 1, name) == 0;
}

int lc_proc_signal_by_name(const char *name, int sig)
{
    char root[PATH_MAX];
    DIR *d = opendir("/proc");
    if (!d)
        return -1;
    int have_root = root_prefix(root, sizeof(root)) == 0;
    int count = 0;
    for (struct dirent *e; (e = readdir(d)) != nullptr;) {
        if (!isdigit((unsigned char)e->d_name[0]))
            continue;
        char path[127];
        int len = snprintf(path, sizeof(path), "/proc/%s/cmdline", e->d_name);
        if (len < 0 || (size_t)len >= sizeof(path))
            continue;
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // 128 bytes at most, always terminated inside the buffer
        char cmd[129];
        ssize_t n = read(fd, cmd, 128);
        close(fd);
        if (n < 1)
            continue;
        cmd[n] = '\0';
        // the first word ends at its NUL; a name without "/" is compared whole
        const char *slash = strrchr(cmd, '/');
        const char *pname = slash ? slash + 1 : cmd;
        if (strcmp(pname, name) != 0)
            continue;
        pid_t pid = (pid_t)atoi(e->d_name);
        if (!have_root || !may_signal(e->d_name, pid, name, root))
            continue;
        if (kill(pid, sig) == 0)
            count++;
    }
    closedir(d);
    return count;
}
