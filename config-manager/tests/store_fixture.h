// Test fixture for the flash store: one staged root per test process (the
// path resolver reads DEVICE_ROOT once), and a builder of flash images with
// chosen generations, bad CRCs, unknown block names, bad magics and parts in
// the older 24-byte-header layout. The builder encodes field by field on its
// own, so the tests check the store against the layout, not against itself.
#pragma once

#include "flash_store.h"
#include "harness/harness.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fixture {

using bytes = std::vector<unsigned char>;

// The staged root of this test process.
const harness::StagedRoot &root();

struct block {
  std::string name;
  std::string content;  // compressed into the payload unless empty
  bool bad_crc = false;
  uint32_t magic = CFG_MAGIC_BLOCK;
};

struct part {
  uint32_t generation = 0;
  std::vector<block> blocks;
  uint32_t top_magic = CFG_MAGIC_TOP;
  std::string top_name = "begin";
  bool end = true;  // closing end header
};

bytes header(uint32_t magic, uint32_t generation, const std::string &name, uint32_t length, uint32_t crc);
bytes encode(const part &p);
// The usual three blocks.
part set(uint32_t generation, const std::string &config, const std::string &product = "",
         const std::string &persist = "");

// A part in the older layout: the zlib stream of `data`, the CRC over the
// first `area` bytes (all when 0), the active marker and the end offset.
bytes legacy(const std::string &data, uint8_t active, uint32_t end_offset = 0, bool bad_crc = false);

// The store file /dev/mtdblock3 of the root, rewritten in place (so it stays
// the same file as /dev/mtd3).
void blank(size_t size = 0x60000);
void put(int index, const bytes &image, uint32_t part_size = 0x30000);
bytes read_flash();
uint32_t be32(const bytes &b, size_t offset);

// A set read from the store, as plain strings ("" for an absent block).
struct contents {
  bool ok = false;
  uint32_t generation = 0;
  std::string config, product, persist;
  bool operator==(const contents &o) const {
    return ok == o.ok && config == o.config && product == o.product && persist == o.persist;
  }
};
contents read_type(int type);
contents read_index(int index);

// Writes the /proc/mtd of the root with partition 3 of the given geometry.
void mtd_table(uint32_t size, uint32_t erase);

}  // namespace fixture
