// The flash writer: each flash record of a checked image into its partition
// in 128 KiB pieces, the boot loader's directory checksum after it, and the
// product description of a product-file image through the configuration
// manager.
#include "flashup.h"

#include "blob.h"
#include "mtd_index.h"
#include "platform/flash.h"
#include "platform/paths.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Writes an image file to flash partitions, or unpacks its product block and hands it to a tool.
// write_image_file maps the file, checks the header and takes one of two paths: a product image
// goes through write_product_file, other images are walked record by record. A flash record that
// passes its check goes to write_partition, which unlocks the partition, maps and syncs it piece
// by piece, has update_fis_checksum refresh the directory entry and locks it again. Partition
// sizes come from the character device through ioctl, while data goes through the block device.
std::string block_device(int index) { return "/dev/mtdblock" + std::to_string(index); }
std::string char_device(int index) { return "/dev/mtd" + std::to_string(index); }

void report_errno(const std::string &device) {
  int e = errno;
  std::printf("[%s] %d: %s\n", device.c_str(), e, std::strerror(e));
}

void report_mmap(const std::string &device) {
  int e = errno;
  std::printf("[%s] mmap(): %d: %s\n", device.c_str(), e, std::strerror(e));
}

// The boot loader's CRC-32 table (reflected polynomial 0xEDB88320).
const std::array<uint32_t, 256> &plain_table() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Index 128 shows the steps: seven shifts bring it down to 1, and the eighth shifts out that
      // bit and leaves 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// The directory holds its words big-endian whatever the host's order: 0x12345678 is stored as 12
// 34 56 78.
void put_be32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Writes one piece of a partition through a shared mapping of its block
// device; 0, -100 (open), -102 (mapping or write-back).
int write_piece(const std::string &device, const unsigned char *data, uint32_t length, uint32_t offset) {
  int fd = platform::flash::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    report_errno(device);
    return -100;
  }
  // mmap wants an offset on a page boundary, which holds because the caller steps by kWriteUnit,
  // 128 KiB. A length of 0 would fail here, and the caller's loop does not produce one.
  void *map = platform::flash::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                    static_cast<off_t>(offset));
  if (map == MAP_FAILED) {
    report_mmap(device);
    ::close(fd);
    return -102;
  }
  ::close(fd);
  std::memcpy(map, data, length);
  int rc = 0;
  // MS_SYNC waits for the write-back, so a device error surfaces here and not after the piece has
  // been reported as written.
  if (platform::flash::msync(map, length, MS_SYNC) != 0) {
    int e = errno;
    std::printf("[%s] msync(): %d: %s\n", device.c_str(), e, std::strerror(e));
    rc = -102;
  }
  platform::flash::munmap(map, length);
  return rc;
}

}  // namespace

// The result can be passed back in as crc to continue over further data, because nothing is
// inverted at the start or end. A crc of 0 starts a new sum.
uint32_t crc32_plain(uint32_t crc, const unsigned char *data, size_t length) {
  const auto &table = plain_table();
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// The wide return type holds a full 32-bit size as well as -1, which covers both a failed open and
// a failed ioctl.
long long mtd_size(int index) {
  int fd = platform::flash::open(char_device(index).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  mtd_info_user info{};
  int rc = platform::flash::ioctl(fd, MEMGETINFO, &info);
  ::close(fd);
  return rc == 0 ? static_cast<long long>(info.size) : -1;
}

void flash_lock(int index, int lock) {
  int fd = platform::flash::open(char_device(index).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::puts("flash_lock: open failed!");
    return;
  }
  mtd_info_user info{};
  if (platform::flash::ioctl(fd, MEMGETINFO, &info) == 0) {
    // The range is one erase block from offset 0; with 64 KiB blocks its length is 0x10000.
    erase_info_user range{0, info.erasesize};
    int rc = platform::flash::ioctl(fd, lock ? MEMLOCK : MEMUNLOCK, &range);
    if (rc != 0) std::printf("%slock failed!(%d)\n", lock ? "" : "un", rc);
  }
  ::close(fd);
}

// Finds the entry called name in the directory, computes the checksum over the partition's data
// and stores it in the entry. index picks the partition that is read and name the entry that is
// changed, so the caller must pass a matching pair. An entry that is not found gives -97.
int update_fis_checksum(int index, const char *name) {
  int fis = mtd_index_by_name(kFisPartition);
  if (fis < 0) return -1;
  std::string fis_device = block_device(fis);
  int fd = platform::flash::open(fis_device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    report_errno(fis_device);
    return -99;
  }
  // A directory partition of exactly 131072 bytes has its directory at 0; one of 0x40000 bytes has
  // it at 131072.
  off_t dir_offset = mtd_size(fis) > kWriteUnit ? kWriteUnit : 0;
  constexpr size_t dir_size = kFisEntries * kFisEntrySize;
  void *map = platform::flash::mmap(nullptr, dir_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, dir_offset);
  if (map == MAP_FAILED) {
    report_mmap(fis_device);
    ::close(fd);
    return -98;
  }
  ::close(fd);
  auto *dir = static_cast<unsigned char *>(map);

  unsigned char *entry = nullptr;
  for (uint32_t i = 0; i < kFisEntries; ++i) {
    unsigned char *e = dir + i * kFisEntrySize;
    if (e[0] == 0xFF) continue;
    // The name field may fill its 16 bytes with no zero at the end, so the copy has a 17th byte
    // for one.
    char entry_name[17];
    std::memcpy(entry_name, e, 16);
    entry_name[16] = '\0';
    if (strcasecmp(entry_name, name) == 0) {
      entry = e;
      break;
    }
  }
  if (entry == nullptr) {
    std::printf("[%s]: not found in FIS directory.\n", name);
    platform::flash::munmap(map, dir_size);
    return -97;
  }

  std::string device = block_device(index);
  uint32_t data_length = be32(entry + 32);
  long long partition = mtd_size(index);
  // The negative size must be ruled out before the cast, since -1 would become a huge number and
  // let a wrong length through. Reading a mapping past the end of the device would raise SIGBUS in
  // the checksum loop.
  if (data_length == 0 || partition < 0 || data_length > static_cast<unsigned long long>(partition)) {
    // A directory that does not fit its partition is left alone.
    std::printf("[%s]: data length %u does not fit its partition.\n", name, data_length);
    platform::flash::munmap(map, dir_size);
    return -102;
  }
  int pfd = platform::flash::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (pfd < 0) {
    report_errno(device);
    platform::flash::munmap(map, dir_size);
    return -100;
  }
  void *data = ::mmap(nullptr, data_length, PROT_READ, MAP_SHARED, pfd, 0);
  if (data == MAP_FAILED) {
    report_mmap(device);
    ::close(pfd);
    platform::flash::munmap(map, dir_size);
    return -102;
  }
  ::close(pfd);
  uint32_t checksum = crc32_plain(0, static_cast<const unsigned char *>(data), data_length);
  std::printf("Updating checksum for <%s>: %lx\n", name, static_cast<unsigned long>(checksum));
  put_be32(entry + 252, checksum);
  ::munmap(data, data_length);

  int rc = 0;
  if (platform::flash::msync(map, dir_size, MS_SYNC) != 0) {
    std::printf("msync(2) failed: %s\n", std::strerror(errno));
    rc = -98;  // the checksum did not reach the flash
  }
  platform::flash::munmap(map, dir_size);
  return rc;
}

// Returns the result of the pieces alone. A checksum that cannot be updated prints a warning, and
// the write still counts as done.
int write_partition(const unsigned char *data, uint32_t length, int index, const char *name) {
  std::string device = block_device(index);
  // The partition stays writable only while it is written: unlocked first,
  // locked again whatever happens.
  flash_lock(index, 0);
  int rc = 0;
  // off is 64 bits wide so that adding kWriteUnit cannot wrap for a length close to 4 GiB, which
  // would keep the loop running.
  for (uint64_t off = 0; off < length; off += kWriteUnit) {
    uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(kWriteUnit, length - off));
    rc = write_piece(device, data + off, piece, static_cast<uint32_t>(off));
    if (rc != 0) break;
    std::printf(".");
    std::fflush(stdout);
  }
  if (rc == 0) {
    std::printf("\n");
    if (update_fis_checksum(index, name) != 0) std::puts("Warning: unable to update RedBoot image checksum.");
    ::sync();
  }
  flash_lock(index, 1);
  return rc;
}

namespace {

// zlib's inflate into a buffer of twice the input, grown by 4096 bytes while
// the output does not fit.
blob *uncompress_product(const unsigned char *data, uint32_t length) {
  uint64_t start = uint64_t{length} * 2;
  // A length of 0x80000000 doubles to 0x100000000, one past what the 32-bit size given to blob_new
  // can hold, and is refused.
  if (start == 0 || start > UINT32_MAX) return nullptr;
  blob *out = blob_new(static_cast<uint32_t>(start));
  if (out == nullptr) return nullptr;
  for (;;) {
    uLongf dlen = out->length;
    int rc = uncompress(out->data, &dlen, data, length);
    if (rc == Z_OK) {
      out->length = static_cast<uint32_t>(dlen);
      return out;
    }
    // An input of 100 bytes is tried with room for 200, 4296 and 8392 bytes in turn, from the
    // start of the input each time.
    if (rc == Z_BUF_ERROR && out->length <= UINT32_MAX - 4096 && blob_grow(out, 4096) == 0) continue;
    if (rc == Z_BUF_ERROR) std::fputs("Z_BUF_ERROR: can't not realloc.\n", stderr);
    if (rc == Z_MEM_ERROR) std::fputs("Z_MEM_ERROR\n", stderr);
    if (rc == Z_DATA_ERROR) std::fputs("Z_DATA_ERROR\n", stderr);
    blob_free(out);
    return nullptr;
  }
}

}  // namespace

int write_product_file(const unsigned char *data, uint32_t length) {
  blob *product = uncompress_product(data, length);
  if (product == nullptr) {
    std::fputs("cannot uncompress.\n", stderr);
    return -1;
  }
  std::string path = platform::path("/tmp/product");
  FILE *f = std::fopen(path.c_str(), "w+");
  if (f == nullptr) {
    std::fputs("cannot create temp file.\n", stderr);
    blob_free(product);
    return -1;
  }
  const size_t want = product->length;
  size_t n = std::fwrite(product->data, 1, want, f);
  blob_free(product);
  // fwrite may just fill the stream's buffer, so a full disk can show up first at fflush or
  // fclose; each result is checked before the tool is started on the file.
  if (n != want || std::fflush(f) != 0) {
    std::fputs("cannot write to temp file.\n", stderr);
    std::fclose(f);
    return -1;
  }
  if (std::fclose(f) != 0) {
    std::fputs("cannot write to temp file.\n", stderr);
    return -1;
  }
  std::fflush(stdout);
  // The configuration manager stores the product block; only its success
  // counts as a written product file.
  int status = spawn_and_wait({platform::path("/sbin/tessera"), "-z", path});
  return status == 0 ? 0 : -1;
}

int write_image_file(const char *path) {
  std::string file = platform::path(path);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(file.c_str());
    return -100;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -101;
  }
  uint64_t length = static_cast<uint64_t>(st.st_size);
  void *map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::perror(file.c_str());
    ::close(fd);
    return -102;
  }
  ::close(fd);
  const auto *image = static_cast<const unsigned char *>(map);

  int result = 0;
  if (check_image_header(image, length) != 0) {
    result = -3;
  } else if (product_image(image)) {
    // The product record: its bounds and the trailer are checked before
    // anything is applied.
    int32_t data_length = length >= kHeaderSize + kRecordHead ? static_cast<int32_t>(be32(image + 316)) : -1;
    // A file too short for the header and record head gives -1, and a length field with its top
    // bit set turns negative as an int32_t, so both end here with the zero case.
    if (data_length < 1) {
      std::puts("Product file size is zero!");
      result = -666;
    } else if (kHeaderSize + kRecordOverhead + uint64_t(data_length) > length) {
      result = -200;
    } else if (check_image_trailer(image, length) != 0) {
      result = -2;
    } else if (write_product_file(image + 324, static_cast<uint32_t>(data_length)) != 0) {
      std::puts("Product file write failed");
      result = -1;
    }
  } else {
    uint64_t off = 0;
    bool at_end = false;
    while (result == 0) {
      if (off + 4 > length) {
        result = -200;
        break;
      }
      const unsigned char *p = image + off;
      if (std::memcmp(p, "END.", 4) == 0) {
        at_end = true;
        break;
      }
      if (std::memcmp(p, "HALM", 4) == 0) {
        off += kHeaderSize;
        if (off >= length) result = -200;
      } else if (std::memcmp(p, "PART", 4) == 0) {
        if (check_partition_record(p, length - off) != 0) {
          result = -1;
          break;
        }
        uint32_t data_length = be32(p + 48);
        off += kRecordOverhead + uint64_t{data_length};
        // Equality is refused too: another record or the END. mark has to follow. The check stands
        // before the write, so a record running past the end of the file is not written.
        if (off >= length) {
          result = -200;
          break;
        }
        const char *name = reinterpret_cast<const char *>(p + 4);
        std::fprintf(stderr, "*** Writing <%s> to flash memory ***\n", name);
        std::fflush(stderr);
        // p still points at the record although off has moved on. The extra 8 bytes are the CRC
        // and signature words behind the data, which go to flash with it.
        if (write_partition(p + kRecordHead, data_length + 8, static_cast<int>(be32(p + 36)), name) != 0) {
          std::fputs("!!!!!!! FAILED !!!!!!!!\n", stderr);
          std::fflush(stderr);
        }
      } else {
        std::puts("magic failed");
        ::munmap(map, length);
        return -100;
      }
    }
    if (at_end && check_image_trailer(image, length) != 0) result = -2;
  }
  ::munmap(map, length);
  if (result != 0) std::printf("Update file write failed (%d)\n", result);
  std::fflush(stdout);
  return result;
}
