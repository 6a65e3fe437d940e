// Fuzzes the split of a "ci(" caller text from sip-agent into number and
// name, and the dispatch of outside event names through the state engine.
#include "state_machine.h"
#include "utils.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

static int count_row(void *, const char *, void *)
{
    return 1;
}

static const struct event_entry rows[] = {
    {"HookUp", count_row},
    {"IPPINFO_CI", count_row},
    {"OnTimedOut", count_row},
    {nullptr, nullptr},
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size); // NUL-terminated copy
    char number[128], name[64];
    parse_cid(text.c_str(), number, sizeof(number), name, sizeof(name));
    if (strlen(number) >= sizeof(number) || strlen(name) >= sizeof(name))
        __builtin_trap();

    static struct state_header machine;
    static int ready;
    if (!ready) {
        linectl_state_machine_init(&machine);
        ready = 1;
    }
    _linectl_load_state(&machine, "FUZZ STATE", rows, -1, 1, text.c_str());
    if (strlen(machine.timeout_event) >= STATE_EVENT_LEN)
        __builtin_trap();
    linectl_emit_event(&machine, text.c_str(), nullptr);
    return 0;
}
