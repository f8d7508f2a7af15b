/*
 * Exercises a circular doubly linked list whose nodes are embedded in the items they link. A head
 * is a bare node that closes the ring, and it must go through list_init before any add. The tests
 * build short lists of items on the stack, change them, and compare the values met by walk and
 * walk_back. The three ways of removing a node share one set of tests, as they differ only in what
 * they leave in the removed node.
 */
#include "list_node.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The list stores the address of link; list_entry computes the surrounding item from it, given the
// type and the member name.
struct item {
  list_node link;
  int value;
};

std::vector<int> walk(list_node *head) {
  std::vector<int> out;
  // The head carries no item, so the walk starts behind it and stops on returning to it. A ring
  // that no longer leads back to the head would keep this loop running.
  for (list_node *p = head->next; p != head; p = p->next) out.push_back(list_entry(p, item, link)->value);
  return out;
}

// Follows prev alone. A forward walk cannot notice a wrong prev pointer, so the tests use both
// directions.
std::vector<int> walk_back(list_node *head) {
  std::vector<int> out;
  for (list_node *p = head->prev; p != head; p = p->prev) out.push_back(list_entry(p, item, link)->value);
  return out;
}

TEST(ListNode, FreshHeadIsEmptyAndOneTailAddFillsIt) {
  list_node head;
  list_init(&head);
  EXPECT_TRUE(list_empty(&head));
  item a{{}, 1};
  list_add_tail(&a.link, &head);
  EXPECT_FALSE(list_empty(&head));
  EXPECT_EQ(head.next, &a.link);
  EXPECT_EQ(head.prev, &a.link);
  EXPECT_EQ(a.link.next, &head);
  EXPECT_EQ(a.link.prev, &head);
}

TEST(ListNode, TailAddKeepsOrderHeadAddReversesIt) {
  list_node tail_head, front_head;
  list_init(&tail_head);
  list_init(&front_head);
  item t[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  item f[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  for (auto &i : t) list_add_tail(&i.link, &tail_head);
  // Each node goes directly behind the head, in front of those added before it: 1, then 2 1, then
  // 3 2 1.
  for (auto &i : f) list_add(&i.link, &front_head);
  EXPECT_EQ(walk(&tail_head), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(walk_back(&tail_head), (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(walk(&front_head), (std::vector<int>{3, 2, 1}));
}

TEST(ListNode, InsertBetweenReturnsTheNewNode) {
  list_node head;
  list_init(&head);
  item a{{}, 1}, c{{}, 3}, b{{}, 2};
  list_add_tail(&a.link, &head);
  list_add_tail(&c.link, &head);
  // The two neighbours must already be adjacent, as a and c are here; otherwise the nodes between
  // them would be cut out.
  EXPECT_EQ(list_insert_between(&b.link, &a.link, &c.link), &b.link);
  EXPECT_EQ(walk(&head), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(walk_back(&head), (std::vector<int>{3, 2, 1}));
}

enum class removal { poison, clear, self };

// Maps the parameter to a call, so the same test bodies run for each kind of removal.
void remove(list_node *n, removal r) {
  switch (r) {
    case removal::poison: list_del(n); break;
    case removal::clear: list_unlink_clear(n); break;
    case removal::self: list_del_init(n); break;
  }
}

class ListRemoval : public ::testing::TestWithParam<removal> {};

TEST_P(ListRemoval, RemovingTheOnlyNodeLeavesAnEmptyHead) {
  list_node head;
  list_init(&head);
  item a{{}, 1};
  list_add_tail(&a.link, &head);
  remove(&a.link, GetParam());
  EXPECT_TRUE(list_empty(&head));
  // Emptiness can be told from next alone, so prev is checked separately.
  EXPECT_EQ(head.prev, &head);
}

TEST_P(ListRemoval, RemovingAMiddleNodeJoinsItsNeighbours) {
  list_node head;
  list_init(&head);
  item n[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  for (auto &i : n) list_add_tail(&i.link, &head);
  remove(&n[1].link, GetParam());
  // Walking is fine after list_del, since both neighbours now bypass the removed node and its
  // overwritten pointers are not followed.
  EXPECT_EQ(walk(&head), (std::vector<int>{1, 3}));
  EXPECT_EQ(walk_back(&head), (std::vector<int>{3, 1}));
}

INSTANTIATE_TEST_SUITE_P(AllRemovals, ListRemoval,
                         ::testing::Values(removal::poison, removal::clear, removal::self));

TEST(ListNode, EachRemovalLeavesItsOwnMarkOnTheNode) {
  list_node head;
  list_init(&head);
  item a{{}, 1}, b{{}, 2}, c{{}, 3};
  list_add_tail(&a.link, &head);
  list_add_tail(&b.link, &head);
  list_add_tail(&c.link, &head);

  list_del(&a.link);
  // list_del leaves fixed non-null values, different for next and prev, so a removed node cannot
  // be used to continue a walk.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.link.next), 0x00100100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.link.prev), 0x00200200u);

  list_unlink_clear(&b.link);
  EXPECT_EQ(b.link.next, nullptr);
  EXPECT_EQ(b.link.prev, nullptr);

  list_del_init(&c.link);
  // list_del_init turns the node into a ring of its own, which is why list_empty holds for the
  // node as well as for the head.
  EXPECT_TRUE(list_empty(&c.link));
  EXPECT_TRUE(list_empty(&head));
}

TEST(ListNode, FreeingWalkSavesNextBeforeRemoving) {
  list_node head;
  list_init(&head);
  item n[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
  for (auto &i : n) list_add_tail(&i.link, &head);
  int seen = 0;
  // list_del overwrites p->next, so the successor is read beforehand. On the last step p becomes
  // the head, whose next is valid to read even when the list is empty.
  for (list_node *p = head.next, *next = p->next; p != &head; p = next, next = p->next) {
    list_del(p);
    ++seen;
  }
  EXPECT_EQ(seen, 4);
  EXPECT_TRUE(list_empty(&head));
}

TEST(ListNode, JoinSkipsTheNodesBetween) {
  list_node head;
  list_init(&head);
  item n[4] = {{{}, 1}, {{}, 2}, {{}, 3}, {{}, 4}};
  for (auto &i : n) list_add_tail(&i.link, &head);
  // Links the first node straight to the fourth, so 2 and 3 drop out of the walk without being
  // removed one by one.
  list_join(&n[0].link, &n[3].link);
  EXPECT_EQ(walk(&head), (std::vector<int>{1, 4}));
}

}  // namespace
