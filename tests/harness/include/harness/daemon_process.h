// A daemon of the tree started in the background for a test: in a named
// network namespace, on a staged root, its output kept in files; stopped with
// a signal and waited for with a deadline.
#pragma once

#include "harness/harness.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace harness {

// Polls cond every 20 ms until it holds or the deadline passes.
inline bool eventually(const std::function<bool()> &cond, int timeout_ms = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

class DaemonProcess {
 public:
  DaemonProcess(const harness::StagedRoot &root, const std::vector<std::string> &argv, const std::string &netns,
                const std::string &name)
      : out_(root / ("/var/record/" + name + ".stdout")), err_(root / ("/var/record/" + name + ".stderr")) {
    int nsfd = netns.empty() ? -1 : ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::setenv("DEVICE_ROOT", root.path().c_str(), 1);
      ::signal(SIGPIPE, SIG_DFL);
      std::vector<char *> a;
      for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      _exit(127);
    }
    if (nsfd >= 0) ::close(nsfd);
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Sends sig and waits up to timeout_ms; the wait status, or -1 when the
  // process had to be killed.
  int stop(int sig = SIGTERM, int timeout_ms = 5000) {
    ::kill(pid_, sig);
    return wait(timeout_ms);
  }
  int wait(int timeout_ms) {
    int st = -1;
    bool done = eventually([&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; }, timeout_ms);
    if (!done) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      st = -1;
    }
    reaped_ = true;
    return st;
  }
  bool running() const { return ::kill(pid_, 0) == 0; }
  std::string out() const { return harness::exists(out_) ? harness::read_file(out_) : ""; }
  std::string err() const { return harness::exists(err_) ? harness::read_file(err_) : ""; }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace harness
