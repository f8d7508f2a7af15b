// The AAA daemon's DHCP sub-option dump through authctl's record reader,
// with and without -v and with a MAC filter.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "authctl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  if (out == nullptr) return 0;
  authctl::DhcpFilter f;
  authctl::dhcp_records(out, data, size, f);
  f.verbose = true;
  authctl::dhcp_records(out, data, size, f);
  f.has_mac = true;
  for (int i = 0; i < 6; ++i) f.mac[i] = static_cast<uint8_t>(0x11 * i);
  authctl::dhcp_records(out, data, size, f);
  fclose(out);
  free(text);
  return 0;
}
