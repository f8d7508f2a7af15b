// The indexed-value lookup: which numbered item prefix.N.suffix holds a
// given value.
#pragma once

#include "paramdb.h"

#ifdef __cplusplus
extern "C" {
#endif

// Walks the keys prefix.N.suffix in numeric order of N and returns the first
// N whose value equals value exactly; -1 when none does (or for a null
// argument).
int find_indexed_key(cfg_ctx *ctx, const char *prefix, const char *suffix, const char *value);

#ifdef __cplusplus
}
#endif
