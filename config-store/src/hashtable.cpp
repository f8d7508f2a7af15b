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
//   - for each raw hash, the number of live entries that have it. Every
//     key of a hash lies on that hash's probe sequence before its first
//     empty slot, so a probe can stop once it has passed that many: a hash
//     with none sends an insertion straight to the first free slot of its
//     sequence and ends a lookup at once.
#include <stdlib.h>
#include <string.h>

#include "internal.h"

namespace paramdb {

struct cfg_entry removed_slot;

namespace {

// Shift for key position k: these 11 values repeated (the 1024 positions a
// key can have, and on beyond them for the long keys a text may hold).
constexpr uint8_t kShifts[11] = {0, 24, 3, 21, 5, 19, 7, 17, 9, 15, 11};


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
  uint32_t cap;    // a power of two, at least the slot count
  uint32_t used;   // set slots in use (with a count of 0 or more)
  uint32_t shift;  // 32 - log2(cap)
  uint32_t zero;   // live entries whose hash is 0 (0 marks an empty set slot)
};

struct HashCount {
  uint32_t hash;
  uint32_t count;
};

struct Layout {
  size_t hashes, bits, header, set, total;  // byte offsets
};

Layout layout(uint32_t size, uint32_t *set_cap) {
  uint32_t cap = 16;
  while (cap < size) cap *= 2;
  Layout l;
  l.hashes = static_cast<size_t>(size) * sizeof(struct cfg_entry *);
  l.bits = (l.hashes + static_cast<size_t>(size) * sizeof(uint32_t) + 7) & ~static_cast<size_t>(7);
  l.header = l.bits + ((static_cast<size_t>(size) + 63) / 64) * sizeof(uint64_t);
  l.set = l.header + sizeof(SetHeader);
  l.total = l.set + static_cast<size_t>(cap) * sizeof(HashCount);
  *set_cap = cap;
  return l;
}

struct View {
  struct cfg_entry **slots;
  uint32_t *hashes;
  uint64_t *bits;
  SetHeader *hdr;
  HashCount *set;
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
          reinterpret_cast<HashCount *>(base + l.set),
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

// The set slot of hash h (non-zero), or the empty slot where it would go.
inline HashCount *set_find(const View &v, uint32_t h) {
  uint32_t mask = v.hdr->cap - 1;
  for (uint32_t i = set_home(v.hdr, h);; i = (i + 1) & mask)
    if (v.set[i].hash == h || v.set[i].hash == 0) return &v.set[i];
}

// Live entries with hash h.
inline uint32_t set_count(const View &v, uint32_t h) {
  if (h == 0) return v.hdr->zero;
  return set_find(v, h)->count;
}

void set_refill(const View &v);

void set_add(const View &v, uint32_t h) {
  if (h == 0) {
    ++v.hdr->zero;
    return;
  }
  HashCount *s = set_find(v, h);
  if (s->hash == 0) {
    if (v.hdr->used + 1 > v.hdr->cap / 8 * 7) {
      // Hashes whose keys were all removed pile up: start again from the
      // live entries (at most three quarters of the slot count).
      set_refill(v);
      s = set_find(v, h);
    }
    if (s->hash == 0) {
      s->hash = h;
      ++v.hdr->used;
    }
  }
  ++s->count;
}

void set_remove(const View &v, uint32_t h) {
  if (h == 0) {
    --v.hdr->zero;
    return;
  }
  HashCount *s = set_find(v, h);
  if (s->hash == h && s->count > 0) --s->count;
}

void set_refill(const View &v) {
  memset(v.set, 0, static_cast<size_t>(v.hdr->cap) * sizeof(HashCount));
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

// From slot i, steps over slots that cannot end a probe for hash h (live,
// another hash), four at a time and at most *left of them, not past the
// end of the array. Returns the first slot that needs a look.
inline uint32_t skip_run(const View &v, uint32_t i, uint32_t h, uint32_t *left) {
  const struct cfg_entry *removed = &removed_slot;
  while (*left >= 4 && i + 4 < v.size) {
    unsigned stop = 0;
    for (unsigned k = 0; k < 4; ++k)
      stop |= static_cast<unsigned>(v.slots[i + k] == nullptr) | static_cast<unsigned>(v.slots[i + k] == removed) |
              static_cast<unsigned>(v.hashes[i + k] == h);
    if (stop != 0) break;
    i += 4;
    *left -= 4;
  }
  return i;
}

struct cfg_entry **free_slot(const View &v, uint32_t h);

// The slot of key: where it is, else the first removal marker or empty slot
// on its probe path (where it belongs). The probe passes at most as many
// entries of the key's hash as there are, and visits every slot at most
// once more than the table size, so a full table cannot make it loop.
// *found tells which; null when the key is absent and the table full.
struct cfg_entry **probe(const View &v, const char *key, uint32_t h, bool *found) {
  *found = false;
  uint32_t remaining = set_count(v, h);
  if (remaining == 0) return free_slot(v, h);
  struct cfg_entry **slots = v.slots;
  const uint32_t size = v.size;
  struct cfg_entry **reuse = nullptr;
  uint32_t i = h % size;
  // The linear steps may pass the first two slots again: their entries are
  // not counted twice.
  const uint32_t first = i, second = h % (size - 4);
  uint32_t left = size + 1;  // slots the probe may still visit
  while (left > 0) {
    if (left < size) i = skip_run(v, i, h, &left);  // the linear steps
    if (left == 0) break;
    --left;
    struct cfg_entry *e = slots[i];
    if (e == nullptr) return reuse ? reuse : &slots[i];
    if (e == &removed_slot) {
      if (reuse == nullptr) reuse = &slots[i];
    } else if (v.hashes[i] == h) {
      if (strcmp(e->key, key) == 0) {
        *found = true;
        return &slots[i];
      }
      bool again = (left < size && i == first) || (left < size - 1 && i == second);
      if (!again && --remaining == 0) return reuse ? reuse : free_slot(v, h);  // every key of this hash passed
    }
    if (left == size) {
      i = second;  // the first collision
    } else if (++i == size) {
      i = 0;
    }
  }
  return reuse;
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

namespace {

// The hash of n bytes: eleven at a time with the shifts written out, which
// is what the repeating shift pattern allows.
inline uint32_t hash_bytes(const unsigned char *p, size_t n) {
  uint32_t h = 0;
  size_t k = 0;
  for (; k + 11 <= n; k += 11) {
    h ^= static_cast<uint32_t>(p[k]) ^ static_cast<uint32_t>(p[k + 1]) << 24 ^ static_cast<uint32_t>(p[k + 2]) << 3 ^
         static_cast<uint32_t>(p[k + 3]) << 21 ^ static_cast<uint32_t>(p[k + 4]) << 5 ^
         static_cast<uint32_t>(p[k + 5]) << 19 ^ static_cast<uint32_t>(p[k + 6]) << 7 ^
         static_cast<uint32_t>(p[k + 7]) << 17 ^ static_cast<uint32_t>(p[k + 8]) << 9 ^
         static_cast<uint32_t>(p[k + 9]) << 15 ^ static_cast<uint32_t>(p[k + 10]) << 11;
  }
  for (; k < n; ++k) h ^= static_cast<uint32_t>(p[k]) << kShifts[k % 11];
  return h;
}

}  // namespace

// Position k shifts by the table's byte k, which is the pattern's value
// k mod 11; keys read from a text may run past the table's 1024 positions,
// where the pattern simply goes on.
uint32_t key_hash(const char *key) {
  return hash_bytes(reinterpret_cast<const unsigned char *>(key), strlen(key));
}

uint32_t key_hash_bounded(const char *text, size_t limit, size_t *len) {
  *len = strnlen(text, limit);
  return hash_bytes(reinterpret_cast<const unsigned char *>(text), *len);
}

struct cfg_entry *hashtable_lookup(const struct cfg_hashtable *t, const char *key, uint32_t h) {
  View v = view(t);
  // Most keys sit in their first slot.
  uint32_t home = h % t->size;
  struct cfg_entry *e = t->slots[home];
  if (e == nullptr) return nullptr;
  if (v.hashes[home] == h && e != &removed_slot && strcmp(e->key, key) == 0) return e;
  if (set_count(v, h) == 0) return nullptr;
  bool found;
  struct cfg_entry **s = probe(v, key, h, &found);
  return found ? *s : nullptr;
}

int hashtable_remove(struct cfg_hashtable *t, const char *key) {
  View v = view(t);
  uint32_t h = key_hash(key);
  if (set_count(v, h) == 0) return 0;
  bool found;
  struct cfg_entry **s = probe(v, key, h, &found);
  if (!found) return 0;
  *s = &removed_slot;  // still counted in used until the next growth
  mark(v, static_cast<uint32_t>(s - t->slots), false);
  set_remove(v, h);
  return 1;
}

uint32_t *hashtable_hashes(const struct cfg_hashtable *t) { return view(t).hashes; }

void hashtable_place(struct cfg_hashtable *t, uint32_t i, struct cfg_entry *e) {
  View v = view(t);
  if (live(t->slots[i])) set_remove(v, v.hashes[i]);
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
  struct cfg_entry **s = probe(v, key, h, found);
  if (s == nullptr || *found) return s;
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
