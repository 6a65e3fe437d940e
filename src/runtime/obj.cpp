// obj: the record header and the walk up the owner chain.
#include "runtime/obj.h"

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
