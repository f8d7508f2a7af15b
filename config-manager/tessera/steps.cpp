// Interim: only what libparamdb offers; flash and running-file steps follow.
#include "steps.h"

#include "paramdb.h"
#include "jotter.h"

namespace tessera::steps {

struct flash_set {};

void probe_flash() {}
flash_set *read_set(cfg_type) { return nullptr; }
flash_set *empty_set() { return new flash_set; }
void free_set(flash_set *set) { delete set; }
cfg_ctx *store_from_set(flash_set *) { return nullptr; }

cfg_ctx *load_file(const char *path) {
  cfg_ctx *ctx = cfg_create();
  if (!ctx) return nullptr;
  if (cfg_read_file(ctx, path) < 0) {
    log_message(1, "could not parse configuration file %s\n", path);
    cfg_destroy(ctx);
    return nullptr;
  }
  return ctx;
}
void destroy_store(cfg_ctx *store) { cfg_destroy(store); }
int merge_command(cfg_ctx **, const char *, cfg_type, flash_set *) { return -1; }
int overwrite_command(cfg_ctx **, const char *, cfg_type, flash_set *) { return -1; }
int write_command(cfg_type, flash_set *) { return -1; }
int save_running(cfg_ctx *, cfg_type) { return -1; }
int print_product(const char *) { return -1; }
int write_product(const char *) { return -1; }
int publish_product() { return -1; }
void write_serial_no() {}
int install_certificate() { return 0; }

}  // namespace tessera::steps
