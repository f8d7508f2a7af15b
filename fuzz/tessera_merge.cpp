// The merge file of the configuration manager: any bytes as a merge file,
// applied to a small configuration, leave a store that can be dumped.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "jotter.h"
#include "merge.h"
#include "paramdb.h"

namespace {

const char kBase[] =
    "# base\nusers.1.name=admin\nusers.1.password=x\nradio.1.mode=ap\nnetconf.1.ip=192.168.1.20\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    cfg_log_level(9);  // content messages would flood the run
    set_level(0);      // and so would the syntax error lines
    return true;
  }();
  (void)quiet;

  int fd = memfd_create("merge", MFD_CLOEXEC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  cfg_ctx *ctx = cfg_create_ctx(kBase, sizeof kBase - 1);
  if (ctx == nullptr) abort();
  merge_config(ctx, path);
  close(fd);

  char *text = nullptr;
  uint32_t len = 0;
  if (cfg_dump(ctx, &text, &len) < 0 || text == nullptr) abort();
  cfg_destroy(ctx);
  free(text);
  return 0;
}
