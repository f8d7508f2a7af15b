// Helpers of the log daemon's tests: the daemon under test and its real peers
// (tolvd stand-in, rsyslogd, a UDP receiver) run as harness::Background;
// scratch directories and text checks.
#pragma once

#include <harness/harness.h>

#include <chrono>
#include <string>
#include <utility>

namespace quilld_test {

// The daemon under test and its peers run as harness::Background.
using Background = harness::Background;

// Polls cond until it holds or timeout_ms passes (the log daemon's tests
// allow 15 s by default).
template <typename F>
bool eventually(F &&cond, int timeout_ms = 15000) {
  return harness::eventually(std::forward<F>(cond), timeout_ms);
}

// Waits at most timeout_ms for p to end: true when it did, with its exit
// status (or -signal) in *status when given.
bool wait_exit(harness::Process &p, int timeout_ms, int *status);

// The file's content, or "" when it does not exist.
std::string slurp(const std::string &path);
bool contains(const std::string &text, const std::string &part);
size_t count_of(const std::string &text, const std::string &part);

// A unique scratch directory under /tmp, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quilld_test
