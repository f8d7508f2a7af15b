// The AAA daemon's answer as authctl gets it: libgatelink's whole-response
// check, then the printing of its text lines, never past the data.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "authctl.h"
#include "gatelink_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *reason = nullptr;
  uint8_t id = size > 1 ? data[1] : 0;
  long n = gatelink::check_response(data, size, id, &reason);
  if (n < 0) return 0;
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  if (out == nullptr) return 0;
  authctl::print_response_text(out, data + gatelink::kResponseHeader, static_cast<size_t>(n));
  fclose(out);
  free(text);
  return 0;
}
