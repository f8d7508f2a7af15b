// A test plug-in that faults in its init callback.
#include <sys/mman.h>

#include "plugin.h"

namespace {

int on_init(plugin_context *) {
  // Writing to a page without access faults like any stray pointer would.
  void *page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return -1;
  *static_cast<volatile int *>(page) = 1;
  return 0;
}

const plugin_record kRecord = {"crasher", "faults in init", 10, PLUGIN_FLAG_ALWAYS_ENABLED, on_init,
                               nullptr};

}  // namespace

extern "C" const plugin_record *get_plugin(void) { return &kRecord; }
