// Sorting entries into the key order of the sorted index.
//
// Each key is encoded once into a byte string whose plain lexicographic
// order (shorter first on a common prefix) is the key order; the encodings
// are then sorted by a most-significant-byte radix sort, which reads each
// distinguishing byte about once instead of comparing whole keys
// n log n times.
//
// Encoding, component by component:
//   - between components a separator 0x01; the end of the key ends the
//     encoding (so a key that ends sorts before one that goes on);
//   - a byte b other than "." becomes b + 1 below ".", itself above it
//     (every byte stays above the separator, order kept);
//   - a component that begins with a digit becomes "0", its length in four
//     bytes (most significant first), then its bytes as above: numbers of
//     different lengths sort by length, and against a component that does
//     not begin with a digit the first byte decides, as it does for keys.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "internal.h"

namespace paramdb {
namespace {

struct Item {
  const uint8_t *enc;
  uint32_t len;
  struct cfg_entry *entry;
};

inline bool less(const Item &a, const Item &b, size_t depth) {
  size_t la = a.len - depth, lb = b.len - depth;
  int c = memcmp(a.enc + depth, b.enc + depth, la < lb ? la : lb);
  return c != 0 ? c < 0 : la < lb;
}

// The length of the common start of two byte strings of at least n bytes
// (at most n).
size_t mismatch(const uint8_t *x, const uint8_t *y, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t u, v;
    memcpy(&u, x + i, 8);
    memcpy(&v, y + i, 8);
    if (u != v) break;
  }
  while (i < n && x[i] == y[i]) ++i;
  return i;
}

void insertion(Item *a, size_t n, size_t depth) {
  for (size_t i = 1; i < n; ++i) {
    Item x = a[i];
    size_t j = i;
    for (; j > 0 && less(x, a[j - 1], depth); --j) a[j] = a[j - 1];
    a[j] = x;
  }
}

void radix(Item *a, size_t n, size_t depth, Item *tmp, int level) {
  for (;;) {
    if (n <= 16) {
      insertion(a, n, depth);
      return;
    }
    if (level > 40) {  // pathological shapes: by comparison, without more recursion
      std::sort(a, a + n, [depth](const Item &x, const Item &y) { return less(x, y, depth); });
      return;
    }
    // Bytes every key of the group shares: skip them at once.
    size_t common = a[0].len - depth;
    for (size_t i = 1; i < n && common > 0; ++i) {
      size_t m = a[i].len - depth < common ? a[i].len - depth : common;
      common = mismatch(a[0].enc + depth, a[i].enc + depth, m);
    }
    depth += common;
    // Bucket 0: keys that end here; bucket b + 1: next byte b.
    uint32_t count[257];
    unsigned lo = 256, hi = 0;
    memset(count, 0, sizeof count);
    for (size_t i = 0; i < n; ++i) {
      unsigned b = a[i].len > depth ? a[i].enc[depth] + 1u : 0u;
      ++count[b];
      lo = b < lo ? b : lo;
      hi = b > hi ? b : hi;
    }
    if (lo == hi) {
      if (lo == 0) return;  // all ended here: equal (never, keys are unique)
      ++depth;              // a byte every key shares: one deeper, nothing moves
      continue;
    }
    uint32_t fill[257];
    uint32_t pos = 0;
    for (unsigned b = lo; b <= hi; ++b) {
      fill[b] = pos;
      pos += count[b];
    }
    for (size_t i = 0; i < n; ++i) tmp[fill[a[i].len > depth ? a[i].enc[depth] + 1u : 0u]++] = a[i];
    memcpy(a, tmp, n * sizeof *a);
    size_t start = count[lo];
    for (unsigned b = lo + 1; b <= hi; ++b) {
      if (count[b] > 1) radix(a + start, count[b], depth + 1, tmp, level + 1);
      start += count[b];
    }
    if (lo != 0 && count[lo] > 1) radix(a, count[lo], depth + 1, tmp, level + 1);
    return;
  }
}

inline bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

}  // namespace

size_t encode_key(const char *key, uint8_t *out) {
  const auto *p = reinterpret_cast<const uint8_t *>(key);
  size_t o = 0;
  for (;;) {
    // One component: its length first, for the numbers' header.
    size_t len = 0;
    while (p[len] != 0 && p[len] != '.') ++len;
    if (len > 0 && is_digit(*p)) {
      out[o++] = '0';
      out[o++] = static_cast<uint8_t>(len >> 24);
      out[o++] = static_cast<uint8_t>(len >> 16);
      out[o++] = static_cast<uint8_t>(len >> 8);
      out[o++] = static_cast<uint8_t>(len);
    }
    for (size_t k = 0; k < len; ++k) out[o + k] = static_cast<uint8_t>(p[k] + (p[k] < '.'));
    o += len;
    if (p[len] == 0) return o;
    out[o++] = 0x01;
    p += len + 1;
  }
}

size_t encoded_bound(size_t key_len) { return key_len * 5 + 1; }

namespace {

// The exact length of a key's encoding.
size_t encoded_length(const char *key) {
  const auto *p = reinterpret_cast<const uint8_t *>(key);
  size_t n = 0;
  bool start = true;
  for (; *p != 0; ++p, ++n) {
    if (start && is_digit(*p)) n += 5;
    start = *p == '.';
  }
  return n;
}

}  // namespace

bool sort_entries(struct cfg_entry **v, uint32_t n) {
  if (n < 2) return true;
  size_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += encoded_length(v[i]->key);
  auto *buf = static_cast<uint8_t *>(malloc(total ? total : 1));
  auto *items = static_cast<Item *>(malloc(2 * static_cast<size_t>(n) * sizeof(Item)));
  if (buf == nullptr || items == nullptr) {
    free(buf);
    free(items);
    return false;
  }
  size_t off = 0;
  for (uint32_t i = 0; i < n; ++i) {
    size_t l = encode_key(v[i]->key, buf + off);
    items[i] = {buf + off, static_cast<uint32_t>(l), v[i]};
    off += l;
  }
  radix(items, n, 0, items + n, 0);
  for (uint32_t i = 0; i < n; ++i) v[i] = items[i].entry;
  free(buf);
  free(items);
  return true;
}

}  // namespace paramdb
