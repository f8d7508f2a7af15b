// The circular doubly linked list that chains records throughout the system.
//
// A record kept in a list embeds a list_node (as a rule as its first member).
// A list is a head node that belongs to no record; an empty list is a head
// linked to itself. The list owns nothing: no operation allocates or frees.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct list_node {
  struct list_node *next;
  struct list_node *prev;
};

// Written into a removed node's links by list_del: any later use faults.
#define LIST_POISON_NEXT ((struct list_node *)(uintptr_t)0x00100100)
#define LIST_POISON_PREV ((struct list_node *)(uintptr_t)0x00200200)

static inline void list_init(struct list_node *node) {
  node->next = node;
  node->prev = node;
}

static inline struct list_node *list_insert_between(struct list_node *n, struct list_node *prev,
                                                    struct list_node *next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  prev->next = n;
  return n;
}

// The node becomes the last element.
static inline void list_add_tail(struct list_node *n, struct list_node *head) {
  list_insert_between(n, head->prev, head);
}

// The node becomes the first element.
static inline void list_add(struct list_node *n, struct list_node *head) {
  list_insert_between(n, head, head->next);
}

// Links two nodes that were separated by removed nodes.
static inline void list_join(struct list_node *prev, struct list_node *next) {
  next->prev = prev;
  prev->next = next;
}

static inline void list_del(struct list_node *node) {
  list_join(node->prev, node->next);
  node->next = LIST_POISON_NEXT;
  node->prev = LIST_POISON_PREV;
}

static inline void list_unlink_clear(struct list_node *node) {
  list_join(node->prev, node->next);
  node->next = 0;
  node->prev = 0;
}

static inline void list_del_init(struct list_node *node) {
  list_join(node->prev, node->next);
  list_init(node);
}

static inline int list_empty(const struct list_node *head) { return head->next == head; }

// The record that embeds member as its link.
#define list_entry(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
