// Encoding and checking of the control socket's message.
#include "control.h"

#include <cctype>
#include <cstring>

namespace {

// Builds the client's message and checks it on the receiving side, using one layout of 32-bit
// words at offsets 0, 4 and 8 and a PIN at 12. Words are copied with memcpy, so the buffer needs
// no alignment. The parser looks at the length before it reads a field.
uint32_t get_u32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);  // host byte order, as the sender wrote it
  return v;
}

void put_u32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

bool parse_control_request(const uint8_t *data, size_t length, control_request *request, const char **reason) {
  *request = control_request{};
  if (length < kRequestSize) {
    *reason = "short message";
    return false;
  }
  if (get_u32(data) != kRequestMagic) {
    *reason = "wrong magic";
    return false;
  }
  uint32_t mode = get_u32(data + 4);
  if (mode < 1 || mode > 6) {
    *reason = "unknown mode";
    return false;
  }
  uint32_t pin_len = get_u32(data + 8);
  if (pin_len == 4) {
    if (length < kRequestPinSize) {
      *reason = "PIN missing";
      return false;
    }
    for (int i = 0; i < 4; ++i) {
      if (!std::isdigit(data[12 + i])) {
        *reason = "PIN is not four digits";
        return false;
      }
    }
    request->has_pin = true;
    std::memcpy(request->pin, data + 12, 4);
    request->pin[4] = '\0';
  } else if (pin_len != 0) {
    *reason = "bad PIN length";
    return false;
  }
  // Stored last, so a refused request keeps mode 0.
  request->mode = static_cast<int>(mode);
  return true;
}

size_t build_control_request(uint8_t *out, int mode, bool holds_pin, bool send_pin, const char pin[4]) {
  // The size follows holds_pin, not send_pin: 17 bytes with pin_len 0 is a valid message, as the
  // parser sets just a minimum length.
  size_t size = holds_pin ? kRequestPinSize : kRequestSize;
  std::memset(out, 0, size);
  put_u32(out, kRequestMagic);
  put_u32(out + 4, static_cast<uint32_t>(mode));
  if (holds_pin && send_pin) {
    put_u32(out + 8, 4);
    std::memcpy(out + 12, pin, 4);
  }
  return size;
}
