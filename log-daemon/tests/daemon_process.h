// A built program running in the background for the length of a test: the
// daemon under test and its real peers (tolvd stand-in, rsyslogd, a UDP
// receiver). Its standard output and error go to files in a directory of the
// test's own; a process still running at the end is killed with its group.
#pragma once

#include <harness/harness.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quilld_test {

class Background {
 public:
  struct Options {
    const harness::StagedRoot *root = nullptr;  // sets DEVICE_ROOT
    std::string netns;                          // runs inside this network namespace
    std::map<std::string, std::string> env;
  };
  Background(const std::vector<std::string> &argv, const Options &opts);
  ~Background();
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;

  int pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the process to end within timeout_ms: true when it did, with
  // its exit status (or -signal) in *status.
  bool wait_exit(int timeout_ms, int *status);
  bool running();
  std::string err() const;
  std::string out() const;

 private:
  int pid_ = -1;
  bool reaped_ = false;
  std::string dir_;
};

// Polls cond every few milliseconds until it holds or timeout_ms passes.
bool eventually(const std::function<bool()> &cond, int timeout_ms = 15000);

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
