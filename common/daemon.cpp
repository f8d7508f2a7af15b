// Daemon helpers: signal recording, the stop flag and the pid file.
#include "daemon.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "jotter.h"
#include "platform/paths.h"

volatile sig_atomic_t quit_flag = 0;

namespace {

// What a handler recorded: the signal number and which line it gets.
enum Kind : int { kQuit = 0, kPipe = 1, kUser = 2 };

// A ring of recorded signals. The process is single-threaded, so a handler
// always runs to completion before the main flow reads the ring again; the
// atomics only keep nested handlers (different signals) from sharing a slot.
constexpr unsigned kRingSize = 64;
std::atomic<int> ring[kRingSize];
std::atomic<unsigned> ring_head{0};
unsigned ring_tail = 0;
std::atomic<int> quit_level{4};

void record(int signo, Kind kind) {
  int saved = errno;
  unsigned slot = ring_head.fetch_add(1, std::memory_order_relaxed);
  ring[slot % kRingSize].store(signo | (kind << 16), std::memory_order_relaxed);
  errno = saved;
}

void jotter_sink(int level, const char *line) { log_message(level, "%s", line); }

}  // namespace

extern "C" int install_signal_handler(int signo, void (*handler)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, signo);
  sa.sa_flags = 0;
  (void)sigaction(signo, &sa, nullptr);
  return 0;
}

extern "C" void on_quit_signal(int signo) {
  record(signo, kQuit);
  quit_flag = 1;
}

extern "C" void on_sigpipe(int signo) { record(signo, kPipe); }
extern "C" void on_sigusr1(int signo) { record(signo, kUser); }
extern "C" void on_sigusr2(int signo) { record(signo, kUser); }

extern "C" int quit_requested(void) { return quit_flag; }

extern "C" void set_quit_log_level(int level) { quit_level.store(level); }

extern "C" void log_pending_signals_to(void (*sink)(int level, const char *line)) {
  unsigned head = ring_head.load(std::memory_order_relaxed);
  // More signals than the ring holds: the oldest are gone, keep the newest.
  if (head - ring_tail > kRingSize) ring_tail = head - kRingSize;
  for (; ring_tail != head; ++ring_tail) {
    int entry = ring[ring_tail % kRingSize].load(std::memory_order_relaxed);
    int signo = entry & 0xffff;
    int kind = entry >> 16;
    const char *desc = strsignal(signo);
    char line[160];
    int level = 4;
    if (kind == kUser) {
      std::snprintf(line, sizeof line, "Got '%s' signal.\n", desc);
    } else {
      std::snprintf(line, sizeof line, "got '%s'\n", desc);
      if (kind == kQuit) level = quit_level.load();
    }
    if (level >= 0 && sink != nullptr) sink(level, line);
  }
}

extern "C" void log_pending_signals(void) { log_pending_signals_to(jotter_sink); }

extern "C" int try_write_pid_file(const char *fixed_path) {
  if (fixed_path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::string path = platform::path(fixed_path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  ssize_t wrote = ::write(fd, text, static_cast<size_t>(n));
  int saved = errno;
  ::close(fd);
  if (wrote != n) {
    errno = wrote < 0 ? saved : EIO;
    return -1;
  }
  return 0;
}

extern "C" void write_pid_file(const char *fixed_path) {
  if (try_write_pid_file(fixed_path) != 0) {
    log_message(1, "Cannot create '%s' file.\n", fixed_path != nullptr ? fixed_path : "(null)");
  }
}
