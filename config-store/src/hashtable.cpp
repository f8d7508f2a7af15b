// The key hash table: open addressing over entry pointers with a fixed hash
// (shifted bytes combined by exclusive-or) and probe sequence (a second hash
// on the first collision, then linear steps). Removed keys leave a marker
// that lookups pass over and insertions reuse.
//
// The hash clusters similar keys into long runs of occupied slots, so keys
// are not found by walking the probe sequence: a key index beside the slots
// (keyed by a strong hash) finds a key's slot at once, and an absent key's
// slot, the first slot of its sequence without a live entry, comes from a
// bitmap of live slots a word at a time. Neither changes where a key goes.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <bit>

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
//
// After the slots, in the same allocation:
//   - the raw hash of each slot's key (for growth);
//   - a bitmap of the slots that hold a live entry, so that the first free
//     slot of a probe sequence is found a word at a time;
//   - the key index: a power-of-two table, linear probing, of (lookup hash,
//     slot number + 1) pairs for the live keys. The lookup hash is a strong
//     hash of the key (see lookup_hash), so a lookup or a duplicate check
//     touches one or two of its pairs and compares one key, instead of
//     walking the long runs that the raw hash makes in the slots.

struct KeyRef {
  uint32_t tag;  // lookup hash of the key
  uint32_t at;   // slot number + 1; 0 when this pair is empty
};

struct Layout {
  size_t hashes, bits, refs, total;  // byte offsets
  uint32_t ref_cap;
};

inline Layout layout(uint32_t size) {
  Layout l;
  // At most three quarters of the slots are live: the key index stays at
  // most half full.
  uint32_t cap = std::bit_ceil(std::max<uint32_t>(16, size + size / 2));
  l.ref_cap = cap;
  l.hashes = static_cast<size_t>(size) * sizeof(struct cfg_entry *);
  l.bits = (l.hashes + static_cast<size_t>(size) * sizeof(uint32_t) + 7) & ~static_cast<size_t>(7);
  l.refs = l.bits + ((static_cast<size_t>(size) + 63) / 64) * sizeof(uint64_t);
  l.total = l.refs + static_cast<size_t>(cap) * sizeof(KeyRef);
  return l;
}

struct View {
  struct cfg_entry **slots;
  uint32_t *hashes;
  uint64_t *bits;
  KeyRef *refs;
  uint32_t ref_mask;
  uint32_t size;
};

inline View view(struct cfg_entry **slots, uint32_t size) {
  Layout l = layout(size);
  char *base = reinterpret_cast<char *>(slots);
  return {slots,
          reinterpret_cast<uint32_t *>(base + l.hashes),
          reinterpret_cast<uint64_t *>(base + l.bits),
          reinterpret_cast<KeyRef *>(base + l.refs),
          l.ref_cap - 1,
          size};
}

inline View view(const struct cfg_hashtable *t) { return view(t->slots, t->size); }

struct cfg_entry **alloc_slots(uint32_t size) {
  return static_cast<struct cfg_entry **>(calloc(1, layout(size).total));
}

inline bool live(const struct cfg_entry *e) { return e != nullptr && e != &removed_slot; }

inline void mark(const View &v, uint32_t i, bool on) {
  uint64_t bit = uint64_t{1} << (i % 64);
  if (on)
    v.bits[i / 64] |= bit;
  else
    v.bits[i / 64] &= ~bit;
}

// --- the key index -----------------------------------------------------------

// The pair of a live key, or null.
inline KeyRef *ref_find(const View &v, const char *key, uint32_t tag) {
  for (uint32_t i = tag & v.ref_mask;; i = (i + 1) & v.ref_mask) {
    KeyRef *r = &v.refs[i];
    if (r->at == 0) return nullptr;
    if (r->tag == tag) {
      const struct cfg_entry *e = v.slots[r->at - 1];
      if (live(e) && strcmp(e->key, key) == 0) return r;
    }
  }
}

inline void ref_add(const View &v, uint32_t tag, uint32_t slot) {
  uint32_t i = tag & v.ref_mask;
  while (v.refs[i].at != 0) i = (i + 1) & v.ref_mask;
  v.refs[i] = {tag, slot + 1};
}

// Takes a pair out and moves later pairs of its run back, so that no run is
// cut (no markers in the key index).
void ref_remove(const View &v, KeyRef *r) {
  uint32_t hole = static_cast<uint32_t>(r - v.refs);
  for (uint32_t j = (hole + 1) & v.ref_mask; v.refs[j].at != 0; j = (j + 1) & v.ref_mask) {
    uint32_t home = v.refs[j].tag & v.ref_mask;
    // The pair at j stays when its home lies cyclically in (hole, j].
    bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    v.refs[hole] = v.refs[j];
    hole = j;
  }
  v.refs[hole] = {0, 0};
}

// The pair that points at slot i (whose entry holds key), or null.
KeyRef *ref_of_slot(const View &v, const char *key, uint32_t i) {
  uint32_t tag = lookup_hash(key);
  for (uint32_t j = tag & v.ref_mask; v.refs[j].at != 0; j = (j + 1) & v.ref_mask)
    if (v.refs[j].at == i + 1) return &v.refs[j];
  return nullptr;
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

// Where an absent key of raw hash h goes: the first slot of its probe
// sequence (hash mod size, then hash mod size-4, then linear steps) that
// holds no live entry: an empty slot, or a removal marker met before one,
// which insertions reuse. Null when every slot is live.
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
    ref_add(nv, lookup_hash(old.slots[i]->key), j);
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

// A strong hash for the key index: eight bytes at a time, each word mixed in
// by a multiplication, then a final avalanche. Internal to the process (it
// depends on the host's byte order), never stored.
namespace {
inline uint32_t strong_bytes(const unsigned char *p, size_t n) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = 0x243F6A8885A308D3ull ^ (n * kMul);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t w;
    memcpy(&w, p + k, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (k < n) {
    // The last bytes, read without going past the key: the final eight
    // (overlapping the words already mixed) or, for short keys, two
    // overlapping halves or single bytes.
    uint64_t w;
    if (n >= 8) {
      memcpy(&w, p + n - 8, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      memcpy(&a, p, 4);
      memcpy(&b, p + n - 4, 4);
      w = static_cast<uint64_t>(a) << 32 | b;
    } else {
      w = static_cast<uint64_t>(p[0]) << 16 | static_cast<uint64_t>(p[n / 2]) << 8 | p[n - 1];
    }
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}
}  // namespace

uint32_t lookup_hash(const char *key) {
  return strong_bytes(reinterpret_cast<const unsigned char *>(key), strlen(key));
}

uint32_t lookup_hash_bounded(const char *text, size_t limit, size_t *len) {
  *len = strnlen(text, limit);
  return strong_bytes(reinterpret_cast<const unsigned char *>(text), *len);
}

struct cfg_entry *hashtable_lookup(const struct cfg_hashtable *t, const char *key, uint32_t tag) {
  KeyRef *r = ref_find(view(t), key, tag);
  return r != nullptr ? t->slots[r->at - 1] : nullptr;
}

int hashtable_remove(struct cfg_hashtable *t, const char *key) {
  View v = view(t);
  KeyRef *r = ref_find(v, key, lookup_hash(key));
  if (r == nullptr) return 0;
  uint32_t i = r->at - 1;
  ref_remove(v, r);
  t->slots[i] = &removed_slot;  // still counted in used until the next growth
  mark(v, i, false);
  return 1;
}

uint32_t *hashtable_hashes(const struct cfg_hashtable *t) { return view(t).hashes; }

void hashtable_place(struct cfg_hashtable *t, uint32_t i, struct cfg_entry *e) {
  View v = view(t);
  if (live(t->slots[i])) {
    KeyRef *r = ref_of_slot(v, t->slots[i]->key, i);
    if (r != nullptr) ref_remove(v, r);
  }
  t->slots[i] = e;
  mark(v, i, live(e));
  if (live(e)) {
    v.hashes[i] = key_hash(e->key);
    ref_add(v, lookup_hash(e->key), i);
  }
}

struct cfg_entry **hashtable_claim(struct cfg_hashtable *t, const char *key, uint32_t h, bool *found) {
  *found = false;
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
  uint32_t tag = lookup_hash(key);
  if (KeyRef *r = ref_find(v, key, tag); r != nullptr) {
    *found = true;
    return &t->slots[r->at - 1];
  }
  struct cfg_entry **s = free_slot(v, h);
  if (s == nullptr) return nullptr;
  uint32_t i = static_cast<uint32_t>(s - t->slots);
  if (*s == nullptr) ++t->used;
  v.hashes[i] = h;
  mark(v, i, true);  // the caller stores the key's entry here
  ref_add(v, tag, i);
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
