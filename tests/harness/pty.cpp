/*
 * Runs a program on a pseudo-terminal and collects what it writes in one buffer that only grows.
 * The pump() method is the sole reader of the master side; send(), wait_for() and wait_exit() call
 * it while they wait, so a program that writes a lot is not stuck on a full terminal. An offset
 * into the buffer, moved by take(), separates output already taken from the part wait_for()
 * searches.
 */
#include "harness/pty.h"

#include "harness/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <algorithm>
#include <cstring>

namespace harness {

PtySession::PtySession(const std::vector<std::string> &given, const std::map<std::string, std::string> &env,
                       int rows, int cols) {
  const std::vector<std::string> argv = emulated(given);
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  std::vector<std::string> envs;
  for (const auto &[k, v] : env) envs.push_back(k + "=" + v);
  // These arrays borrow the strings of argv and envs, so both vectors must stay unchanged until
  // execve; a later push_back could move the strings.
  std::vector<char *> cargv, cenv;
  for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto &e : envs) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);
  // forkpty: a new session whose controlling terminal is the slave side.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) {
    // The signal mask and ignored signals survive execve, so the child resets both; otherwise the
    // program would inherit the test runner's settings.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGCHLD, SIGTTOU, SIGTTIN}) ::signal(s, SIG_DFL);
    ::execve(cargv[0], cargv.data(), cenv.data());
    dprintf(2, "exec %s: %s\n", cargv[0], std::strerror(errno));
    // _exit skips the exit handlers and the stdio buffers copied from the test process.
    _exit(127);
  }
  if (pid_ < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return;
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PtySession::~PtySession() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (master_ >= 0) ::close(master_);
}

void PtySession::send(const std::string &bytes) {
  size_t off = 0;
  // The limit covers the whole call: if the program never reads, the rest stays unsent.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (off < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t w = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (w > 0) {
      off += static_cast<size_t>(w);
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    } else {
      pump(10);  // the program reads slower than we type: drain its output meanwhile
    }
  }
}

void PtySession::pump(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  // Only the first bytes are waited for; the master is non-blocking, so the loop below drains what
  // is there and stops at the first read that yields nothing.
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buf[8192];
  for (;;) {
    ssize_t r = ::read(master_, buf, sizeof buf);
    if (r > 0) {
      all_.append(buf, static_cast<size_t>(r));
      continue;
    }
    break;
  }
}

bool PtySession::wait_for(const std::string &needle, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Searching from taken_ each time, not just the newest bytes, finds a needle split across two
    // reads.
    if (all_.find(needle, taken_) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pump(static_cast<int>(std::min<long>(left.count(), 50)));
  }
}

std::string PtySession::take() {
  std::string s = all_.substr(taken_);
  taken_ = all_.size();
  return s;
}

void PtySession::resize(int rows, int cols) {
  winsize ws{};
  ws.ws_row = static_cast<unsigned short>(rows);
  ws.ws_col = static_cast<unsigned short>(cols);
  ::ioctl(master_, TIOCSWINSZ, &ws);
}

int PtySession::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1000;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int st = 0;
  for (;;) {
    pid_t w = ::waitpid(pid_, &st, WNOHANG);
    if (w == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) return -1000;
    pump(20);
  }
  // Output written just before the exit may still sit in the terminal.
  pump(0);
  reaped_ = true;
  // Exit status 3 gives 3; death by SIGKILL gives -9.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

}  // namespace harness
