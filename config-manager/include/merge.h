// Merging a file of changes into a configuration store (tessera -m).
//
// The merge file holds one change per line:
//   key = value     sets the key (lower-cased, blanks around key and value
//                   dropped) with cfg_update;
//   - key           removes the key, used as written;
//   # comment       and empty lines are skipped.
// A line without "=" (or longer than MERGE_LINE_MAX characters) is skipped
// with "<file>:<line>: syntax error".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct cfg_ctx;

// The longest merge line, without its newline.
#define MERGE_LINE_MAX 4095

// Applies the merge file at path (used as given) to the store. A file that
// cannot be opened is logged and leaves the store unchanged.
void merge_config(struct cfg_ctx *store, const char *path);

#ifdef __cplusplus
}
#endif
