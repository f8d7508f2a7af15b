// The boot loader's FIS directory scan on arbitrary directory contents: the
// input is the first 2048 bytes of "FIS and config"; the kernel partition's
// checksum is updated from whatever entry names it, with any data length.
#include "flashup.h"
#include "flashup_fuzz_root.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &root = flashup_fuzz_root();
  unsigned char dir[2048];
  std::memset(dir, 0xff, sizeof dir);
  std::memcpy(dir, data, size < sizeof dir ? size : sizeof dir);
  int fd = open((root + "/dev/mtdblock4").c_str(), O_WRONLY);
  if (fd < 0 || pwrite(fd, dir, sizeof dir, 0) != static_cast<ssize_t>(sizeof dir)) abort();
  close(fd);
  update_fis_checksum(1, "kernel");
  update_fis_checksum(2, "ROOTFS");
  return 0;
}
