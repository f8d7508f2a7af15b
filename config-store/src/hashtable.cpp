// The key hash table: open addressing over entry pointers with a fixed hash
// (shifted bytes combined by exclusive-or) and probe sequence (a second hash
// on the first collision, then linear steps). Removed keys leave a marker
// that lookups pass over and insertions reuse.
//
// The hash clusters similar keys into long runs of occupied slots, so the
// slot array carries three companions in the same allocation, none of which
// changes where a key goes:
//   - the raw hash of each slot's key, compared before the key text;
//   - a bitmap of the slots that hold a live entry, so that the first free
//     slot of a run is found a word at a time;
//   - the set of raw hashes of the keys put in since the last rebuild: a
//     hash not in it belongs to no key of the table, so an insertion takes
//     the first free slot of its probe sequence without comparing anything,
//     and a lookup of such a key ends at once.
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

// --- the companions of a slot array of a given size -------------------------

struct SetHeader {
  uint32_t cap;    // a power of two, at least twice the slot count
  uint32_t used;   // hashes in the set (live or not)
  uint32_t shift;  // 32 - log2(cap)
  uint32_t zero;   // the hash 0 is in the set (0 marks an empty set slot)
};

struct Layout {
  size_t hashes, bits, header, set, total;  // byte offsets
};

Layout layout(uint32_t size, uint32_t *set_cap) {
  uint32_t cap = 16;
  while (cap < 2u * size) cap *= 2;
  Layout l;
  l.hashes = static_cast<size_t>(size) * sizeof(struct cfg_entry *);
  l.bits = (l.hashes + static_cast<size_t>(size) * sizeof(uint32_t) + 7) & ~static_cast<size_t>(7);
  l.header = l.bits + ((static_cast<size_t>(size) + 63) / 64) * sizeof(uint64_t);
  l.set = l.header + sizeof(SetHeader);
  l.total = l.set + static_cast<size_t>(cap) * sizeof(uint32_t);
  *set_cap = cap;
  return l;
}

struct View {
  struct cfg_entry **slots;
  uint32_t *hashes;
  uint64_t *bits;
  SetHeader *hdr;
  uint32_t *set;
  uint32_t size;
};

View view(struct cfg_entry **slots, uint32_t size) {
  uint32_t cap;
  Layout l = layout(size, &cap);
  char *base = reinterpret_cast<char *>(slots);
  return {slots,
          reinterpret_cast<uint32_t *>(base + l.hashes),
          reinterpret_cast<uint64_t *>(base + l.bits),
          reinterpret_cast<SetHeader *>(base + l.header),
          reinterpret_cast<uint32_t *>(base + l.set),
          size};
}

View view(const struct cfg_hashtable *t) { return view(t->slots, t->size); }

struct cfg_entry **alloc_slots(uint32_t size) {
  uint32_t cap;
  Layout l = layout(size, &cap);
  auto **slots = static_cast<struct cfg_entry **>(calloc(1, l.total));
  if (slots == nullptr) return nullptr;
  SetHeader *hdr = view(slots, size).hdr;
  hdr->cap = cap;
  hdr->shift = 32;
  for (uint32_t c = cap; c > 1; c /= 2) --hdr->shift;
  return slots;
}

inline bool live(const struct cfg_entry *e) { return e != nullptr && e != &removed_slot; }

inline void mark(const View &v, uint32_t i, bool on) {
  uint64_t bit = uint64_t{1} << (i % 64);
  if (on)
    v.bits[i / 64] |= bit;
  else
    v.bits[i / 64] &= ~bit;
}

inline uint32_t set_home(const SetHeader *hdr, uint32_t h) { return (h * 0x9E3779B1u) >> hdr->shift; }

bool set_contains(const View &v, uint32_t h) {
  if (h == 0) return v.hdr->zero != 0;
  uint32_t mask = v.hdr->cap - 1;
  for (uint32_t i = set_home(v.hdr, h);; i = (i + 1) & mask) {
    if (v.set[i] == h) return true;
    if (v.set[i] == 0) return false;
  }
}

void set_clear_and_fill(const View &v);

void set_add(const View &v, uint32_t h) {
  if (h == 0) {
    v.hdr->zero = 1;
    return;
  }
  if (set_contains(v, h)) return;
  if (v.hdr->used + 1 > v.hdr->cap / 2) {
    // Hashes of removed keys pile up: start again from the live ones. The
    // live keys fill at most three eighths of the set.
    set_clear_and_fill(v);
    if (set_contains(v, h)) return;
  }
  uint32_t mask = v.hdr->cap - 1;
  uint32_t i = set_home(v.hdr, h);
  while (v.set[i] != 0) i = (i + 1) & mask;
  v.set[i] = h;
  ++v.hdr->used;
}

void set_clear_and_fill(const View &v) {
  memset(v.set, 0, static_cast<size_t>(v.hdr->cap) * sizeof(uint32_t));
  v.hdr->used = 0;
  v.hdr->zero = 0;
  for (uint32_t i = 0; i < v.size; ++i)
    if (live(v.slots[i])) set_add(v, v.hashes[i]);
}

// The first slot at or after i (wrapping once) that holds no live entry,
// or size when every slot holds one.
uint32_t next_free(const View &v, uint32_t i) {
  uint32_t words = (v.size + 63) / 64;
  for (uint32_t n = 0; n <= words; ++n) {
    uint32_t w = i / 64;
    uint64_t free_bits = ~v.bits[w] & (~uint64_t{0} << (i % 64));
    if (w == words - 1 && v.size % 64 != 0) free_bits &= (uint64_t{1} << (v.size % 64)) - 1;
    if (free_bits != 0) return w * 64 + static_cast<uint32_t>(__builtin_ctzll(free_bits));
    i = (w + 1) * 64;
    if (i >= v.size) i = 0;
  }
  return v.size;
}

// The slot of key: where it is, else the first removal marker or empty slot
// on its probe path. The probe visits every slot at most once more than the
// table size, so a full table cannot make it loop. *found tells which.
struct cfg_entry **probe(const View &v, const char *key, uint32_t h, bool *found) {
  struct cfg_entry **slots = v.slots;
  const uint32_t size = v.size;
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
    } else if (v.hashes[i] == h && strcmp(e->key, key) == 0) {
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

// Where an absent key of hash h goes: the first slot of its probe sequence
// that holds no live entry (what probe finds for it), or null when full.
struct cfg_entry **free_slot(const View &v, uint32_t h) {
  uint32_t i = h % v.size;
  if (!live(v.slots[i])) return &v.slots[i];
  i = h % (v.size - 4);
  if (!live(v.slots[i])) return &v.slots[i];
  i = next_free(v, i + 1 == v.size ? 0 : i + 1);
  return i < v.size ? &v.slots[i] : nullptr;
}

// Moves every live entry into a new slot array of new_size. False (table
// unchanged) when memory fails or the entries would not fit.
bool rehash(struct cfg_hashtable *t, uint32_t new_size) {
  View old = view(t);
  uint32_t count = 0;
  for (uint32_t i = 0; i < t->size; ++i)
    if (live(t->slots[i])) ++count;
  if (!(count < 0.75 * new_size)) return false;
  struct cfg_entry **slots = alloc_slots(new_size);
  if (slots == nullptr) return false;
  View nv = view(slots, new_size);
  for (uint32_t i = 0; i < t->size; ++i) {
    if (!live(old.slots[i])) continue;
    // Keys are unique: each goes to the first free slot of its sequence.
    uint32_t h = old.hashes[i];
    struct cfg_entry **s = free_slot(nv, h);
    uint32_t j = static_cast<uint32_t>(s - slots);
    *s = old.slots[i];
    nv.hashes[j] = h;
    mark(nv, j, true);
    set_add(nv, h);
  }
  free(t->slots);
  t->slots = slots;
  t->size = new_size;
  t->used = count;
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

uint32_t key_hash_bounded(const char *text, size_t limit, size_t *len) {
  uint32_t h = 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  size_t k = 0;
  if (limit > 1024) limit = 1024;
  for (; k < limit && p[k] != 0; ++k) h ^= static_cast<uint32_t>(p[k]) << kShiftTable.s[k];
  *len = k;
  return h;
}

struct cfg_entry *hashtable_lookup(const struct cfg_hashtable *t, const char *key, uint32_t h) {
  View v = view(t);
  if (!set_contains(v, h)) return nullptr;
  bool found;
  struct cfg_entry **s = probe(v, key, h, &found);
  return found ? *s : nullptr;
}

int hashtable_remove(struct cfg_hashtable *t, const char *key) {
  View v = view(t);
  uint32_t h = key_hash(key);
  if (!set_contains(v, h)) return 0;
  bool found;
  struct cfg_entry **s = probe(v, key, h, &found);
  if (!found) return 0;
  *s = &removed_slot;  // still counted in used until the next growth
  mark(v, static_cast<uint32_t>(s - t->slots), false);
  return 1;
}

uint32_t *hashtable_hashes(const struct cfg_hashtable *t) { return view(t).hashes; }

void hashtable_place(struct cfg_hashtable *t, uint32_t i, struct cfg_entry *e) {
  View v = view(t);
  t->slots[i] = e;
  mark(v, i, live(e));
  if (live(e)) {
    v.hashes[i] = key_hash(e->key);
    set_add(v, v.hashes[i]);
  }
}

struct cfg_entry **hashtable_claim(struct cfg_hashtable *t, const char *key, uint32_t h, bool *found) {
  if (t->used > 0.75 * t->size) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < t->size; ++i)
      if (live(t->slots[i])) ++count;
    if (count <= t->size / 2) {
      // Mostly removal markers: clear them out at the same size, so that
      // adding and removing keys cannot grow the table without end.
      rehash(t, t->size);
    } else {
      rehash(t, prime_at_or_above(static_cast<uint32_t>(1.5 * t->size)));
    }
  }
  View v = view(t);
  struct cfg_entry **s;
  if (set_contains(v, h)) {
    s = probe(v, key, h, found);
    if (*found) return s;
  } else {
    *found = false;
    s = free_slot(v, h);
  }
  if (s == nullptr) return nullptr;
  uint32_t i = static_cast<uint32_t>(s - t->slots);
  if (*s == nullptr) ++t->used;
  v.hashes[i] = h;
  mark(v, i, true);  // the caller stores the key's entry here
  set_add(v, h);
  return s;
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
