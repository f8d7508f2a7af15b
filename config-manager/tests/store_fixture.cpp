/*
 * Gives the store tests a staged device root and the means to write flash images by hand and read
 * them back. An environment registered during static initialization creates the root and sets
 * DEVICE_ROOT before the first test runs. Images are made in memory from a description, then laid
 * into the store file, which has to be blanked or otherwise present first. Reading goes through
 * the store's own functions, and the result is copied into plain strings before the block set is
 * freed.
 */
#include "store_fixture.h"

#include "jotter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

namespace fixture {

namespace {

// Null until the environment is set up, so root() must not be called from static initializers or
// while test parameters are being built.
harness::StagedRoot *g_root = nullptr;

class RootEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_root = new harness::StagedRoot();
    ::setenv("DEVICE_ROOT", g_root->path().c_str(), 1);
    set_level(4);
  }
  void TearDown() override {
    delete g_root;
    g_root = nullptr;
  }
};

// googletest takes ownership of the environment; the variable exists only to make the registration
// run before main.
[[maybe_unused]] testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new RootEnvironment);

// Stores the high byte first, one byte at a time, so an odd offset such as 17 in legacy() works
// too. The caller provides four bytes of room.
void put32(bytes &b, size_t at, uint32_t v) {
  b[at] = static_cast<unsigned char>(v >> 24);
  b[at + 1] = static_cast<unsigned char>(v >> 16);
  b[at + 2] = static_cast<unsigned char>(v >> 8);
  b[at + 3] = static_cast<unsigned char>(v);
}

bytes deflate(const std::string &s) {
  // compressBound gives the worst case; compress2 then puts the real length in n, and the buffer
  // is cut to it.
  uLongf n = compressBound(s.size());
  bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, reinterpret_cast<const Bytef *>(s.data()), s.size(), 9), Z_OK);
  out.resize(n);
  return out;
}

std::string str(const blob *b) {
  if (!blob_valid(b)) return "";
  return std::string(reinterpret_cast<const char *>(b->data), b->length);
}

// Takes over the set: the strings are copied out first, then it is freed, also after a failed
// read.
contents to_contents(int rc, blockset &s) {
  contents c;
  c.ok = rc == 0;
  c.generation = blockset_generation(&s);
  c.config = str(s.config);
  c.product = str(s.product);
  c.persist = str(s.persist);
  blockset_free(&s);
  return c;
}

std::string store_path() { return root() / "/dev/mtdblock3"; }

}  // namespace

const harness::StagedRoot &root() { return *g_root; }

bytes header(uint32_t magic, uint32_t generation, const std::string &name, uint32_t length, uint32_t crc) {
  bytes h(96, 0);
  put32(h, 0, magic);
  put32(h, 4, generation);
  // The name field is 16 bytes, 72 to 87. Longer names are cut, and one of exactly 16 has no
  // terminating zero.
  std::memcpy(h.data() + 72, name.data(), std::min<size_t>(name.size(), 16));
  put32(h, 88, length);
  put32(h, 92, crc);
  return h;
}

bytes encode(const part &p) {
  bytes out = header(p.top_magic, p.generation, p.top_name, 0, 0);
  for (const block &b : p.blocks) {
    bytes payload = b.content.empty() ? bytes() : deflate(b.content);
    // The CRC covers the compressed payload, not the text. An empty block has no payload and CRC
    // 0.
    uint32_t crc = payload.empty() ? 0 : static_cast<uint32_t>(crc32(0L, payload.data(), payload.size()));
    if (b.bad_crc) crc ^= 0x5a5a5a5a;
    bytes h = header(b.magic, 0, b.name, static_cast<uint32_t>(payload.size()), crc);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
  }
  if (p.end) {
    bytes h = header(CFG_MAGIC_END, 0, "end", 0, 0);
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

part set(uint32_t generation, const std::string &config, const std::string &product, const std::string &persist) {
  part p;
  p.generation = generation;
  p.blocks = {{"persist", persist}, {"product", product}, {"config", config}};
  return p;
}

bytes legacy(const std::string &data, uint8_t active, uint32_t end_offset, bool bad_crc) {
  bytes stream = deflate(data);
  // Here the CRC covers the uncompressed data. For 100 bytes, an end offset of 10 checks the first
  // 10, while 0 or 100 checks them all.
  size_t area = (end_offset != 0 && end_offset < data.size()) ? end_offset : data.size();
  uint32_t crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(data.data()), area));
  if (bad_crc) crc ^= 1;
  bytes out(24, 0);
  put32(out, 0, CFG_MAGIC_LEGACY);
  put32(out, 4, static_cast<uint32_t>(stream.size()));
  put32(out, 8, crc);
  out[16] = active;
  put32(out, 17, end_offset);  // unaligned, as the older firmware stored it
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

void blank(size_t size) {
  int fd = ::open(store_path().c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Cutting to zero first makes the extended file read as zeros throughout, with no bytes left
  // from an earlier image.
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

void put(int index, const bytes &image, uint32_t part_size) {
  int fd = ::open(store_path().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The image must fit in part_size, or it runs into the next part.
  ASSERT_EQ(::pwrite(fd, image.data(), image.size(), static_cast<off_t>(index) * part_size),
            static_cast<ssize_t>(image.size()));
  ::close(fd);
}

bytes read_flash() {
  std::string s = harness::read_file(store_path());
  return bytes(s.begin(), s.end());
}

uint32_t be32(const bytes &b, size_t o) {
  // Each byte is widened before the shift; as a plain int, 0x80 or more would reach the sign bit.
  return (uint32_t{b[o]} << 24) | (uint32_t{b[o + 1]} << 16) | (uint32_t{b[o + 2]} << 8) | uint32_t{b[o + 3]};
}

contents read_type(int type) {
  blockset s{};
  int rc = read_blockset(type, &s);
  return to_contents(rc, s);
}

// Picks a part by position, whichever type it currently serves as.
contents read_index(int index) {
  blockset s{};
  int rc = read_part(index, &s);
  return to_contents(rc, s);
}

void mtd_table(uint32_t size, uint32_t erase) {
  char line[128];
  // The sizes are bare hexadecimal, so 0x60000 is written as 00060000.
  std::snprintf(line, sizeof line, "mtd3: %08x %08x \"cfg\"\n", size, erase);
  root().write("/proc/mtd", std::string("dev:    size   erasesize  name\n"
                                        "mtd0: 00030000 00010000 \"RedBoot\"\n"
                                        "mtd2: 00020000 00010000 \"FIS and config\"\n") +
                                line);
}

}  // namespace fixture
