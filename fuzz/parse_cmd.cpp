// Fuzz target: the command-line parser on arbitrary argument vectors. The
// input is split into words at NUL and newline bytes; each word becomes one
// writable argument, as main receives them.
#include "runtime/options.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words{"sip-agent"};
    std::string cur;
    for (size_t i = 0; i < size && words.size() < 256; i++) {
        char ch = static_cast<char>(data[i]);
        if (ch == '\0' || ch == '\n') {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (!cur.empty())
        words.push_back(cur);

    std::vector<std::vector<char>> storage;
    for (const std::string &w : words)
        storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    std::vector<char *> argv;
    for (auto &s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    options_set_defaults();
    struct cmd_config config;
    parse_cmd(static_cast<int>(argv.size()) - 1, argv.data(), &config);
    // Every text of the record is readable and NUL-terminated.
    size_t total = 0;
    const char *texts[] = {config.server, config.domain, config.proxy, config.stun_server,
                           config.ui, config.mg, config.relay_server, config.relay_passwd,
                           config.password[0], config.password[3], config.display[2], gs_rc4_key};
    for (const char *t : texts)
        total += t != nullptr ? strlen(t) : 0;
    return total > SIZE_MAX ? 1 : 0;
}
