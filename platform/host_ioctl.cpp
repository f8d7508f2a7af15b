// Host profile: the program's own ioctl(). Defined in the program and
// exported, it takes the place of the C library's for the program, its shared
// libraries and the outside libraries they call; simulated devices answer
// their requests here and everything else goes to the kernel.
#include "platform/ioctl_seam.h"

#include <cerrno>
#include <cstdarg>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kMaxHandlers = 8;

struct registry {
  platform::ioctl_handler handlers[kMaxHandlers];
  int count;
};

// Filled by static constructors, so it must exist before any of them runs.
registry &handlers() {
  static registry r{};
  return r;
}

}  // namespace

namespace platform {

void register_ioctl_handler(ioctl_handler handler) {
  registry &r = handlers();
  for (int i = 0; i < r.count; ++i)
    if (r.handlers[i] == handler) return;
  if (r.count < kMaxHandlers) r.handlers[r.count++] = handler;
}

int kernel_ioctl(int fd, unsigned long request, void *arg) {
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

}  // namespace platform

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list ap;
  va_start(ap, request);
  void *arg = va_arg(ap, void *);
  va_end(ap);
  const registry &r = handlers();
  for (int i = 0; i < r.count; ++i) {
    int result = 0;
    int saved = errno;
    if (r.handlers[i](fd, request, arg, &result)) return result;
    errno = saved;
  }
  return platform::kernel_ioctl(fd, request, arg);
}
