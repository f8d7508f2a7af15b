// The key hash table: open addressing over entry pointers with a fixed hash
// (shifted bytes combined by exclusive-or) and probe sequence (a second hash
// on the first collision, then linear steps). Removed keys leave a marker
// that lookups pass over and insertions reuse.
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace paramdb {

struct cfg_entry removed_slot;

namespace {

// Shift for key position k: these 11 values repeated.
constexpr uint8_t kShifts[11] = {0, 24, 3, 21, 5, 19, 7, 17, 9, 15, 11};

struct ShiftTable {
  uint8_t s[1024];
  constexpr ShiftTable() : s() {
    for (unsigned k = 0; k < 1024; ++k) s[k] = kShifts[k % 11];
  }
};
constexpr ShiftTable kShiftTable;

uint32_t prime_at_or_above(uint32_t n) {
  uint32_t c = n < 5 ? 5 : n;
  if (c % 2 == 0) ++c;
  for (;;) {
    bool prime = true;
    for (uint32_t d = 3; c / d >= d; d += 2) {
      if (c % d == 0) {
        prime = false;
        break;
      }
    }
    if (prime) return c;
    c += 2;
  }
}

inline bool holds(const struct cfg_entry *e, const char *key) {
  return e != &removed_slot && strcmp(e->key, key) == 0;
}

// The slot of key: where it is, else the first removal marker or empty slot
// on its probe path. The probe visits every slot at most once more than the
// table size, so a full table cannot make it loop. *found tells which.
struct cfg_entry **probe(struct cfg_entry **slots, uint32_t size, const char *key, uint32_t h, bool *found) {
  struct cfg_entry **reuse = nullptr;
  uint32_t i = h % size;
  for (uint32_t n = 0; n <= size; ++n) {
    struct cfg_entry *e = slots[i];
    if (e == nullptr) {
      *found = false;
      return reuse ? reuse : &slots[i];
    }
    if (e == &removed_slot) {
      if (reuse == nullptr) reuse = &slots[i];
    } else if (strcmp(e->key, key) == 0) {
      *found = true;
      return &slots[i];
    }
    if (n == 0) {
      i = h % (size - 4);
    } else if (++i == size) {
      i = 0;
    }
  }
  *found = false;
  return reuse;  // null: the table is full
}

// Moves every live entry into a new slot array of new_size. False (table
// unchanged) when memory fails or the entries would not fit.
bool rehash(struct cfg_hashtable *t, uint32_t new_size) {
  uint32_t live = 0;
  for (uint32_t i = 0; i < t->size; ++i)
    if (t->slots[i] != nullptr && t->slots[i] != &removed_slot) ++live;
  if (!(live < 0.75 * new_size)) return false;
  auto **slots = static_cast<struct cfg_entry **>(calloc(new_size, sizeof(struct cfg_entry *)));
  if (slots == nullptr) return false;
  for (uint32_t i = 0; i < t->size; ++i) {
    struct cfg_entry *e = t->slots[i];
    if (e == nullptr || e == &removed_slot) continue;
    bool found;
    struct cfg_entry **s = probe(slots, new_size, e->key, key_hash(e->key), &found);
    *s = e;  // never null: the new array has room for every entry
  }
  free(t->slots);
  t->slots = slots;
  t->size = new_size;
  t->used = live;
  return true;
}

}  // namespace

uint32_t key_hash(const char *key) {
  uint32_t h = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(key);
  unsigned k = 0;
  for (; p[k] != 0 && k < 1024; ++k) h ^= static_cast<uint32_t>(p[k]) << kShiftTable.s[k];
  // Keys read from a text may be longer than a formatted key can be; the
  // shift pattern simply goes on.
  for (; p[k] != 0; ++k) h ^= static_cast<uint32_t>(p[k]) << kShifts[k % 11];
  return h;
}

struct cfg_entry *hashtable_lookup(const struct cfg_hashtable *t, const char *key, uint32_t h) {
  uint32_t size = t->size;
  struct cfg_entry *const *slots = t->slots;
  uint32_t i = h % size;
  for (uint32_t n = 0; n <= size; ++n) {
    struct cfg_entry *e = slots[i];
    if (e == nullptr) return nullptr;
    if (holds(e, key)) return e;
    if (n == 0) {
      i = h % (size - 4);
    } else if (++i == size) {
      i = 0;
    }
  }
  return nullptr;
}

int hashtable_remove(struct cfg_hashtable *t, const char *key) {
  bool found;
  struct cfg_entry **s = probe(t->slots, t->size, key, key_hash(key), &found);
  if (!found) return 0;
  *s = &removed_slot;  // still counted in used until the next growth
  return 1;
}

}  // namespace paramdb

using namespace paramdb;

extern "C" {

DEVICE_EXPORT struct cfg_hashtable *cfg_hashtable_create(uint32_t n) {
  auto *t = static_cast<struct cfg_hashtable *>(malloc(sizeof(struct cfg_hashtable)));
  if (t == nullptr) return nullptr;
  t->size = prime_at_or_above(n);
  t->used = 0;
  t->slots = static_cast<struct cfg_entry **>(calloc(t->size, sizeof *t->slots));
  if (t->slots == nullptr) {
    free(t);
    return nullptr;
  }
  return t;
}

DEVICE_EXPORT void cfg_hashtable_free(struct cfg_hashtable *t) {
  if (t == nullptr) return;
  free(t->slots);
  free(t);
}

DEVICE_EXPORT struct cfg_entry **cfg_hashtable_addr(struct cfg_hashtable *t, const char *key) {
  if (t == nullptr || key == nullptr) return nullptr;
  if (t->used > 0.75 * t->size) {
    uint32_t live = 0;
    for (uint32_t i = 0; i < t->size; ++i)
      if (t->slots[i] != nullptr && t->slots[i] != &removed_slot) ++live;
    if (live <= t->size / 2) {
      // Mostly removal markers: clear them out at the same size, so that
      // adding and removing keys cannot grow the table without end.
      rehash(t, t->size);
    } else {
      rehash(t, prime_at_or_above(static_cast<uint32_t>(1.5 * t->size)));
    }
  }
  bool found;
  struct cfg_entry **s = probe(t->slots, t->size, key, key_hash(key), &found);
  if (s != nullptr && !found && *s == nullptr) ++t->used;
  return s;
}

}  // extern "C"
