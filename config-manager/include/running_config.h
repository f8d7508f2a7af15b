// The running configuration: the file through which every other program reads
// the configuration of a type, and the commands of tessera that change it
// (-m merge, -o overwrite, -w write to flash).
//
//   type      file
//   active    /tmp/system.cfg       (rewritten here)
//   backup    /tmp/system.cfg.bak   (rewritten here)
//   default   /usr/etc/system.cfg   (the firmware's factory default; never written)
#pragma once

#include "flash_store.h"  // the configuration types CFG_TYPE_ACTIVE, _BACKUP, _DEFAULT

#ifdef __cplusplus
extern "C" {
#endif

struct cfg_ctx;

// The fixed device path of the file of a type, or null for an unknown type.
const char *config_path_of_type(int type);

// Rewrites the running file of the active or backup type with the store's
// dump, in place: the file is locked exclusively (readers hold a shared lock)
// before it is truncated, and a write that fails puts the old text back before
// the lock is released, so a reader sees the old or the new text, never a part.
// A symbolic link at the path is not followed. Returns the dump's number of
// entries, or -1 (always -1 for the default type).
int save_running_config(struct cfg_ctx *store, int type);

// A new store read from the file at path (used as given), or null.
struct cfg_ctx *cfg_load_file(const char *path);

// A new store read from a flash block's bytes, or null when the block is not
// valid or holds no readable text.
struct cfg_ctx *cfg_from_blob(const struct blob *b);

// The commands, for the type chosen with -t and the block set read for it.
// Each returns 0, or -1 when its file could not be read, the running file
// could not be rewritten or the set could not be written; a failure changes
// neither the running file nor flash.
//
// tessera -m: merges the merge file (used as given) into *store, starting
// from an empty store when *store is null, rewrites the running file of the
// type (none for default) and stores the file of the type, read back whole,
// as the set's config block in flash (for default: the factory default text,
// as the newest active set).
int merge_command(struct cfg_ctx **store, const char *merge_file, int type, struct blockset *set);

// tessera -o: replaces *store by the store read from file (used as given),
// then as merge_command. A file that cannot be read leaves *store, the
// running file and flash as they are.
int overwrite_command(struct cfg_ctx **store, const char *file, int type, struct blockset *set);

// tessera -w: stores the file of the type, read whole, as the set's config
// block in flash.
int write_command(int type, struct blockset *set);

#ifdef __cplusplus
}
#endif
