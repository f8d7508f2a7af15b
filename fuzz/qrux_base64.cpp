// The base64 text of a config-download task: decoded into its own buffer or
// refused; what decodes encodes back to the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "helm_fuzz_root.h"
#include "jotter.h"
#include "tasks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool once = [] {
    set_level(-1);
    return true;
  }();
  (void)once;
  std::vector<char> text(data, data + size);
  unsigned char *out = nullptr;
  size_t n = 0;
  if (base64_decode(text.data(), text.size(), &out, &n) != 0) return 0;
  if (n > size) abort();
  std::vector<char> again((n + 2) / 3 * 4 + 1);
  base64_encode(out, n, again.data());
  unsigned char *back = nullptr;
  size_t m = 0;
  if (base64_decode(again.data(), strlen(again.data()), &back, &m) != 0 || m != n || memcmp(back, out, n) != 0) abort();
  free(out);
  free(back);
  return 0;
}
