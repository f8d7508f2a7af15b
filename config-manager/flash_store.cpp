/*
 * Keeps a set of three compressed blocks (persist, product, config) in two equal parts of one
 * flash device or regular file, so that one part survives while the other is rewritten. Reads and
 * writes pick a part by comparing the generation numbers in the two top headers: a normal read
 * takes the newer part, and write_blockset overwrites the older one. Each public operation that
 * touches the parts opens the device through a locking guard, shared for reading and exclusive for
 * writing, and passes the descriptor to the internal functions. The part size is process-wide
 * state that check_device sets, so it has to run before other calls if the device does not have
 * the default geometry.
 */
#include "flash_store.h"

#include "flash_store_internal.h"
#include "jotter.h"
#include "platform/flash.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace flash_store {

namespace {

constexpr uint32_t default_part_size = 0x30000;
constexpr uint32_t default_erase_size = 0x10000;

// Process-wide and changed only by check_device. The part size places part 1, bounds block lengths
// and limits the image, so changing it between a write and a read makes part 1 be looked for at
// another offset.
uint32_t g_part_size = default_part_size;
uint32_t g_erase_size = default_erase_size;

// Same order as the blocks array in build_image, which pairs the two by index.
const char *const block_names[] = {"persist", "product", "config"};

}  // namespace

// Multi-byte header fields are big-endian whatever the host: bytes 00 03 00 00 give 0x30000. Each
// byte is widened to uint32_t first, because shifting a promoted int by 24 could reach its sign
// bit.
uint32_t get_be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void put_be32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// strnlen stops at the end of the field, so a name read from flash without a terminator cannot run
// into the next fields.
std::string header_name(const unsigned char *h) {
  const char *name = reinterpret_cast<const char *>(h + CFG_HEADER_NAME_OFFSET);
  return std::string(name, strnlen(name, CFG_HEADER_NAME_SIZE));
}

// Layout in bytes: magic at 0, generation at 4, name at CFG_HEADER_NAME_OFFSET, payload length at
// 88, payload CRC at 92. The buffer is cleared first, so a name cut to CFG_HEADER_NAME_SIZE - 1
// characters still ends in a zero.
void make_header(unsigned char *h, uint32_t magic, uint32_t generation, const char *name, uint32_t length,
                 uint32_t crc) {
  std::memset(h, 0, CFG_HEADER_SIZE);
  put_be32(h, magic);
  put_be32(h + 4, generation);
  std::strncpy(reinterpret_cast<char *>(h + CFG_HEADER_NAME_OFFSET), name, CFG_HEADER_NAME_SIZE - 1);
  put_be32(h + 88, length);
  put_be32(h + 92, crc);
}

// Accepts the three known magics, a non-empty name and a length no larger than a part. The length
// limit also bounds the buffer read_part_fd allocates from a header. A zeroed header fails through
// its empty name, which write_part_fd relies on to invalidate a part.
bool header_sane(const unsigned char *h) {
  uint32_t magic = get_be32(h);
  if (magic != CFG_MAGIC_TOP && magic != CFG_MAGIC_BLOCK && magic != CFG_MAGIC_END) return false;
  if (h[CFG_HEADER_NAME_OFFSET] == 0) return false;
  return get_be32(h + 88) <= g_part_size;
}

// Repeats after short reads and interrupted calls until n bytes are there. End of file counts as
// failure, so a device that is too short is reported and never yields a half-filled buffer as
// success.
bool pread_all(int fd, void *buf, size_t n, off_t offset) {
  auto p = static_cast<unsigned char *>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, offset);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
  return true;
}

// Opens the device and waits for the lock. If locking fails, the descriptor is closed again, so
// ok() also means the lock is held; errno is saved around close, which might overwrite it.
device::device(int flags, int lock) {
  fd_ = platform::flash::open(CFG_DEVICE, flags | O_CLOEXEC);
  if (fd_ < 0) return;
  int rc;
  do rc = ::flock(fd_, lock);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int saved = errno;
    ::close(fd_);
    fd_ = -1;
    errno = saved;
  }
}

device::~device() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

// Reads the first n bytes of both parts, part 1 starting at g_part_size. n may not exceed
// CFG_HEADER_SIZE, and if either read fails the whole call fails.
int read_heads(int fd, unsigned char *head0, unsigned char *head1, size_t n) {
  if (n == 0 || n > CFG_HEADER_SIZE) return -1;
  if (!pread_all(fd, head0, n, 0) || !pread_all(fd, head1, n, static_cast<off_t>(g_part_size))) return -1;
  return 0;
}

// Parts whose top header fails the sanity rule count as older than any sane
// part; among parts of the same standing the greater generation is newer, and
// on equal generations reads take part 1.
int choose_part(int fd, int type, bool for_write) {
  unsigned char h0[CFG_HEADER_SIZE], h1[CFG_HEADER_SIZE];
  if (read_heads(fd, h0, h1, CFG_HEADER_SIZE) != 0) return -1;
  bool sane0 = header_sane(h0), sane1 = header_sane(h1);
  uint32_t g0 = get_be32(h0 + 4), g1 = get_be32(h1 + 4);
  int newer, older;
  // Only one part is readable, so its generation does not matter: the damaged part is the older
  // one and the next to be overwritten.
  if (sane0 != sane1) {
    newer = sane0 ? 0 : 1;
    older = 1 - newer;
  } else if (g0 != g1) {
    // With generations 7 in part 0 and 8 in part 1, active reads take part 1, while backup reads
    // and writes take part 0. Two damaged parts are compared by these raw numbers too.
    newer = g0 > g1 ? 0 : 1;
    older = 1 - newer;
  } else {
    // Equal standing: both reads take part 1, so part 1 holds what is read
    // as active and a write must go to part 0.
    newer = 1;
    // On a zero-filled device both generations are 0, so the first write goes to part 0. That part
    // is then the only sane one, and the second write goes to part 1.
    older = for_write ? 0 : 1;
  }
  // The type plays no role for writes: even a backup set replaces the older part, which keeps the
  // newest one intact.
  if (for_write) return older;
  return type == CFG_TYPE_BACKUP ? older : newer;
}

// The greatest generation among the parts whose top header is sane (0 when
// none is).
uint32_t newest_generation(int fd, bool &any) {
  unsigned char h0[CFG_HEADER_SIZE], h1[CFG_HEADER_SIZE];
  // Set before the read, so a failed read reports no generation and is not taken for a generation
  // of 0.
  any = false;
  if (read_heads(fd, h0, h1, CFG_HEADER_SIZE) != 0) return 0;
  uint32_t best = 0;
  for (const unsigned char *h : {h0, h1}) {
    if (!header_sane(h)) continue;
    uint32_t g = get_be32(h + 4);
    if (!any || g > best) best = g;
    any = true;
  }
  return best;
}

int read_part_fd(int fd, int index, blockset *set) {
  // Frees the pointers the set holds, so the caller must pass a set that is zeroed or was filled
  // earlier, never uninitialised memory.
  blockset_free(set);
  const off_t start = static_cast<off_t>(index) * g_part_size;
  const off_t end = start + g_part_size;
  unsigned char h[CFG_HEADER_SIZE];
  if (!pread_all(fd, h, sizeof h, start)) {
    log_message_errno(0, "Error during file reading\n");
    log_message(4, "Cannot read top level header of flash part\n");
    return -1;
  }
  if (!header_sane(h)) {
    log_message(4, "Top header sanity check failed\n");
    return -1;
  }
  // Keeps the whole top header, and with it the generation, so the set can be written back later
  // with its number known.
  std::memcpy(set->top, h, sizeof h);
  off_t pos = start + CFG_HEADER_SIZE;
  // A part never reaches into the next one: what would run past its end is
  // as unreadable as a short read.
  for (;;) {
    if (pos + CFG_HEADER_SIZE > end || !pread_all(fd, h, sizeof h, pos)) {
      log_message(4, "Cannot read data block header\n");
      blockset_free(set);
      return -1;
    }
    pos += CFG_HEADER_SIZE;
    if (!header_sane(h)) {
      log_message(4, "Header sanity check failed\n");
      blockset_free(set);
      return -1;
    }
    std::string name = header_name(h);
    // The end header is the only successful way out. Blocks skipped on the way just leave their
    // slots empty, so a return of 0 does not promise that config is present.
    if (get_be32(h) == CFG_MAGIC_END || name == "end") return 0;
    uint32_t length = get_be32(h + 88);
    std::vector<unsigned char> payload(length);
    if (pos + static_cast<off_t>(length) > end || (length > 0 && !pread_all(fd, payload.data(), length, pos))) {
      log_message(4, "Cannot read block %s data\n", name.c_str());
      blockset_free(set);
      return -1;
    }
    // Moved past the payload before it is judged, so each skip below continues at the next block
    // header.
    pos += length;
    // The CRC covers the compressed bytes as stored, so damage is found before decompression. For
    // an empty block crc32 returns 0, the value build_image stores for it.
    uint32_t crc = static_cast<uint32_t>(crc32(0L, payload.data(), length));
    if (crc != get_be32(h + 92)) {
      log_message(4, "Block %s has invalid CRC, skipping\n", name.c_str());
      continue;
    }
    // Stays null for an empty block, which leaves the slot empty.
    blob *content = nullptr;
    if (length != 0) {
      blob packed{payload.data(), length};
      content = blob_uncompress(&packed);
      if (content == nullptr) {
        log_message(4, "cannot decompress block\n");
        continue;
      }
    }
    // Takes over content in either case: it is stored in the set, or freed if the name is unknown.
    if (blockset_put(set, name.c_str(), content) != 0) {
      log_message(4, "Block %s is unknown, skipping\n", name.c_str());
    }
  }
}

// Builds the part's image: top header, the blocks in their fixed order, end
// header. False when a block cannot be compressed or the set does not fit.
bool build_image(const blockset *set, std::vector<unsigned char> &image) {
  // Copies the top header as it is now, so ensure_top and any change of generation must come
  // before this call.
  image.assign(set->top, set->top + CFG_HEADER_SIZE);
  unsigned char h[CFG_HEADER_SIZE];
  const blob *blocks[] = {set->persist, set->product, set->config};
  for (size_t i = 0; i < 3; ++i) {
    // An absent block still gets a header with length 0 and CRC 0, so the image has five headers
    // whichever blocks are set.
    if (!blob_valid(blocks[i])) {
      make_header(h, CFG_MAGIC_BLOCK, 0, block_names[i], 0, 0);
      image.insert(image.end(), h, h + sizeof h);
      continue;
    }
    blob *packed = blob_compress(blocks[i]);
    if (packed == nullptr) {
      log_message(1, "Cannot compress block %s\n", block_names[i]);
      return false;
    }
    uint32_t crc = static_cast<uint32_t>(crc32(0L, packed->data, packed->length));
    make_header(h, CFG_MAGIC_BLOCK, 0, block_names[i], packed->length, crc);
    image.insert(image.end(), h, h + sizeof h);
    image.insert(image.end(), packed->data, packed->data + packed->length);
    blob_free(packed);
  }
  make_header(h, CFG_MAGIC_END, 0, "end", 0, 0);
  image.insert(image.end(), h, h + sizeof h);
  // Checked on the finished image, before anything touches flash, so a set that is too large
  // leaves the part as it was.
  if (image.size() > g_part_size) {
    log_message(1, "Block set of %zu bytes does not fit into a flash part of %u bytes\n", image.size(),
                g_part_size);
    return false;
  }
  return true;
}

// A top header that was not read from flash (or is no top header) is built
// afresh with the set's generation.
void ensure_top(blockset *set) {
  if (get_be32(set->top) == CFG_MAGIC_TOP && header_sane(set->top)) return;
  // Saved first because make_header clears the buffer. A caller may therefore set only the
  // generation in a zeroed header and still have it kept.
  uint32_t generation = get_be32(set->top + 4);
  make_header(set->top, CFG_MAGIC_TOP, generation, "begin", 0, 0);
}

// Writes the set into part index of the open, exclusively locked device:
//   1. the part's top header is cleared, so the part no longer reads as a set;
//   2. the blocks and the end header follow it;
//   3. the top header is written last.
// Each step is flushed to flash before the next begins, so a power cut leaves
// the part either unreadable (counted as the older part) or complete.
int write_part_fd(int fd, int index, blockset *set) {
  // config is the one block a set must have. Refusing here, before the first write, leaves the
  // part's present content alone.
  if (!blob_valid(set->config)) {
    log_message(4, "No config block: the set is not written\n");
    return -1;
  }
  ensure_top(set);
  std::vector<unsigned char> image;
  if (!build_image(set, image)) return -1;
  const off_t start = static_cast<off_t>(index) * g_part_size;
  static const unsigned char zero[CFG_HEADER_SIZE] = {};
  // The || chain stops at the first failure. If that happens after the clearing step, the part
  // stays without a valid top header, choose_part ranks it below a sane one, and the next write
  // goes there again.
  if (platform::flash::pwrite_all(fd, zero, sizeof zero, start) != 0 || platform::flash::fsync(fd) != 0 ||
      platform::flash::pwrite_all(fd, image.data() + CFG_HEADER_SIZE, image.size() - CFG_HEADER_SIZE,
                                  start + CFG_HEADER_SIZE) != 0 ||
      platform::flash::fsync(fd) != 0 ||
      platform::flash::pwrite_all(fd, image.data(), CFG_HEADER_SIZE, start) != 0 ||
      platform::flash::fsync(fd) != 0) {
    log_message_errno(1, "Cannot write the block set into flash part %d\n", index);
    return -1;
  }
  return 0;
}

}  // namespace flash_store

using namespace flash_store;

extern "C" {

uint32_t cfg_part_size(void) { return g_part_size; }
uint32_t cfg_erase_size(void) { return g_erase_size; }

// Takes the geometry from the MTD driver if the device is a block device of that kind; otherwise
// it treats the path as a plain file and grows it to the needed size. Problems are only logged,
// since there is no return value.
void check_device(void) {
  // Back to the defaults first, so a repeated call does not keep the geometry of an earlier probe.
  g_part_size = default_part_size;
  g_erase_size = default_erase_size;
  const std::string dev = CFG_DEVICE;
  const std::string prefix = "/dev/mtdblock";
  bool probed = false;
  // The prefix has 13 characters, so at most four may follow it. /dev/mtdblock5 becomes /dev/mtd5,
  // the character device that answers MEMGETINFO.
  if (dev.size() < 18 && dev.compare(0, prefix.size(), prefix) == 0) {
    std::string chardev = "/dev/mtd" + dev.substr(prefix.size());
    int fd = platform::flash::open(chardev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      mtd_info_user info{};
      // A zero part or erase size is refused and leaves the defaults in force.
      if (platform::flash::ioctl(fd, MEMGETINFO, &info) == 0 && info.size / 2 != 0 && info.erasesize != 0) {
        probed = true;
        log_message(4, "MTD type: %d, size: %d, eraseblock: %d\n", info.type, info.size, info.erasesize);
        if (info.size / 2 != g_part_size || info.erasesize != g_erase_size) {
          log_message(4, "cfg size: %lu erase: %lu, mtd size %u, erase: %u\n",
                      static_cast<unsigned long>(g_part_size), static_cast<unsigned long>(g_erase_size),
                      info.size, info.erasesize);
          // The device is split in half: with a size of 0x40000 each part gets 0x20000 bytes.
          g_part_size = info.size / 2;
          g_erase_size = info.erasesize;
          log_message(4, "Aligning CFG_DATA_BLOCK_SIZE to %ld bytes\n", static_cast<long>(g_part_size));
          log_message(4, "Aligning FLASH_ERASE_BLOCK_SIZE to %ld bytes\n", static_cast<long>(g_erase_size));
        }
      }
      ::close(fd);
    }
  }
  if (probed) return;

  log_message(4, "Device '%s' is not MTD device!\n", CFG_DEVICE);
  bool ok = false;
  int fd = platform::flash::open(CFG_DEVICE, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    log_message_errno(0, "Cannot open configuration file for write (%s)!!!\n", CFG_DEVICE);
  } else {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      log_message(4, "CFG device '%s' is regular file\n", CFG_DEVICE);
      // With the defaults this is 2 * (0x30000 + 0x10000) = 0x80000, or 524288 bytes: room for two
      // parts and one erase block for each.
      const long need = 2L * (static_cast<long>(g_part_size) + static_cast<long>(g_erase_size));
      ok = true;
      if (st.st_size < need) {
        log_message(4,
                    "CFG device '%s' is too small [%ld bytes]. Should be at least [%ld bytes] - trying to "
                    "increase\n",
                    CFG_DEVICE, static_cast<long>(st.st_size), need);
        // Zero bytes from the present end: what the file already holds stays.
        std::vector<unsigned char> zeros;
        try {
          zeros.assign(static_cast<size_t>(need - st.st_size), 0);
        } catch (const std::bad_alloc &) {
        }
        // The file is known to be too short here, so an empty vector can only mean that the
        // allocation failed.
        if (zeros.empty() ||
            platform::flash::pwrite_all(fd, zeros.data(), zeros.size(), static_cast<off_t>(st.st_size)) != 0 ||
            platform::flash::fsync(fd) != 0) {
          log_message(4, "CFG device '%s' size increasement failed\n", CFG_DEVICE);
          ok = false;
        }
      }
    }
    ::close(fd);
  }
  if (!ok) log_message(4, "check_device() complains ...\n");
}

// The shared lock covers both reads, so the two heads come from one moment and not from either
// side of a write.
int read_part_heads(unsigned char *head0, unsigned char *head1, size_t n) {
  device d(O_RDONLY, LOCK_SH);
  if (!d.ok()) return -1;
  return read_heads(d.fd(), head0, head1, n);
}

// The set is emptied before the index is checked, so after a failure it holds no leftovers from an
// earlier read.
int read_part(int index, blockset *set) {
  blockset_free(set);
  if (index != 0 && index != 1) return -1;
  device d(O_RDONLY, LOCK_SH);
  if (!d.ok()) {
    log_message(4, "File opening failed %s\n", CFG_DEVICE);
    return -1;
  }
  return read_part_fd(d.fd(), index, set);
}

// Writes exactly the part asked for and keeps the set's generation, so the caller decides which
// part will count as newer. write_blockset makes both choices itself.
int write_part(int index, blockset *set) {
  if (index != 0 && index != 1) return -1;
  if (!blob_valid(set->config)) return -1;
  device d(O_RDWR, LOCK_EX);
  if (!d.ok()) {
    log_message(4, "File opening failed %s\n", CFG_DEVICE);
    return -1;
  }
  return write_part_fd(d.fd(), index, set);
}

// ACTIVE and DEFAULT both read the newer part, BACKUP the older. One shared lock spans choosing
// and reading, so the chosen part cannot be replaced in between. A damaged part gives -1; the
// other one is not tried.
int read_blockset(int type, blockset *set) {
  blockset_free(set);
  if (type != CFG_TYPE_ACTIVE && type != CFG_TYPE_BACKUP && type != CFG_TYPE_DEFAULT) {
    log_message(4, "Unknown required state\n");
    return -1;
  }
  device d(O_RDONLY, LOCK_SH);
  if (!d.ok()) {
    log_message(4, "File opening failed %s\n", CFG_DEVICE);
    log_message(4, "Error during blocks reading from file in layout v2\n");
    return -1;
  }
  int index = choose_part(d.fd(), type, false);
  if (index < 0 || read_part_fd(d.fd(), index, set) != 0) {
    log_message(4, "Error during blocks reading from file in layout v2\n");
    return -1;
  }
  return 0;
}

int write_blockset(int type, blockset *set) {
  if (type != CFG_TYPE_ACTIVE && type != CFG_TYPE_BACKUP && type != CFG_TYPE_DEFAULT) {
    log_message(4, "Unknown required state\n");
    return -1;
  }
  if (!blob_valid(set->config)) {
    log_message(4, "No config block: the set is not written\n");
    return -1;
  }
  // The lock covers choosing the part and writing it, so two writers never
  // share a part and the second sees the first one's generation.
  device d(O_RDWR, LOCK_EX);
  if (!d.ok()) {
    log_message(4, "File opening failed %s\n", CFG_DEVICE);
    return -1;
  }
  int index = choose_part(d.fd(), type, true);
  if (index < 0) return -1;
  // Has to precede blockset_generation, so that the number is raised inside a valid top header.
  ensure_top(set);
  // A backup set keeps its own generation, so writing it does not by itself make it the newest.
  if (type != CFG_TYPE_BACKUP) {
    bool any = false;
    uint32_t newest = newest_generation(d.fd(), any);
    uint32_t own = blockset_generation(set);
    // One above both the flash and the set: with 7 and 8 on flash and a set carrying 3, the new
    // number is 9 and the set becomes the active one. If no part is sane, the set's own number
    // plus one is used. The caller's set is changed too.
    blockset_set_generation(set, (any && newest > own ? newest : own) + 1);
  }
  return write_part_fd(d.fd(), index, set);
}

void blockset_free(blockset *set) {
  if (set == nullptr) return;
  blob_free(set->persist);
  blob_free(set->product);
  blob_free(set->config);
  // Clears the pointers, so a second call does not free the same blobs again, and also the top
  // header with its generation.
  std::memset(set, 0, sizeof *set);
}

uint32_t blockset_generation(const blockset *set) { return get_be32(set->top + 4); }

void blockset_set_generation(blockset *set, uint32_t generation) { put_be32(set->top + 4, generation); }

// Takes ownership of b even when it fails: an unknown name frees it and returns -1. A null b
// empties the slot.
int blockset_put(blockset *set, const char *name, blob *b) {
  blob **slot = nullptr;
  if (std::strcmp(name, "config") == 0)
    slot = &set->config;
  else if (std::strcmp(name, "product") == 0)
    slot = &set->product;
  else if (std::strcmp(name, "persist") == 0)
    slot = &set->persist;
  if (slot == nullptr) {
    blob_free(b);
    return -1;
  }
  // A name that occurs twice in a part replaces the earlier block, so the last one wins and
  // nothing leaks.
  blob_free(*slot);
  *slot = b;
  return 0;
}

}  // extern "C"
