// The configuration store operations the dispatcher calls: flash sets,
// running files, the merge, overwrite and write commands, the product
// description, the serial number and the device certificate.
#pragma once

#include "options.h"

struct cfg_ctx;

namespace tessera::steps {

// Probes the flash geometry and converts a store of the older layout; both
// only log their failures.
void probe_flash();

// A block set read from flash (opaque here).
struct flash_set;

// Reads the set of the type; null when that fails.
flash_set *read_set(cfg_type type);
// An empty set, used when the read failed.
flash_set *empty_set();
void free_set(flash_set *set);
// A store made from the set's config block, or null when it has none.
cfg_ctx *store_from_set(flash_set *set);

// A new store read from a file (a path as given), or null.
cfg_ctx *load_file(const char *path);
void destroy_store(cfg_ctx *store);

// The commands of -m, -o and -w; each returns 0 or -1. The merge and the
// overwrite may replace *store.
int merge_command(cfg_ctx **store, const char *file, cfg_type type, flash_set *set);
int overwrite_command(cfg_ctx **store, const char *file, cfg_type type, flash_set *set);
int write_command(cfg_type type, flash_set *set);

// Rewrites the running file of the type; the dump's result or -1.
int save_running(cfg_ctx *store, cfg_type type);

// The product description: -Z (a path as given, "-" for standard output)
// and -z; 0 or -1.
int print_product(const char *path);
int write_product(const char *path);
// Publishes the product description as /etc/product; 0 or -1.
int publish_product();
void write_serial_no();
int install_certificate();

}  // namespace tessera::steps
