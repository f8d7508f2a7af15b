// The reboot file's text: a text is accepted exactly when it is two decimal
// 32-bit numbers with blanks around and between them, and an accepted pair
// written back as the daemon writes it reads the same.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "alert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> buf(data, data + size);
  int32_t id = 0, sources = 0;
  int rc = parse_reboot_text(size > 0 ? buf.data() : nullptr, size, &id, &sources);
  if (size > REBOOT_TEXT_MAX && rc == 0) abort();
  if (rc != 0) return 0;
  for (char c : buf)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-' || c == '+' || (c >= '0' && c <= '9'))) abort();
  char text[32];
  int n = snprintf(text, sizeof text, "%i %i", id, sources);
  int32_t id2 = 1, sources2 = 1;
  if (parse_reboot_text(text, static_cast<size_t>(n), &id2, &sources2) != 0 || id2 != id || sources2 != sources)
    abort();
  return 0;
}
