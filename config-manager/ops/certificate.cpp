// Installing the device certificate for the HTTPS server.
#include "certificate.h"

#include "jotter.h"
#include "mtd_index.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#ifndef TESSERA_DEFAULT_CERT
#error "TESSERA_DEFAULT_CERT (the default certificate's device path) must be set by the build"
#endif

namespace {

constexpr const char *kTarget = "/var/etc/persistent/private_key/srv_cnt.p12";
constexpr const char *kBootPartition = "FIS and config";
constexpr off_t kRecordOffset = 4096;
// The span includes the 12-byte header, so the largest certificate a record can carry is 4084
// bytes.
constexpr size_t kRecordSpan = 4096;
constexpr size_t kRecordHeader = 12;
constexpr uint32_t kRecordMagic = 0x12345678;

struct fd_owner {
  // Starts at -1 so that a failed open leaves nothing to close; every early return below relies on
  // the destructor to release the descriptor.
  int fd = -1;
  ~fd_owner() {
    if (fd >= 0) ::close(fd);
  }
};

// Each byte is widened to uint32_t before the shift, because a byte of 0x80 or more shifted by 24
// as an int would overflow it. Bytes 12 34 56 78 (hex) give 0x12345678.
uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Loops because read may deliver less than asked. End of file is a success with got below want, so
// callers must look at got as well as the result.
bool read_all(int fd, unsigned char *buf, size_t want, size_t &got) {
  got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The factory record's certificate bytes from the boot partition, or empty.
std::vector<unsigned char> factory_certificate() {
  int index = mtd_index_by_name(kBootPartition);
  if (index < 0) return {};
  char fixed[32];
  std::snprintf(fixed, sizeof fixed, "/dev/mtdblock%ld", static_cast<long>(index));
  fd_owner dev;
  dev.fd = ::open(platform::path(fixed).c_str(), O_RDONLY | O_CLOEXEC);
  if (dev.fd < 0) return {};
  if (::lseek(dev.fd, kRecordOffset, SEEK_SET) != kRecordOffset) return {};
  std::vector<unsigned char> span(kRecordSpan);
  size_t got = 0;
  // A failed read drops the bytes already counted, so the header fields below become 0 and the
  // record is refused.
  if (!read_all(dev.fd, span.data(), span.size(), got)) got = 0;

  uint32_t length = got >= kRecordHeader ? be32(&span[0]) : 0;
  uint32_t magic = got >= kRecordHeader ? be32(&span[4]) : 0;
  uint32_t crc = got >= kRecordHeader ? be32(&span[8]) : 0;
  // A record of no data holds no certificate: the default one is used.
  bool accepted = got > kRecordHeader && length > 0 && uint64_t{length} + kRecordHeader <= got &&
                  magic == kRecordMagic &&
                  ::crc32(0, span.data() + kRecordHeader, static_cast<uInt>(length)) == crc;
  // After a full read of 4096 bytes a length up to 4084 passes. The sum is formed in 64 bits: in
  // 32 bits a length of 0xFFFFFFFF plus 12 would wrap to 11 and pass the bound, and crc32 would
  // run past the buffer.
  if (accepted)
    return std::vector<unsigned char>(span.begin() + kRecordHeader, span.begin() + kRecordHeader + length);

  log_message(1, "Could not find Certificate data in boot block [%lu]\n", static_cast<unsigned long>(got));
  if (got >= kRecordHeader)
    log_message(4, "Got Sertificate info:\n\tLen: %lu\n\tMagic: %lu\n\tCRC: %lu\n",
                static_cast<unsigned long>(length), static_cast<unsigned long>(magic),
                static_cast<unsigned long>(crc));
  return {};
}

// The default certificate installed with the firmware, or empty.
std::vector<unsigned char> default_certificate() {
  fd_owner f;
  f.fd = ::open(platform::path(TESSERA_DEFAULT_CERT).c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return {};
  struct stat st;
  // The size reported here sizes the buffer, which is meaningful for a regular file only.
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  if (!read_all(f.fd, data.data(), data.size(), got)) return {};
  // Drops the zero-filled tail if the file turned out shorter than fstat reported.
  data.resize(got);
  return data;
}

int write_certificate(const std::string &path, const std::vector<unsigned char> &data) {
  // Returning before the open means that having no certificate creates no file and no directory.
  if (data.empty()) return -1;
  // The file is made only for root: never through a symbolic link, and an
  // existing (empty) file gets its mode fixed as well.
  std::string dir = path.substr(0, path.rfind('/'));
  // Creates only the last directory of the path; if its parent is missing, mkdir fails and so does
  // the installation.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  fd_owner f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (f.fd < 0) return -1;
  // The mode is set before the first data byte is written. A failure here leaves an empty file,
  // which the next run treats as not installed.
  if (::fchmod(f.fd, 0600) != 0) return -1;
  log_message(3, "Writing certificate info.\n");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(f.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A short file would be kept by every later run: leave it empty, so
      // the next run installs the certificate again.
      log_message_errno(1, "Cannot write certificate %s\n", path.c_str());
      if (::ftruncate(f.fd, 0) != 0) log_message_errno(1, "Cannot truncate certificate %s\n", path.c_str());
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

extern "C" int install_device_certificate(void) {
  const std::string target = platform::path(kTarget);
  struct stat st;
  // Only the size is tested, not the content, so a non-empty file stays whatever it holds.
  if (::stat(target.c_str(), &st) == 0 && st.st_size != 0) return 0;

  std::vector<unsigned char> cert = factory_certificate();
  // With both sources empty, write_certificate gets an empty vector and returns -1.
  if (cert.empty()) cert = default_certificate();
  return write_certificate(target, cert);
}
