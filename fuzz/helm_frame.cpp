// The local message frame: any received bytes either give a payload that lies
// wholly inside them, with a length the length word states, or no payload.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "helm_msgsock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A heap copy of exactly the received bytes: a read past them is caught.
  std::vector<uint8_t> buf(data, data + size);
  uint32_t length = 77;
  void *payload = socket_input_extract(size > 0 ? buf.data() : nullptr, size, &length);
  if (payload == nullptr) {
    if (length != 0) abort();
    return 0;
  }
  uint32_t word;
  memcpy(&word, buf.data(), sizeof word);
  if (payload != buf.data() + 4 || length != word || length == 0 || length > size - 4) abort();
  volatile uint8_t sink = 0;
  for (uint32_t i = 0; i < length; ++i) sink = sink ^ static_cast<uint8_t *>(payload)[i];
  (void)sink;
  return 0;
}
