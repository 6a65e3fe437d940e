// obj: the record header and the walk up the owner chain.
#include "runtime/obj.h"

#include "runtime/ktimer.h"

#include <strings.h>

void obj_header_init(struct obj_header *hdr, const char *type, void *owner,
                     obj_destroy_fn destroy)
{
    hdr->type = type;
    hdr->owner = owner;
    hdr->magic = OBJ_MAGIC_INIT;
    hdr->destroy = destroy;
}

void *obj_find_parent(void *record, const char *type)
{
    if (type == nullptr)
        return nullptr;
    // Every record starts with its header, so a record pointer is a header
    // pointer. The owner chain is short (line -> group -> phone -> app).
    for (void *cur = record; cur != nullptr;
         cur = static_cast<struct obj_header *>(cur)->owner) {
        const struct obj_header *hdr = static_cast<struct obj_header *>(cur);
        if (hdr->type != nullptr && strcasecmp(hdr->type, type) == 0)
            return cur;
    }
    return nullptr;
}

static int timer_holds(void *item, void *record)
{
    return static_cast<struct ktimer_item *>(item)->arg == record ? 0 : 1;
}

int obj_cancel_timers(struct ktimer *timers, void *record)
{
    if (timers == nullptr || record == nullptr)
        return 0;
    int cancelled = 0;
    while (klist_delete_ex(&timers->items, record, timer_holds) == 0)
        cancelled++;
    return cancelled;
}
