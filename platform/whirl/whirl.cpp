// libwhirl: one poll(2) loop with fd registrations, one-shot timers on the
// monotonic clock, and signals turned into loop events through a self-pipe.
#include "whirl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/export.h"

namespace {

struct fd_reg {
  int events;
  evloop_fd_cb cb;
  void *arg;
  uint64_t serial;  // tells a registration from a later one on the same fd
};

struct timer {
  evloop_timer_cb cb;
  void *arg;
};

// previous is the disposition found when the signal was first registered; op_del_signal puts it
// back.
struct signal_reg {
  evloop_signal_cb cb;
  void *arg;
  struct sigaction previous;
};

// The write end of the self-pipe of the loop that owns each signal, plus 1
// (0: none); the handler only writes the signal number there.
std::atomic<int> g_signal_pipe[NSIG];

// Runs in signal context, so it keeps to an atomic load and write(2). errno is saved and restored
// because write may change it under the code that was interrupted.
void on_signal(int signo) {
  int saved = errno;
  if (signo > 0 && signo < NSIG) {
    int fd = g_signal_pipe[signo].load(std::memory_order_relaxed) - 1;
    if (fd >= 0) {
      unsigned char byte = static_cast<unsigned char>(signo);
      ssize_t n = ::write(fd, &byte, 1);
      (void)n;  // a full pipe already holds a wake-up
    }
  }
  errno = saved;
}

// Monotonic time keeps deadlines unaffected by changes to the wall clock. Fractions are cut off: 5
// s and 250900000 ns give 5250.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

struct evloop_state {
  void *user = nullptr;
  bool stopping = false;
  // Starts at 1 because op_run stores 0 for the self-pipe's entry.
  uint64_t next_serial = 1;
  std::unordered_map<int, fd_reg> fds;
  // Deadline (ms) and arming order, so equal deadlines run in arming order.
  std::map<std::pair<int64_t, uint64_t>, timer> timers;
  // Increases with each timer armed, which also keeps the map keys unique when deadlines are
  // equal.
  uint64_t next_timer = 0;
  std::map<int, signal_reg> signals;
  int pipe_rd = -1;
  int pipe_wr = -1;
  // Rebuilt each round. Entry i here belongs to entry i of polled_serial, so both must be filled
  // together.
  std::vector<struct pollfd> polled;
  std::vector<uint64_t> polled_serial;
};

namespace {

evloop_state &st(evloop *loop) { return *loop->state; }

void *op_user(evloop *loop) { return st(loop).user; }

int op_watching(evloop *loop, int fd) { return st(loop).fds.count(fd) != 0 ? 1 : 0; }

// Only sets a flag, which the dispatch loops test between callbacks. It does not wake a poll that
// is already waiting.
void op_stop(evloop *loop) { st(loop).stopping = true; }

int op_add_fd(evloop *loop, int fd, int events, evloop_fd_cb cb, void *arg) {
  evloop_state &s = st(loop);
  if (fd < 0 || cb == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (s.fds.count(fd) != 0) {
    errno = EEXIST;
    return -1;
  }
  try {
    // A new serial for each registration lets op_run notice an fd that was deleted and added
    // again, or closed and reused, within one round.
    s.fds.emplace(fd, fd_reg{events, cb, arg, s.next_serial++});
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

int op_del_fd(evloop *loop, int fd) {
  if (st(loop).fds.erase(fd) == 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

// The serial stays the same, so events already polled in this round are still delivered if the new
// mask includes them.
int op_set_events(evloop *loop, int fd, int events) {
  auto it = st(loop).fds.find(fd);
  if (it == st(loop).fds.end()) {
    errno = ENOENT;
    return -1;
  }
  it->second.events = events;
  return 0;
}

int op_add_timeout(evloop *loop, unsigned int ms, evloop_timer_cb cb, void *arg) {
  evloop_state &s = st(loop);
  if (cb == nullptr) {
    errno = EINVAL;
    return -1;
  }
  try {
    // The deadline is absolute: at 1000 with ms 60 the key starts with 1060. The sum is 64-bit, so
    // even the largest ms does not wrap.
    s.timers.emplace(std::make_pair(now_ms() + ms, s.next_timer++), timer{cb, arg});
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

// Goes through the whole map, since the same callback and argument may be armed several times.
int op_del_timeout(evloop *loop, evloop_timer_cb cb, void *arg) {
  evloop_state &s = st(loop);
  int found = -1;
  for (auto it = s.timers.begin(); it != s.timers.end();) {
    if (it->second.cb == cb && it->second.arg == arg) {
      it = s.timers.erase(it);
      found = 0;
    } else {
      ++it;
    }
  }
  return found;
}

// The old disposition comes back before the pipe slot is cleared. A byte still in the pipe for
// this signal is dropped by run_signals, which finds no entry for it.
int op_del_signal(evloop *loop, int signo) {
  evloop_state &s = st(loop);
  auto it = s.signals.find(signo);
  if (it == s.signals.end()) return -1;
  sigaction(signo, &it->second.previous, nullptr);
  int expected = s.pipe_wr + 1;
  // Clears the slot only while it still names this loop's pipe, so a slot since taken by another
  // loop is left as it is.
  g_signal_pipe[signo].compare_exchange_strong(expected, 0);
  s.signals.erase(it);
  return 0;
}

int op_add_signal(evloop *loop, int signo, evloop_signal_cb cb, void *arg) {
  evloop_state &s = st(loop);
  if (signo <= 0 || signo >= NSIG || cb == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto it = s.signals.find(signo);
  if (it != s.signals.end()) {
    // Only the callback changes. Calling sigaction again would save on_signal itself as the
    // previous disposition and lose the real one.
    it->second.cb = cb;
    it->second.arg = arg;
    return 0;
  }
  signal_reg reg{cb, arg, {}};
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // Set before the handler is installed, so a signal arriving right afterwards already finds the
  // pipe.
  g_signal_pipe[signo].store(s.pipe_wr + 1);
  if (sigaction(signo, &sa, &reg.previous) != 0) {
    g_signal_pipe[signo].store(0);
    return -1;
  }
  try {
    s.signals.emplace(signo, reg);
  } catch (const std::bad_alloc &) {
    // Without an entry in signals nothing could undo the handler later, so it is taken back here.
    sigaction(signo, &reg.previous, nullptr);
    g_signal_pipe[signo].store(0);
    errno = ENOMEM;
    return -1;
  }
  return 0;
}

void run_due_timers(evloop *loop) {
  evloop_state &s = st(loop);
  int64_t now = now_ms();
  // Only timers due now run in this round; one armed by a callback waits for
  // the next round even when its time is 0.
  uint64_t last = s.next_timer;
  while (!s.stopping && !s.timers.empty()) {
    // Timers are ordered by deadline, then arming order, so any timer
    // armed during this round sorts after every one that was already due.
    auto due = s.timers.begin();
    // Example: now is 100 and last is 5. A callback arming a 0 ms timer in the same millisecond
    // creates key (100, 5), which ends this round and runs in the next.
    if (due->first.first > now || due->first.second >= last) break;
    // Copied and erased before the call, so the callback may arm or delete timers freely without
    // touching an entry in use.
    timer t = due->second;
    s.timers.erase(due);
    t.cb(loop, s.user, t.arg);
  }
}

// Turns the bytes written by on_signal into callbacks. The read end is non-blocking, so read fails
// once the pipe is empty and the loop ends.
void run_signals(evloop *loop) {
  evloop_state &s = st(loop);
  unsigned char buf[64];
  for (;;) {
    ssize_t n = ::read(s.pipe_rd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !s.stopping; ++i) {
      // Looked up for each byte because an earlier callback may have deleted the registration.
      auto it = s.signals.find(buf[i]);
      if (it != s.signals.end()) it->second.cb(loop, buf[i], s.user, it->second.arg);
    }
  }
}

// One round polls, then dispatches signals, fds and due timers in that order. The poll list is a
// snapshot, so callbacks may change s.fds while it is being walked.
int op_run(evloop *loop) {
  evloop_state &s = st(loop);
  s.stopping = false;
  while (!s.stopping) {
    s.polled.clear();
    s.polled_serial.clear();
    s.polled.push_back({s.pipe_rd, POLLIN, 0});
    s.polled_serial.push_back(0);
    for (const auto &[fd, reg] : s.fds) {
      // Left out entirely, because poll reports errors and hang-ups even for an entry with no
      // events and would return again and again.
      if (reg.events == 0) continue;
      s.polled.push_back({fd, static_cast<short>(reg.events), 0});
      s.polled_serial.push_back(reg.serial);
    }
    int timeout = -1;
    if (!s.timers.empty()) {
      int64_t wait = s.timers.begin()->first.first - now_ms();
      // Deadline 1060 at time 1000 waits 60 ms, a passed deadline waits 0, and no timer leaves -1,
      // which waits without limit. A wait cut to INT_MAX just wakes early, finds nothing due and
      // waits again.
      timeout = wait <= 0 ? 0 : (wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
    }
    int n = ::poll(s.polled.data(), s.polled.size(), timeout);
    if (n < 0) {
      // poll is not resumed by SA_RESTART. The next round finds the handler's byte in the pipe.
      if (errno == EINTR) continue;
      return -1;
    }
    if (s.polled[0].revents != 0) run_signals(loop);
    for (size_t i = 1; i < s.polled.size() && !s.stopping; ++i) {
      short revents = s.polled[i].revents;
      if (revents == 0) continue;
      auto it = s.fds.find(s.polled[i].fd);
      // Deleted or replaced by an earlier callback of this round: skip.
      if (it == s.fds.end() || it->second.serial != s.polled_serial[i]) continue;
      // Uses the events wanted now, not those polled. If an earlier callback switched this fd from
      // 3 to 4, a POLLIN result no longer matches and is skipped.
      int wanted = it->second.events | POLLERR | POLLHUP | POLLNVAL;
      if (it->second.events == 0 || (revents & wanted) == 0) continue;
      // A copy, because the callback may delete its own registration.
      fd_reg reg = it->second;
      reg.cb(loop, s.polled[i].fd, revents & wanted, s.user, reg.arg);
    }
    if (!s.stopping) run_due_timers(loop);
  }
  return 0;
}

}  // namespace

extern "C" DEVICE_EXPORT evloop *evloop_create(void *user) {
  auto *loop = new (std::nothrow) evloop{};
  if (loop == nullptr) return nullptr;
  loop->state = new (std::nothrow) evloop_state{};
  int fds[2];
  // The pipe is made only when the state exists. On failure either pointer may be deleted, as
  // deleting null does nothing.
  if (loop->state == nullptr || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    delete loop->state;
    delete loop;
    return nullptr;
  }
  loop->state->user = user;
  loop->state->pipe_rd = fds[0];
  loop->state->pipe_wr = fds[1];
  loop->user = op_user;
  loop->watching = op_watching;
  loop->run = op_run;
  loop->stop = op_stop;
  loop->add_fd = op_add_fd;
  loop->del_fd = op_del_fd;
  loop->set_events = op_set_events;
  loop->add_timeout = op_add_timeout;
  loop->del_timeout = op_del_timeout;
  loop->del_signal = op_del_signal;
  loop->add_signal = op_add_signal;
  return loop;
}

// Signals are given back while the pipe is still open, so the handler never writes to a closed
// descriptor on this loop's behalf.
extern "C" DEVICE_EXPORT void evloop_destroy(evloop *loop) {
  if (loop == nullptr) return;
  evloop_state &s = st(loop);
  while (!s.signals.empty()) op_del_signal(loop, s.signals.begin()->first);
  ::close(s.pipe_rd);
  ::close(s.pipe_wr);
  delete loop->state;
  delete loop;
}
