// The UDP header decoder of the throughput tester: under 18 bytes it refuses
// and leaves the record alone; otherwise writing the parsed record gives the
// same 18 bytes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dovex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<unsigned char> copy(data, data + size);
  dovex_udp_hdr hdr;
  std::memset(&hdr, 0x5a, sizeof hdr);
  dovex_udp_hdr before = hdr;
  int rc = dovex_udp_hdr_parse(&hdr, copy.data(), copy.size());
  if (size < 18) {
    if (rc != -1 || std::memcmp(&hdr, &before, sizeof hdr) != 0) std::abort();
    return 0;
  }
  if (rc != 0) std::abort();
  unsigned char out[18];
  dovex_udp_hdr_write(&hdr, out, sizeof out);
  if (std::memcmp(out, copy.data(), 18) != 0) std::abort();
  return 0;
}
