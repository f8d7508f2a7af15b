/*
 * Assembles firmware images in memory as byte strings: a header, then the records, then a trailer
 * whose CRC covers everything before it. Each part is laid out with zero bytes, its fields are
 * filled in, and its checksum is stored last, so a later change needs the matching seal function
 * or a new trailer. Product images reuse the same path with a compressed text as their one record,
 * and tar archives are built separately to serve as record data.
 */
#include "image_builder.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <zlib.h>

namespace fwimage {

void put32(std::string &s, size_t at, uint32_t v) {
  s[at] = static_cast<char>(v >> 24);
  s[at + 1] = static_cast<char>(v >> 16);
  s[at + 2] = static_cast<char>(v >> 8);
  s[at + 3] = static_cast<char>(v);
}

uint32_t get32(const std::string &s, size_t at) {
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
  // bits.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

uint32_t crc32(const std::string &bytes, size_t from, size_t n) {
  if (n == std::string::npos) n = bytes.size() - from;
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef *>(bytes.data() + from), static_cast<uInt>(n)));
}

std::string header(const std::string &version, bool product) {
  std::string h(kHeaderSize, '\0');
  std::memcpy(h.data(), "HALM", 4);
  std::memcpy(h.data() + 4, "TRUX", 4);
  // The text is cut at 123 bytes, so the byte at offset 131 stays zero and ends it.
  std::memcpy(h.data() + 8, version.data(), std::min<size_t>(version.size(), 123));
  if (product) std::memcpy(h.data() + 196, "FW_PRODUCT_FILE_IMAGE", 21);
  seal_header(h);
  return h;
}

void seal_header(std::string &h) { put32(h, 260, crc32(h, 0, 260)); }

std::string record(const Record &r) {
  std::string s(56, '\0');
  std::memcpy(s.data(), "PART", 4);
  std::memcpy(s.data() + 4, r.name.data(), std::min<size_t>(r.name.size(), 32));
  put32(s, 36, r.index);
  put32(s, 40, r.word40);
  put32(s, 48, static_cast<uint32_t>(r.data.size()));
  put32(s, 52, r.partition_size);
  s += r.data;
  s.append(8, '\0');
  seal_record(s);
  return s;
}

void seal_record(std::string &s) {
  // The length is read from the bytes, not taken from the string's size. It must be true to the
  // data, as it decides where the CRC is written.
  size_t data_length = get32(s, 48);
  put32(s, 56 + data_length, crc32(s, 0, 56 + data_length));
}

std::string flash_record(const std::string &name, uint32_t index, uint32_t partition_size,
                         const std::string &data) {
  return record({name, index, 0, partition_size, data});
}

std::string file_record(const std::string &name, const std::string &data) {
  return record({name, 0, 0, 0, data});
}

std::string trailer(const std::string &before) {
  std::string t(12, '\0');
  std::memcpy(t.data(), "END.", 4);
  put32(t, 4, crc32(before));
  return t;
}

std::string image(const std::string &version, const std::vector<std::string> &elements, bool product) {
  std::string s = header(version, product);
  for (const auto &e : elements) s += e;
  return s + trailer(s);
}

std::string product_image(const std::string &version, const std::string &product_text) {
  // compressBound gives the worst-case size; compress2 then sets n to the length really used.
  uLongf n = compressBound(product_text.size());
  std::string z(n, '\0');
  if (compress2(reinterpret_cast<Bytef *>(z.data()), &n, reinterpret_cast<const Bytef *>(product_text.data()),
                product_text.size(), 9) != Z_OK)
    throw std::runtime_error("compress2 failed");
  z.resize(n);
  return image(version, {file_record("product", z)}, true);
}

std::string tar_of(const std::vector<TarEntry> &entries) {
  std::string out;
  for (const auto &e : entries) {
    std::string h(512, '\0');
    std::memcpy(h.data(), e.name.data(), std::min<size_t>(e.name.size(), 100));
    std::snprintf(h.data() + 100, 8, "%07o", e.mode);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011o", e.symlink ? 0U : static_cast<unsigned>(e.content.size()));
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    bool dir = !e.name.empty() && e.name.back() == '/';
    h[156] = e.symlink ? '2' : dir ? '5' : '0';
    if (e.symlink) std::memcpy(h.data() + 157, e.content.data(), std::min<size_t>(e.content.size(), 100));
    std::memcpy(h.data() + 257, "ustar", 6);
    std::memcpy(h.data() + 263, "00", 2);
    // The tar checksum is defined with its own field counted as eight spaces, so they go in before
    // the sum.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    out += h;
    if (!e.symlink) {
      out += e.content;
      // Pads the content to whole 512-byte blocks: 10 bytes get 502 zeros, 512 bytes get none.
      out.append((512 - e.content.size() % 512) % 512, '\0');
    }
  }
  // Two zero blocks mark the end of a tar archive.
  out.append(1024, '\0');
  return out;
}

}  // namespace fwimage
