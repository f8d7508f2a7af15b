// The commands that change the stored configuration: merge (-m), overwrite
// (-o) and write (-w). Each ends by storing the running file of the type, as
// read back, in flash, so that flash and the running file hold the same text.
#include "running_config.h"

#include "flash_store.h"
#include "jotter.h"
#include "merge.h"
#include "paramdb.h"
#include "platform/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Replaces the set's config block by the whole file of the type and writes
// the set as that type.
int store_file_of_type(int type, blockset *set) {
  const char *fixed = config_path_of_type(type);
  if (fixed == nullptr || set == nullptr) return -1;
  const std::string path = platform::path(fixed);
  // Read back under a shared lock, like every reader: another run that is
  // rewriting the file holds its exclusive lock until the new text is whole.
  int lock_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (lock_fd >= 0)
    while (::flock(lock_fd, LOCK_SH) != 0 && errno == EINTR) {
    }
  blob *text = nullptr;
  int read_result = lock_fd >= 0 ? blob_from_file(path.c_str(), &text) : -1;
  if (lock_fd >= 0) ::close(lock_fd);  // releases the lock
  if (read_result != 0) {
    log_message_errno(1, "Cannot read configuration file %s\n", path.c_str());
    return -1;
  }
  blob_free(set->config);
  set->config = text;
  if (write_blockset(type, set) != 0) {
    log_message(1, "Cannot write configuration to flash\n");
    return -1;
  }
  return 0;
}

// Publishes the store as the running file of the type (none for default),
// then stores that file in flash.
int publish(cfg_ctx *store, int type, blockset *set) {
  // A running file that could not be rewritten still holds the old text:
  // nothing changed, and flash is left alone.
  if (type != CFG_TYPE_DEFAULT && save_running_config(store, type) < 0) return -1;
  return store_file_of_type(type, set);
}

}  // namespace

extern "C" cfg_ctx *cfg_from_blob(const blob *b) {
  if (!blob_valid(b)) return nullptr;
  cfg_ctx *store = cfg_create();
  if (store == nullptr) return nullptr;
  if (cfg_read(store, reinterpret_cast<const char *>(b->data), b->length) < 0) {
    cfg_destroy(store);
    return nullptr;
  }
  return store;
}

extern "C" int merge_command(cfg_ctx **store, const char *merge_file, int type, blockset *set) {
  if (store == nullptr || config_path_of_type(type) == nullptr) return -1;
  if (*store == nullptr) {
    *store = cfg_create();
    if (*store == nullptr) {
      log_message(1, "Could not create empty configuration\n");
      return -1;
    }
  }
  merge_config(*store, merge_file);
  return publish(*store, type, set);
}

extern "C" int overwrite_command(cfg_ctx **store, const char *file, int type, blockset *set) {
  if (store == nullptr || config_path_of_type(type) == nullptr) return -1;
  cfg_ctx *fresh = cfg_load_file(file);  // logs a file it cannot read
  if (fresh == nullptr) return -1;
  cfg_destroy(*store);
  *store = fresh;
  return publish(*store, type, set);
}

extern "C" int write_command(int type, blockset *set) { return store_file_of_type(type, set); }
