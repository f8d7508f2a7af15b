#include "platform/hazard.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::hazard {

#ifndef DEVICE_PROFILE_HOST

bool allowed() { return true; }
int mount(const char *source, const char *target, const char *fstype, unsigned long flags, const void *data) {
  return ::mount(source, target, fstype, flags, data);
}
int mknod(const char *path, mode_t mode, dev_t dev) { return ::mknod(path, mode, dev); }
int pivot_root(const char *new_root, const char *put_old) {
  return static_cast<int>(::syscall(SYS_pivot_root, new_root, put_old));
}
int reboot(int cmd) { return ::reboot(cmd); }

#else

namespace {

// The inode the kernel gives the machine's first PID namespace.
constexpr ino_t initial_pid_namespace = 0xEFFFFFFCU;

std::string link_text(const char *path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

bool refuse(const char *what) {
  if (allowed()) return false;
  std::fprintf(stderr,
               "%s: %s refused: this host-profile build makes it only inside a private mount and PID "
               "namespace made for a test\n",
               program_invocation_short_name, what);
  std::fflush(stderr);
  errno = EPERM;
  return true;
}

}  // namespace

bool allowed() {
  // /proc must be the one of this process's own PID namespace ...
  if (link_text("/proc/self") != std::to_string(::getpid())) return false;
  // ... which is not the machine's first ...
  struct stat st;
  if (::stat("/proc/self/ns/pid", &st) != 0 || st.st_ino == initial_pid_namespace) return false;
  // ... and whose init is this process or its parent, sharing its mount
  // namespace (made with it, so private to it).
  if (::getpid() != 1 && ::getppid() != 1) return false;
  std::string mine = link_text("/proc/self/ns/mnt");
  return !mine.empty() && mine == link_text("/proc/1/ns/mnt");
}

int mount(const char *source, const char *target, const char *fstype, unsigned long flags, const void *data) {
  if (refuse("mount")) return -1;
  return ::mount(source, target, fstype, flags, data);
}

int mknod(const char *path, mode_t mode, dev_t dev) {
  if (refuse("mknod")) return -1;
  return ::mknod(path, mode, dev);
}

int pivot_root(const char *new_root, const char *put_old) {
  if (refuse("pivot_root")) return -1;
  char new_real[PATH_MAX], old_real[PATH_MAX];
  if (::realpath(new_root, new_real) == nullptr || ::realpath(put_old, old_real) == nullptr) return -1;
  int r = static_cast<int>(::syscall(SYS_pivot_root, new_root, put_old));
  if (r != 0) return r;
  // The old root now hangs at put_old's place inside the new root.
  size_t top = std::strcmp(new_real, "/") == 0 ? 0 : std::strlen(new_real);
  const char *root = std::getenv("DEVICE_ROOT");
  if (root != nullptr && root[0] == '/') {
    char moved[PATH_MAX];
    int n = std::snprintf(moved, sizeof moved, "%s%s", old_real + top, root);
    if (n > 0 && static_cast<size_t>(n) < sizeof moved) ::setenv("DEVICE_ROOT", moved, 1);
  }
  return 0;
}

int reboot(int cmd) {
  if (refuse("reboot")) return -1;
  return ::reboot(cmd);
}

#endif

}  // namespace platform::hazard
