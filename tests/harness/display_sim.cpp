// Runs the simulated display controller for a test (see display_sim.h).
#include "harness/display_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

namespace harness {

namespace {

// One line from the simulator's standard output, waiting at most 10 s.
std::string read_answer(int fd) {
  // Reading a single byte at a time takes nothing past the newline, so a later call starts at the
  // next answer. The 100 ms poll slices let the loop recheck its deadline while the simulator is
  // silent. End of file stops the wait early, and whatever arrived before it is returned so that
  // the failure message can show it.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line.empty() ? "(no answer)" : line;
}

}  // namespace

DisplaySim::DisplaySim(const StagedRoot &root) : root_(root) {
  std::string program = built("displaysim");
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // The pipes are close-on-exec, so the child keeps just the copies dup2 puts on descriptors 0 and
  // 1. Otherwise it would hold the write end of its own input and not see end of file when the
  // test closes its end.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(program.c_str(), program.c_str(), root.path().c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_ = in[1];
  from_ = out[0];
  // The simulator prints "ok" once before any command. Consuming it here keeps later answers
  // matched to their commands in send().
  std::string first = read_answer(from_);
  EXPECT_EQ(first, "ok") << "display simulator did not start";
}

DisplaySim::~DisplaySim() {
  if (to_ >= 0) {
    (void)!::write(to_, "quit\n", 5);
    ::close(to_);
  }
  if (from_ >= 0) ::close(from_);
  if (pid_ > 0) {
    // Allows 200 rounds of 10 ms, about 2 s, for the quit command to take effect before the kill.
    // Both paths reap the child, so no zombie stays behind.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Works in lock step: one line out, then one answer back. When the write fails, ASSERT_EQ returns
// at once and no answer is awaited.
void DisplaySim::send(const std::string &control) {
  std::string line = control + "\n";
  ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  std::string answer = read_answer(from_);
  EXPECT_EQ(answer, "ok") << "display simulator: " << control;
}

std::string DisplaySim::screen() const {
  // The existence check matters because read_file() records a test failure for a file it can't
  // open, and a poll may come before the first screen is written.
  return exists(root_ / "/sim/display/screen") ? read_file(root_ / "/sim/display/screen") : "";
}

std::vector<std::string> DisplaySim::rows() const {
  std::vector<std::string> out;
  std::istringstream in(screen());
  std::string line;
  while (std::getline(in, line) && out.size() < 8) {
    if (line.size() < 2 || line[0] != '|') continue;
    // Drops the frame character at both ends, then the padding: "|ab  |" becomes "ab  " and then
    // "ab". For a blank row find_last_not_of gives npos, npos + 1 wraps to 0, and the row is kept
    // as an empty string, so row indexes still match the display.
    std::string row = line.substr(1, line.size() - 2);
    row.erase(row.find_last_not_of(' ') + 1);
    out.push_back(row);
  }
  return out;
}

std::string DisplaySim::value(const std::string &key) const {
  std::istringstream in(screen());
  std::string line;
  while (std::getline(in, line)) {
    // The match must start the line and include the colon and space. A missing key and a key with
    // an empty value both give "".
    if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
  }
  return "";
}

std::vector<std::string> DisplaySim::lines() const {
  std::vector<std::string> out;
  if (!exists(root_ / "/sim/display/lines")) return out;
  std::istringstream in(read_file(root_ / "/sim/display/lines"));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool DisplaySim::wait(const std::function<bool(const DisplaySim &)> &pred, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // The predicate runs before the deadline check, so it is tried at least once even with a
    // timeout of 0, and once more after the last sleep.
    if (pred(*this)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool DisplaySim::shows(const std::string &text) const {
  // The text must lie within one row; text that wraps onto the next row is not found.
  for (const auto &row : rows()) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

bool DisplaySim::wait_text(const std::string &text, int timeout_ms) const {
  return wait([&](const DisplaySim &d) { return d.shows(text); }, timeout_ms);
}

}  // namespace harness
