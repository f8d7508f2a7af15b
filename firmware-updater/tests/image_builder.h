// Builds firmware images for tests: valid ones, and invalid ones by changing
// single fields of the parts before they are joined. Everything is plain
// bytes (std::string), big-endian where the format says so.
//
//   std::string img = fwimage::image("XS.ar7240.v2.0", {
//       fwimage::flash_record("kernel", 1, 0x100000, kernel),
//       fwimage::flash_record("rootfs", 2, 0x640000, rootfs),
//       fwimage::file_record("upgrade", fwimage::tar_of({{"post-install", script, 0755}}))});
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fwimage {

inline constexpr uint32_t kHeaderSize = 268;

void put32(std::string &s, size_t at, uint32_t v);
uint32_t get32(const std::string &s, size_t at);
uint32_t crc32(const std::string &bytes, size_t from = 0, size_t n = std::string::npos);

// The image header (magic "HALM", tag "TRUX", version text, CRC, signature
// 0); with `product` the product-file marker at offset 196.
std::string header(const std::string &version, bool product = false);
// Recomputes the header CRC after a field was changed.
void seal_header(std::string &header);

struct Record {
  std::string name;           // at most 31 bytes
  uint32_t index = 0;         // MTD index (offset 36)
  uint32_t word40 = 0;        // must be 0 or 1
  uint32_t partition_size = 0;
  std::string data;
};
// A record's bytes: header, data, CRC-32 and signature word 0.
std::string record(const Record &r);
// Recomputes a record's CRC after a field or a data byte was changed.
void seal_record(std::string &record);

// A flash record for partition `index` of the given size.
std::string flash_record(const std::string &name, uint32_t index, uint32_t partition_size,
                         const std::string &data);
// A record for /tmp: "upgrade" with a tar archive, or "/<file>" with a file.
std::string file_record(const std::string &name, const std::string &data);

// Joins a header and the elements and appends the trailer over all of it.
std::string image(const std::string &version, const std::vector<std::string> &elements, bool product = false);
// The trailer over the bytes before it.
std::string trailer(const std::string &before);
// A product-file image carrying the zlib-compressed product description.
std::string product_image(const std::string &version, const std::string &product_text);

struct TarEntry {
  std::string name;     // member name as stored
  std::string content;  // file content, or the link target when `symlink`
  int mode = 0644;
  bool symlink = false;
};
// A ustar archive of the entries, in order (written here, so that member
// names tar itself would never produce, such as "../x", can be tested).
std::string tar_of(const std::vector<TarEntry> &entries);

}  // namespace fwimage
