// btrace: frame-pointer backtrace named from the program's own symbol table.
#include "runtime/btrace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

// Builds a table of function address ranges from the running executable and uses it to name the
// return addresses found on the calling thread's stack. btrace_init fills the file-wide table from
// the ELF image, and addr_to_name searches it. The walk itself needs no table, so btrace works
// without btrace_init, while btrace_symbols then yields only the unknown marker. The walk relies
// on code that keeps frame pointers.
#define BTRACE_MAX_SPAN 0x100000 // [bytes] a saved frame pointer further above ends the walk
#define BTRACE_UNKNOWN "????"

// One function's run-time range, start included and end excluded; the name is a heap copy owned by
// the table.
struct btrace_sym {
    uintptr_t start;
    uintptr_t end;
    char *name;
};

static struct btrace_sym *btrace_syms;
static size_t btrace_nsyms;

static int find_base(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    // The first object reported is the program itself.
    *static_cast<uintptr_t *>(data) = info->dlpi_addr;
    // Nonzero stops dl_iterate_phdr after the first object; going on would overwrite the program's
    // base with that of a shared library.
    return 1;
}

static void btrace_free(void)
{
    for (size_t i = 0; i < btrace_nsyms; i++)
        free(btrace_syms[i].name);
    free(btrace_syms);
    btrace_syms = nullptr;
    btrace_nsyms = 0;
}

// Reads the whole file at `path`; null when it cannot.
static unsigned char *read_file(const char *path, size_t *len)
{
    FILE *f = fopen(path, "rb");
    if (f == nullptr)
        return nullptr;
    // No size is asked for beforehand: realloc on null makes the first 1 MiB block, and the block
    // doubles when full. A 3 MiB file passes through 1, 2 and 4 MiB. Allocating before the first
    // read also makes an empty file return a buffer, with length 0, rather than null.
    unsigned char *buf = nullptr;
    size_t cap = 0, used = 0;
    for (;;) {
        if (used == cap) {
            size_t ncap = cap ? cap * 2 : 1 << 20;
            unsigned char *nbuf = static_cast<unsigned char *>(realloc(buf, ncap));
            if (nbuf == nullptr) {
                free(buf);
                fclose(f);
                return nullptr;
            }
            buf = nbuf;
            cap = ncap;
        }
        size_t n = fread(buf + used, 1, cap - used, f);
        used += n;
        if (n == 0)
            break;
    }
    fclose(f);
    *len = used;
    return buf;
}

int btrace_init(void)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%u/exe", static_cast<unsigned>(getpid()));
    size_t len = 0;
    unsigned char *image = read_file(path, &len);
    if (image == nullptr)
        return -1;
    // The old table goes only once the new image is in memory, so a failed read keeps the earlier
    // names. Any name pointer handed out before becomes invalid here.
    btrace_free();

    uintptr_t base = 0;
    dl_iterate_phdr(find_base, &base);

    // Stays -1 unless a symbol table is found and its array allocated, so a stripped executable
    // ends in -1 with an empty table.
    int rc = -1;
    const Elf64_Ehdr *eh = reinterpret_cast<const Elf64_Ehdr *>(image);
    // Every offset is checked against the file before it is read.
    if (len >= sizeof(Elf64_Ehdr) && memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
        eh->e_ident[EI_CLASS] == ELFCLASS64 && eh->e_shentsize == sizeof(Elf64_Shdr) &&
        eh->e_shoff < len && eh->e_shnum <= (len - eh->e_shoff) / sizeof(Elf64_Shdr)) {
        const Elf64_Shdr *sh = reinterpret_cast<const Elf64_Shdr *>(image + eh->e_shoff);
        for (unsigned i = 0; i < eh->e_shnum; i++) {
            if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum)
                continue;
            // For a symbol table section, sh_link is the index of the section holding its names.
            const Elf64_Shdr *strs = &sh[sh[i].sh_link];
            // The offset is compared first so that the subtraction cannot wrap; adding offset and
            // size instead could overflow and pass.
            if (sh[i].sh_offset > len || sh[i].sh_size > len - sh[i].sh_offset ||
                strs->sh_offset > len || strs->sh_size > len - strs->sh_offset)
                continue;
            size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
            const Elf64_Sym *syms = reinterpret_cast<const Elf64_Sym *>(image + sh[i].sh_offset);
            const char *names = reinterpret_cast<const char *>(image + strs->sh_offset);
            // The extra entry keeps the request above zero bytes, so null means out of memory even
            // for an empty symbol table.
            btrace_syms = static_cast<struct btrace_sym *>(calloc(count + 1, sizeof(*btrace_syms)));
            if (btrace_syms == nullptr)
                break;
            for (size_t j = 0; j < count; j++) {
                // Keeps defined functions only: a zero value marks an imported one, and a name
                // offset must lie inside the string table.
                if (ELF64_ST_TYPE(syms[j].st_info) != STT_FUNC || syms[j].st_value == 0 ||
                    syms[j].st_name >= strs->sh_size)
                    continue;
                const char *name = names + syms[j].st_name;
                size_t nlen = strnlen(name, strs->sh_size - syms[j].st_name);
                struct btrace_sym *s = &btrace_syms[btrace_nsyms];
                // Symbol values are relative to the load base: with base 0x555555554000, value
                // 0x1139 becomes 0x555555555139. A symbol of size 0 gets a one-byte range so its
                // start address still matches.
                s->start = base + syms[j].st_value;
                s->end = s->start + (syms[j].st_size ? syms[j].st_size : 1);
                s->name = strndup(name, nlen);
                // When the name copy fails the count stays put, and the next symbol reuses the
                // slot.
                if (s->name != nullptr)
                    btrace_nsyms++;
            }
            rc = 0;
            break;
        }
    }
    // The names were duplicated, so nothing in the table points into the image.
    free(image);
    return rc;
}

// Linear search in symbol table order, so the first of several overlapping symbols wins. The
// result belongs to the table and must not be freed.
const char *addr_to_name(void *addr)
{
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    for (size_t i = 0; i < btrace_nsyms; i++) {
        if (a >= btrace_syms[i].start && a < btrace_syms[i].end)
            return btrace_syms[i].name;
    }
    return BTRACE_UNKNOWN;
}

// The top of the calling thread's stack, so the walk never reads past it.
static uintptr_t stack_top(void)
{
    pthread_attr_t attr;
    void *lo = nullptr;
    size_t size = 0;
    // 0 means the top is unknown; the walk then goes without that bound.
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    pthread_attr_getstack(&attr, &lo, &size);
    pthread_attr_destroy(&attr);
    return reinterpret_cast<uintptr_t>(lo) + size;
}

// Follows the saved frame pointers from `frame`: each frame holds the
// caller's frame pointer and then the return address.
__attribute__((noinline)) static int btrace_walk(uintptr_t frame, void **addrs, int max)
{
    uintptr_t top = stack_top();
    int n = 0;
    while (n < max && frame != 0) {
        // Both words of the frame must lie below the top before they are read.
        if (top != 0 && frame + 2 * sizeof(uintptr_t) > top)
            break;
        const uintptr_t *words = reinterpret_cast<const uintptr_t *>(frame);
        uintptr_t next = words[0];
        uintptr_t ret = words[1];
        if (ret == 0)
            break;
        addrs[n++] = reinterpret_cast<void *>(ret);
        // The stack grows down, so a caller's frame must lie strictly higher; this also guarantees
        // that the loop ends. The address just stored is kept even when the link to the next frame
        // is refused.
        if (next <= frame || next - frame > BTRACE_MAX_SPAN)
            break;
        frame = next;
    }
    return n;
}

// Not inlined, so that frame 0 is this function's own and the first address returned lies in its
// caller.
__attribute__((noinline)) int btrace(void **addrs, int max)
{
    if (addrs == nullptr || max <= 0)
        return 0;
    return btrace_walk(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)), addrs, max);
}

int btrace_symbols(const char **names, int max)
{
    if (names == nullptr || max <= 0)
        return 0;
    void **addrs = static_cast<void **>(calloc(static_cast<size_t>(max), sizeof(void *)));
    if (addrs == nullptr)
        return 0;
    int n = btrace(addrs, max);
    // Only the first n entries of names are written; they point into the symbol table and last
    // until the next btrace_init.
    for (int i = 0; i < n; i++)
        names[i] = addr_to_name(addrs[i]);
    free(addrs);
    return n;
}
