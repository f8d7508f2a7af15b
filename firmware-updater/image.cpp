// The firmware image format and its verification: header, version, partition
// records, trailer, and the extraction of the records meant for /tmp.
#include "flashup.h"

#include "mtd_index.h"
#include "platform/paths.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

extern char **environ;

run_options g_options;

namespace {

bool magic_is(const unsigned char *p, const char *magic) { return std::memcmp(p, magic, 4) == 0; }

uint32_t crc32_of(const unsigned char *data, uint64_t length) {
  // zlib's crc32 takes at most 4 GiB - 1 per call; images are far smaller,
  // but the range is walked in pieces so no length is ever truncated.
  uLong crc = crc32(0L, Z_NULL, 0);
  while (length > 0) {
    uInt n = length > 0x40000000U ? 0x40000000U : static_cast<uInt>(length);
    crc = crc32(crc, data, n);
    data += n;
    length -= n;
  }
  return static_cast<uint32_t>(crc);
}

// The record's name as a terminated string (byte 35 is checked first).
const char *record_name(const unsigned char *record) { return reinterpret_cast<const char *>(record + 4); }

// The pair table of product families that accept each other's images.
struct product_pair {
  const char *first;
  const char *second;
};
constexpr product_pair kCompatible[] = {
    {"TAVO-S", "TAVO-MESH"},
    {"TAVO-BRIDGE", "ZEPA-PTP"},
};

// A component of n characters matches a name whose first n characters it is.
bool component_matches(const char *start, size_t length, const char *name) {
  return length <= std::strlen(name) && std::memcmp(start, name, length) == 0;
}

}  // namespace

uint32_t image_signature(uint32_t, const unsigned char *, uint64_t) { return 0; }

bool product_image(const unsigned char *image) {
  return std::memcmp(image + 196, kProductMarker, sizeof kProductMarker - 1) == 0;
}

// ---------------------------------------------------------------- version

int read_device_version(char *buf, size_t size) {
  if (size == 0) return -1;
  int fd = ::open(platform::path("/usr/lib/version").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do {
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < 0) return -1;
  buf[n] = '\0';
  return static_cast<int>(n);
}

bool version_product_part(const char *version, const char **start, size_t *length) {
  const char *dot = std::strchr(version, '.');
  if (dot == nullptr || dot == version) return false;
  *start = version;
  *length = static_cast<size_t>(dot - version);
  return true;
}

bool version_second_part(const char *version, const char **start, size_t *length) {
  const char *first = std::strchr(version, '.');
  if (first == nullptr) return false;
  const char *second = std::strchr(first + 1, '.');
  if (second == nullptr || second == first + 1) return false;
  *start = first + 1;
  *length = static_cast<size_t>(second - first - 1);
  return true;
}

int version_second_parts_equal(const char *device, const char *image) {
  const char *a, *b;
  size_t na, nb;
  if (!version_second_part(device, &a, &na) || !version_second_part(image, &b, &nb)) return -1;
  return na == nb && std::memcmp(a, b, na) == 0 ? 0 : -1;
}

int version_products_compatible(const char *device, const char *image) {
  const char *a, *b;
  size_t na, nb;
  if (!version_product_part(device, &a, &na) || !version_product_part(image, &b, &nb)) return -1;
  if (na == nb && std::memcmp(a, b, na) == 0) return 0;
  for (const product_pair &pair : kCompatible) {
    if (component_matches(a, na, pair.first) && component_matches(b, nb, pair.second)) return 0;
    if (component_matches(a, na, pair.second) && component_matches(b, nb, pair.first)) return 0;
  }
  return -1;
}

int check_image_version(const char *image_version) {
  char device[129];
  if (read_device_version(device, sizeof device) < 0) return -1;
  if (version_second_parts_equal(device, image_version) != 0) return -2;
  if (version_products_compatible(device, image_version) != 0) return -3;
  return 0;
}

// ---------------------------------------------------------------- elements

int check_image_header(const unsigned char *image, uint64_t length) {
  if (length < kHeaderSize) return -200;
  if (!magic_is(image, "HALM")) return -1;
  if (image[131] != 0) return -2;
  if (crc32_of(image, 260) != be32(image + 260)) return -3;
  if (be32(image + 264) != image_signature(0, image, 264)) return -4;
  if (!magic_is(image + 4, "TRUX")) return -5;
  return check_image_version(reinterpret_cast<const char *>(image + 8));
}

bool safe_record_name(const char *name) {
  if (name[0] != '/' || name[1] == '\0') return false;
  const char *c = name + 1;
  if (std::strcmp(c, ".") == 0 || std::strcmp(c, "..") == 0) return false;
  for (; *c != '\0'; ++c) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '.' ||
              *c == '_' || *c == '-';
    if (!ok) return false;
  }
  return true;
}

int check_partition_record(const unsigned char *record, uint64_t available, bool after_other) {
  if (available < kRecordHead) return -200;
  if (!magic_is(record, "PART")) return -5;
  if (record[35] != 0) return -4;
  const char *name = record_name(record);
  uint64_t data_length = be32(record + 48);

  bool flash = false;
  if (std::strcmp(name, "upgrade") != 0) {
    int index = mtd_index_by_name(name);
    if (index == -100) std::puts("unknown syntax in mtd");
    if (index >= 0 && static_cast<uint32_t>(index) == be32(record + 36)) {
      flash = true;
      long long size = mtd_size(index);
      if (size < 0 || static_cast<uint64_t>(size) != be32(record + 52)) return -1;
      // The data and their 8 trailing bytes are written to the partition:
      // they must fit it.
      if (data_length + 8 > static_cast<uint64_t>(size)) return -1;
      // The writer stops at the first non-flash record: a flash record
      // behind one would never be written.
      if (after_other) return -1;
    } else if (!safe_record_name(name)) {
      // Any other record becomes a file of /tmp: one plain name only.
      return -4;
    }
  }
  if (be32(record + 40) > 1) return -2;
  if (kRecordOverhead + data_length > available) return -201;
  if (be32(record + kRecordHead + data_length) != crc32_of(record, kRecordHead + data_length)) return -7;
  if (be32(record + kRecordHead + data_length + 4) != image_signature(0, record, 60 + data_length)) return -6;
  return flash ? 0 : 1;
}

int check_image_trailer(const unsigned char *image, uint64_t length) {
  uint64_t off = 0;
  for (;;) {
    if (off + 4 > length) return -200;
    const unsigned char *p = image + off;
    if (magic_is(p, "END.")) break;
    if (magic_is(p, "HALM")) {
      off += kHeaderSize;
    } else if (magic_is(p, "PART")) {
      if (off + kRecordHead > length) return -200;
      off += kRecordOverhead + uint64_t{be32(p + 48)};
    } else {
      std::puts("magic failed in check signature");
      return -100;
    }
    if (off > length) return -200;
  }
  if (off + kTrailerSize > length) return -200;
  if (crc32_of(image, off) != be32(image + off + 4)) return -3;
  if (be32(image + off + 8) != image_signature(0, image, off + 4)) return -2;
  return 0;
}

namespace {

// The whole element walk of a firmware image (not a product-file image).
int walk_image(const unsigned char *image, uint64_t length) {
  uint64_t off = 0;
  int flash_records = 0;
  bool after_other = false;
  for (;;) {
    if (off + 4 > length) return -200;
    const unsigned char *p = image + off;
    if (magic_is(p, "END.")) {
      if (flash_records >= 2) return 0;
      std::puts("Update file check failed");
      std::puts("Not found kernel or ramdisk partitions");
      return -99;
    }
    if (magic_is(p, "HALM")) {
      off += kHeaderSize;
    } else if (magic_is(p, "PART")) {
      int r = check_partition_record(p, length - off, after_other);
      if (r < 0) return -1;
      if (r == 0) ++flash_records;
      if (r == 1) after_other = true;
      off += kRecordOverhead + uint64_t{be32(p + 48)};
    } else {
      std::puts("magic failed in check image");
      return -100;
    }
    if (off >= length) return -200;
  }
}

// The product-file image's one record must lie inside the image, and the
// image must end in a valid trailer.
int check_product_image(const unsigned char *image, uint64_t length) {
  if (length < kHeaderSize + kRecordHead) return -200;
  int32_t data_length = static_cast<int32_t>(be32(image + 316));
  if (data_length < 0 || kHeaderSize + kRecordOverhead + uint64_t(data_length) > length) return -200;
  return check_image_trailer(image, length) != 0 ? -2 : 0;
}

// Extracts every non-flash record, in image order, once the image has passed
// its whole check.
int extract_records(const unsigned char *image, uint64_t length) {
  uint64_t off = 0;
  while (off + 4 <= length && !magic_is(image + off, "END.")) {
    const unsigned char *p = image + off;
    if (magic_is(p, "HALM")) {
      off += kHeaderSize;
      continue;
    }
    uint64_t data_length = be32(p + 48);
    const char *name = record_name(p);
    bool flash = false;
    if (std::strcmp(name, "upgrade") != 0) {
      int index = mtd_index_by_name(name);
      flash = index >= 0 && static_cast<uint32_t>(index) == be32(p + 36);
    }
    if (!flash && extract_record(p, data_length, name) != 0) return -1;
    off += kRecordOverhead + data_length;
  }
  return 0;
}

// Feeds the archive to tar, extracting into dir.
int untar_into(const std::string &dir, const unsigned char *data, uint64_t length) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  std::string tar = platform::path("/bin/tar");
  std::vector<std::string> argv = {tar, "-C", dir, "-xf", "-"};
  std::vector<char *> cargv;
  for (auto &a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[0], 0);
  pid_t pid;
  int rc = posix_spawn(&pid, tar.c_str(), &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[0]);
  if (rc != 0) {
    ::close(pipefd[1]);
    return -1;
  }
  // tar may stop reading early: a write to the closed pipe must fail, not
  // end the updater.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  bool written = true;
  while (length > 0) {
    size_t n = length > 65536 ? 65536 : static_cast<size_t>(length);
    ssize_t w = ::write(pipefd[1], data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      written = false;
      break;
    }
    data += w;
    length -= static_cast<uint64_t>(w);
  }
  ::close(pipefd[1]);
  sigaction(SIGPIPE, &saved, nullptr);
  int status;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return written && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

}  // namespace

int extract_record(const unsigned char *record, uint64_t length, const char *name) {
  const unsigned char *data = record + kRecordHead;
  std::string tmp = platform::path("/tmp");
  if (std::strcmp(name, "upgrade") == 0) {
    // The archive is unpacked into a fresh private directory first, then its
    // top-level entries are moved into /tmp: what tar writes cannot follow a
    // link planted in /tmp, and tar itself keeps members inside its
    // directory (no absolute names, no "..", links out made harmless).
    std::string dir = tmp + "/.flashup-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return -1;
    int rc = untar_into(dir, data, length);
    if (rc == 0) {
      std::error_code ec;
      for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string target = tmp + "/" + entry.path().filename().string();
        if (::rename(entry.path().c_str(), target.c_str()) != 0) {
          std::fprintf(stderr, "cannot move %s into /tmp: %s\n", entry.path().filename().c_str(),
                       std::strerror(errno));
          rc = -1;
        }
      }
      if (ec) rc = -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return rc;
  }
  if (!safe_record_name(name)) return -1;
  std::string path = tmp + name;
  // Created anew: whatever was at the name (a file or a planted link) goes.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = true;
  while (length > 0) {
    ssize_t w = ::write(fd, data, length > 65536 ? 65536 : static_cast<size_t>(length));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;
      break;
    }
    data += w;
    length -= static_cast<uint64_t>(w);
  }
  if (::close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

int check_image_file(const char *path) {
  if (mtd_index_by_name(kFisPartition) < 0) {
    std::fprintf(stderr, "'%s' partition not found, upgrade aborted.\n", kFisPartition);
    std::fflush(stderr);
    return -1;
  }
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

  int result;
  if (check_image_header(image, length) != 0) {
    result = -3;
  } else if (product_image(image)) {
    result = check_product_image(image, length);
    if (result == 0 && g_options.install) {
      g_options.install = false;
      g_options.write = true;
    }
  } else {
    result = walk_image(image, length);
    if (result == -99 || result == -100) {
      ::munmap(map, length);
      return result;
    }
    if (result == 0 && check_image_trailer(image, length) != 0) result = -2;
    // The records for /tmp are written only once the whole image is known
    // to be good.
    if (result == 0 && g_options.install && extract_records(image, length) != 0) result = -1;
  }
  ::munmap(map, length);
  if (result < 0) {
    std::printf("Update file check failed (%d)\n", result);
    std::fflush(stdout);
    return result;
  }
  return 0;
}
