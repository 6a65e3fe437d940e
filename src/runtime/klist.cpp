// klist: singly linked list of element pointers, unsorted or sorted by its
// compare callback. Equal elements keep their order of arrival.
#include "runtime/klist.h"

#include <cstdlib>

// Keeps element pointers in separately allocated nodes, with head, tail and count updated together
// on each change. Unsorted lists grow through the two push calls and sorted ones through
// klist_insert; each refuses the other kind. Removals go through node_unlink, and whether the
// destroy callback then runs decides who owns the element: the pop calls and klist_remove_get hand
// it to the caller, while deleting and emptying pass it to the callback. A list must go through
// klist_init before any other call.
static struct klist_node *node_new(void *element)
{
    struct klist_node *node =
        static_cast<struct klist_node *>(malloc(sizeof(struct klist_node)));
    if (node == nullptr)
        return nullptr;
    node->element = element;
    node->next = nullptr;
    return node;
}

// Unlinks `node`, whose predecessor is `prev` (null for the head), and frees
// the node; returns its element.
static void *node_unlink(struct klist *list, struct klist_node *prev,
                         struct klist_node *node)
{
    // Saved first, because the node is freed before the return.
    void *element = node->element;
    if (prev == nullptr)
        list->head = node->next;
    else
        prev->next = node->next;
    // Removing the last node moves the tail back to its predecessor, which is null when the list
    // held one node, so head and tail become null together.
    if (list->tail == node)
        list->tail = prev;
    list->count--;
    free(node);
    return element;
}

// Overwrites the fields without reading them, so raw memory is fine, but nodes of a list already
// in use would be lost. Both callbacks may be null.
int klist_init(struct klist *list, int order, klist_destroy_fn destroy, klist_cmp_fn compare)
{
    if (list == nullptr)
        return -1;
    if (order != KLIST_UNSORTED && order != KLIST_ASCENDING && order != KLIST_DESCENDING)
        return -1;
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
    list->order = order;
    list->destroy = destroy;
    list->compare = compare;
    return 0;
}

int klist_empty(struct klist *list)
{
    if (list == nullptr)
        return -1;
    while (list->head != nullptr) {
        // The element is unlinked before its destroy callback runs, so the callback never finds it
        // in the list. The callback's result is ignored.
        void *element = node_unlink(list, nullptr, list->head);
        if (list->destroy != nullptr)
            list->destroy(element);
    }
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
    return 0;
}

// Frees the nodes, not the list structure; order and callbacks stay set, so the list can be filled
// again.
int klist_destroy(struct klist *list)
{
    return klist_empty(list);
}

// On -1 nothing was linked and the element still belongs to the caller.
int klist_push(struct klist *list, void *element)
{
    if (list == nullptr || list->order != KLIST_UNSORTED)
        return -1;
    struct klist_node *node = node_new(element);
    if (node == nullptr)
        return -1;
    node->next = list->head;
    list->head = node;
    // The first node of an empty list is also its tail.
    if (list->tail == nullptr)
        list->tail = node;
    list->count++;
    return 0;
}

int klist_push_back(struct klist *list, void *element)
{
    if (list == nullptr || list->order != KLIST_UNSORTED)
        return -1;
    struct klist_node *node = node_new(element);
    if (node == nullptr)
        return -1;
    if (list->tail == nullptr)
        list->head = node;
    else
        list->tail->next = node;
    list->tail = node;
    list->count++;
    return 0;
}

// Does not call destroy: the caller takes over the element. Null means an empty list, or a stored
// null element.
void *klist_pop(struct klist *list)
{
    if (list == nullptr || list->head == nullptr)
        return nullptr;
    return node_unlink(list, nullptr, list->head);
}

void *klist_pop_back(struct klist *list)
{
    if (list == nullptr || list->head == nullptr)
        return nullptr;
    // Nodes have no back link, so finding the tail's predecessor takes a walk over the whole list.
    struct klist_node *prev = nullptr;
    struct klist_node *node = list->head;
    while (node->next != nullptr) {
        prev = node;
        node = node->next;
    }
    return node_unlink(list, prev, node);
}

int klist_insert(struct klist *list, void *element)
{
    if (list == nullptr || list->order == KLIST_UNSORTED)
        return -1;
    struct klist_node *node = node_new(element);
    if (node == nullptr)
        return -1;
    // Stop at the first element that sorts strictly after the new one; equal
    // elements are passed over so they stay first in, first out.
    int m = list->order == KLIST_ASCENDING ? 1 : -1;
    struct klist_node *prev = nullptr;
    struct klist_node *cur = list->head;
    if (list->compare != nullptr) {
        // The factor m turns the comparison round for descending lists, and the test needs exactly
        // 1, so a callback returning 5 would never stop the walk. Inserting 20 into descending 30,
        // 10: 30 compares 1, times -1 is -1, passed over; 10 compares -1, times -1 is 1, so 20
        // lands before 10.
        while (cur != nullptr && m * list->compare(cur->element, element) != 1) {
            prev = cur;
            cur = cur->next;
        }
    } else {
        // Without a compare callback a sorted list simply appends.
        prev = list->tail;
        cur = nullptr;
    }
    node->next = cur;
    if (prev == nullptr)
        list->head = node;
    else
        prev->next = node;
    if (cur == nullptr)
        list->tail = node;
    list->count++;
    return 0;
}

// Removes the first match without destroying it; the caller takes over the element.
void *klist_remove_get(struct klist *list, void *key, klist_cmp_fn compare)
{
    if (list == nullptr || compare == nullptr)
        return nullptr;
    struct klist_node *prev = nullptr;
    for (struct klist_node *cur = list->head; cur != nullptr; prev = cur, cur = cur->next) {
        if (compare(cur->element, key) == 0)
            return node_unlink(list, prev, cur);
    }
    return nullptr;
}

// Removes at most one element, the first match. The key is only handed on to compare, so it may be
// null when the callback ignores it.
int klist_delete_ex(struct klist *list, void *key, klist_cmp_fn compare)
{
    if (list == nullptr || list->head == nullptr || compare == nullptr)
        return -1;
    struct klist_node *prev = nullptr;
    for (struct klist_node *cur = list->head; cur != nullptr; prev = cur, cur = cur->next) {
        if (compare(cur->element, key) == 0) {
            void *element = node_unlink(list, prev, cur);
            if (list->destroy != nullptr)
                list->destroy(element);
            return 0;
        }
    }
    return -1;
}

int klist_delete(struct klist *list, void *key)
{
    if (list == nullptr)
        return -1;
    // A list without a compare callback gets -1 from the call below.
    return klist_delete_ex(list, key, list->compare);
}

void *klist_search_ex(struct klist *list, void *key, klist_cmp_fn compare)
{
    if (list == nullptr || compare == nullptr)
        return nullptr;
    for (struct klist_node *cur = list->head; cur != nullptr; cur = cur->next) {
        if (compare(cur->element, key) == 0)
            return cur->element;
    }
    return nullptr;
}

void *klist_search(struct klist *list, void *key)
{
    if (list == nullptr)
        return nullptr;
    return klist_search_ex(list, key, list->compare);
}

void *klist_first(struct klist *list)
{
    if (list == nullptr || list->head == nullptr)
        return nullptr;
    return list->head->element;
}

void *klist_last(struct klist *list)
{
    if (list == nullptr || list->tail == nullptr)
        return nullptr;
    return list->tail->element;
}

// Finds the element by pointer identity, not by compare, and starts from the head each time, so
// stepping through a list this way costs quadratic time. Null means the last element or one not in
// the list.
void *klist_next(struct klist *list, void *element)
{
    if (list == nullptr)
        return nullptr;
    for (struct klist_node *cur = list->head; cur != nullptr; cur = cur->next) {
        if (cur->element == element)
            return cur->next != nullptr ? cur->next->element : nullptr;
    }
    return nullptr;
}

int klist_do(struct klist *list, void *arg, klist_do_fn fn)
{
    if (list == nullptr || fn == nullptr)
        return -1;
    // The next link is read after the callback returns, so the callback must not remove the
    // element it is given.
    for (struct klist_node *cur = list->head; cur != nullptr; cur = cur->next) {
        // A stopped walk returns -1, the same as bad arguments.
        if (fn(cur->element, arg) != 0)
            return -1;
    }
    return 0;
}
