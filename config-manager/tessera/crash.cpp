#include "crash.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <unistd.h>

namespace tessera {

namespace {

constexpr size_t kNameSize = 128;
char g_module[kNameSize] = "none";

// A bounded text being built inside the signal handler: no allocation, no
// stdio, nothing that is not async-signal-safe.
struct line {
  char buf[512];
  size_t len = 0;
  void add(const char *s) {
    while (*s && len < sizeof buf) buf[len++] = *s++;
  }
  void add_number(int n) {
    char digits[16];
    size_t k = 0;
    unsigned v = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && k < sizeof digits);
    if (n < 0 && len < sizeof buf) buf[len++] = '-';
    while (k && len < sizeof buf) buf[len++] = digits[--k];
  }
  void write_to(int fd) const {
    size_t off = 0;
    while (off < len) {
      ssize_t n = ::write(fd, buf + off, len - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
};

void on_segv(int sig) {
  int saved = errno;
  // The log line (messages of this program go to standard error) and the
  // termination line.
  line log;
  log.add("Tessera exit with signal SIGSEGV[");
  log.add_number(sig);
  log.add("], module: ");
  log.add(g_module);
  log.add("\n");
  log.write_to(2);

  line term;
  term.add("Tessera terminated with '");
  term.add("Segmentation fault");
  term.add("' signal, last: ");
  term.add(g_module);
  term.add("\n");
  term.write_to(2);
  errno = saved;
  _exit(1);
}

}  // namespace

void set_module_name(const char *name) {
  if (!name) name = "(null)";
  size_t i = 0;
  for (; name[i] && i + 1 < kNameSize; ++i) g_module[i] = name[i];
  g_module[i] = '\0';
}

const char *module_name() { return g_module; }

void install_crash_handler() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_segv;
  sigemptyset(&sa.sa_mask);
  // A fault inside the handler itself ends the process with the default
  // action instead of looping.
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigaction(SIGSEGV, &sa, nullptr);
}

}  // namespace tessera
