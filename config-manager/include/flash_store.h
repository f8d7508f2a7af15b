// The flash configuration store on /dev/mtdblock3.
//
// The partition is split into two equal parts of P bytes; each holds one
// complete block set (a top header with a generation counter, then the blocks
// "persist", "product" and "config", zlib-compressed and CRC-32 protected,
// then an end header). The active set is the part with the greater
// generation, the backup the other; every write of the active set goes into
// the other part, so the previous set survives as the backup.
//
// Writes are power-safe: a write never touches the part holding the newest
// readable set, marks its target part unreadable first, writes the blocks and
// only then the top header, with the data flushed to flash at each step, so a
// power cut at any byte leaves either the complete old or the complete new set
// readable. Writers hold an exclusive flock on the device, readers a shared one.
#pragma once

#include "blob.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Configuration types (-t on the command line); the functions take them as int.
enum blockset_type {
  CFG_TYPE_ACTIVE = 1,
  CFG_TYPE_BACKUP = 2,
  CFG_TYPE_DEFAULT = 3,
};

// On-flash layout: 96-byte headers, 32-bit big-endian numbers.
enum {
  CFG_HEADER_SIZE = 96,
  CFG_HEADER_NAME_OFFSET = 72,
  CFG_HEADER_NAME_SIZE = 16,
};
#define CFG_MAGIC_TOP 0x1111eeeeu
#define CFG_MAGIC_BLOCK 0xabcd1234u
#define CFG_MAGIC_END 0x12abcd34u
#define CFG_MAGIC_LEGACY 0x12345678u

// The fixed device path of the store.
#define CFG_DEVICE "/dev/mtdblock3"

// A block set in memory: the top header as read (all zero when none was read)
// and one blob per block name, each possibly null. Start from a zeroed record;
// blockset_free releases the blobs (not the record).
struct blockset {
  unsigned char top[CFG_HEADER_SIZE];
  struct blob *persist;
  struct blob *product;
  struct blob *config;
};

// Probes the flash geometry (MEMGETINFO on /dev/mtd3) and, when the store is
// no MTD device, prepares a regular file of at least 2 * (P + E) bytes in its
// place. Logs its complaints; the program goes on in either case. Every call
// starts again from the default geometry (P 0x30000, E 0x10000).
void check_device(void);
// The current geometry: part size P and erase size E.
uint32_t cfg_part_size(void);
uint32_t cfg_erase_size(void);

// Reads the set of the type from its part into set (cleared first); 0 or -1.
int read_blockset(int type, struct blockset *set);
// Writes the set as the given type into the part chosen for writing; before
// writing active or default its generation is raised above every readable
// part's. set->top then holds the header written. 0 or -1.
int write_blockset(int type, struct blockset *set);
// Reads part index (0 or 1) into set (cleared first); 0 or -1.
int read_part(int index, struct blockset *set);
// Writes set into part index (0 or 1), power-safe and under the write lock;
// 0 or -1. A set without a config block, or one that does not fit into P
// bytes, is refused before anything is written.
int write_part(int index, struct blockset *set);
// Reads the first n bytes (4, 24 or 96) of part 0 into head0 and of part 1
// into head1; 0 or -1.
int read_part_heads(unsigned char *head0, unsigned char *head1, size_t n);
// Frees the blobs of a set and clears it.
void blockset_free(struct blockset *set);

// The generation of a set's top header, and setting it.
uint32_t blockset_generation(const struct blockset *set);
void blockset_set_generation(struct blockset *set, uint32_t generation);
// Replaces the blob of one block of the set ("config", "product" or
// "persist"), taking ownership of b (freed when the name is unknown); 0 or -1.
int blockset_put(struct blockset *set, const char *name, struct blob *b);

// Converts a store in the older layout (one zlib stream per part behind a
// 24-byte header) into the two-part block layout; does nothing when both
// parts already hold it. Logs its failures; the program goes on.
void convert_legacy_layout(void);

#ifdef __cplusplus
}
#endif
