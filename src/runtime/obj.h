// obj: the header every sip-agent record starts with, the walk up the owner
// chain, and the end of a record's timers. Records made by X_init live inside
// another record or a static (magic 0xABCD); records made by X_create live on
// the heap (magic 0xDCBA) and are freed by their X_destroy.
#ifndef GW_RUNTIME_OBJ_H
#define GW_RUNTIME_OBJ_H

#include <cstdint>

struct ktimer;

#define OBJ_MAGIC_INIT 0xABCDu   // set up in place by X_init
#define OBJ_MAGIC_CREATE 0xDCBAu // heap-made by X_create

typedef int (*obj_destroy_fn)(void *record);

// The four-word header. Every record kind embeds it as its first field, so a
// pointer to a record is a pointer to its header.
struct obj_header {
    const char *type;       // tag naming the kind ("app", "line", ...)
    void *owner;            // record that contains or owns this one, or null
    uint32_t magic;         // OBJ_MAGIC_INIT or OBJ_MAGIC_CREATE
    obj_destroy_fn destroy; // the kind's destroy operation
};

// Fills a header as X_init does (magic 0xABCD).
void obj_header_init(struct obj_header *hdr, const char *type, void *owner,
                     obj_destroy_fn destroy);

// The first record, from `record` itself up the owners, whose tag equals `type`
// ignoring case; null when none does or `record` is null.
void *obj_find_parent(void *record, const char *type);

// Cancels, without calling them, every timer on `timers` whose argument is
// `record`, whatever its callback: the first step of every X_destroy of a
// record that timers may hold, so that no timer callback ever runs on a
// freed record. The number cancelled; 0 for a null list or record.
int obj_cancel_timers(struct ktimer *timers, void *record);

#endif
