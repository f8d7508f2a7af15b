// The store: reading a configuration text, the dump, adding, updating,
// removing and looking up keys, the sorted key index and access counters.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal.h"
#include "jotter.h"
#include "sift.h"

namespace paramdb {
namespace {

int g_log_level = 2;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// White space as the parser sees it (and as isspace does in the C locale).
inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Growing text of pending comment lines.
struct Pending {
  char *data = nullptr;
  size_t len = 0, cap = 0;
  bool present = false;

  ~Pending() { free(data); }
  // Appends one line, joined to earlier ones with "\n"; false without memory.
  bool append(const char *b, const char *e) {
    size_t n = static_cast<size_t>(e - b);
    size_t need = len + (present ? 1 : 0) + n + 1;
    if (need > cap) {
      size_t c = cap ? cap : 128;
      while (c < need) c *= 2;
      char *d = static_cast<char *>(realloc(data, c));
      if (d == nullptr) return false;
      data = d;
      cap = c;
    }
    if (present) data[len++] = '\n';
    memcpy(data + len, b, n);
    len += n;
    data[len] = '\0';
    present = true;
    return true;
  }
  void clear() {
    len = 0;
    present = false;
  }
};

// The value text rules: blanks at both ends go, then one opening and one
// closing double quote.
void parse_value(const char **vb, const char **ve, const char *key, size_t key_len) {
  const char *b = *vb;
  const char *e = strbe_trim(&b, *ve);
  bool opening = false;
  if (b < e && *b == '"') {
    ++b;
    opening = true;
  }
  if (b < e && e[-1] == '"') {
    --e;
    if (!opening)
      log_message(g_log_level, "Value has no starting quote for key '%.*s'\n", static_cast<int>(key_len), key);
  } else if (opening) {
    log_message(g_log_level, "Value has no terminating quote for key '%.*s'\n", static_cast<int>(key_len), key);
  }
  *vb = b;
  *ve = e;
}

inline char *inline_key(struct cfg_entry *e) { return reinterpret_cast<char *>(e + 1); }

inline bool value_inline(const struct cfg_entry *e) {
  return e->key != nullptr && e->value == e->key + strlen(e->key) + 1;
}

void free_entry(struct cfg_entry *e) {
  if (e->key != nullptr && !value_inline(e)) free(e->value);
  free(e->comment);
  free(e);
}

bool has_line_break(const char *s) { return strchr(s, '\n') != nullptr; }

// Adds one entry (the value parsed by the value rules) at the tail of the
// list: 1 when stored, 0 for a duplicate (logged), -1 on failure. A null key
// makes the keyless entry that holds trailing comment lines.
int add_entry(cfg_ctx *ctx, const char *kb, const char *ke, const char *vb, const char *ve,
              const char *comment, size_t comment_len) {
  if (kb != nullptr && (ke < kb || ve < vb)) return -1;
  struct cfg_entry *e;
  if (kb != nullptr) {
    size_t raw_len = static_cast<size_t>(ve - vb);
    size_t klen = static_cast<size_t>(ke - kb);
    parse_value(&vb, &ve, kb, klen);
    size_t vlen = static_cast<size_t>(ve - vb);
    e = static_cast<struct cfg_entry *>(malloc(sizeof *e + klen + 1 + vlen + 1));
    if (e == nullptr) return -1;
    e->key = inline_key(e);
    memcpy(e->key, kb, klen);
    e->key[klen] = '\0';
    e->value = e->key + klen + 1;
    memcpy(e->value, vb, vlen);
    e->value[vlen] = '\0';
    bool found;
    struct cfg_entry **slot = hashtable_claim(ctx->hash, e->key, key_hash(e->key), &found);
    if (slot == nullptr) {
      free(e);
      return -1;
    }
    if (found) {
      log_message(g_log_level, "Duplicate key: %s=%s\n", e->key, e->value);
      free(e);
      return 0;
    }
    e->comment = nullptr;
    if (comment != nullptr) {
      e->comment = strbedup(comment, comment + comment_len);
      if (e->comment == nullptr) {
        // The slot was claimed for this key: hand it back.
        *slot = e;
        hashtable_remove(ctx->hash, e->key);
        free(e);
        return -1;
      }
    }
    *slot = e;
    ctx->size_estimate += static_cast<uint32_t>(klen + raw_len + 2);
  } else {
    e = static_cast<struct cfg_entry *>(malloc(sizeof *e));
    if (e == nullptr) return -1;
    e->key = e->value = nullptr;
    e->comment = strbedup(comment, comment + comment_len);
    if (e->comment == nullptr) {
      free(e);
      return -1;
    }
  }
  if (e->comment != nullptr) ctx->size_estimate += static_cast<uint32_t>(comment_len + 1);
  e->access_count = 0;
  list_add_tail(&e->link, &ctx->entries);
  return 1;
}

bool reserve_index(cfg_ctx *ctx, uint32_t n) {
  if (n <= ctx->index_capacity) return true;
  uint32_t cap = ctx->index_capacity ? ctx->index_capacity : 64;
  while (cap < n) cap *= 2;
  auto **idx = static_cast<struct cfg_entry **>(realloc(ctx->index, cap * sizeof(struct cfg_entry *)));
  if (idx == nullptr) return false;
  ctx->index = idx;
  ctx->index_capacity = cap;
  return true;
}

bool rebuild_index(cfg_ctx *ctx) {
  uint32_t n = 0;
  for (struct list_node *p = ctx->entries.next; p != &ctx->entries; p = p->next)
    if (list_entry(p, struct cfg_entry, link)->key != nullptr) ++n;
  if (!reserve_index(ctx, n)) return false;
  // A text that is in key order already is only checked.
  uint32_t i = 0;
  bool in_order = true;
  const char *last = nullptr;
  for (struct list_node *p = ctx->entries.next; p != &ctx->entries; p = p->next) {
    struct cfg_entry *e = list_entry(p, struct cfg_entry, link);
    if (e->key == nullptr) continue;
    if (in_order && last != nullptr && key_compare(last, e->key) > 0) in_order = false;
    last = e->key;
    ctx->index[i++] = e;
  }
  if (!in_order && !sort_entries(ctx->index, n)) {
    // Without memory for the radix sort, sort in place by comparison. Keys
    // are unique and the order is total, so both give the same index.
    std::sort(ctx->index, ctx->index + n,
              [](const struct cfg_entry *x, const struct cfg_entry *y) { return key_compare(x->key, y->key) < 0; });
  }
  ctx->keyed_count = n;
  return true;
}

// First index position whose key does not sort before key.
uint32_t lower_bound(const cfg_ctx *ctx, const char *key) {
  uint32_t lo = 0, hi = ctx->keyed_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (key_compare(ctx->index[mid]->key, key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Puts the newest entry into the sorted index at its place.
bool index_insert(cfg_ctx *ctx, struct cfg_entry *e) {
  if (!reserve_index(ctx, ctx->keyed_count + 1)) return false;
  uint32_t pos = lower_bound(ctx, e->key);
  memmove(ctx->index + pos + 1, ctx->index + pos, (ctx->keyed_count - pos) * sizeof *ctx->index);
  ctx->index[pos] = e;
  ++ctx->keyed_count;
  return true;
}

// Checks a plain-text key of cfg_add/cfg_update: it must not make other
// lines or keys when dumped.
bool key_value_acceptable(const char *key, const char *value) {
  return strchr(key, '=') == nullptr && !has_line_break(key) && !has_line_break(value);
}

}  // namespace

int log_level() { return g_log_level; }

// The order of two different keys, decided at their first difference i,
// which lies in the component starting at start (the same place in both).
static int order_at(const unsigned char *p, const unsigned char *q, size_t start, size_t i) {
  unsigned char ca = p[i], cb = q[i];
  bool end_a = ca == '\0' || ca == '.', end_b = cb == '\0' || cb == '.';
  if (end_a || end_b) {
    // A component that ends here is the shorter one and sorts first; when
    // both end, the key that ends sorts before the one that goes on.
    if (end_a && end_b) return ca < cb ? -1 : 1;
    return end_a ? -1 : 1;
  }
  if (is_digit(static_cast<char>(p[start])) && is_digit(static_cast<char>(q[start]))) {
    // Two numbers: the shorter one first ("2" before "10").
    size_t ea = i, eb = i;
    while (p[ea] != '\0' && p[ea] != '.') ++ea;
    while (q[eb] != '\0' && q[eb] != '.') ++eb;
    if (ea != eb) return ea < eb ? -1 : 1;
  }
  return ca < cb ? -1 : 1;
}

int key_compare(const char *a, const char *b) {
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  // Skip the common bytes, remembering where the component that holds the
  // first difference starts (the same place in both keys).
  size_t i = 0, start = 0;
  while (p[i] == q[i]) {
    if (p[i] == '\0') return 0;
    if (p[i] == '.') start = i + 1;
    ++i;
  }
  return order_at(p, q, start, i);
}

int key_compare_len(const char *a, size_t la, const char *b, size_t lb) {
  // The first difference, eight bytes at a time (both texts are at least
  // that long there), then byte by byte.
  size_t n = la < lb ? la : lb, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    memcpy(&x, a + i, 8);
    memcpy(&y, b + i, 8);
    if (x != y) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      i += static_cast<size_t>(__builtin_ctzll(x ^ y)) / 8;
#else
      i += static_cast<size_t>(__builtin_clzll(x ^ y)) / 8;
#endif
      goto differ;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  if (i == n && la == lb) return 0;
differ:
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  size_t start = i;
  while (start > 0 && p[start - 1] != '.') --start;
  return order_at(p, q, start, i);  // a terminator ends either text
}

int prefix_compare(const char *key, const char *prefix) {
  const char *a = key, *b = prefix;
  for (;;) {
    const char *ea = a;
    while (*ea != '\0' && *ea != '.') ++ea;
    const char *eb = b;
    while (*eb != '\0' && *eb != '.') ++eb;
    size_t la = static_cast<size_t>(ea - a), lb = static_cast<size_t>(eb - b);
    if (la != lb && is_digit(*a) && is_digit(*b)) return la < lb ? -1 : 1;
    int c = memcmp(a, b, la < lb ? la : lb);
    if (c != 0) return c < 0 ? -1 : 1;
    if (la != lb) return la < lb ? -1 : 1;
    bool end_key = *ea == '\0', end_prefix = *eb == '\0';
    if (end_prefix) return end_key ? -1 : 0;
    if (end_key) return -1;
    a = ea + 1;
    b = eb + 1;
  }
}

const char *format_key(char *buf, const char *fmt, va_list ap, uint32_t *hash) {
  if (fmt == nullptr) return nullptr;
  // The common cases without a conversion: a literal key, or "%s". They are
  // hashed where they stand, without a copy.
  const char *text = nullptr;
  if (fmt[0] == '%' && fmt[1] == 's' && fmt[2] == '\0') {
    text = va_arg(ap, const char *);
    if (text == nullptr) return nullptr;
  } else if (strchr(fmt, '%') == nullptr) {
    text = fmt;
  }
  if (text != nullptr) {
    size_t n;
    *hash = lookup_hash_bounded(text, kKeyBuffer, &n);
    if (n < kKeyBuffer) return text;
    memcpy(buf, text, kKeyBuffer - 1);
    buf[kKeyBuffer - 1] = '\0';
    log_message(g_log_level, "Key truncated: %s\n", buf);
    return nullptr;
  }
  int n = vsnprintf(buf, kKeyBuffer, fmt, ap);
  if (n < 0) return nullptr;
  if (static_cast<size_t>(n) >= kKeyBuffer) {
    log_message(g_log_level, "Key truncated: %s\n", buf);
    return nullptr;
  }
  *hash = lookup_hash(buf);
  return buf;
}

struct cfg_entry *lookup_counted(cfg_ctx *ctx, const char *key, uint32_t h) {
  struct cfg_entry *e = hashtable_lookup(ctx->hash, key, h);
  if (e != nullptr) ++e->access_count;
  return e;
}

int index_position(const cfg_ctx *ctx, const struct cfg_entry *e) {
  uint32_t pos = lower_bound(ctx, e->key);
  return pos < ctx->keyed_count && ctx->index[pos] == e ? static_cast<int>(pos) : -1;
}

void remove_entry(cfg_ctx *ctx, struct cfg_entry *e) {
  int pos = index_position(ctx, e);
  if (pos >= 0) {
    memmove(ctx->index + pos, ctx->index + pos + 1,
            (ctx->keyed_count - static_cast<uint32_t>(pos) - 1) * sizeof *ctx->index);
    --ctx->keyed_count;
  }
  hashtable_remove(ctx->hash, e->key);
  if (!value_inline(e)) free(e->value);
  e->key = nullptr;  // the key text lives in the entry's own block
  e->value = nullptr;
}

bool replace_value(struct cfg_entry *e, const char *text) {
  char *copy = strdup(text);
  if (copy == nullptr) return false;
  if (!value_inline(e)) free(e->value);
  e->value = copy;
  return true;
}

}  // namespace paramdb

using namespace paramdb;

extern "C" {

DEVICE_EXPORT int cfg_log_level(int level) {
  int previous = g_log_level;
  g_log_level = level;
  return previous;
}

DEVICE_EXPORT int cfg_get_log_level(void) { return g_log_level; }

DEVICE_EXPORT cfg_ctx *cfg_create(void) {
  auto *ctx = static_cast<cfg_ctx *>(calloc(1, sizeof(cfg_ctx)));
  if (ctx == nullptr) return nullptr;
  list_init(&ctx->entries);
  ctx->hash = cfg_hashtable_create(4096);
  if (ctx->hash == nullptr) {
    free(ctx);
    return nullptr;
  }
  return ctx;
}

DEVICE_EXPORT void cfg_destroy(cfg_ctx *ctx) {
  if (ctx == nullptr) return;
  cfg_hashtable_free(ctx->hash);
  struct list_node *p = ctx->entries.next;
  while (p != &ctx->entries) {
    struct list_node *next = p->next;
    free_entry(list_entry(p, struct cfg_entry, link));
    p = next;
  }
  free(ctx->index);
  free(ctx);
}

DEVICE_EXPORT cfg_ctx *cfg_create_ctx(const char *buffer, size_t length) {
  cfg_ctx *ctx = cfg_create();
  if (ctx != nullptr) cfg_read(ctx, buffer, length);
  return ctx;
}

DEVICE_EXPORT void cfg_destroy_ctx(cfg_ctx *ctx) { cfg_destroy(ctx); }

DEVICE_EXPORT int cfg_read(cfg_ctx *ctx, const char *buffer, size_t length) {
  if (ctx == nullptr) {
    log_message(g_log_level, "config context is NULL\n");
    return -1;
  }
  if (buffer == nullptr) return -1;
  const char *cursor = buffer, *end = buffer + length;
  const char *line, *line_end;
  Pending pending;
  int stored = 0;
  while ((line = strbe_get_line(&cursor, end, &line_end)) != nullptr) {
    // A NUL byte ends the line's text: stored texts are C strings, and a
    // line cut anywhere else would come back as a different line.
    const char *nul = static_cast<const char *>(memchr(line, '\0', static_cast<size_t>(line_end - line)));
    if (nul != nullptr) line_end = nul;
    const char *p = strbe_skip_ws(line, line_end);
    const char *eq = nullptr;
    if (p == line_end || *p == '#' || *p == '/' || (eq = strbechr(p, line_end, '=')) == nullptr) {
      pending.append(line, line_end);  // without memory the line is lost, nothing else
      continue;
    }
    const char *key_end = strbe_skipr_ws(p, eq);
    int r = add_entry(ctx, p, key_end, eq + 1, line_end, pending.present ? pending.data : nullptr, pending.len);
    if (r == 1) {
      ++stored;
      pending.clear();
    }
  }
  if (pending.present && add_entry(ctx, nullptr, nullptr, nullptr, nullptr, pending.data, pending.len) == 1)
    ++stored;
  if (!rebuild_index(ctx) || ctx->keyed_count == 0) return 0;
  return stored;
}

DEVICE_EXPORT int cfg_read_file(cfg_ctx *ctx, const char *path) {
  if (path == nullptr) {
    log_message_errno(2, "file_name is NULL\n");
    return -1;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_message_errno(2, "failed open file '%s'\n", path);
    return -1;
  }
  int result = -1;
  if (flock(fd, LOCK_SH) != 0) {
    log_message_errno(2, "failed flock(LOCK_SH) on '%s'\n", path);
    close(fd);
    return -1;
  }
  // The descriptor's own file: the one that is locked.
  struct stat st;
  if (fstat(fd, &st) != 0) {
    log_message_errno(2, "failed stat on '%s'\n", path);
  } else {
    size_t size = static_cast<size_t>(st.st_size);
    void *map = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (map == MAP_FAILED) {
      if (size == 0) errno = EINVAL;
      log_message_errno(2, "failed mmap on '%s'\n", path);
    } else {
      result = cfg_read(ctx, static_cast<const char *>(map), size);
      munmap(map, size);
    }
  }
  if (flock(fd, LOCK_UN) != 0) {
    log_message_errno(2, "failed flock(LOCK_UN) on '%s'\n", path);
    result = -1;
  }
  close(fd);
  return result;
}

DEVICE_EXPORT int cfg_dump(cfg_ctx *ctx, char **text, uint32_t *length) {
  if (ctx == nullptr || text == nullptr || length == nullptr) return -1;
  *length = 0;
  size_t cap = ctx->size_estimate ? ctx->size_estimate : 1;
  char *buf = static_cast<char *>(malloc(cap));
  if (buf == nullptr) {
    *text = nullptr;
    return -1;
  }
  size_t len = 0;
  int visited = 0;
  for (struct list_node *p = ctx->entries.next; p != &ctx->entries; p = p->next) {
    const struct cfg_entry *e = list_entry(p, struct cfg_entry, link);
    ++visited;
    size_t clen = e->comment ? strlen(e->comment) : 0;
    size_t klen = e->key ? strlen(e->key) : 0;
    size_t vlen = e->key ? strlen(e->value) : 0;
    bool quote = false;
    if (e->key != nullptr && vlen > 0) {
      char first = e->value[0], last = e->value[vlen - 1];
      quote = is_space(first) || is_space(last) || first == '"' || last == '"';
    }
    size_t full = (e->comment ? clen + 1 : 0) + (e->key ? klen + vlen + 4 : 0);
    size_t at = len;
    len += full;
    if (len >= cap) {
      size_t grown = (len / 4096) * 4096 + 4096;
      char *nb = static_cast<char *>(realloc(buf, grown));
      if (nb == nullptr) {
        free(buf);
        *text = nullptr;
        *length = 0;
        return -1;
      }
      buf = nb;
      cap = grown;
    }
    char *w = buf + at;
    if (e->comment != nullptr) {
      memcpy(w, e->comment, clen);
      w += clen;
      *w++ = '\n';
    }
    if (e->key != nullptr) {
      memcpy(w, e->key, klen);
      w += klen;
      *w++ = '=';
      if (quote) *w++ = '"';
      memcpy(w, e->value, vlen);
      w += vlen;
      if (quote) *w++ = '"';
      *w++ = '\n';
      if (!quote) len -= 2;
    }
  }
  buf[len] = '\0';
  *text = buf;
  *length = static_cast<uint32_t>(len);
  return visited;
}

DEVICE_EXPORT int cfg_add(cfg_ctx *ctx, const char *key, const char *value) {
  if (ctx == nullptr || key == nullptr || value == nullptr) return -1;
  if (!key_value_acceptable(key, value)) return -1;
  int r = add_entry(ctx, key, key + strlen(key), value, value + strlen(value), nullptr, 0);
  if (r != 1) return r;
  struct cfg_entry *e = list_entry(ctx->entries.prev, struct cfg_entry, link);
  if (!index_insert(ctx, e) && !rebuild_index(ctx)) return -1;
  return static_cast<int>(ctx->keyed_count);
}

DEVICE_EXPORT int cfg_update(cfg_ctx *ctx, const char *key, const char *value) {
  if (ctx == nullptr || key == nullptr || value == nullptr) return -1;
  if (!key_value_acceptable(key, value)) return -1;
  struct cfg_entry *e = hashtable_lookup(ctx->hash, key, lookup_hash(key));
  if (e == nullptr) return cfg_add(ctx, key, value);
  ++e->access_count;
  return replace_value(e, value) ? 1 : 0;
}

DEVICE_EXPORT int cfg_remove(cfg_ctx *ctx, const char *fmt, ...) {
  if (ctx == nullptr) return 0;
  char key[kKeyBuffer];
  va_list ap;
  va_start(ap, fmt);
  uint32_t h;
  const char *k = format_key(key, fmt, ap, &h);
  va_end(ap);
  if (k == nullptr) return 0;
  struct cfg_entry *e = lookup_counted(ctx, k, h);
  if (e == nullptr) return 0;
  remove_entry(ctx, e);
  return 1;
}

DEVICE_EXPORT const char *cfg_get(cfg_ctx *ctx, const char *fmt, ...) {
  if (ctx == nullptr) return nullptr;
  char key[kKeyBuffer];
  va_list ap;
  va_start(ap, fmt);
  uint32_t h;
  const char *k = format_key(key, fmt, ap, &h);
  va_end(ap);
  if (k == nullptr) return nullptr;
  struct cfg_entry *e = lookup_counted(ctx, k, h);
  return e ? e->value : nullptr;
}

DEVICE_EXPORT int cfg_key_exists(cfg_ctx *ctx, const char *fmt, ...) {
  if (ctx == nullptr) return 0;
  char key[kKeyBuffer];
  va_list ap;
  va_start(ap, fmt);
  uint32_t h;
  const char *k = format_key(key, fmt, ap, &h);
  va_end(ap);
  if (k == nullptr) return 0;
  return lookup_counted(ctx, k, h) != nullptr;
}

DEVICE_EXPORT void cfg_reset_access_counters(cfg_ctx *ctx) {
  if (ctx == nullptr) return;
  for (struct list_node *p = ctx->entries.next; p != &ctx->entries; p = p->next)
    list_entry(p, struct cfg_entry, link)->access_count = 0;
}

DEVICE_EXPORT void cfg_log_unused_keys(cfg_ctx *ctx) {
  if (ctx == nullptr || !is_level_enabled(g_log_level)) return;
  for (struct list_node *p = ctx->entries.next; p != &ctx->entries; p = p->next) {
    const struct cfg_entry *e = list_entry(p, struct cfg_entry, link);
    if (e->key != nullptr && e->access_count == 0) log_message(g_log_level, "Unused key: %s=%s\n", e->key, e->value);
  }
}

}  // extern "C"
