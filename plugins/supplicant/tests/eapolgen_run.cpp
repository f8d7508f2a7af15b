// Runs the built supplicant plug-in the way the configuration manager does:
//   eapolgen_run MODULE CONFIG
// loads MODULE, takes its record through get_plugin, builds a store from the
// configuration text in CONFIG and calls init and run with it. The plug-in's
// log reaches standard error. Exit status: 0 when both callbacks returned 0,
// 1 when one did not, 2 when the module or the configuration could not be
// used.
#include <dlfcn.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>

#include "paramdb.h"
#include "plugin.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MODULE CONFIG\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string config = text.str();

  void *handle = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 2;
  }
  auto get = reinterpret_cast<const plugin_record *(*)()>(dlsym(handle, "get_plugin"));
  const plugin_record *record = get != nullptr ? get() : nullptr;
  cfg_ctx *cfg = cfg_create_ctx(config.data(), config.size());
  if (record == nullptr || record->init == nullptr || record->run == nullptr || cfg == nullptr) {
    fprintf(stderr, "no usable record or configuration\n");
    return 2;
  }
  plugin_context ctx{cfg};
  int status = 0;
  if (record->init(&ctx) != 0) status = 1;
  if (record->run(&ctx) != 0) status = 1;
  cfg_destroy_ctx(cfg);
  dlclose(handle);
  return status;
}
