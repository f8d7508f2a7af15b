// A datagram on the announcement group, as the agent receives it (at most
// 256 bytes): an announcement exactly when it is longer than 4 bytes and
// opens with the magic, nothing read beyond the bytes received.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 256) size = 256;
  std::vector<unsigned char> buf(data, data + size);
  int got = is_announcement(buf.empty() ? nullptr : buf.data(), static_cast<long>(buf.size()));
  const unsigned char magic[4] = {0x33, 0xC6, 0xD8, 0x89};
  int want = size > 4 && memcmp(buf.data(), magic, 4) == 0;
  if (got != want) abort();
  return 0;
}
