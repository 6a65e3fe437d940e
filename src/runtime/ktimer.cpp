// ktimer: the timer list, ordered by monotonic expiry, fired after each poll.
#include "runtime/ktimer.h"

#include "gw_clock.h"
#include "runtime/klog.h"

#include <cstdlib>
#include <cstring>

int ktimer_item_init(struct ktimer_item *item, void *owner)
{
    if (item == nullptr)
        return -1;
    memset(item, 0, sizeof(*item));
    obj_header_init(&item->hdr, "ktimer_item", owner, ktimer_item_destroy);
    return 0;
}

struct ktimer_item *ktimer_item_create(void *owner)
{
    struct ktimer_item *item =
        static_cast<struct ktimer_item *>(malloc(sizeof(struct ktimer_item)));
    if (item == nullptr)
        return nullptr;
    ktimer_item_init(item, owner);
    item->hdr.magic = OBJ_MAGIC_CREATE;
    return item;
}

int ktimer_item_destroy(void *record)
{
    struct ktimer_item *item = static_cast<struct ktimer_item *>(record);
    if (item == nullptr)
        return -1;
    if (item->hdr.magic == OBJ_MAGIC_CREATE)
        free(item);
    return 0;
}

int ktimer_item_cmp(void *a, void *b)
{
    const struct ktimer_item *x = static_cast<struct ktimer_item *>(a);
    const struct ktimer_item *y = static_cast<struct ktimer_item *>(b);
    if (x == nullptr || y == nullptr)
        return 0;
    if (x->expiry_us > y->expiry_us)
        return 1;
    if (x->expiry_us < y->expiry_us)
        return -1;
    return 0;
}

int ktimer_item_op_cmp(void *item, void *key)
{
    const struct ktimer_item *x = static_cast<struct ktimer_item *>(item);
    const struct ktimer_item *k = static_cast<struct ktimer_item *>(key);
    // Only a missing record matches anything; a null argument is an argument
    // like any other, so a reset with one cancels only its own timer.
    if (x == nullptr || k == nullptr)
        return 0;
    return (x->callback == k->callback && x->arg == k->arg) ? 0 : 1;
}

int ktimer_init(struct ktimer *list, void *owner)
{
    if (list == nullptr)
        return -1;
    memset(list, 0, sizeof(*list));
    obj_header_init(&list->hdr, "ktimer", owner, ktimer_destroy);
    // The list is embedded, yet marked heap-made; ktimer_destroy never frees it.
    list->hdr.magic = OBJ_MAGIC_CREATE;
    return klist_init(&list->items, KLIST_ASCENDING, ktimer_item_destroy, ktimer_item_cmp);
}

struct ktimer *ktimer_create(void *owner)
{
    struct ktimer *list = static_cast<struct ktimer *>(malloc(sizeof(struct ktimer)));
    if (list == nullptr)
        return nullptr;
    if (ktimer_init(list, owner) != 0) {
        free(list);
        return nullptr;
    }
    return list;
}

int ktimer_destroy(void *record)
{
    struct ktimer *list = static_cast<struct ktimer *>(record);
    if (list == nullptr)
        return -1;
    klist_destroy(&list->items);
    return 0;
}

int ktimer_set(struct ktimer *list, int64_t ms, ktimer_fn callback, void *arg)
{
    if (list == nullptr || callback == nullptr)
        return -1;
    int64_t now = gw_monotonic_us();
    if (ms < 0 || ms > (INT64_MAX - now) / 1000) {
        kwarn("timer delay %lld ms refused", static_cast<long long>(ms));
        return -1;
    }
    struct ktimer_item *item = ktimer_item_create(list);
    if (item == nullptr)
        return -1;
    item->expiry_us = now + ms * 1000;
    item->interval_ms = ms;
    item->callback = callback;
    item->arg = arg;
    if (klist_insert(&list->items, item) != 0) {
        ktimer_item_destroy(item);
        return -1;
    }
    return 0;
}

int ktimer_reset(struct ktimer *list, ktimer_fn callback, void *arg)
{
    if (list == nullptr)
        return 0;
    struct ktimer_item key;
    ktimer_item_init(&key, nullptr);
    key.callback = callback;
    key.arg = arg;
    klist_delete_ex(&list->items, &key, ktimer_item_op_cmp);
    return 0;
}

// A pass runs the timers that are due when it starts, each at most once: a
// timer armed or re-armed during the pass expires after the pass began, so it
// waits for the next pass. A callback that waits on a peer can therefore hold
// the loop for its own wait only, never make the pass go on without end.
int ktimer_run(struct ktimer *list)
{
    if (list == nullptr)
        return 0;
    int64_t now = gw_monotonic_us();
    for (;;) {
        struct ktimer_item *item = static_cast<struct ktimer_item *>(klist_first(&list->items));
        // Due only strictly after its expiry.
        if (item == nullptr || now <= item->expiry_us)
            break;
        klist_pop(&list->items);
        int result = item->callback(item->arg);
        if (result == 1 && item->interval_ms == 0) {
            // A repeating 0 ms timer would fire at every turn without end.
            kwarn("0 ms timer cannot repeat, ended");
            ktimer_item_destroy(item);
        } else if (result == 1) {
            // It keeps its phase while its next expiry is still ahead; a
            // timer that is late (the next expiry already past when its
            // callback returns) starts a new phase from then, never
            // catching up on the runs it missed.
            int64_t after = gw_monotonic_us();
            item->expiry_us += item->interval_ms * 1000;
            if (item->expiry_us <= after)
                item->expiry_us = after + item->interval_ms * 1000;
            if (klist_insert(&list->items, item) != 0)
                ktimer_item_destroy(item);
        } else {
            ktimer_item_destroy(item);
        }
    }
    return 0;
}

int64_t ktimer_get_timeout(struct ktimer *list)
{
    if (list == nullptr)
        return -1;
    const struct ktimer_item *item =
        static_cast<struct ktimer_item *>(klist_first(&list->items));
    if (item == nullptr)
        return -1;
    int64_t left = (item->expiry_us - gw_monotonic_us()) / 1000;
    return left < 0 ? 0 : left;
}
