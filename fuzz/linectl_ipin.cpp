// Fuzzes the lines of the "/etc/ipin" event FIFO: the input is what the
// FIFO delivers, taken in reads of 1024 bytes as linectl reads it, split into
// lines across the reads and acted
// on with one line registered (index 0, without DSP or link). Digit lines
// for that line ("D1...") are left out: each of their characters pauses the
// program 200 ms, which says nothing new about the reading. The store lives
// under a private root.
#include "coordinator.h"
#include "fxo_channel.h"
#include "fxo_idle.h"
#include "ipin.h"
#include "ipp.h"
#include "state_machine.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

static void setup(void)
{
    static int done;
    if (done)
        return;
    done = 1;
    // the gain programs run in children that are never waited for
    signal(SIGCHLD, SIG_IGN);
    char tmpl[] = "/tmp/gwfz.XXXXXX";
    if (mkdtemp(tmpl)) {
        setenv("GW_ROOT", tmpl, 1);
        std::string etc = std::string(tmpl) + "/etc";
        mkdir(etc.c_str(), 0700);
    }
    coordinator_init();
    struct fxo_channel *ch = (struct fxo_channel *)calloc(1, sizeof(*ch));
    ch->audio.ctl_fd = -1;
    ch->audio.play_fd = -1;
    ch->last_key = FXO_NO_KEY;
    linectl_state_machine_init(ch);
    _linectl_load_state(ch, FXO_IDLE_STATE_NAME, fxo_idle_state, -1, 1, nullptr);
    register_channel(0, 1, ch);
}

static void on_line(void *, char *text)
{
    if (text[0] == 'D' && text[1] == '1')
        return;
    process_ipin_info(text);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    struct line_splitter sp;
    memset(&sp, 0, sizeof(sp));
    for (size_t off = 0; off < size; off += IPIN_READ_MAX) {
        size_t n = size - off < IPIN_READ_MAX ? size - off : IPIN_READ_MAX;
        ipp_split_feed(&sp, (const char *)data + off, (int)n, on_line, nullptr);
    }
    return 0;
}
