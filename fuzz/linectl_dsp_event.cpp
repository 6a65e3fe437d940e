// Fuzzes the reading of DSP event records: each 128-byte slice of the input
// is one record (a shorter tail is handed in as a short record) decoded and
// dispatched on one line whose device is closed, so every request it makes
// fails at once. Keys, busy-tone samples, caller-ID chunks of any length and
// ring indications reach their handlers.
#include "fxo_channel.h"
#include "lc_dev.h"

#include <cstdlib>
#include <cstring>

static struct fxo_channel *line(void)
{
    static struct fxo_channel *ch;
    if (!ch) {
        ch = (struct fxo_channel *)calloc(1, sizeof(*ch));
        ch->audio.ctl_fd = -1;
        ch->audio.play_fd = -1;
        ch->last_key = FXO_NO_KEY;
    }
    return ch;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    struct fxo_channel *ch = line();
    if (size == 0)
        return 0;
    // the first byte picks the hook state the records find the line in
    ch->in_use = data[0] % 3;
    data++;
    size--;
    for (size_t off = 0; off < size; off += LC_DEV_EVENT_SIZE) {
        size_t n = size - off < LC_DEV_EVENT_SIZE ? size - off : LC_DEV_EVENT_SIZE;
        unsigned char rec[LC_DEV_EVENT_SIZE];
        memset(rec, 0, sizeof(rec));
        memcpy(rec, data + off, n);
        struct dsp_event ev;
        if (dsp_event_decode(rec, (int)n, &ev) == 0)
            fxo_dispatch_event(ch, &ev);
    }
    return 0;
}
