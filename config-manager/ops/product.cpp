// The product description in the flash store's product block: printed
// (tessera -Z, and /etc/product on -e and -c runs) and stored (tessera -z).
#include "product.h"

#include "flash_store.h"
#include "jotter.h"

namespace {

// A read block set, freed with its blobs.
struct set_owner {
  blockset set{};
  bool read = false;
  ~set_owner() { blockset_free(&set); }
};

// Replaces the set's product block by a copy of b and writes the set.
bool store_product(int type, set_owner &s, const blob *b) {
  blob *copy = blob_dup(b);
  if (copy == nullptr) return false;
  blob_free(s.set.product);
  s.set.product = copy;
  return write_blockset(type, &s.set) == 0;
}

}  // namespace

extern "C" int print_product(const char *path) {
  set_owner backup, active;
  backup.read = read_blockset(CFG_TYPE_BACKUP, &backup.set) == 0;
  active.read = read_blockset(CFG_TYPE_ACTIVE, &active.set) == 0;
  const blob *product = nullptr;
  if (active.read && blob_valid(active.set.product)) product = active.set.product;
  else if (backup.read && blob_valid(backup.set.product)) product = backup.set.product;
  if (product == nullptr) return -1;
  return write_blob(path, product) == 0 ? 0 : -1;
}

extern "C" int write_product(const char *path) {
  blob *file = nullptr;
  bool ok = path != nullptr && blob_from_file(path, &file) == 0 && blob_valid(file);
  set_owner active, backup;
  ok = ok && read_blockset(CFG_TYPE_ACTIVE, &active.set) == 0 && read_blockset(CFG_TYPE_BACKUP, &backup.set) == 0;
  if (ok && store_product(CFG_TYPE_ACTIVE, active, file)) {
    log_message(4, "Product definition updated successfully under 'active'.\n");
    // The backup set as it was read: it goes back to the part that held the
    // active set until now.
    if (store_product(CFG_TYPE_BACKUP, backup, file)) {
      log_message(4, "Product definition updated successfully under 'backup'.\n");
      blob_free(file);
      return 0;
    }
  }
  blob_free(file);
  log_message(4, "Product definition update failed.\n");
  return -1;
}
