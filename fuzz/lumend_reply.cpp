// The display controller's replies through the receive ring, in chunks whose
// sizes the input chooses: the parser stays inside the ring, every reply it
// takes lies in the bytes received, and the context's texts stay terminated.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "display.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // The first byte seeds the chunk sizes (1..128, as reads of the line are).
  uint32_t seed = data[0];
  ++data;
  --size;
  display_context context{};
  input_ring ring{};
  size_t pos = 0;
  while (pos < size) {
    seed = seed * 1103515245u + 12345u;
    size_t chunk = 1 + (seed >> 16) % kSerialRead;
    if (chunk > size - pos) chunk = size - pos;
    ring_put(&ring, data + pos, static_cast<int>(chunk));
    pos += chunk;
    if (ring.read < 0 || ring.read >= kRingSize || ring.write < 0 || ring.write >= kRingSize) abort();
    drain_replies(&context, &ring, [&](display_event event) {
      if (event < EV_ACK || event > EV_RELEASE_UP) abort();
    });
    if (memchr(context.info, '\0', sizeof context.info) == nullptr) abort();
  }
  return 0;
}
