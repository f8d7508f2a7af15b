// The responder's route netlink walk on arbitrary datagrams: every message is
// read only when wholly inside the datagram.
#include "beacond.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<unsigned char> copy(data, data + size);
  int links = 0;
  walk_link_datagram(copy.data(), size, [](const link_event &, void *arg) { ++*static_cast<int *>(arg); }, &links);
  return 0;
}
