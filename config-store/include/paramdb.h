// libparamdb: the configuration store.
//
// A configuration text ("key=value" lines, comment lines kept as they stand)
// is held in memory as a store, cfg_ctx, that can be queried, changed and
// written back without losing the shape of the text. Keys are found through
// an open-addressing hash table; a sorted key index serves the iterators that
// walk numbered items (radio.N.*, users.N.*).
//
// "fmt, ..." arguments are a printf format and its arguments that together
// make the key (at most 255 characters; a longer key is absent). Never pass
// outside text as the format: use "%s" and pass it as an argument.
//
// Every text the store hands out belongs to the store and stays valid until
// its entry is changed or removed or the store is destroyed.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "list_node.h"
#include "platform/export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CFG_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// ---------------------------------------------------------------------------
// Records

// One stored line with the comment lines before it.
struct cfg_entry {
  struct list_node link;  // in the store's entry list, text order
  char *key;              // null for the trailing keyless entry and after removal
  char *value;            // null exactly when key is null
  char *comment;          // comment lines joined with "\n", no final newline; or null
  uint32_t access_count;  // successful lookups since creation or the last reset
};

// Open-addressing table of entry pointers, keyed by the entry's key. It never
// owns the entries. The slot array is followed, in the same allocation, by
// bookkeeping of the table's own (slot hashes, live slots, counts per hash).
struct cfg_hashtable {
  struct cfg_entry **slots;  // size slots; null when empty
  uint32_t used;             // occupied slots (removal markers included)
  uint32_t size;             // a prime of at least 5
};

// The store.
typedef struct cfg_ctx {
  struct list_node entries;       // entry list head, text order
  struct cfg_entry **index;       // every keyed entry, in key order
  uint32_t keyed_count;           // entries in the sorted index
  uint32_t index_capacity;        // slots allocated for the sorted index
  uint32_t size_estimate;         // first buffer size of a dump
  struct cfg_hashtable *hash;     // key -> entry
} cfg_ctx;

// ---------------------------------------------------------------------------
// Library log level (initially 2): level of every message about content.

DEVICE_EXPORT int cfg_log_level(int level);  // returns the previous level
DEVICE_EXPORT int cfg_get_log_level(void);

// ---------------------------------------------------------------------------
// Store

DEVICE_EXPORT cfg_ctx *cfg_create(void);
DEVICE_EXPORT void cfg_destroy(cfg_ctx *ctx);
DEVICE_EXPORT cfg_ctx *cfg_create_ctx(const char *buffer, size_t length);
DEVICE_EXPORT void cfg_destroy_ctx(cfg_ctx *ctx);

// Parses [buffer, buffer+length) into the store (appending; existing keys
// win). 0 when the store then holds no keyed entry, else the number of
// entries stored by this call; -1 on a null store or buffer.
DEVICE_EXPORT int cfg_read(cfg_ctx *ctx, const char *buffer, size_t length);
// Reads a file under a shared flock. Result of cfg_read, or -1.
DEVICE_EXPORT int cfg_read_file(cfg_ctx *ctx, const char *path);
// Writes the store as text into a new heap buffer (*text, caller frees;
// NUL-terminated, *length without the NUL). Entries visited, or -1.
DEVICE_EXPORT int cfg_dump(cfg_ctx *ctx, char **text, uint32_t *length);

// Adds one key line: keyed count after the add, 0 when the key exists, -1 on
// failure (also for a key holding "=" or a line break, or a value holding a
// line break).
DEVICE_EXPORT int cfg_add(cfg_ctx *ctx, const char *key, const char *value);
// Replaces the value of an existing key (1, or 0 without memory), else as
// cfg_add. -1 for a null argument or a key/value cfg_add refuses.
DEVICE_EXPORT int cfg_update(cfg_ctx *ctx, const char *key, const char *value);
// 1 when the key existed and was removed, else 0.
DEVICE_EXPORT int cfg_remove(cfg_ctx *ctx, const char *fmt, ...) CFG_PRINTF(2, 3);
// The key's value text, or null.
DEVICE_EXPORT const char *cfg_get(cfg_ctx *ctx, const char *fmt, ...) CFG_PRINTF(2, 3);
DEVICE_EXPORT int cfg_key_exists(cfg_ctx *ctx, const char *fmt, ...) CFG_PRINTF(2, 3);

DEVICE_EXPORT void cfg_reset_access_counters(cfg_ctx *ctx);
// Logs "Unused key: key=value" for each keyed entry never looked up.
DEVICE_EXPORT void cfg_log_unused_keys(cfg_ctx *ctx);

// ---------------------------------------------------------------------------
// Key hash table (used by the store)

DEVICE_EXPORT struct cfg_hashtable *cfg_hashtable_create(uint32_t n);
DEVICE_EXPORT void cfg_hashtable_free(struct cfg_hashtable *table);
// For insertion: grows the table when needed, then returns the address of the
// empty slot where the key belongs (or of the slot holding it); null when the
// table is full. The caller stores the key's entry in a returned empty slot;
// nothing else writes the slots (the store removes keys itself).
DEVICE_EXPORT struct cfg_entry **cfg_hashtable_addr(struct cfg_hashtable *table, const char *key);

// ---------------------------------------------------------------------------
// Iterators
//
// A record of operations called directly through it. next and remove return
// the same record, or null at the end, and never free it: the creator keeps
// the pointer it got and releases it with cfg_free_iterator after the walk.

typedef struct cfg_iterator cfg_iterator;

struct cfg_iterator {
  cfg_iterator *(*next)(cfg_iterator *it);                         // 0
  int (*index)(cfg_iterator *it);                                  // 1: N, or -1
  const char *(*prefix)(cfg_iterator *it);                         // 2
  const char *(*suffix)(cfg_iterator *it);                         // 3
  const char *(*middle)(cfg_iterator *it);                         // 4
  cfg_iterator *(*remove)(cfg_iterator *it);                       // 5: steps on, then removes
  const char *(*key)(cfg_iterator *it);                            // 6
  const char *(*value)(cfg_iterator *it);                          // 7
  int (*boolean)(cfg_iterator *it, int def);                       // 8
  uint8_t (*uint8)(cfg_iterator *it, uint8_t def);                 // 9
  uint16_t (*uint16)(cfg_iterator *it, uint16_t def);              // 10
  uint32_t (*uint32)(cfg_iterator *it, uint32_t def);              // 11
  struct in_addr (*ip)(cfg_iterator *it, struct in_addr def);      // 12: network order
  const char *(*choice)(cfg_iterator *it, const char *const *list, const char *def,
                        int ignore_case);                          // 13
  int (*set_value)(cfg_iterator *it, const char *text);            // 14
  void (*free_state)(void *state);                                 // 15

  cfg_ctx *ctx;             // the store walked
  int position;             // of the current key in the sorted index; -1 for a single iterator
  struct cfg_entry *entry;  // current entry
  void *state;              // kind-specific state
};

// An iterator on one formatted key, or null when absent.
DEVICE_EXPORT cfg_iterator *cfg_create_single_iterator(cfg_ctx *ctx, const char *fmt, ...) CFG_PRINTF(2, 3);
// An iterator on the first key prefix.N.suffix (N a number below 2^31), or null.
// prefix or suffix may be null.
DEVICE_EXPORT cfg_iterator *cfg_create_index_iterator(cfg_ctx *ctx, const char *prefix, const char *suffix);
// An iterator on the first key prefix.X.suffix with any non-empty middle X, or null.
DEVICE_EXPORT cfg_iterator *cfg_create_substring_iterator(cfg_ctx *ctx, const char *prefix, const char *suffix);
DEVICE_EXPORT void cfg_free_iterator(cfg_iterator *it);
// Slot 14: replaces the current value with a copy of text; 1, or 0.
DEVICE_EXPORT int cfg_iterator_set_value(cfg_iterator *it, const char *text);

// ---------------------------------------------------------------------------
// Typed getters: the caller's default (and a "Using default value: ..." log
// line) when the key is absent or its value does not parse.

DEVICE_EXPORT int cfg_get_bool_value(cfg_ctx *ctx, int def, const char *fmt, ...) CFG_PRINTF(3, 4);
DEVICE_EXPORT struct in_addr cfg_get_ip_value(cfg_ctx *ctx, struct in_addr def, const char *fmt, ...)
    CFG_PRINTF(3, 4);
DEVICE_EXPORT uint8_t cfg_get_uint8_value(cfg_ctx *ctx, uint8_t def, const char *fmt, ...) CFG_PRINTF(3, 4);
DEVICE_EXPORT uint16_t cfg_get_uint16_value(cfg_ctx *ctx, uint16_t def, const char *fmt, ...) CFG_PRINTF(3, 4);
DEVICE_EXPORT uint32_t cfg_get_uint32_value(cfg_ctx *ctx, uint32_t def, const char *fmt, ...) CFG_PRINTF(3, 4);
DEVICE_EXPORT long cfg_get_long_value(cfg_ctx *ctx, long def, const char *fmt, ...) CFG_PRINTF(3, 4);
// The value text, or def itself (not copied).
DEVICE_EXPORT const char *cfg_get_value(cfg_ctx *ctx, const char *def, const char *fmt, ...) CFG_PRINTF(3, 4);

// ---------------------------------------------------------------------------
// Walkers over prefix.N.suffix. The callback's result: 0 stops the walk, 1
// counts the item (the walk stops when limit is not 0 and the count reaches
// it), anything else goes on without counting. Return the count.

typedef int (*cfg_item_callback)(cfg_iterator *it, void *arg);

DEVICE_EXPORT int process_indexed_items(cfg_ctx *ctx, const char *prefix, const char *suffix, unsigned int limit,
                                        void *arg, cfg_item_callback callback);
// The same over the items whose "prefix.N.status" is true (def_status when
// the item has no status key).
DEVICE_EXPORT int process_indexed_items_enabled(cfg_ctx *ctx, const char *prefix, const char *suffix,
                                                unsigned int limit, void *arg, int def_status,
                                                cfg_item_callback callback);

// ---------------------------------------------------------------------------
// Shell quoting and generated files

// Escapes `, ", \ and $ with a backslash into dst (at most size bytes with the
// terminator; always terminated when size is not 0, never cut after a lone
// backslash). Returns the length the whole escaped text needs.
DEVICE_EXPORT unsigned int shell_escape(const char *src, char *dst, unsigned int size);
// A new heap text: "escaped src" within double quotes; null for a null src.
DEVICE_EXPORT char *shell_quote_escape(const char *src);
// Opens a generated file: never through a symbolic link, mode 0200 while open.
DEVICE_EXPORT FILE *cfg_fopen(const char *path, const char *mode);
// Sets the final mode on the open descriptor, flushes and closes.
DEVICE_EXPORT void cfg_fclose(FILE *fp, mode_t mode);

#ifdef __cplusplus
}
#endif
