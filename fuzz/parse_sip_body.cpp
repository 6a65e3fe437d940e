// Fuzz target: an INFO body from the network through parse_sip_body. Every
// word it hands the line is checked: one DTMF key of [0-9A-D*#], a calling
// number without control characters, or "SCRI"; nothing else.
#include "line/line.h"
#include "sip/line_ops.h"
#include "sip/sip_int.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int check_word(struct line *, const char *text)
{
    size_t n = strlen(text);
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(text[i]) < 0x20 || text[i] == 0x7f)
            abort();
    if (strncmp(text, "DTMF ", 5) == 0) {
        if (n != 6 || !strchr("0123456789ABCD*#", text[5]))
            abort();
    } else if (strncmp(text, "SCRI ", 5) == 0) {
        if (n < 13 || strcmp(text + n - 8, " pending") != 0)
            abort();
    } else if (strcmp(text, "SCRI") != 0) {
        abort();
    }
    return 0;
}

struct line g_line;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static struct line_ops ops;
    if (!ops.ui_cmd) {
        ops = *sip_line_ops;
        ops.ui_cmd = check_word;
        sip_set_line_ops(&ops);
    }
    std::string body(reinterpret_cast<const char *>(data), size);
    parse_sip_body(body.c_str(), &g_line);
    return 0;
}
