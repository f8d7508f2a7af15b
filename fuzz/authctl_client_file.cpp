// A client file of the AAA daemon through authctl's reader and all three
// outputs of the statistics command (default, -R, -F with and without -R).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "authctl.h"
#include "jotter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    set_level(1);  // unknown keys are logged at level 2
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  char *text = nullptr;
  size_t len = 0;
  FILE *out = open_memstream(&text, &len);
  if (out == nullptr) return 0;
  authctl::ClientRecord r;
  FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
  if (in != nullptr) {
    authctl::read_client_stream(in, &r);
    fclose(in);
  }
  authctl::StatsOptions o;
  authctl::print_client(out, "", r, o);
  o.human = true;
  authctl::print_client(out, "", r, o);
  for (bool human : {false, true}) {
    in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (in == nullptr) continue;
    authctl::print_full(out, in, human);
    fclose(in);
  }
  authctl::Filter f;
  f.mac = authctl::normalise_mac("00-11-22-aa-bb-cc");
  (void)f.matches(r);
  fclose(out);
  free(text);
  return 0;
}
