// The indexed-value lookup over the store's sorted key index.
#include "indexed_key.h"

#include <string.h>

#include "paramdb_owner.h"

// The iterator supplies the numeric order, so the first match ends the walk. A null iterator gives
// -1, and an item whose value is null is passed over.
extern "C" int find_indexed_key(cfg_ctx *ctx, const char *prefix, const char *suffix, const char *value) {
  if (ctx == nullptr || prefix == nullptr || suffix == nullptr || value == nullptr) return -1;
  paramdb::iterator_owner walk(cfg_create_index_iterator(ctx, prefix, suffix));
  for (cfg_iterator *cur = walk.it; cur != nullptr; cur = cur->next(cur)) {
    const char *v = cur->value(cur);
    if (v != nullptr && strcmp(v, value) == 0) return cur->index(cur);
  }
  return -1;
}
