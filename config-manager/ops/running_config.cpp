// The running configuration file of a type, rewritten in place under an
// exclusive flock.
#include "running_config.h"

#include "jotter.h"
#include "paramdb.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Owns a descriptor.
struct fd_owner {
  int fd = -1;
  ~fd_owner() {
    if (fd >= 0) ::close(fd);
  }
};

// Holds an flock for its lifetime.
struct flock_guard {
  int fd;
  ~flock_guard() { ::flock(fd, LOCK_UN); }
};

// Owns a dump text.
struct text_owner {
  char *text = nullptr;
  ~text_owner() { std::free(text); }
};

bool write_all_at_start(int fd, const char *data, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_whole(int fd, std::string &out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  out.assign(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

}  // namespace

extern "C" const char *config_path_of_type(int type) {
  switch (type) {
    case CFG_TYPE_ACTIVE: return "/tmp/system.cfg";
    case CFG_TYPE_BACKUP: return "/tmp/system.cfg.bak";
    case CFG_TYPE_DEFAULT: return "/usr/etc/system.cfg";
    default: return nullptr;
  }
}

extern "C" int save_running_config(cfg_ctx *store, int type) {
  if (type != CFG_TYPE_ACTIVE && type != CFG_TYPE_BACKUP) return -1;
  const std::string path = platform::path(config_path_of_type(type));

  // The dump is made before the file is touched: a store that cannot be
  // dumped leaves the running file as it is.
  text_owner dump;
  uint32_t length = 0;
  int entries = cfg_dump(store, &dump.text, &length);
  if (entries < 0 || dump.text == nullptr) return -1;

  // /tmp is writable by everyone: a symbolic link planted at the path must
  // not redirect the write. The mode of an existing file is left as it is
  // (the web server's status pages read it too).
  fd_owner f;
  f.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (f.fd < 0) {
    log_message_errno(0, "Cannot open config file for write (%s)!\n", path.c_str());
    return -1;
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    log_message(0, "Cannot open config file for write (%s)!\n", path.c_str());
    return -1;
  }

  // Readers hold a shared lock while they read: wait for them.
  while (::flock(f.fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      log_message_errno(0, "Cannot lock config file (%s)!\n", path.c_str());
      return -1;
    }
  }
  flock_guard lock{f.fd};

  std::string old;
  if (!read_whole(f.fd, old)) {
    log_message_errno(0, "Cannot read config file (%s)!\n", path.c_str());
    return -1;
  }
  if (::ftruncate(f.fd, 0) == 0 && write_all_at_start(f.fd, dump.text, length)) return entries;

  log_message_errno(0, "Cannot write config file (%s)!\n", path.c_str());
  // Put the old text back before readers may look again.
  if (::ftruncate(f.fd, 0) != 0 || !write_all_at_start(f.fd, old.data(), old.size()))
    log_message_errno(0, "Cannot restore config file (%s)!\n", path.c_str());
  return -1;
}

extern "C" cfg_ctx *cfg_load_file(const char *path) {
  cfg_ctx *store = cfg_create();
  if (store == nullptr) {
    log_message(1, "Could not create empty configuration\n");
    return nullptr;
  }
  if (cfg_read_file(store, path) < 0) {
    log_message(1, "could not parse configuration file %s\n", path ? path : "(null)");
    cfg_destroy(store);
    return nullptr;
  }
  return store;
}
