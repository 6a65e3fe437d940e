/*
 * Exercises a linked list of untyped element pointers in its sorted and unsorted forms, then the
 * owner chain of object headers. The elements belong to the fixture, so the destroy callback
 * merely counts, which lets a case tell removal that destroys from removal that hands over. The
 * order is checked by joining element names into a string, and the links by walking the nodes
 * against head, tail and count.
 */
#include "runtime/klist.h"
#include "runtime/obj.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An element with a sort key and a name that tells equal keys apart.
struct item {
    int key;
    const char *name;
};

// Shared by the list cases and set back to 0 in SetUp, so a count covers one case.
int destroyed;

// Frees nothing, since the items are fixture members and outlive their place in the list.
int item_destroy(void *element)
{
    (void)element;
    destroyed++;
    return 0;
}

// Answers exactly 1, 0 or -1. The 1 matters, because an ascending insert looks for that value and
// not for any positive number.
int item_cmp(void *element, void *other)
{
    int a = static_cast<item *>(element)->key;
    int b = static_cast<item *>(other)->key;
    return a > b ? 1 : (a < b ? -1 : 0);
}

// Compares an element with a bare int instead of another item. Searches need only zero for a
// match, so 1 stands for every difference.
int key_cmp(void *element, void *key)
{
    return static_cast<item *>(element)->key == *static_cast<int *>(key) ? 0 : 1;
}

std::string names(klist *list)
{
    std::string out;
    // klist_next starts from an element, not a node. It has to find that element by pointer: by
    // key, the step from 5' would start at 5 again and the walk would not end.
    for (void *e = klist_first(list); e != nullptr; e = klist_next(list, e))
        out += static_cast<item *>(e)->name;
    return out;
}

// head, tail and count agree with a walk of the nodes.
void expect_consistent(const klist *list)
{
    int n = 0;
    const klist_node *last = nullptr;
    for (const klist_node *node = list->head; node != nullptr; node = node->next) {
        n++;
        last = node;
    }
    EXPECT_EQ(n, list->count);
    // For an empty list last is still null, so this also demands a null tail.
    EXPECT_EQ(last, list->tail);
}

class klist_fixture : public ::testing::Test {
protected:
    // Left unset here; a case must call klist_init successfully, because TearDown destroys the
    // list.
    klist list;
    item five{5, "5"}, three{3, "3"}, five2{5, "5'"}, one{1, "1"};
    void SetUp() override { destroyed = 0; }
    void TearDown() override { klist_destroy(&list); }
};

TEST_F(klist_fixture, ascending_insert_keeps_equal_elements_in_arrival_order)
{
    ASSERT_EQ(klist_init(&list, KLIST_ASCENDING, item_destroy, item_cmp), 0);
    for (item *i : {&five, &three, &five2, &one})
        ASSERT_EQ(klist_insert(&list, i), 0);
    // Arrival is 5, 3, 5', 1. The second five goes behind the first, though the two compare as
    // equal.
    EXPECT_EQ(names(&list), "1355'");
    expect_consistent(&list);
}

TEST_F(klist_fixture, descending_insert_keeps_equal_elements_in_arrival_order)
{
    ASSERT_EQ(klist_init(&list, KLIST_DESCENDING, item_destroy, item_cmp), 0);
    for (item *i : {&five, &three, &five2, &one})
        ASSERT_EQ(klist_insert(&list, i), 0);
    EXPECT_EQ(names(&list), "55'31");
    expect_consistent(&list);
}

TEST_F(klist_fixture, init_refuses_unknown_order)
{
    EXPECT_EQ(klist_init(&list, 3, item_destroy, item_cmp), -1);
    EXPECT_EQ(klist_init(&list, -1, item_destroy, item_cmp), -1);
    // After the two refusals the list still needs a valid state for TearDown.
    ASSERT_EQ(klist_init(&list, KLIST_UNSORTED, item_destroy, item_cmp), 0);
}

TEST_F(klist_fixture, push_on_ordered_and_insert_on_unsorted_fail_unchanged)
{
    ASSERT_EQ(klist_init(&list, KLIST_ASCENDING, item_destroy, item_cmp), 0);
    ASSERT_EQ(klist_insert(&list, &three), 0);
    // Pushing at an end could break the sort order, so a sorted list refuses it, and an unsorted
    // one in turn refuses insert.
    EXPECT_EQ(klist_push(&list, &one), -1);
    EXPECT_EQ(klist_push_back(&list, &one), -1);
    EXPECT_EQ(names(&list), "3");

    klist unsorted;
    ASSERT_EQ(klist_init(&unsorted, KLIST_UNSORTED, item_destroy, item_cmp), 0);
    EXPECT_EQ(klist_insert(&unsorted, &one), -1);
    EXPECT_EQ(unsorted.count, 0);
    EXPECT_EQ(unsorted.head, nullptr);
}

TEST_F(klist_fixture, push_and_push_back_take_either_end)
{
    ASSERT_EQ(klist_init(&list, KLIST_UNSORTED, item_destroy, item_cmp), 0);
    klist_push_back(&list, &three);
    klist_push(&list, &one);
    klist_push_back(&list, &five);
    EXPECT_EQ(names(&list), "135");
    EXPECT_EQ(klist_last(&list), &five);
    expect_consistent(&list);
}

TEST_F(klist_fixture, delete_removes_first_match_only)
{
    ASSERT_EQ(klist_init(&list, KLIST_UNSORTED, item_destroy, item_cmp), 0);
    klist_push_back(&list, &five);
    klist_push_back(&list, &three);
    klist_push_back(&list, &five2);
    EXPECT_EQ(klist_delete(&list, &five2), 0); // matches "5" first by key
    EXPECT_EQ(names(&list), "35'");
    EXPECT_EQ(klist_delete(&list, &five), 0);
    EXPECT_EQ(names(&list), "3");
    // No key 5 is left. The failed delete must not call the destroy callback, so the count below
    // stays at 2.
    EXPECT_EQ(klist_delete(&list, &five), -1);
    EXPECT_EQ(destroyed, 2);
    expect_consistent(&list);
}

TEST_F(klist_fixture, delete_of_the_tail_moves_the_tail)
{
    ASSERT_EQ(klist_init(&list, KLIST_UNSORTED, item_destroy, item_cmp), 0);
    klist_push_back(&list, &one);
    klist_push_back(&list, &three);
    int key = 3;
    EXPECT_EQ(klist_delete_ex(&list, &key, key_cmp), 0);
    expect_consistent(&list);
    // Appending goes through the tail, so a tail still pointing at the removed node would lose
    // this element.
    klist_push_back(&list, &five);
    EXPECT_EQ(names(&list), "15");
}

TEST_F(klist_fixture, pop_of_single_element_empties_and_list_is_reusable)
{
    ASSERT_EQ(klist_init(&list, KLIST_UNSORTED, item_destroy, item_cmp), 0);
    klist_push_back(&list, &one);
    EXPECT_EQ(klist_pop(&list), &one);
    EXPECT_EQ(list.head, nullptr);
    // Head and tail must both be cleared, or the push further down would link to the node that was
    // just removed.
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(klist_pop(&list), nullptr);
    EXPECT_EQ(klist_push_back(&list, &three), 0);
    EXPECT_EQ(names(&list), "3");
    expect_consistent(&list);
    EXPECT_EQ(destroyed, 0); // pop hands the element over
}

TEST_F(klist_fixture, pop_back_takes_the_last)
{
    ASSERT_EQ(klist_init(&list, KLIST_UNSORTED, item_destroy, item_cmp), 0);
    klist_push_back(&list, &one);
    klist_push_back(&list, &three);
    EXPECT_EQ(klist_pop_back(&list), &three);
    expect_consistent(&list);
    EXPECT_EQ(klist_pop_back(&list), &one);
    EXPECT_EQ(klist_pop_back(&list), nullptr);
    // Taking from an empty list returns null and leaves head, tail and count in agreement.
    expect_consistent(&list);
}

TEST_F(klist_fixture, next_first_and_search)
{
    ASSERT_EQ(klist_init(&list, KLIST_UNSORTED, item_destroy, item_cmp), 0);
    EXPECT_EQ(klist_first(&list), nullptr);
    EXPECT_EQ(klist_first(nullptr), nullptr);
    klist_push_back(&list, &one);
    klist_push_back(&list, &three);
    EXPECT_EQ(klist_next(&list, &one), &three);
    EXPECT_EQ(klist_next(&list, &three), nullptr);
    // An element that is not in the list gives null, the same answer as for the last one, so null
    // alone does not tell the two apart.
    EXPECT_EQ(klist_next(&list, &five), nullptr);
    int key = 3;
    // The _ex form takes its own compare and so can search by a bare key; klist_search uses the
    // compare given at init and needs a whole item.
    EXPECT_EQ(klist_search_ex(&list, &key, key_cmp), &three);
    EXPECT_EQ(klist_search(&list, &one), &one);
    key = 9;
    EXPECT_EQ(klist_search_ex(&list, &key, key_cmp), nullptr);
}

TEST_F(klist_fixture, remove_get_hands_over_without_destroy)
{
    ASSERT_EQ(klist_init(&list, KLIST_UNSORTED, item_destroy, item_cmp), 0);
    klist_push_back(&list, &one);
    klist_push_back(&list, &three);
    int key = 1;
    // The caller gets the element itself, and the destroy count of 0 confirms that ownership moved
    // with it.
    EXPECT_EQ(klist_remove_get(&list, &key, key_cmp), &one);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(names(&list), "3");
    EXPECT_EQ(klist_remove_get(&list, &key, key_cmp), nullptr);
    expect_consistent(&list);
}

int visits;
int stop_at_second(void *element, void *arg)
{
    (void)element;
    (void)arg;
    // Answers 1 on the second visit only, so a walk of three elements should end with visits at 2.
    // The counter is global and the case resets it.
    return ++visits == 2 ? 1 : 0;
}

TEST_F(klist_fixture, do_stops_at_first_nonzero)
{
    ASSERT_EQ(klist_init(&list, KLIST_UNSORTED, item_destroy, item_cmp), 0);
    visits = 0;
    // On an empty list the callback does not run, and that counts as success.
    EXPECT_EQ(klist_do(&list, nullptr, stop_at_second), 0);
    EXPECT_EQ(visits, 0);
    klist_push_back(&list, &one);
    klist_push_back(&list, &three);
    klist_push_back(&list, &five);
    // A nonzero answer from the callback ends the walk and comes back as -1, whatever its own
    // value was.
    EXPECT_EQ(klist_do(&list, nullptr, stop_at_second), -1);
    EXPECT_EQ(visits, 2);
    EXPECT_EQ(klist_do(nullptr, nullptr, stop_at_second), -1);
}

TEST_F(klist_fixture, empty_destroys_every_element)
{
    ASSERT_EQ(klist_init(&list, KLIST_UNSORTED, item_destroy, item_cmp), 0);
    klist_push_back(&list, &one);
    klist_push_back(&list, &three);
    EXPECT_EQ(klist_empty(&list), 0);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.head, nullptr);
    // Emptying leaves the state of a new list, so the later destroy in TearDown finds nothing to
    // destroy twice.
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(klist_empty(nullptr), -1);
    EXPECT_EQ(klist_destroy(nullptr), -1);
}

// A compare answering 2 for "after" never stops an ascending walk: the new
// element goes to the tail.
int loose_cmp(void *element, void *other)
{
    return item_cmp(element, other) * 2;
}

TEST_F(klist_fixture, insert_stops_only_at_exactly_one)
{
    ASSERT_EQ(klist_init(&list, KLIST_ASCENDING, item_destroy, loose_cmp), 0);
    klist_insert(&list, &five);
    klist_insert(&list, &one);
    // Comparing 5 with the new 1 gives 2, so the walk does not stop there and 1 lands at the tail.
    // With item_cmp the result would be 15.
    EXPECT_EQ(names(&list), "51");
}

// --- obj ---------------------------------------------------------------------

struct rec {
    // The header comes first, so a pointer to the record is also a pointer to its header. Owners
    // are passed and returned as record pointers and rely on this.
    obj_header hdr;
};

TEST(obj, find_parent_climbs_owners_ignoring_case)
{
    rec app{}, phone{}, group{}, line{};
    obj_header_init(&app.hdr, "app", nullptr, nullptr);
    obj_header_init(&phone.hdr, "phone", &app, nullptr);
    obj_header_init(&group.hdr, "group", &phone, nullptr);
    obj_header_init(&line.hdr, "line", &group, nullptr);
    EXPECT_EQ(obj_find_parent(&line, "APP"), &app);
    EXPECT_EQ(obj_find_parent(&line, "Phone"), &phone);
    // The search begins with the object itself and not with its owner.
    EXPECT_EQ(obj_find_parent(&line, "line"), &line);
    // The climb ends at app, whose owner is null, and the result is then null.
    EXPECT_EQ(obj_find_parent(&line, "call"), nullptr);
    EXPECT_EQ(obj_find_parent(nullptr, "app"), nullptr);
    EXPECT_EQ(line.hdr.magic, OBJ_MAGIC_INIT);
}

} // namespace
