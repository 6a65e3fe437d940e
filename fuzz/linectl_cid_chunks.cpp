// Fuzzes caller-ID messages as the DSP delivers them: the input is a
// sequence of chunks, each a flag byte, a length byte and up to that many
// data bytes (the input may end inside one). Each chunk goes through the
// shared accumulator; a flag other than 0 parses the message gathered so
// far. Every record made must hold NUL-terminated fields without control
// characters.
#include "cid.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static void check_field(const char *f, size_t size)
{
    size_t n = strnlen(f, size);
    if (n >= size)
        abort();
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)f[i] < 0x20 || f[i] == 0x7F)
            abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t off = 0;
    while (off + 2 <= size) {
        int flag = data[off];
        int len = data[off + 1];
        off += 2;
        int held = (int)(size - off);
        int take = len < held ? len : held;
        struct cid_record rec;
        memset(&rec, 0, sizeof(rec));
        // the chunk length as the record states it; the data as far as it goes
        if (cid_take_chunk(flag, take, data + off, &rec) > 0) {
            check_field(rec.date, sizeof(rec.date));
            check_field(rec.name, sizeof(rec.name));
            check_field(rec.number, sizeof(rec.number));
        }
        off += (size_t)take;
    }
    cid_release();
    return 0;
}
