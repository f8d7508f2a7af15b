// Block sets for the flash store of a test root, made and read through the
// store's own functions.
#pragma once

#include "blob.h"
#include "flash_store.h"
#include "ops_root.h"

#include <cstring>
#include <zlib.h>
#include <optional>
#include <string>

namespace ops_test {

inline blob *text_blob(const std::string &s) {
  if (s.empty()) return nullptr;
  blob *b = blob_new(static_cast<uint32_t>(s.size()));
  std::memcpy(b->data, s.data(), s.size());
  return b;
}

inline std::string text_of(const blob *b) {
  return blob_valid(b) ? std::string(reinterpret_cast<const char *>(b->data), b->length) : std::string();
}

// A set to write into a part: a top header of the given generation and the
// given blocks (an empty text leaves the block out).
struct Set {
  blockset s{};
  Set(uint32_t generation, const std::string &config, const std::string &product,
      const std::string &persist = "") {
    const unsigned char magic[4] = {0x11, 0x11, 0xee, 0xee};
    std::memcpy(s.top, magic, 4);
    std::memcpy(s.top + CFG_HEADER_NAME_OFFSET, "begin", 5);
    blockset_set_generation(&s, generation);
    s.config = text_blob(config);
    s.product = text_blob(product);
    s.persist = text_blob(persist);
  }
  Set() = default;
  ~Set() { blockset_free(&s); }
  Set(const Set &) = delete;
  Set &operator=(const Set &) = delete;
};

// The set of a type as it now reads from flash, or nothing.
struct ReadSet {
  blockset s{};
  bool ok;
  explicit ReadSet(int type) : ok(read_blockset(type, &s) == 0) {}
  ~ReadSet() { blockset_free(&s); }
  std::string config() const { return text_of(s.config); }
  std::string product() const { return text_of(s.product); }
  uint32_t generation() const { return blockset_generation(&s); }
};

// A digest of the store's device file, to tell whether it changed.
inline std::string flash_bytes() {
  std::string raw = root().read(CFG_DEVICE);
  return std::to_string(raw.size()) + ":" +
         std::to_string(::crc32(0, reinterpret_cast<const Bytef *>(raw.data()), static_cast<uInt>(raw.size())));
}

}  // namespace ops_test
