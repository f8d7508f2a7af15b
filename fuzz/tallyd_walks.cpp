// The statistics daemon's walks of outside data on arbitrary bytes: the
// driver's station list (with any filled length), the wireless-extension
// events of an IFLA_WIRELESS attribute, and a route netlink datagram with its
// link attributes. Nothing may be read outside the input.
#include "tallyd.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint16_t filled;
  std::memcpy(&filled, data, 2);
  std::vector<unsigned char> body(data + 2, data + size);
  walk_station_list(body.data(), filled, body.size(), [](const uint8_t *, void *) { return true; }, nullptr);
  walk_wireless_events(body.data(), body.size(), [](uint16_t, const uint8_t *, void *) { return 0; }, nullptr);
  // The link dump's callback walks each message's attributes (and asks the
  // kernel whether a name found is wireless).
  std::vector<std::string> names;
  nl_walk_datagram(body.data(), body.size(), nl_parse_if, &names);
  return 0;
}
