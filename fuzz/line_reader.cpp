// Feeds one word from the line controller to a line's reader. The first byte
// picks the dialect and the options the reader looks at; the rest is the
// word as it would arrive in a datagram (NUL bytes included).
#include "app/app.h"
#include "line/line.h"
#include "line/line_report.h"
#include "line/line_ui.h"
#include "runtime/ksock.h"
#include "runtime/options.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static struct app fuzz_app;
static struct line *fuzz_line;

static void fuzz_setup(void)
{
    app_bind_seams();
    gs_buffer = static_cast<char *>(calloc(1, GS_BUFFER_SIZE));
    obj_header_init(&fuzz_app.hdr, "app", nullptr, nullptr);
    klist_init(&fuzz_app.socks, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
    fuzz_line = line_create(reinterpret_cast<struct group *>(&fuzz_app));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!fuzz_line)
        fuzz_setup();
    if (!fuzz_line || size == 0)
        return 0;
    uint8_t flags = data[0];
    gi_old_ui = flags & 3;
    gi_cs_phone = (flags >> 2) & 1;
    gi_dispatch = (flags >> 3) & 1;
    gi_mul_svr = (flags >> 4) & 1;
    gi_mul_num = (flags >> 5) & 1;
    fuzz_line->t38_enable = (flags >> 6) & 1;
    fuzz_line->nm_state = (flags >> 7) ? LS_IDLE : LS_IDLE_ERROR;

    // The reader sees the datagram as a text in the shared buffer.
    size_t n = size - 1 < GS_BUFFER_SIZE - 1 ? size - 1 : GS_BUFFER_SIZE - 1;
    memcpy(gs_buffer, data + 1, n);
    gs_buffer[n] = '\0';
    line_ui_process(fuzz_line, gs_buffer);

    // What a word leaves in the line must be safe to report back.
    char out[LINE_UI_CCP_SIZE];
    build_state_message(out, line_state_text(fuzz_line->nm_state), fuzz_line->ui_detail);
    line_get_user_name(fuzz_line);
    line_get_display_name(fuzz_line);
    return 0;
}
