// Helpers shared by the store's sources; hidden from the library's users.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "paramdb.h"

namespace paramdb {

// The longest key a formatted lookup can name, and its buffer.
constexpr size_t kKeyBuffer = 256;

// Current library log level (cfg_log_level).
int log_level();

// Key order of the sorted index: one dotted component at a time; two
// components that both begin with a digit and differ in length sort by
// length (so "2" before "10"); otherwise bytes, then length.
// Negative, 0 or positive like strcmp.
int key_compare(const char *a, const char *b);
// The same for keys of known lengths (faster on long shared prefixes).
int key_compare_len(const char *a, size_t la, const char *b, size_t lb);
// Sorts entries (all keyed) into key order; false without memory.
bool sort_entries(struct cfg_entry **v, uint32_t n);
// The byte string of a key whose plain order is the key order (written to
// out, at most encoded_bound(strlen(key)) bytes); its length.
size_t encode_key(const char *key, uint8_t *out);
size_t encoded_bound(size_t key_len);
// The same rule against a prefix: 0 when the key lies in the prefix group
// (all of the prefix's components, then at least one more), negative when it
// sorts before the group (including the prefix itself), positive after it.
int prefix_compare(const char *key, const char *prefix);

// Raw hash of a key (before the modulus): where the key goes in the slots.
uint32_t key_hash(const char *key);
// Strong hash of a key, by which the table's key index finds it.
uint32_t lookup_hash(const char *key);
// The same of at most limit characters of text; *len gets the length
// hashed, which equals limit when the text is that long or longer.
uint32_t lookup_hash_bounded(const char *text, size_t limit, size_t *len);
// The entry of a key (lookup hash tag), or null; never grows the table,
// changes no count.
struct cfg_entry *hashtable_lookup(const struct cfg_hashtable *t, const char *key, uint32_t tag);
// For insertion: grows the table when needed, then the slot of the key (raw
// hash h): *found when it holds the key already, else an empty slot (counted
// as used) that the caller must fill with the key's entry. Null when full.
struct cfg_entry **hashtable_claim(struct cfg_hashtable *t, const char *key, uint32_t h, bool *found);
// The raw hash of each slot's key, after the slot array.
uint32_t *hashtable_hashes(const struct cfg_hashtable *t);
// Puts an entry (or the removal marker, or null) into slot i directly, with
// the slot's companions; for tests that build particular tables.
void hashtable_place(struct cfg_hashtable *t, uint32_t i, struct cfg_entry *e);
// Takes a key out (its slot becomes a removal marker); 1 when it was there.
int hashtable_remove(struct cfg_hashtable *t, const char *key);
// The marker left in a slot whose key was removed.
extern struct cfg_entry removed_slot;

// The key of a format and its arguments, with its lookup hash in *hash: the
// caller's own text when the format is "%s" or has no conversion, else the
// key formatted into buf (kKeyBuffer bytes). Null when the format is null or
// the key is too long (logged as truncated; buf then holds its first 255
// characters).
const char *format_key(char *buf, const char *fmt, va_list ap, uint32_t *hash)
    __attribute__((format(printf, 2, 0)));
// The entry of a key of lookup hash h, counted as a lookup; null when absent.
struct cfg_entry *lookup_counted(cfg_ctx *ctx, const char *key, uint32_t h);

// Position of a keyed entry in the sorted index, or -1.
int index_position(const cfg_ctx *ctx, const struct cfg_entry *e);
// Removes a keyed entry's key and value (the entry stays with its comment).
void remove_entry(cfg_ctx *ctx, struct cfg_entry *e);
// Replaces an entry's value with a copy of text; false without memory.
bool replace_value(struct cfg_entry *e, const char *text);

}  // namespace paramdb
