#include "syscfg.h"

#include "gw_path.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

static const char *SYSCFG_FILE = "/etc/syscfg";

// Values handed out are interned so that a returned pointer outlives later
// reads and writes; a value is kept once however often it is read.
static std::set<std::string> &value_pool(void)
{
    static std::set<std::string> pool;
    return pool;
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

// Reads one line of any length; false at end of file.
static bool read_line(FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n')
        line.push_back((char)c);
    return c != EOF || !line.empty();
}

const char *getsyscfg(const char *key)
{
    if (!key_is_valid(key))
        return nullptr;
    char path[4096];
    if (gw_path(SYSCFG_FILE, path, sizeof(path)) < 0)
        return nullptr;
    FILE *f = fopen(path, "r");
    if (!f)
        return nullptr;
    size_t klen = strlen(key);
    std::string line;
    const char *found = nullptr;
    while (read_line(f, line)) {
        if (line.size() > klen && line.compare(0, klen, key) == 0 && line[klen] == '=') {
            std::string value = line.substr(klen + 1);
            if (!value.empty() && value.back() == '\r')
                value.pop_back();
            found = value_pool().insert(value).first->c_str();
            // the last line for a key wins, as with a rewritten file
        }
    }
    fclose(f);
    return found;
}

int setsyscfg(const char *key, const char *value)
{
    if (!key_is_valid(key) || !value || strchr(value, '\n'))
        return -1;
    char path[4096], tmp[4200];
    if (gw_path(SYSCFG_FILE, path, sizeof(path)) < 0)
        return -1;
    snprintf(tmp, sizeof(tmp), "%s.%d.tmp", path, (int)getpid());

    std::string out;
    bool replaced = false;
    size_t klen = strlen(key);
    if (FILE *in = fopen(path, "r")) {
        std::string line;
        while (read_line(in, line)) {
            bool same = line.size() > klen && line.compare(0, klen, key) == 0 && line[klen] == '=';
            if (same) {
                if (replaced)
                    continue;
                line = std::string(key) + "=" + value;
                replaced = true;
            }
            out += line;
            out += '\n';
        }
        fclose(in);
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
    return 0;
}
