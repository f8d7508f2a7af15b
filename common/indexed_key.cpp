// The indexed-value lookup over the store's sorted key index.
#include "indexed_key.h"

#include <string.h>

extern "C" int find_indexed_key(cfg_ctx *ctx, const char *prefix, const char *suffix, const char *value) {
  if (ctx == nullptr || prefix == nullptr || suffix == nullptr || value == nullptr) return -1;
  cfg_iterator *it = cfg_create_index_iterator(ctx, prefix, suffix);
  int found = -1;
  for (cfg_iterator *cur = it; cur != nullptr; cur = cur->next(cur)) {
    const char *v = cur->value(cur);
    if (v != nullptr && strcmp(v, value) == 0) {
      found = cur->index(cur);
      break;
    }
  }
  if (it != nullptr) cfg_free_iterator(it);
  return found;
}
