// The growable byte buffer under the packet object: it grows to exactly the
// size needed and never shrinks.
#include <cstdlib>

#include "internal.h"
#include "platform/export.h"

extern "C" {

DEVICE_EXPORT struct buffer *buffer_create(uint32_t capacity) {
  auto *b = static_cast<buffer *>(std::calloc(1, sizeof(buffer)));
  if (b == nullptr) return nullptr;
  if (capacity > 0) {
    b->data = static_cast<uint8_t *>(std::malloc(capacity));
    if (b->data == nullptr) {
      std::free(b);
      return nullptr;
    }
    b->capacity = capacity;
  }
  return b;
}

DEVICE_EXPORT int buffer_ensure_space(struct buffer *b, uint32_t n) {
  if (b == nullptr) return -1;
  // The sum is tested before it is formed: if used + n wrapped past 32 bits, need would come out
  // small, pass the capacity test and let the caller write beyond the block.
  if (n > UINT32_MAX - b->used) return -1;
  uint32_t need = b->used + n;
  if (need <= b->capacity) return 0;
  // A failed realloc leaves the old block valid, so the result goes to a local first and b keeps
  // its data. After success the block may have moved, and pointers into the old one are dead.
  auto *grown = static_cast<uint8_t *>(std::realloc(b->data, need));
  if (grown == nullptr) return -1;
  b->data = grown;
  b->capacity = need;
  return 0;
}

DEVICE_EXPORT int buffer_append(struct buffer *b, const void *bytes, uint32_t n) {
  if (b == nullptr || (bytes == nullptr && n > 0)) return -1;
  if (buffer_ensure_space(b, n) != 0) return -1;
  if (n > 0) std::memcpy(b->data + b->used, bytes, n);
  b->used += n;
  return 0;
}

// The block passes to the caller, who must free() it; the emptied struct still needs
// buffer_destroy.
DEVICE_EXPORT void *buffer_detach_data(struct buffer *b) {
  if (b == nullptr) return nullptr;
  void *data = b->data;
  b->data = nullptr;
  b->used = 0;
  b->capacity = 0;
  return data;
}

DEVICE_EXPORT void buffer_destroy(struct buffer *b) {
  if (b == nullptr) return;
  std::free(b->data);
  std::free(b);
}

}  // extern "C"
