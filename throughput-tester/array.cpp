// The growable pointer array behind the pipe, slot and socket-record sets.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dovex.h"

namespace {

[[noreturn]] void violated(const char *condition) {
  std::fprintf(stderr, "%s: assertion failed: %s\n", dovex_global.prog_name, condition);
  std::abort();
}

// Unlike assert(), this check stays active when NDEBUG is defined.
#define DOVEX_REQUIRE(cond) \
  do {                      \
    if (!(cond)) violated(#cond); \
  } while (0)

// Grows to exactly index + 1 entries. realloc leaves the new ones undefined, and null is what
// marks an entry as free, so they are cleared: capacity 1 and index 5 clear entries 1 to 5 and
// give capacity 6.
void grow(dovex_array *a, int index) {
  DOVEX_REQUIRE(index >= a->capacity);
  void **head = static_cast<void **>(std::realloc(a->head, sizeof(void *) * (static_cast<size_t>(index) + 1)));
  DOVEX_REQUIRE(head != nullptr);
  for (int i = a->capacity; i <= index; ++i) head[i] = nullptr;
  a->head = head;
  a->capacity = index + 1;
}

}  // namespace

void dovex_array_init(dovex_array *a) {
  a->head = static_cast<void **>(std::calloc(1, sizeof(void *)));
  DOVEX_REQUIRE(a->head != nullptr);
  a->capacity = 1;
}

// Frees the table only; what the entries point to stays with its owner.
void dovex_array_delete(dovex_array *a) {
  std::free(a->head);
  a->head = nullptr;
  a->capacity = 0;
}

void *dovex_array_get(const dovex_array *a, int index) {
  DOVEX_REQUIRE(index >= 0);
  DOVEX_REQUIRE(index < a->capacity);
  return a->head[index];
}

// The lenient form of dovex_array_get: an index out of range gives null instead of aborting.
void *dovex_array_search(const dovex_array *a, int index) {
  if (index < 0 || index >= a->capacity) return nullptr;
  return a->head[index];
}

// The predicate is also called for free entries, so it must accept a null entry.
void *dovex_array_find(const dovex_array *a, bool (*pred)(void *user, void *entry), void *user) {
  for (int i = 0; i < a->capacity; ++i)
    if (pred(user, a->head[i])) return a->head[i];
  return nullptr;
}

// Nothing is reserved: until dovex_array_add fills the index, a second call returns the same one.
int dovex_array_find_free(dovex_array *a) {
  for (int i = 0; i < a->capacity; ++i)
    if (a->head[i] == nullptr) return i;
  int old = a->capacity;
  grow(a, old);
  return old;
}

void dovex_array_add(dovex_array *a, int index, void *value) {
  DOVEX_REQUIRE(index >= 0);
  DOVEX_REQUIRE(value != nullptr);
  if (index >= a->capacity) grow(a, index);
  // An occupied entry aborts, so an add cannot silently replace a live pointer.
  DOVEX_REQUIRE(a->head[index] == nullptr);
  a->head[index] = value;
}

void dovex_array_del(dovex_array *a, int index) {
  DOVEX_REQUIRE(index >= 0);
  DOVEX_REQUIRE(index < a->capacity);
  DOVEX_REQUIRE(a->head[index] != nullptr);
  a->head[index] = nullptr;
}
