// Small helpers of the tester's unit tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace test_util {

template <typename F>
std::string stderr_of(F &&fn) {
  std::fflush(stderr);
  ::testing::internal::CaptureStderr();
  fn();
  std::fflush(stderr);
  return ::testing::internal::GetCapturedStderr();
}

// What fn writes on descriptor fd (1 or 2) when run in a fresh child process
// (for process-wide counters that must start at zero).
template <typename F>
std::string output_in_child(int fd, F &&fn) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], fd);
    fn();
    std::fflush(fd == 1 ? stdout : stderr);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// What fn writes on standard error when run in a fresh child process.
template <typename F>
std::string stderr_in_child(F &&fn) {
  return output_in_child(2, std::forward<F>(fn));
}

inline int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace test_util
