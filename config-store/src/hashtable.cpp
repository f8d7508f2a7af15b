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

// The slot array carries, after its size entry pointers, the raw hash of
// each slot's key: probes compare hashes first and the key text only when
// they agree, which keeps long probe chains of similar keys cheap.
struct cfg_entry **alloc_slots(uint32_t size) {
  return static_cast<struct cfg_entry **>(calloc(size, sizeof(struct cfg_entry *) + sizeof(uint32_t)));
}

// Steps linearly from slot i over occupied slots that cannot be the end of
// a probe for a key of hash h (live, other hash), at most *left of them and
// not past the end of the array; returns the first slot that needs a look.
// Four slots at a time: long runs of occupied slots are common with this
// hash, and the test per slot is all that it costs.
inline uint32_t skip_run(struct cfg_entry *const *slots, const uint32_t *hashes, uint32_t i, uint32_t end,
                         uint32_t h, uint32_t *left) {
  const struct cfg_entry *removed = &removed_slot;
  while (*left >= 4 && i + 4 < end) {
    // Bitwise, not short-circuit: no branch per slot.
    unsigned stop = 0;
    for (unsigned k = 0; k < 4; ++k)
      stop |= static_cast<unsigned>(slots[i + k] == nullptr) | static_cast<unsigned>(slots[i + k] == removed) |
              static_cast<unsigned>(hashes[i + k] == h);
    if (stop) break;
    i += 4;
    *left -= 4;
  }
  return i;
}

// The slot of key: where it is, else the first removal marker or empty slot
// on its probe path. The probe visits every slot at most once more than the
// table size, so a full table cannot make it loop. *found tells which.
struct cfg_entry **probe(struct cfg_entry **slots, uint32_t size, const char *key, uint32_t h, bool *found) {
  const uint32_t *hashes = reinterpret_cast<const uint32_t *>(slots + size);
  struct cfg_entry **reuse = nullptr;
  uint32_t i = h % size;
  uint32_t left = size + 1;  // probes still allowed
  bool linear = false;
  while (left > 0) {
    if (linear && reuse == nullptr) i = skip_run(slots, hashes, i, size, h, &left);
    if (left == 0) break;
    struct cfg_entry *e = slots[i];
    --left;
    if (e == nullptr) {
      *found = false;
      return reuse ? reuse : &slots[i];
    }
    if (e == &removed_slot) {
      if (reuse == nullptr) reuse = &slots[i];
    } else if (hashes[i] == h && strcmp(e->key, key) == 0) {
      *found = true;
      return &slots[i];
    }
    if (!linear && left == size) {
      i = h % (size - 4);  // the first collision
    } else {
      linear = true;
      if (++i == size) i = 0;
    }
  }
  *found = false;
  return reuse;  // null: the table is full
}

// Moves every live entry into a new slot array of new_size. False (table
// unchanged) when memory fails or the entries would not fit.
bool rehash(struct cfg_hashtable *t, uint32_t new_size) {
  const uint32_t *old_hashes = hashtable_hashes(t);
  uint32_t live = 0;
  for (uint32_t i = 0; i < t->size; ++i)
    if (t->slots[i] != nullptr && t->slots[i] != &removed_slot) ++live;
  if (!(live < 0.75 * new_size)) return false;
  struct cfg_entry **slots = alloc_slots(new_size);
  if (slots == nullptr) return false;
  uint32_t *hashes = reinterpret_cast<uint32_t *>(slots + new_size);
  for (uint32_t i = 0; i < t->size; ++i) {
    struct cfg_entry *e = t->slots[i];
    if (e == nullptr || e == &removed_slot) continue;
    // Keys are unique: the entry goes to the first empty slot of its probe
    // sequence, with no key to compare.
    uint32_t h = old_hashes[i];
    uint32_t j = h % new_size;
    if (slots[j] != nullptr) {
      j = h % (new_size - 4);
      while (slots[j] != nullptr)
        if (++j == new_size) j = 0;
    }
    slots[j] = e;
    hashes[j] = h;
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
  const uint32_t *hashes = hashtable_hashes(t);
  uint32_t i = h % size;
  uint32_t left = size + 1;
  bool linear = false;
  while (left > 0) {
    if (linear) i = skip_run(slots, hashes, i, size, h, &left);
    if (left == 0) break;
    struct cfg_entry *e = slots[i];
    --left;
    if (e == nullptr) return nullptr;
    if (hashes[i] == h && e != &removed_slot && strcmp(e->key, key) == 0) return e;
    if (!linear && left == size) {
      i = h % (size - 4);
    } else {
      linear = true;
      if (++i == size) i = 0;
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
  t->slots = alloc_slots(t->size);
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
  bool found;
  return hashtable_claim(t, key, key_hash(key), &found);
}

}  // extern "C"

namespace paramdb {

uint32_t *hashtable_hashes(const struct cfg_hashtable *t) { return reinterpret_cast<uint32_t *>(t->slots + t->size); }

struct cfg_entry **hashtable_claim(struct cfg_hashtable *t, const char *key, uint32_t h, bool *found) {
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
  struct cfg_entry **s = probe(t->slots, t->size, key, h, found);
  if (s != nullptr && !*found) {
    if (*s == nullptr) ++t->used;
    hashtable_hashes(t)[s - t->slots] = h;
  }
  return s;
}

}  // namespace paramdb
