// The RADIUS packet decoder: any datagram is parsed, its attributes walked,
// EAP and vendor values combined, MPPE keys looked up and the answer checked
// against one fixed request. Nothing may be read outside the datagram.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "jotter.h"
#include "radwire.h"

namespace {

// A fixed Access-Request (identifier 1, authenticator 0x01..0x10), parsed
// rather than created so that no random source is needed.
radius_packet *fixed_request() {
  static const uint8_t bytes[] = {1, 1, 0, 27, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                  1, 7, 'a', 'l', 'i', 'c', 'e'};
  return radius_packet_parse(bytes, sizeof bytes);
}

void walk(uint8_t *attr, void *arg, int, int) { *static_cast<unsigned *>(arg) += attr[0] + attr[1]; }
void walk_vendor(uint8_t *sub, void *arg) { *static_cast<unsigned *>(arg) += sub[0] + sub[1]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static radius_packet *request = [] {
    set_level(-1);  // every malformed packet logs; the run would drown in it
    return fixed_request();
  }();
  radius_packet *p = radius_packet_parse(data, static_cast<unsigned>(size > 65535 ? 65535 : size));
  if (p == nullptr) return 0;
  unsigned sum = 0;
  p->foreach_attribute(p, walk, &sum);
  p->foreach_vendor_attribute(p, RADIUS_VENDOR_MICROSOFT, walk_vendor, &sum);
  unsigned n = 0;
  free(p->get_eap_message(p, &n));
  free(p->get_combined_attr(p, RADIUS_ATTR_VENDOR_SPECIFIC, &n));
  uint8_t *send = nullptr, *recv = nullptr;
  uint8_t send_len = 0, recv_len = 0;
  if (p->get_mppe_keys(p, reinterpret_cast<const uint8_t *>("secret"), request->header + 4, nullptr, &send, &send_len,
                       &recv, &recv_len) == 0) {
    free(send);
    free(recv);
  }
  p->verify_response(p, reinterpret_cast<const uint8_t *>("secret"), 6, request);
  uint32_t v;
  radius_attribute_get_uint32(p->find_attribute(p, 27), &v);
  radius_packet_destroy(p->clone(p));
  radius_packet_destroy(p);
  return static_cast<int>(sum & 0);
}
