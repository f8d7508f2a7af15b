// Iterators over the sorted key index, typed conversions of values with the
// caller's default, typed getters and the walkers over numbered items.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "internal.h"
#include "jotter.h"
#include "sift.h"

namespace paramdb {
namespace {

// State of a walk over numbered keys. The two texts are heap copies that index_free releases, and
// they must stay first and in this order, because create_walk, search and the prefix and suffix
// getters reach them through WalkState.
struct IndexState {
  char *prefix;
  char *suffix;
  // Number of the current match, written by step. search lets through only values below
  // 0x80000000, so index_index can hand it out as a non-negative int.
  uint32_t number;
};

struct SubstringState {
  char *prefix;
  char *suffix;
  // Heap copy of the current match's middle part, replaced by each successful step; null until the
  // first one.
  char *middle;
};

// prefix and suffix of either walking kind (they share the layout).
struct WalkState {
  char *prefix;
  char *suffix;
};

// single stands on one looked-up entry and has no state; index stops only at keys whose middle
// part converts to a number; substring accepts any middle part that is not empty, dots included.
enum class Kind { single, index, substring };

// The middle of key for prefix and suffix (either may be null), or false
// when the key does not match.
bool middle_of(const char *key, const char *prefix, const char *suffix, const char **mb, const char **me) {
  // With key "net.3.ip", prefix "net" and suffix "ip", klen is 8, begin becomes 4 and end becomes
  // 8 - 2 - 1 = 5, which leaves "3". The results point into key itself and are not terminated
  // there.
  size_t klen = strlen(key);
  size_t begin = 0, end = klen;
  if (prefix != nullptr) {
    size_t plen = strlen(prefix);
    // The length test comes first: it demands at least one character after the dot and keeps
    // memcmp and key[plen] inside the key.
    if (klen <= plen + 1 || memcmp(key, prefix, plen) != 0 || key[plen] != '.') return false;
    begin = plen + 1;
  }
  if (suffix != nullptr) {
    size_t slen = strlen(suffix);
    // Here too the length goes first, since klen - slen - 1 would wrap around for a key shorter
    // than the suffix.
    if (klen <= slen + 1 || key[klen - slen - 1] != '.' || memcmp(key + klen - slen, suffix, slen) != 0)
      return false;
    end = klen - slen - 1;
  }
  // Prefix and suffix may claim the same dot: "a.b" with "a" and "b" gives begin 2 and end 1.
  // "a..b" gives 2 and 2, an empty middle. Neither is a match.
  if (end <= begin) return false;
  *mb = key + begin;
  *me = key + end;
  return true;
}

// The first matching key at or after position start: its position, or -1.
// The walk ends at the first key after the prefix group.
int search(cfg_iterator *it, Kind kind, int start, uint32_t *number, const char **mb, const char **me) {
  cfg_ctx *ctx = it->ctx;
  auto *ws = static_cast<WalkState *>(it->state);
  const char *prefix = ws->prefix, *suffix = ws->suffix;
  uint32_t n = ctx->keyed_count;
  uint32_t pos = start < 0 ? 0 : static_cast<uint32_t>(start);
  // Only a walk from the very start needs narrowing, as a later step resumes just after a match,
  // already inside the group. Below 10 keys the plain walk does the whole job.
  if (pos == 0 && prefix != nullptr && n >= 10) {
    // Narrow down to the group's first key, then walk.
    uint32_t lo = 0, hi = n;
    // Keys before lo sort before the group, and keys from hi on do not. Halving stops once 9 or
    // fewer are left between them: with 100 keys and a group at the front, hi goes 50, 25, 12, 6.
    // The walk below skips what still precedes the group.
    while (hi - lo > 9) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (prefix_compare(ctx->index[mid]->key, prefix) < 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    pos = lo;
  }
  for (; pos < n; ++pos) {
    const char *key = ctx->index[pos]->key;
    if (prefix != nullptr) {
      int c = prefix_compare(key, prefix);
      if (c < 0) continue;
      // The index is sorted, so the group is one contiguous run and no later key can belong to it.
      if (c > 0) break;
    }
    const char *b, *e;
    if (!middle_of(key, prefix, suffix, &b, &e)) continue;
    if (kind == Kind::index) {
      uint32_t v;
      // A middle that is no number is passed over without ending the walk. So is one of 0x80000000
      // or more, which would turn negative as an int and could be mistaken for the -1 that means
      // no item.
      if (strbe_get_uint32(b, e, &v) < 0 || v >= 0x80000000u) continue;
      *number = v;
    }
    *mb = b;
    *me = e;
    return static_cast<int>(pos);
  }
  return -1;
}

// Moves a walking iterator onto the match at or after start.
cfg_iterator *step(cfg_iterator *it, Kind kind, int start) {
  // Returns the iterator itself on a match, else null with entry cleared. A null result does not
  // free the iterator; that stays with the caller.
  uint32_t number = 0;
  const char *mb = nullptr, *me = nullptr;
  int pos = search(it, kind, start, &number, &mb, &me);
  if (pos < 0) {
    it->entry = nullptr;
    // One past the last key, so that it_remove can shift the position of an ended walk like that
    // of any other.
    it->position = static_cast<int>(it->ctx->keyed_count);
    return nullptr;
  }
  if (kind == Kind::substring) {
    auto *st = static_cast<SubstringState *>(it->state);
    // The copy is made before the old middle is released, so when memory runs out the state still
    // owns a valid pointer for substring_free.
    char *m = strbedup(mb, me);
    if (m == nullptr) {
      it->entry = nullptr;
      return nullptr;
    }
    free(st->middle);
    st->middle = m;
  } else {
    static_cast<IndexState *>(it->state)->number = number;
  }
  it->position = pos;
  it->entry = it->ctx->index[pos];
  // Stepping onto an entry counts as an access to it.
  ++it->entry->access_count;
  return it;
}

// --- slots that differ by kind ----------------------------------------------

cfg_iterator *single_next(cfg_iterator *it) {
  // There is only one entry, so moving on always ends the iteration; the getters then give null or
  // their defaults.
  it->entry = nullptr;
  return nullptr;
}
int single_index(cfg_iterator *) { return -1; }
const char *null_text(cfg_iterator *) { return nullptr; }
// Single iterators keep a null state; this stub lets cfg_free_iterator treat the kinds alike.
void single_free(void *) {}

cfg_iterator *index_next(cfg_iterator *it) {
  // A cleared entry means the walk is over, and it must not start again from the stored position.
  if (it->entry == nullptr) return nullptr;
  return step(it, Kind::index, it->position + 1);
}
int index_index(cfg_iterator *it) {
  return it->entry ? static_cast<int>(static_cast<IndexState *>(it->state)->number) : -1;
}
const char *walk_prefix(cfg_iterator *it) { return static_cast<WalkState *>(it->state)->prefix; }
const char *walk_suffix(cfg_iterator *it) { return static_cast<WalkState *>(it->state)->suffix; }
// Also runs on a half-built state when create_walk fails: fields not yet set are null from calloc,
// which free ignores.
void index_free(void *state) {
  auto *st = static_cast<IndexState *>(state);
  if (st == nullptr) return;
  free(st->prefix);
  free(st->suffix);
  free(st);
}

cfg_iterator *substring_next(cfg_iterator *it) {
  if (it->entry == nullptr) return nullptr;
  return step(it, Kind::substring, it->position + 1);
}
// The text belongs to the iterator and lasts until its next successful step or its release;
// callers must not free it.
const char *substring_middle(cfg_iterator *it) {
  return it->entry ? static_cast<SubstringState *>(it->state)->middle : nullptr;
}
void substring_free(void *state) {
  auto *st = static_cast<SubstringState *>(state);
  if (st == nullptr) return;
  free(st->prefix);
  free(st->suffix);
  free(st->middle);
  free(st);
}

// --- slots shared by every kind -----------------------------------------------

// The current entry, or null. An entry whose key was removed behind the
// iterator's back (which makes the iterator stale) counts as none.
inline struct cfg_entry *current(const cfg_iterator *it) {
  return it->entry != nullptr && it->entry->key != nullptr ? it->entry : nullptr;
}

// Removes the current key and moves on to the next match, returning what next returns. The
// iterator then already stands on that match, so a further call of next passes over it. A stale
// entry has nothing to remove, and the iterator just advances.
cfg_iterator *it_remove(cfg_iterator *it) {
  struct cfg_entry *e = current(it);
  if (e == nullptr) return it->entry != nullptr ? it->next(it) : nullptr;
  int removed_at = it->position;
  // Advance first, while the index still holds the old key and the position is valid. Removing
  // position 4 with the next match at 6 leaves that match at 5, hence the decrement below. A
  // single iterator has position -1 and needs no shift.
  cfg_iterator *r = it->next(it);
  remove_entry(it->ctx, e);
  // The removed key left the index: everything after it moved down one.
  if (removed_at >= 0 && it->position > removed_at) --it->position;
  return r;
}

const char *it_key(cfg_iterator *it) { return current(it) ? it->entry->key : nullptr; }
const char *it_value(cfg_iterator *it) { return current(it) ? it->entry->value : nullptr; }

// Pattern of the convert functions: a parser result of 0 means v is set; otherwise the default is
// logged with the key and returned. The entry must still have its key, which current() or a fresh
// lookup ensures.
int convert_bool(const struct cfg_entry *e, int def) {
  int v;
  if (str_get_bool(e->value, &v) == 0) return v;
  log_message(log_level(), "Using default value: '%s' for non bool key: '%s' value: '%s'\n", str_bool(def), e->key,
              e->value);
  return def;
}
uint8_t convert_uint8(const struct cfg_entry *e, uint8_t def) {
  uint8_t v;
  if (str_get_uint8(e->value, &v) == 0) return v;
  log_message(log_level(), "Using default value: '%hhu' for non uint8 key: '%s' value: '%s'\n", def, e->key,
              e->value);
  return def;
}
uint16_t convert_uint16(const struct cfg_entry *e, uint16_t def) {
  uint16_t v;
  if (str_get_uint16(e->value, &v) == 0) return v;
  log_message(log_level(), "Using default value: '%hu' for non uint16 key: '%s' value: '%s'\n", def, e->key,
              e->value);
  return def;
}
uint32_t convert_uint32(const struct cfg_entry *e, uint32_t def) {
  uint32_t v;
  if (str_get_uint32(e->value, &v) == 0) return v;
  log_message(log_level(), "Using default value: '%u' for non uint32 key: '%s' value: '%s'\n", def, e->key,
              e->value);
  return def;
}
// buf needs INET_ADDRSTRLEN bytes. Returning it lets the call stand directly among the arguments
// of a log line.
const char *dotted(struct in_addr a, char *buf) {
  if (inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN) == nullptr) strcpy(buf, "0.0.0.0");
  return buf;
}
struct in_addr convert_ip(const struct cfg_entry *e, struct in_addr def) {
  struct in_addr v;
  if (str_get_ip(e->value, &v) == 0) return v;
  char buf[INET_ADDRSTRLEN];
  log_message(log_level(), "Using default value: '%s' for non IP key: '%s' value: '%s'\n", dotted(def, buf), e->key,
              e->value);
  return def;
}
long convert_long(const struct cfg_entry *e, long def) {
  char *end;
  // strtol leaves errno alone on success, so an old error would otherwise be taken for its own.
  errno = 0;
  // Base 0 lets the text choose: "0x10" gives 16, "010" gives 8 and "10" gives 10.
  long v = strtol(e->value, &end, 0);
  // Three failures: out of range, an error reported along with 0, and no digits at all (end has
  // not moved). A plain "0" passes, since errno stays 0 and end moves.
  bool bad = (errno == ERANGE && (v == LONG_MAX || v == LONG_MIN)) || (errno != 0 && v == 0) || end == e->value;
  if (!bad) return v;
  log_message(log_level(), "Using default value: '%ld' for non long key: '%s' value: '%s'\n", def, e->key, e->value);
  return def;
}

// An iterator without a current entry yields the default silently; only a value that fails to
// convert is logged.
int it_bool(cfg_iterator *it, int def) { return current(it) ? convert_bool(it->entry, def) : def; }
uint8_t it_uint8(cfg_iterator *it, uint8_t def) { return current(it) ? convert_uint8(it->entry, def) : def; }
uint16_t it_uint16(cfg_iterator *it, uint16_t def) { return current(it) ? convert_uint16(it->entry, def) : def; }
uint32_t it_uint32(cfg_iterator *it, uint32_t def) { return current(it) ? convert_uint32(it->entry, def) : def; }
struct in_addr it_ip(cfg_iterator *it, struct in_addr def) {
  return current(it) ? convert_ip(it->entry, def) : def;
}
// Returns the list's own pointer rather than the stored value, so the result stays valid when the
// entry changes and can be compared by address. Ignoring case, a value "ON" yields the list's
// "on". The list must end with a null pointer.
const char *it_choice(cfg_iterator *it, const char *const *list, const char *def, int ignore_case) {
  if (current(it) == nullptr || list == nullptr) return def;
  for (; *list != nullptr; ++list) {
    int c = ignore_case ? strcasecmp(*list, it->entry->value) : strcmp(*list, it->entry->value);
    if (c == 0) return *list;
  }
  return def;
}

cfg_iterator *new_iterator(cfg_ctx *ctx, Kind kind) {
  auto *it = static_cast<cfg_iterator *>(calloc(1, sizeof(cfg_iterator)));
  if (it == nullptr) {
    log_message_errno(2, "Can't allocate memory for config iterator.\n");
    return nullptr;
  }
  // The kinds differ only in these slots. Where a kind has nothing to offer, a stub gives null or
  // -1, so callers can use each slot without knowing the kind.
  switch (kind) {
    case Kind::single:
      it->next = single_next;
      it->index = single_index;
      it->prefix = null_text;
      it->suffix = null_text;
      it->middle = null_text;
      it->free_state = single_free;
      break;
    case Kind::index:
      it->next = index_next;
      it->index = index_index;
      it->prefix = walk_prefix;
      it->suffix = walk_suffix;
      it->middle = null_text;
      it->free_state = index_free;
      break;
    case Kind::substring:
      it->next = substring_next;
      it->index = single_index;
      it->prefix = walk_prefix;
      it->suffix = walk_suffix;
      it->middle = substring_middle;
      it->free_state = substring_free;
      break;
  }
  it->remove = it_remove;
  it->key = it_key;
  it->value = it_value;
  it->boolean = it_bool;
  it->uint8 = it_uint8;
  it->uint16 = it_uint16;
  it->uint32 = it_uint32;
  it->ip = it_ip;
  it->choice = it_choice;
  it->set_value = cfg_iterator_set_value;
  it->ctx = ctx;
  // No place in the index yet. step sets it for walks; a single iterator keeps -1.
  it->position = -1;
  return it;
}

// Null is a legitimate input here, so a failed copy is reported through the flag instead of the
// result. The flag is only ever raised, so one can serve several calls.
char *dup_or_null(const char *s, bool *failed) {
  if (s == nullptr) return nullptr;
  char *d = strdup(s);
  if (d == nullptr) *failed = true;
  return d;
}

// The iterator comes back already standing on its first match, ready for use before any call of
// next. Null means no match as well as no memory.
cfg_iterator *create_walk(cfg_ctx *ctx, const char *prefix, const char *suffix, Kind kind) {
  if (ctx == nullptr) return nullptr;
  cfg_iterator *it = new_iterator(ctx, kind);
  if (it == nullptr) return nullptr;
  bool failed = false;
  // Both states begin with prefix and suffix.
  size_t state_size = kind == Kind::index ? sizeof(IndexState) : sizeof(SubstringState);
  auto *ws = static_cast<WalkState *>(calloc(1, state_size));
  if (ws == nullptr) {
    free(it);
    return nullptr;
  }
  // Attached before the copies are made, so that cfg_free_iterator releases everything on the
  // failure path below.
  it->state = ws;
  ws->prefix = dup_or_null(prefix, &failed);
  ws->suffix = dup_or_null(suffix, &failed);
  if (failed || step(it, kind, 0) == nullptr) {
    cfg_free_iterator(it);
    return nullptr;
  }
  return it;
}

// The entry of a formatted key, counted as a lookup. *name is the key for
// log lines: the formatted key, its first 255 characters when it was too
// long, or "" without a format.
struct cfg_entry *lookup_formatted(cfg_ctx *ctx, char *buf, const char **name, const char *fmt, va_list ap)
    __attribute__((format(printf, 4, 0)));
struct cfg_entry *lookup_formatted(cfg_ctx *ctx, char *buf, const char **name, const char *fmt, va_list ap) {
  uint32_t h;
  // The key may be the caller's own text or lie in buf, so buf must live as long as the caller
  // uses *name.
  const char *k = format_key(buf, fmt, ap, &h);
  if (k == nullptr) {
    // Nothing was formatted, so buf has to be terminated before a log line reads it.
    if (fmt == nullptr) buf[0] = '\0';
    *name = buf;
    return nullptr;
  }
  *name = k;
  // Tested only after formatting, so the getters can still name the key in their log line when
  // there is no context.
  if (ctx == nullptr) return nullptr;
  return lookup_counted(ctx, k, h);
}

}  // namespace
}  // namespace paramdb

using namespace paramdb;

extern "C" {

DEVICE_EXPORT cfg_iterator *cfg_create_single_iterator(cfg_ctx *ctx, const char *fmt, ...) {
  if (ctx == nullptr) return nullptr;
  char buf[kKeyBuffer];
  const char *key;
  va_list ap;
  va_start(ap, fmt);
  struct cfg_entry *e = lookup_formatted(ctx, buf, &key, fmt, ap);
  va_end(ap);
  if (e == nullptr) return nullptr;
  cfg_iterator *it = new_iterator(ctx, Kind::single);
  if (it == nullptr) return nullptr;
  // A single iterator gets its entry directly from the lookup, not through step, and so has no
  // index position.
  it->entry = e;
  return it;
}

DEVICE_EXPORT cfg_iterator *cfg_create_index_iterator(cfg_ctx *ctx, const char *prefix, const char *suffix) {
  return create_walk(ctx, prefix, suffix, Kind::index);
}

DEVICE_EXPORT cfg_iterator *cfg_create_substring_iterator(cfg_ctx *ctx, const char *prefix, const char *suffix) {
  return create_walk(ctx, prefix, suffix, Kind::substring);
}

// Accepts null, so the result of a failed create call can be passed on unchecked. The state goes
// first, as it is reached through the iterator.
DEVICE_EXPORT void cfg_free_iterator(cfg_iterator *it) {
  if (it == nullptr) return;
  if (it->free_state != nullptr) it->free_state(it->state);
  free(it);
}

// Returns 1 only when the value was replaced; an ended iterator, null text, a line break or lack
// of memory gives 0 and the walk itself is not moved.
DEVICE_EXPORT int cfg_iterator_set_value(cfg_iterator *it, const char *text) {
  if (it == nullptr || current(it) == nullptr || text == nullptr) return 0;
  // A line break would turn the value into further lines of the next dump.
  if (strchr(text, '\n') != nullptr) return 0;
  return replace_value(it->entry, text) ? 1 : 0;
}

// Pattern of the typed getters: look up the formatted key, then convert. An absent key is logged
// here, an unconvertible value in the convert function, and both give the default.
DEVICE_EXPORT int cfg_get_bool_value(cfg_ctx *ctx, int def, const char *fmt, ...) {
  char buf[kKeyBuffer];
  const char *key;
  va_list ap;
  va_start(ap, fmt);
  struct cfg_entry *e = lookup_formatted(ctx, buf, &key, fmt, ap);
  va_end(ap);
  if (e != nullptr) return convert_bool(e, def);
  log_message(log_level(), "Using default value: '%s' for non existing bool key: '%s'\n", str_bool(def), key);
  return def;
}

DEVICE_EXPORT struct in_addr cfg_get_ip_value(cfg_ctx *ctx, struct in_addr def, const char *fmt, ...) {
  char buf[kKeyBuffer];
  const char *key;
  va_list ap;
  va_start(ap, fmt);
  struct cfg_entry *e = lookup_formatted(ctx, buf, &key, fmt, ap);
  va_end(ap);
  if (e != nullptr) return convert_ip(e, def);
  // A buffer of its own, because key may lie in buf and both texts appear in the same log line.
  char text[INET_ADDRSTRLEN];
  log_message(log_level(), "Using default value: '%s' for non existing IP key: '%s'\n", dotted(def, text), key);
  return def;
}

DEVICE_EXPORT uint8_t cfg_get_uint8_value(cfg_ctx *ctx, uint8_t def, const char *fmt, ...) {
  char buf[kKeyBuffer];
  const char *key;
  va_list ap;
  va_start(ap, fmt);
  struct cfg_entry *e = lookup_formatted(ctx, buf, &key, fmt, ap);
  va_end(ap);
  if (e != nullptr) return convert_uint8(e, def);
  log_message(log_level(), "Using default value: '%hhu' for non existing uint8 key: '%s'\n", def, key);
  return def;
}

DEVICE_EXPORT uint16_t cfg_get_uint16_value(cfg_ctx *ctx, uint16_t def, const char *fmt, ...) {
  char buf[kKeyBuffer];
  const char *key;
  va_list ap;
  va_start(ap, fmt);
  struct cfg_entry *e = lookup_formatted(ctx, buf, &key, fmt, ap);
  va_end(ap);
  if (e != nullptr) return convert_uint16(e, def);
  log_message(log_level(), "Using default value: '%hu' for non existing uint16 key: '%s'\n", def, key);
  return def;
}

DEVICE_EXPORT uint32_t cfg_get_uint32_value(cfg_ctx *ctx, uint32_t def, const char *fmt, ...) {
  char buf[kKeyBuffer];
  const char *key;
  va_list ap;
  va_start(ap, fmt);
  struct cfg_entry *e = lookup_formatted(ctx, buf, &key, fmt, ap);
  va_end(ap);
  if (e != nullptr) return convert_uint32(e, def);
  log_message(log_level(), "Using default value: '%u' for non existing uint32 key: '%s'\n", def, key);
  return def;
}

DEVICE_EXPORT long cfg_get_long_value(cfg_ctx *ctx, long def, const char *fmt, ...) {
  char buf[kKeyBuffer];
  const char *key;
  va_list ap;
  va_start(ap, fmt);
  struct cfg_entry *e = lookup_formatted(ctx, buf, &key, fmt, ap);
  va_end(ap);
  if (e != nullptr) return convert_long(e, def);
  log_message(log_level(), "Using default value: '%ld' for non existing long key: '%s'\n", def, key);
  return def;
}

DEVICE_EXPORT const char *cfg_get_value(cfg_ctx *ctx, const char *def, const char *fmt, ...) {
  char buf[kKeyBuffer];
  const char *key;
  va_list ap;
  va_start(ap, fmt);
  struct cfg_entry *e = lookup_formatted(ctx, buf, &key, fmt, ap);
  va_end(ap);
  // This is the entry's own text, not a copy, so the caller must not free it.
  if (e != nullptr) return e->value;
  // A null default is allowed, but a null pointer must not reach %s.
  log_message(log_level(), "Using default value: '%s' for non existing key: '%s'\n", def ? def : "(null)", key);
  return def;
}

DEVICE_EXPORT int process_indexed_items(cfg_ctx *ctx, const char *prefix, const char *suffix, unsigned int limit,
                                        void *arg, cfg_item_callback callback) {
  if (callback == nullptr) return 0;
  cfg_iterator *it = cfg_create_index_iterator(ctx, prefix, suffix);
  unsigned int count = 0;
  // p is the same object as it, or null at the end, so it remains the pointer to free. Without any
  // match both are null, the loop is skipped and the result is 0.
  for (cfg_iterator *p = it; p != nullptr; p = p->next(p)) {
    int r = callback(p, arg);
    if (r == 0) break;
    // Only a callback result of 1 counts; 0 stops, and other values go on uncounted. With limit 2
    // and results 1, 2, 1 the loop ends at the third item. The count is at least 1 when compared,
    // so a limit of 0 does not stop it there.
    if (r == 1 && ++count == limit) break;
  }
  cfg_free_iterator(it);
  return static_cast<int>(count);
}

DEVICE_EXPORT int process_indexed_items_enabled(cfg_ctx *ctx, const char *prefix, const char *suffix,
                                                unsigned int limit, void *arg, int def_status,
                                                cfg_item_callback callback) {
  if (callback == nullptr) return 0;
  cfg_iterator *it = cfg_create_index_iterator(ctx, prefix, suffix);
  unsigned int count = 0;
  for (cfg_iterator *p = it; p != nullptr; p = p->next(p)) {
    int n = p->index(p);
    // For prefix "server" and number 3 this reads "server.3.status". A missing or non-boolean
    // status falls back to def_status.
    int enabled = prefix != nullptr ? cfg_get_bool_value(ctx, def_status, "%s.%d.status", prefix, n)
                                    : cfg_get_bool_value(ctx, def_status, "%d.status", n);
    // A disabled item never reaches the callback and does not use up the limit.
    if (!enabled) continue;
    int r = callback(p, arg);
    if (r == 0) break;
    if (r == 1 && ++count == limit) break;
  }
  cfg_free_iterator(it);
  return static_cast<int>(count);
}

}  // extern "C"
