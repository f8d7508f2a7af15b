// A pseudo-terminal driver: runs a program as the session leader on a new
// pseudo-terminal (its controlling terminal), sends it bytes as a person
// types them and reads what it writes, with time limits.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace harness {

class PtySession {
 public:
  // argv[0] is a path; env is the whole environment of the program.
  PtySession(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env, int rows = 24,
             int cols = 80);
  ~PtySession();  // kills what is still running
  PtySession(const PtySession &) = delete;
  PtySession &operator=(const PtySession &) = delete;

  void send(const std::string &bytes);
  // Reads until the output (since the last take) holds needle, or
  // timeout_ms passes: true when it appeared.
  bool wait_for(const std::string &needle, int timeout_ms = 10000);
  // The output since the last take, and starts a new one.
  std::string take();
  // Everything read so far.
  const std::string &output() const { return all_; }
  // New window size (the program gets SIGWINCH).
  void resize(int rows, int cols);
  // Waits for the program to end, reading its output meanwhile: its exit
  // status, -signal, or -1000 at the time limit.
  int wait_exit(int timeout_ms = 10000);
  int pid() const { return pid_; }

 private:
  void pump(int timeout_ms);
  int master_ = -1;
  int pid_ = -1;
  bool reaped_ = false;
  std::string all_;
  size_t taken_ = 0;
};

}  // namespace harness
