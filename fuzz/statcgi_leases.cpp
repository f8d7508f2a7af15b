// A DHCP lease file: whole 24-byte records become lease blocks, a trailing
// partial record none; nothing is read past the file.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;  // a pipe buffer holds it all
  int p[2];
  if (pipe(p) != 0) return 0;
  if (size > 0 && write(p[1], data, size) != static_cast<ssize_t>(size)) abort();
  close(p[1]);
  char *text = nullptr;
  size_t length = 0;
  FILE *out = open_memstream(&text, &length);
  FILE *saved = stdout;
  stdout = out;
  print_leases(p[0], "/etc/persistent/x.leases.br0");
  fflush(out);
  stdout = saved;
  fclose(out);
  close(p[0]);
  size_t blocks = 0;
  for (const char *s = text; (s = strstr(s, " <lease>\n")) != nullptr; ++s) ++blocks;
  if (blocks != size / kLeaseRecordSize) abort();
  free(text);
  return 0;
}
