// klist: singly linked list of untyped element pointers, unsorted or kept in
// order by its compare callback. The list owns its nodes, and its elements
// only through the destroy callback.
#ifndef GW_RUNTIME_KLIST_H
#define GW_RUNTIME_KLIST_H

#define KLIST_UNSORTED 0
#define KLIST_ASCENDING 1
#define KLIST_DESCENDING 2

typedef int (*klist_destroy_fn)(void *element);
// compare(element in the list, other): 0 is a match; for ordering exactly 1
// when the element sorts after the other, -1 before, 0 equal.
typedef int (*klist_cmp_fn)(void *element, void *other);
// walk callback: nonzero stops the walk.
typedef int (*klist_do_fn)(void *element, void *arg);

struct klist_node {
    void *element;
    struct klist_node *next;
};

struct klist {
    struct klist_node *head;
    struct klist_node *tail;
    int count;
    int order;
    klist_destroy_fn destroy;
    klist_cmp_fn compare;
};

int klist_init(struct klist *list, int order, klist_destroy_fn destroy, klist_cmp_fn compare);
int klist_empty(struct klist *list);
int klist_destroy(struct klist *list);
int klist_push(struct klist *list, void *element);
int klist_push_back(struct klist *list, void *element);
void *klist_pop(struct klist *list);
void *klist_pop_back(struct klist *list);
int klist_insert(struct klist *list, void *element);
int klist_delete(struct klist *list, void *key);
int klist_delete_ex(struct klist *list, void *key, klist_cmp_fn compare);
void *klist_search(struct klist *list, void *key);
void *klist_search_ex(struct klist *list, void *key, klist_cmp_fn compare);
void *klist_first(struct klist *list);
void *klist_last(struct klist *list);
void *klist_next(struct klist *list, void *element);
void *klist_remove_get(struct klist *list, void *key, klist_cmp_fn compare);
int klist_do(struct klist *list, void *arg, klist_do_fn fn);

#endif
