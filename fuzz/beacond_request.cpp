// The discovery responder's inputs from outside on arbitrary bytes: a request
// datagram (size, version, command) and a route netlink datagram (the walk of
// the link dump and watch). Nothing may be read outside the input.
#include "beacond.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<unsigned char> copy(data, data + size);
  int command = request_command(copy.data(), static_cast<ssize_t>(size));
  if (command > 255 || command < -2) abort();
  long long t = static_cast<long long>(size) * 97;
  if (size >= 4) sender_allowed(static_cast<uint32_t>(copy[0]) << 24 | copy[1] << 16 | copy[2] << 8 | copy[3], t);
  return 0;
}
