// Reading the flash configuration store from arbitrary flash contents: the
// input is the whole configuration partition (two parts of 4096 bytes, zero
// padded), read in the block layout and in the older layout. Nothing may
// crash, and every block read is a valid buffer of its stated length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "flash_store.h"
#include "flash_store_internal.h"
#include "jotter.h"

namespace {

constexpr size_t kPartition = 0x2000;  // two parts of 4096 bytes

std::string g_device;
volatile unsigned char g_sink;

bool setup() {
  if (getenv("DEVICE_ROOT") == nullptr) {
    char tmpl[] = "/tmp/flashfuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    setenv("DEVICE_ROOT", tmpl, 1);
  }
  std::string root = getenv("DEVICE_ROOT");
  mkdir((root + "/proc").c_str(), 0755);
  mkdir((root + "/dev").c_str(), 0755);
  FILE *f = fopen((root + "/proc/mtd").c_str(), "w");
  if (f == nullptr) abort();
  fputs("dev:    size   erasesize  name\nmtd3: 00002000 00001000 \"cfg\"\n", f);
  fclose(f);
  g_device = root + "/dev/mtdblock3";
  int fd = open(g_device.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, kPartition) != 0) abort();
  close(fd);
  unlink((root + "/dev/mtd3").c_str());
  if (link(g_device.c_str(), (root + "/dev/mtd3").c_str()) != 0) abort();
  set_level(-1);  // the readers' messages would flood the run
  check_device();
  if (cfg_part_size() != kPartition / 2) abort();
  return true;
}

void check(const blockset &s) {
  for (const blob *b : {s.config, s.product, s.persist}) {
    if (b == nullptr) continue;
    if (b->length > 0 && b->data == nullptr) abort();
    unsigned char sum = 0;  // touches every byte, so a short buffer shows
    for (uint32_t i = 0; i < b->length; ++i) sum = static_cast<unsigned char>(sum ^ b->data[i]);
    g_sink = sum;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = setup();
  (void)ready;
  unsigned char image[kPartition] = {};
  memcpy(image, data, size < kPartition ? size : kPartition);
  int fd = open(g_device.c_str(), O_RDWR);
  if (fd < 0 || pwrite(fd, image, sizeof image, 0) != static_cast<ssize_t>(sizeof image)) abort();
  for (int i = 0; i < 2; ++i) {
    blockset s{};
    read_part(i, &s);
    check(s);
    blockset_free(&s);
    flash_store::read_legacy_fd(fd, i, &s);
    check(s);
    blockset_free(&s);
  }
  for (int type : {CFG_TYPE_ACTIVE, CFG_TYPE_BACKUP}) {
    blockset s{};
    read_blockset(type, &s);
    check(s);
    blockset_free(&s);
  }
  close(fd);
  return 0;
}
