// Pieces of the flash store shared by the block layout and the legacy
// conversion; not part of the store's interface.
#pragma once

#include "flash_store.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace flash_store {

uint32_t get_be32(const unsigned char *p);
void put_be32(unsigned char *p, uint32_t v);
// A 96-byte header with zero reserved bytes.
void make_header(unsigned char *h, uint32_t magic, uint32_t generation, const char *name, uint32_t length,
                 uint32_t crc);
std::string header_name(const unsigned char *h);
// The sanity rule: a known magic, a name, a payload length of at most P.
bool header_sane(const unsigned char *h);
bool pread_all(int fd, void *buf, size_t n, off_t offset);

// The store's device, opened and flock'ed (LOCK_SH or LOCK_EX) for the
// lifetime of the object.
class device {
 public:
  device(int flags, int lock);
  ~device();
  device(const device &) = delete;
  device &operator=(const device &) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The same operations as the interface, on a device already open and locked.
int read_heads(int fd, unsigned char *head0, unsigned char *head1, size_t n);
int read_part_fd(int fd, int index, blockset *set);
int write_part_fd(int fd, int index, blockset *set);
// Reads part index in the older layout into set->config; true when a
// configuration was read.
bool read_legacy_fd(int fd, int index, blockset *set);

}  // namespace flash_store
