#include "daemon_process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace quilld_test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  char tmpl[] = "/tmp/qt.XXXXXX";
  if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  else ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

size_t count_of(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + part.size())) ++n;
  return n;
}

bool eventually(const std::function<bool()> &cond, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Background::Background(const std::vector<std::string> &given, const Options &opts) {
  // A program of the target in a cross build runs through the emulator.
  const std::vector<std::string> argv = harness::emulated(given);
  char tmpl[] = "/tmp/qb.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  std::map<std::string, std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("DEVICE_ROOT");
  if (opts.root != nullptr) env["DEVICE_ROOT"] = opts.root->path();
  for (const auto &[k, v] : opts.env) env[k] = v;
  std::vector<std::string> envs;
  for (const auto &[k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char *> cargv, cenv;
  for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto &e : envs) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);
  std::string out = dir_ + "/out", err = dir_ + "/err";
  int nsfd = -1;
  if (!opts.netns.empty()) {
    nsfd = ::open(("/run/netns/" + opts.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) ADD_FAILURE() << "no network namespace " << opts.netns;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(cargv[0], cargv.data(), cenv.data());
    dprintf(2, "exec %s: %s\n", cargv[0], std::strerror(errno));
    _exit(127);
  }
  if (nsfd >= 0) ::close(nsfd);
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

Background::~Background() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void Background::signal(int sig) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool Background::wait_exit(int timeout_ms, int *status) {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  int st = 0;
  bool done = eventually(
      [&] {
        pid_t w = ::waitpid(pid_, &st, WNOHANG);
        return w == pid_;
      },
      timeout_ms);
  if (!done) return false;
  reaped_ = true;
  if (status != nullptr) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return true;
}

bool Background::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st;
  pid_t w = ::waitpid(pid_, &st, WNOHANG);
  if (w == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

std::string Background::err() const { return slurp(dir_ + "/err"); }
std::string Background::out() const { return slurp(dir_ + "/out"); }

}  // namespace quilld_test
