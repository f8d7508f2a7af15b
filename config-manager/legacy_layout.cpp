// Conversion of a store in the older layout: each part one zlib stream behind
// a 24-byte header (big-endian numbers):
//   0 magic 0x12345678, 4 stream length L (0: no configuration), 8 CRC-32 of
//   the configuration area, 12 reserved, 16 active marker, 17 end of the
//   configuration area (unaligned; 0: the whole data), 21 reserved, 24 stream.
#include "flash_store.h"

#include "flash_store_internal.h"
#include "jotter.h"
#include "platform/paths.h"

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <vector>
#include <zlib.h>

namespace flash_store {

namespace {
constexpr size_t legacy_header_size = 24;
constexpr uLong inflate_step = 102400;
}  // namespace

// Reads legacy part index into set->config; true when a configuration was
// read. The stream may run on to the end of the second part, as far as the
// older firmware mapped the partition, but never past it.
bool read_legacy_fd(int fd, int index, blockset *set) {
  const uint64_t part = cfg_part_size();
  const uint64_t start = static_cast<uint64_t>(index) * part;
  unsigned char h[legacy_header_size];
  if (!pread_all(fd, h, sizeof h, static_cast<off_t>(start))) return false;
  uint32_t length = get_be32(h + 4);
  if (get_be32(h) != CFG_MAGIC_LEGACY || length == 0) return false;
  if (start + legacy_header_size + length > 2 * part) return false;
  std::vector<unsigned char> stream(length);
  if (!pread_all(fd, stream.data(), length, static_cast<off_t>(start + legacy_header_size))) return false;

  log_message(4, "Decompressing ...\n");
  std::vector<unsigned char> data;
  uLong capacity = length + inflate_step;
  uLongf produced = 0;
  for (;;) {
    try {
      data.assign(capacity, 0);
    } catch (const std::bad_alloc &) {
      log_message(2, "cfg_decompress: allocation failure\n");
      return false;
    }
    produced = capacity;
    int rc = uncompress(data.data(), &produced, stream.data(), length);
    if (rc == Z_OK) break;
    if (rc == Z_BUF_ERROR) {
      log_message(4, "Was not enough memory. Increasing it.\n");
      capacity += inflate_step;
      continue;
    }
    if (rc == Z_MEM_ERROR) log_message(2, "Z_MEM_ERROR\n");
    return false;
  }

  uint32_t area_end = get_be32(h + 17);
  uLong area = (area_end != 0 && area_end < produced) ? area_end : produced;
  uint32_t stored = get_be32(h + 8);
  uint32_t computed = static_cast<uint32_t>(crc32(0L, data.data(), static_cast<uInt>(area)));
  if (stored != computed) {
    log_message(4, "CRC32 does not match old(%lu) new(%lu)\n", static_cast<unsigned long>(stored),
                static_cast<unsigned long>(computed));
    return false;
  }
  size_t text = strnlen(reinterpret_cast<const char *>(data.data()), area);
  if (text == 0) return false;
  blob *config = blob_new(static_cast<uint32_t>(text));
  if (config == nullptr) return false;
  std::memcpy(config->data, data.data(), text);
  blockset_put(set, "config", config);
  return true;
}

namespace {

bool has_blocks(const blockset &s) {
  return blob_valid(s.config) || blob_valid(s.product) || blob_valid(s.persist);
}

// Gives both sets the block when only one has it, or the default file's
// content when neither has it (path null: no default).
void complete(blob *&a, blob *&b, const char *default_path) {
  if (blob_valid(a) && !blob_valid(b)) {
    blob_free(b);
    b = blob_dup(a);
  } else if (blob_valid(b) && !blob_valid(a)) {
    blob_free(a);
    a = blob_dup(b);
  } else if (!blob_valid(a) && !blob_valid(b) && default_path != nullptr) {
    std::string path = platform::path(default_path);
    blob *d = nullptr;
    if (blob_from_file(path.c_str(), &d) == 0) {
      blob_free(a);
      blob_free(b);
      a = d;
      b = blob_dup(d);
    }
  }
}

}  // namespace

}  // namespace flash_store

using namespace flash_store;

extern "C" void convert_legacy_layout(void) {
  // One exclusive lock over the whole conversion: a second program starting
  // at the same time finds the store converted when it gets the lock.
  device d(O_RDWR, LOCK_EX);
  unsigned char h0[legacy_header_size], h1[legacy_header_size];
  if (!d.ok() || read_heads(d.fd(), h0, h1, 4) != 0) {
    log_message(0, "cannot read from '/dev/mtdblock3', aborting.\n");
    return;
  }
  log_message(4, "Lock obtained\n");
  uint32_t m0 = get_be32(h0), m1 = get_be32(h1);
  if (m0 == CFG_MAGIC_TOP && m1 == CFG_MAGIC_TOP) return;

  uint32_t gen[2] = {0, 1};
  if (m0 == CFG_MAGIC_LEGACY && m1 == CFG_MAGIC_LEGACY) {
    if (read_heads(d.fd(), h0, h1, legacy_header_size) == 0 && h0[16] == 1) {
      gen[0] = 1;
      gen[1] = 0;
    }
  }

  blockset sets[2] = {};
  const uint32_t magic[2] = {m0, m1};
  bool readable[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    if (magic[i] == CFG_MAGIC_LEGACY)
      read_legacy_fd(d.fd(), i, &sets[i]);
    else if (magic[i] == CFG_MAGIC_TOP)
      read_part_fd(d.fd(), i, &sets[i]);
    readable[i] = has_blocks(sets[i]);
  }

  complete(sets[0].config, sets[1].config, "/usr/etc/system.cfg");
  complete(sets[0].product, sets[1].product, "/etc/persistent/product");
  complete(sets[0].persist, sets[1].persist, nullptr);

  for (int i = 0; i < 2; ++i) make_header(sets[i].top, CFG_MAGIC_TOP, gen[i], "begin", 0, 0);

  // The set from part 0 goes into part 1 and the other way round. The first
  // write destroys what its part held, so it goes where nothing readable is
  // lost: into an unreadable part, or else into the part of the set that
  // becomes the backup. A power cut between the two writes leaves the
  // formerly active configuration readable, and the next start converts again.
  int first;
  if (readable[0] != readable[1])
    first = readable[0] ? 1 : 0;
  else
    first = gen[0] < gen[1] ? 0 : 1;
  const int order[2] = {first, 1 - first};
  for (int target : order) {
    if (write_part_fd(d.fd(), target, &sets[1 - target]) != 0) {
      log_message(0, "cannot write blocks to config part 0\n");
      break;
    }
  }
  blockset_free(&sets[0]);
  blockset_free(&sets[1]);
}
