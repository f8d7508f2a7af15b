// The dispatcher's steps on the flash store and the running configuration.
#include "steps.h"

#include <string>

#include "blob.h"
#include "certificate.h"
#include "flash_store.h"
#include "jotter.h"
#include "paramdb.h"
#include "platform/paths.h"
#include "product.h"
#include "running_config.h"

namespace tessera::steps {

struct flash_set {
  // The braces zero the set, so blockset_free can run on it even when nothing was read into it.
  blockset set{};
};

namespace {

int type_number(cfg_type type) { return static_cast<int>(type); }

}  // namespace

void probe_flash() {
  check_device();
  convert_legacy_layout();
}

// The caller owns the result and gives it back through free_set. On failure, whatever the read had
// already put in the set is released before the wrapper itself.
flash_set *read_set(cfg_type type) {
  auto *s = new flash_set;
  if (read_blockset(type_number(type), &s->set) != 0) {
    blockset_free(&s->set);
    delete s;
    return nullptr;
  }
  return s;
}

flash_set *empty_set() { return new flash_set; }

void free_set(flash_set *set) {
  if (!set) return;
  blockset_free(&set->set);
  delete set;
}

// A null set and a set without a config block both end as a null store, which is what dispatch
// gets after falling back to empty_set.
cfg_ctx *store_from_set(flash_set *set) {
  return set && set->set.config ? cfg_from_blob(set->set.config) : nullptr;
}

cfg_ctx *load_file(const char *path) { return cfg_load_file(path); }

void destroy_store(cfg_ctx *store) { cfg_destroy(store); }

int merge_command(cfg_ctx **store, const char *file, cfg_type type, flash_set *set) {
  return ::merge_command(store, file, type_number(type), &set->set);
}

int overwrite_command(cfg_ctx **store, const char *file, cfg_type type, flash_set *set) {
  return ::overwrite_command(store, file, type_number(type), &set->set);
}

int write_command(cfg_type type, flash_set *set) {
  return ::write_command(type_number(type), &set->set);
}

int save_running(cfg_ctx *store, cfg_type type) {
  return save_running_config(store, type_number(type));
}

// The leading :: is essential: unqualified, the name would find this wrapper again and recurse
// without end.
int print_product(const char *path) { return ::print_product(path); }

int write_product(const char *path) { return ::write_product(path); }

// Unlike the caller-given path above, this one goes through platform::path. The temporary string
// lives until the call returns, so its c_str() stays valid.
int publish_product() { return ::print_product(platform::path("/etc/product").c_str()); }

void write_serial_no() { ::write_serial_no(); }

int install_certificate() { return install_device_certificate(); }

}  // namespace tessera::steps
