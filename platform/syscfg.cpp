#include "syscfg.h"

#include "gw_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

static const char *SYSCFG_FILE = "/etc/syscfg";

#define SYSCFG_RACY_NS 100000000LL // [ns] a file changed this close to its read may change unseen

// The store as last read: its values by key, and what the file looked like
// then. A later read is needed only when the file's identity, size or time
// differ, or when it was read so soon after a change that a second change
// within the file system's time resolution would leave all three alike.
struct store_cache {
    bool loaded;
    bool racy;     // read too soon after its last change: read again next time
    bool exists;
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtime;
    std::unordered_map<std::string, const char *> values; // into the pool
};

static store_cache &cache(void)
{
    static store_cache c;
    return c;
}

// Values handed out are interned so that a returned pointer outlives later
// reads and writes; a value is kept once however often it is read.
static const char *intern(const std::string &value)
{
    static std::unordered_set<std::string> pool;
    return pool.insert(value).first->c_str();
}

static bool key_is_valid(const char *key)
{
    if (!key || !*key)
        return false;
    for (const char *p = key; *p; p++)
        if (*p == '=' || *p == '\n' || *p == '\r')
            return false;
    return true;
}

static bool store_path(char *path, size_t len)
{
    return gw_path(SYSCFG_FILE, path, len) == 0;
}

// The whole file, read through one descriptor; false when it cannot be read.
static bool read_file(const char *path, std::string &text, struct stat *st)
{
    text.clear();
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fstat(fd, st) == 0;
    if (ok && st->st_size > 0)
        text.reserve((size_t)st->st_size);
    char buf[8192];
    while (ok) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        text.append(buf, (size_t)n);
    }
    close(fd);
    return ok;
}

// Calls `line(start, length)` for each line of `text`; a last line without
// its newline counts.
template <typename F> static void each_line(const std::string &text, F line)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        line(at, end - at);
        at = end + 1;
    }
}

static bool is_racy(const struct timespec &mtime)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long ns = (long long)(now.tv_sec - mtime.tv_sec) * 1000000000LL + (now.tv_nsec - mtime.tv_nsec);
    return ns < SYSCFG_RACY_NS;
}

static void remember(store_cache &c, const struct stat &st)
{
    c.exists = true;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.size = st.st_size;
    c.mtime = st.st_mtim;
    c.racy = is_racy(st.st_mtim);
}

// Reads the file into the cache; a missing or unreadable file is an empty store.
static void load(store_cache &c, const char *path)
{
    std::string text;
    struct stat st;
    c.values.clear();
    c.loaded = true;
    c.exists = false;
    c.racy = false;
    if (!read_file(path, text, &st))
        return;
    remember(c, st);
    each_line(text, [&](size_t at, size_t len) {
        size_t eq = text.find('=', at);
        if (eq == std::string::npos || eq >= at + len || eq == at)
            return;
        size_t vlen = at + len - (eq + 1);
        if (vlen > 0 && text[eq + vlen] == '\r')
            vlen--;
        // the last line for a key wins, as with a rewritten file
        c.values[text.substr(at, eq - at)] = intern(text.substr(eq + 1, vlen));
    });
}

static bool unchanged(const store_cache &c, const char *path)
{
    struct stat st;
    int saved = errno;
    bool there = stat(path, &st) == 0;
    errno = saved;
    if (!there)
        return !c.exists;
    return c.exists && !c.racy && st.st_dev == c.dev && st.st_ino == c.ino && st.st_size == c.size &&
           st.st_mtim.tv_sec == c.mtime.tv_sec && st.st_mtim.tv_nsec == c.mtime.tv_nsec;
}

const char *getsyscfg(const char *key)
{
    if (!key_is_valid(key))
        return nullptr;
    char path[4096];
    if (!store_path(path, sizeof(path)))
        return nullptr;
    store_cache &c = cache();
    if (!c.loaded || !unchanged(c, path))
        load(c, path);
    auto it = c.values.find(key);
    return it == c.values.end() ? nullptr : it->second;
}

int setsyscfg(const char *key, const char *value)
{
    if (!key_is_valid(key) || !value || strchr(value, '\n'))
        return -1;
    char path[4096], tmp[4200];
    if (!store_path(path, sizeof(path)))
        return -1;
    snprintf(tmp, sizeof(tmp), "%s.%d.tmp", path, (int)getpid());

    std::string text, out;
    struct stat st;
    bool replaced = false;
    size_t klen = strlen(key);
    if (read_file(path, text, &st)) {
        each_line(text, [&](size_t at, size_t len) {
            bool same = len > klen && text.compare(at, klen, key) == 0 && text[at + klen] == '=';
            if (same && replaced)
                return;
            if (same) {
                out += std::string(key) + "=" + value;
                replaced = true;
            } else {
                out.append(text, at, len);
            }
            out += '\n';
        });
    }
    if (!replaced)
        out += std::string(key) + "=" + value + "\n";

    FILE *f = fopen(tmp, "w");
    if (!f)
        return -1;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    ok = (fclose(f) == 0) && ok;
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    cache().loaded = false; // read again at the next lookup
    return 0;
}
