// Round trip of the configuration store: for any input bytes, reading the
// dump of a read gives a store whose dump is that same dump.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "paramdb.h"

namespace {

// The dump of a store read from [data, data+size); false when the dump fails.
bool read_and_dump(const char *data, size_t size, char **text, uint32_t *len) {
  cfg_ctx *ctx = cfg_create();
  if (ctx == nullptr) return false;
  cfg_read(ctx, data, size);
  int r = cfg_dump(ctx, text, len);
  cfg_destroy(ctx);
  return r >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    cfg_log_level(9);  // content messages would flood the run
    return true;
  }();
  (void)quiet;
  char *first = nullptr, *second = nullptr;
  uint32_t first_len = 0, second_len = 0;
  if (!read_and_dump(reinterpret_cast<const char *>(data), size, &first, &first_len)) abort();
  if (!read_and_dump(first, first_len, &second, &second_len)) abort();
  if (first_len != second_len || memcmp(first, second, first_len) != 0) {
    fprintf(stderr, "round trip changed the dump:\n--- first (%u bytes)\n%s--- second (%u bytes)\n%s", first_len,
            first, second_len, second);
    abort();
  }
  free(first);
  free(second);
  return 0;
}
