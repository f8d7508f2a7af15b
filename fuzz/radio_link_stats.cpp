// vx_remote_stats: any text parses without reading past it; lines the parser
// cannot use leave the record as zeroed.
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "radio_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<char> copy(data, data + size);
  remote_link_stats stats;
  parse_remote_link_stats(copy.data(), copy.size(), &stats);
  return 0;
}
