// Fuzz target: the configuration parsers. The input is a list of
// "KEY=VALUE" lines given to the loader as environment settings; a line
// "@TRUNK=..." is also handed to the trusted-gateway parser, "@MG=..." and
// "@UI=..." to the console-mode command-line configuration.
#include "app/app.h"
#include "runtime/options.h"
#include "sip/alias.h"
#include "sip/group.h"
#include "sip/phone.h"
#include "sip/sip_config.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int ready;
    if (!ready) {
        app_bind_seams();
        setenv("GW_ROOT", "/nonexistent-gw-root", 1);
        ready = 1;
    }
    std::string text((const char *)data, size);
    std::vector<std::string> keys;
    struct cmd_config config {};
    std::string trunk, mg, ui;
    for (int k = 0; k < 4; k++) {
        config.display[k] = "";
        config.login[k] = "";
        config.password[k] = "";
    }
    size_t pos = 0;
    while (pos < text.size() && keys.size() < 200) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0 || line.find('\0') != std::string::npos)
            continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "@TRUNK")
            trunk = value;
        else if (key == "@MG")
            mg = value;
        else if (key == "@UI")
            ui = value;
        else if (setenv(key.c_str(), value.c_str(), 1) == 0)
            keys.push_back(key);
    }
    options_set_defaults();
    gi_syscfg_type = 1;
    struct phone phone {};
    if (phone_init(&phone, nullptr) == 0) {
        phone_set_config_from_syscfg(&phone);
        osip_t *osip = phone.sip_stack;
        phone_destroy(&phone);
        osip_release(osip);
    }
    if (phone_init(&phone, nullptr) == 0) {
        gi_no_ui = 1;
        config.server = "10.0.0.1";
        config.number[0] = "100";
        config.mg = mg.empty() ? "/tmp/mg0" : mg.c_str();
        config.ui = ui.empty() ? nullptr : ui.c_str();
        config.trunk_gw = trunk.c_str();
        phone_set_config(&phone, &config);
        osip_t *osip = phone.sip_stack;
        phone_destroy(&phone);
        osip_release(osip);
    }
    char out[64];
    sip_config_line_path(mg.c_str(), 7, out, sizeof(out));
    for (const std::string &k : keys)
        unsetenv(k.c_str());
    options_set_defaults();
    return 0;
}
