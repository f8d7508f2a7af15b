// The control socket's message: anything accepted has a mode of 1 to 6 and,
// with a PIN, four digits that were in the bytes received.
#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> copy(data, data + size);  // exactly the bytes received
  control_request request;
  const char *reason = nullptr;
  if (!parse_control_request(copy.data(), copy.size(), &request, &reason)) {
    if (reason == nullptr) abort();
    return 0;
  }
  if (size < kRequestSize || request.mode < 1 || request.mode > 6) abort();
  if (request.has_pin) {
    if (size < kRequestPinSize || strlen(request.pin) != 4 || memcmp(request.pin, copy.data() + 12, 4) != 0) abort();
    for (int i = 0; i < 4; ++i)
      if (!isdigit(static_cast<unsigned char>(request.pin[i]))) abort();
  }
  return 0;
}
