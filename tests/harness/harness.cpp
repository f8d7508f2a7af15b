/*
 * Stages a throwaway device root, runs programs against it in the foreground or background, and
 * builds the network namespaces they talk through. A staged root is made by a script that itself
 * goes through run(), and a run given that root gets its path and library directory in the
 * environment. Foreground and background runs share the same environment building and emulator
 * wrapping, but the first collects output through pipes and the second through files. Problems are
 * mostly recorded as non-fatal test failures, so callers carry on with an empty or partial result.
 * Destructors undo what was set up: processes, sockets, namespaces and directories.
 */
#include "harness/harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness_emulator.h"

extern char **environ;

namespace fs = std::filesystem;

namespace harness {

const std::string &source_dir() {
  static const std::string s = DEVICE_SOURCE_DIR;
  return s;
}

const std::string &binary_dir() {
  static const std::string s = DEVICE_BINARY_DIR;
  return s;
}

// Walks the build tree for the first regular file of that name outside CMakeFiles, and remembers
// the path so that later lookups skip the walk. A miss is not cached: it records a failure on each
// call and returns a path under "missing", which then fails when used.
std::string built(const std::string &name) {
  static std::map<std::string, std::string> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::error_code ec;
  for (auto i = fs::recursive_directory_iterator(binary_dir(), ec); i != fs::recursive_directory_iterator();
       i.increment(ec)) {
    if (ec) break;
    const auto &p = i->path();
    if (p.filename() == name && i->is_regular_file() &&
        p.string().find("/CMakeFiles/") == std::string::npos) {
      cache[name] = p.string();
      return p.string();
    }
  }
  ADD_FAILURE() << "built file not found: " << name;
  return binary_dir() + "/missing/" + name;
}

// An unreadable file is a test failure, not just an empty result. Callers for whom the file is
// optional check exists() first.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  {
    // The inner block closes the stream, and so flushes it, before the mode is set. The explicit
    // chmod also makes the mode exact, whatever the umask is.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << "cannot write " << path;
    out << content;
  }
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool exists(const std::string &path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::pair<std::string, std::string>> seed_corpus(const std::string &target) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string dir = source_dir() + "/fuzz/corpus/" + target;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name[0] == '.' || !e.is_regular_file()) continue;
    out.emplace_back(name, read_file(e.path().string()));
  }
  // Directory order is unspecified; sorting by name makes the seeds run in the same order each
  // time.
  std::sort(out.begin(), out.end());
  if (out.empty()) ADD_FAILURE() << "empty seed corpus: " << dir;
  return out;
}

// ---------------------------------------------------------------- staging

StagedRoot::StagedRoot(const StageOptions &opts) {
  // mkdtemp fills in the X characters in place, so the array holds the real path afterwards. On
  // failure root_ stays empty, which tells the destructor that there is nothing to remove.
  char tmpl[] = "/tmp/dr.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  root_ = tmpl;
  std::vector<std::string> argv = {source_dir() + "/scripts/stage-root", root_};
  std::string cfg_file, prod_file;
  if (opts.config) {
    // The option files are passed to the staging script by path and live inside the new root just
    // for that run. They are unlinked below so that the finished root does not contain them.
    cfg_file = root_ + "/.stage-config";
    write_file(cfg_file, *opts.config);
    argv.insert(argv.end(), {"--config", cfg_file});
  }
  if (opts.product) {
    prod_file = root_ + "/.stage-product";
    write_file(prod_file, *opts.product);
    argv.insert(argv.end(), {"--product", prod_file});
  }
  if (opts.install) argv.insert(argv.end(), {"--install", binary_dir()});
  RunOptions ro;
  ro.timeout_ms = 120000;
  RunResult r = run(argv, ro);
  if (!r.exited || r.status != 0) ADD_FAILURE() << "stage-root failed: " << r.err << r.out;
  if (!cfg_file.empty()) ::unlink(cfg_file.c_str());
  if (!prod_file.empty()) ::unlink(prod_file.c_str());
}

StagedRoot::~StagedRoot() {
  // Setting KEEP_DEVICE_ROOT to any value, even an empty one, leaves the tree in place for
  // inspection.
  if (root_.empty() || std::getenv("KEEP_DEVICE_ROOT") != nullptr) return;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void StagedRoot::write(const std::string &fixed, const std::string &content, int mode) const {
  write_file(*this / fixed, content, mode);
}

void StagedRoot::add_standin(const std::string &fixed) const {
  std::string dst = *this / fixed;
  fs::create_directories(fs::path(dst).parent_path());
  std::error_code ec;
  // copy_file without an overwrite option fails on an existing target, so the old entry goes
  // first. If it is a symbolic link, the link itself is removed and not the file it points to. The
  // copy then resets ec, so a failed removal shows up as a failed copy.
  fs::remove(dst, ec);
  fs::copy_file(source_dir() + "/scripts/standin", dst, ec);
  ASSERT_FALSE(ec) << "cannot make stand-in " << dst << ": " << ec.message();
  ::chmod(dst.c_str(), 0755);
}

std::vector<std::vector<std::string>> StagedRoot::calls(const std::string &command) const {
  // The stand-in's record: a line with the argument count, then for every
  // argument a line "<length>:" followed by that many bytes and a newline.
  std::vector<std::vector<std::string>> out;
  // Just the last path component counts: "/sbin/ip" and "ip" both read /var/record/ip.log. No log
  // means no calls.
  std::string log = *this / ("/var/record/" + fs::path(command).filename().string() + ".log");
  if (!exists(log)) return out;
  std::string text = read_file(log);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    int argc = std::atoi(text.substr(pos, nl - pos).c_str());
    pos = nl + 1;
    std::vector<std::string> call;
    for (int i = 0; i < argc && pos < text.size(); ++i) {
      size_t colon = text.find(':', pos);
      if (colon == std::string::npos) break;
      // The length prefix lets an argument contain newlines and colons. For "2\n3:foo\n1:x\n" the
      // count 2 leaves pos at 2, the colon is at 3, "foo" is taken from 4, and pos moves to 4 + 3
      // + 1 = 8, the start of "1:x".
      size_t len = std::strtoul(text.substr(pos, colon - pos).c_str(), nullptr, 10);
      call.push_back(text.substr(colon + 1, len));
      pos = colon + 1 + len + 1;
    }
    out.push_back(std::move(call));
  }
  return out;
}

namespace {
// Set from SetUp() to TearDown() of the environment below, which owns it; null at other times.
StagedRoot *g_process_root = nullptr;

class ProcessRootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_process_root = new StagedRoot();
    ::setenv("DEVICE_ROOT", g_process_root->path().c_str(), 1);
  }
  void TearDown() override {
    delete g_process_root;
    g_process_root = nullptr;
  }
};
}  // namespace

bool register_process_root() {
  static bool done = false;
  // GoogleTest takes ownership of the environment and deletes it. The flag keeps a second call
  // from staging a second root. Registration has to come before RUN_ALL_TESTS() for SetUp() to
  // run.
  if (!done) ::testing::AddGlobalTestEnvironment(new ProcessRootEnvironment);
  done = true;
  return true;
}

const StagedRoot &process_root() {
  if (g_process_root == nullptr) {
    ADD_FAILURE() << "process_root() without HARNESS_PROCESS_ROOT() in the test binary";
    // There is no root to return a reference to, so the process ends here.
    std::abort();
  }
  return *g_process_root;
}

// ---------------------------------------------------------------- running

namespace {

// Builds the child's environment in layers, later ones winning: inherited variables, the staged
// root's, opts.env, then the removals in opts.unset_env. A name in both of the last two therefore
// ends up unset. The map keeps one entry per name.
std::vector<std::string> build_env(const RunOptions &opts) {
  std::map<std::string, std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // The test process may have its own root in this variable; a child sees one only when the
  // options name it.
  env.erase("DEVICE_ROOT");
  if (opts.root != nullptr) {
    env["DEVICE_ROOT"] = opts.root->path();
    std::string lib = opts.root->path() + "/usr/lib";
    auto ld = env.find("LD_LIBRARY_PATH");
    // The root's libraries come first: with root /tmp/dr.a and an inherited /opt/lib the value is
    // /tmp/dr.a/usr/lib:/opt/lib. An empty inherited value is not appended, since the dynamic
    // linker reads an empty element as the current directory.
    env["LD_LIBRARY_PATH"] = ld == env.end() || ld->second.empty() ? lib : lib + ":" + ld->second;
  }
  for (const auto &[k, v] : opts.env) env[k] = v;
  for (const auto &k : opts.unset_env) env.erase(k);
  std::vector<std::string> out;
  for (const auto &[k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The ELF machine of a file, or -1 when it is not an ELF file.
int elf_machine(const char *path) {
  unsigned char h[20];
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, h, sizeof h);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof h) || std::memcmp(h, "\x7f" "ELF", 4) != 0) return -1;
  // Byte 5 gives the byte order and bytes 18 and 19 the machine, so the number is assembled by
  // hand whatever the host's order. Little-endian bytes 3e 00 give 0x003e, which is 62, x86-64.
  return h[5] == 2 ? (h[18] << 8 | h[19]) : (h[19] << 8 | h[18]);
}

// In a cross build, a program of the target (the same machine as this test
// binary) cannot be executed directly, as no emulator is registered with the
// kernel: it is started through the emulator instead.
std::vector<std::string> through_emulator(const std::vector<std::string> &argv) {
  // The list ends with a null pointer, so a null first entry means a native build. argv must not
  // be empty here, as argv[0] is inspected below; callers check that first.
  if (kHarnessEmulator[0] == nullptr) return argv;
  static const int self = elf_machine("/proc/self/exe");
  // Scripts and other non-ELF files give -1 and host tools give another machine number, so both
  // are started directly.
  if (self < 0 || elf_machine(argv[0].c_str()) != self) return argv;
  std::vector<std::string> out;
  for (const char *const *w = kHarnessEmulator; *w != nullptr; ++w) out.emplace_back(*w);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

bool under_emulator() { return kHarnessEmulator[0] != nullptr; }

std::vector<std::string> emulated(const std::vector<std::string> &argv) {
  return argv.empty() ? argv : through_emulator(argv);
}

// Runs a program to its end, feeding opts.input and collecting both outputs under one time limit.
// An empty command returns a default result without starting anything.
RunResult run(const std::vector<std::string> &given, const RunOptions &opts) {
  RunResult res;
  if (given.empty()) return res;
  const std::vector<std::string> argv = through_emulator(given);
  std::vector<std::string> env = build_env(opts);
  std::vector<char *> cargv, cenv;
  // These pointers refer into argv and env, so both vectors must stay alive and unchanged until
  // the child has called execve. They are filled before the fork so the child has little left to
  // do.
  for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto &e : env) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);

  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return res;
  }
  int nsfd = -1;
  if (!opts.netns.empty()) {
    // Opened before the fork so that a missing namespace is reported by the test process. The
    // child alone joins it, and the caller's namespace does not change.
    nsfd = ::open(("/run/netns/" + opts.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) ADD_FAILURE() << "no network namespace " << opts.netns;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    // opts.program replaces just the file that is executed; the child still sees the original
    // argv[0].
    const char *file = opts.program.empty() ? cargv[0] : opts.program.c_str();
    ::execve(file, cargv.data(), cenv.data());
    // Standard error is already the pipe, so this message arrives in res.err. Status 127 means the
    // exec failed, 126 that the namespace or directory could not be entered.
    dprintf(2, "exec %s: %s\n", file, std::strerror(errno));
    _exit(127);
  }
  if (nsfd >= 0) ::close(nsfd);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return res;
  }
  // One loop serves all three pipes, so none may block it: waiting to write input while the child
  // waits for its output to be read would deadlock. The flag is set on the parent's ends and does
  // not affect the child's.
  set_nonblock(in[1]);
  set_nonblock(out[0]);
  set_nonblock(err[0]);
  size_t in_off = 0;
  int in_fd = in[1];
  // With no input the pipe is closed at once, so a child that reads standard input sees end of
  // file.
  if (opts.input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
  int open_outputs = 2;
  int fds[2] = {out[0], err[0]};
  std::string *sinks[2] = {&res.out, &res.err};
  // A child may exit without reading all its input. Ignoring the signal turns that into a failed
  // write, handled below. The setting covers the whole process and survives exec, which is why the
  // child restores the default.
  signal(SIGPIPE, SIG_IGN);
  // Ends when both outputs reach end of file, which needs every holder of the write ends to close
  // them, including descendants that inherited them.
  while (open_outputs > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The kill goes to the child's process group so that its descendants die too, then to the
      // child itself in case it has not yet made its group.
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[3];
    int n = 0;
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) p[n++] = {fds[i], POLLIN, 0};
    if (in_fd >= 0) p[n++] = {in_fd, POLLOUT, 0};
    // Waits for what is left of the limit but at most 200 ms: 50 ms left waits 50, 3000 ms left
    // waits 200.
    int rc = ::poll(p, n, static_cast<int>(std::min<long>(left.count(), 200)));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      char buf[65536];
      for (;;) {
        ssize_t r = ::read(fds[i], buf, sizeof buf);
        if (r > 0) {
          sinks[i]->append(buf, static_cast<size_t>(r));
          continue;
        }
        // Zero is end of file and closes this output. EAGAIN just means the pipe is drained for
        // now, so the loop goes back to poll.
        if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(fds[i]);
          fds[i] = -1;
          --open_outputs;
        }
        break;
      }
    }
    if (in_fd >= 0) {
      ssize_t w = ::write(in_fd, opts.input.data() + in_off, opts.input.size() - in_off);
      // A write may take just part of the input. If 65536 of 100000 bytes fit, in_off becomes
      // 65536 and a later round sends the remaining 34464. Closing after the last byte gives the
      // child its end of file.
      if (w > 0) in_off += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN) || in_off == opts.input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (in_fd >= 0) ::close(in_fd);
  int st = 0;
  // Outputs closed but the process may still run (a daemon that closed its
  // streams): wait for it within what is left of the limit.
  for (;;) {
    // WNOHANG keeps the limit in force here as well. After a timeout in the loop above the
    // deadline has passed, so this loop just reaps the killed child.
    pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      res.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      break;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(st)) {
    res.exited = true;
    res.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    res.signal = WTERMSIG(st);
  }
  return res;
}

// ---------------------------------------------------------------- running in the background

Process::Process(const std::vector<std::string> &given, const RunOptions &opts) {
  if (given.empty()) return;
  const std::vector<std::string> argv = through_emulator(given);
  char tmpl[] = "/tmp/dp.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  std::vector<std::string> env = build_env(opts);
  std::vector<char *> cargv, cenv;
  for (const auto &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto &e : env) cenv.push_back(const_cast<char *>(e.c_str()));
  cenv.push_back(nullptr);
  // Output goes to files, not pipes, so a long-running process can't stall on a full pipe and
  // out() and err() can be read while it runs. Creating them before the fork means those reads
  // succeed even before the child has opened them.
  std::string out = dir_ + "/out", err = dir_ + "/err";
  write_file(out, "", 0600);
  write_file(err, "", 0600);
  int nsfd = -1;
  if (!opts.netns.empty()) {
    nsfd = ::open(("/run/netns/" + opts.netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0) ADD_FAILURE() << "no network namespace " << opts.netns;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (nsfd >= 0 && ::setns(nsfd, CLONE_NEWNET) != 0) _exit(126);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    // The signal mask survives exec, so signals blocked in the test process would stay blocked in
    // the child and signal() might seem to do nothing.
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

Process::~Process() {
  // Kills the whole group and waits for the process before its output directory is removed.
  if (pid_ > 0 && running()) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    wait(10000);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Also reaps: the first call after the end stores the wait status, since waitpid hands it out just
// once. Later calls answer from ended_ and don't touch the pid, which the system may reuse.
bool Process::running() {
  if (pid_ <= 0 || ended_) return false;
  int st = 0;
  pid_t w = ::waitpid(pid_, &st, WNOHANG);
  if (w == pid_) {
    ended_ = true;
    wait_status_ = st;
    return false;
  }
  // ECHILD means the process was already reaped elsewhere. It then counts as not running, but
  // ended_ stays false and no exit status is known.
  return !(w < 0 && errno == ECHILD);
}

void Process::signal(int signo) const {
  if (pid_ > 0 && !ended_) ::kill(pid_, signo);
}

bool Process::wait(int timeout_ms) {
  return eventually([this] { return !running(); }, timeout_ms);
}

RunResult Process::result() {
  RunResult r;
  // Called for its side effect of collecting the status. For a process still running, the result
  // has the output so far and neither an exit status nor a signal.
  running();
  if (ended_) {
    if (WIFEXITED(wait_status_)) {
      r.exited = true;
      r.status = WEXITSTATUS(wait_status_);
    } else if (WIFSIGNALED(wait_status_)) {
      r.signal = WTERMSIG(wait_status_);
    }
  }
  r.out = out();
  r.err = err();
  return r;
}

std::string Process::out() const { return dir_.empty() ? std::string() : read_file(dir_ + "/out"); }
std::string Process::err() const { return dir_.empty() ? std::string() : read_file(dir_ + "/err"); }

// Waits for text in one of the output files and gives up early when the process ends.
bool Background::wait_for(const std::string &text, int timeout_ms, bool from_out) {
  auto shows = [&] { return (from_out ? out() : err()).find(text) != std::string::npos; };
  bool ended = false;
  bool seen = eventually(
      [&] {
        if (shows()) return true;
        ended = !running();
        return ended;
      },
      timeout_ms);
  // The process may write the text and exit between the search and the running() check, so an
  // ended process gets one more look at its complete output.
  return seen && (!ended || shows());
}

RunResult Background::stop(int sig, int timeout_ms) {
  bool timed_out = false;
  if (running()) {
    // A signal of 0 sends nothing and just waits for the process to end by itself. The signal goes
    // to the process alone, whereas the kill after the timeout goes to its whole group.
    if (sig != 0) signal(sig);
    if (!wait(timeout_ms)) {
      timed_out = true;
      ::kill(-pid(), SIGKILL);
      ::kill(pid(), SIGKILL);
      wait(10000);
    }
  }
  RunResult r = result();
  // result() builds a fresh value that knows nothing of the timeout, so the flag is set
  // afterwards.
  r.timed_out = timed_out;
  return r;
}

// Orphaned descendants are then re-parented to this process instead of init, which lets wait_pid()
// reap a daemon whose parent has exited.
void become_subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

bool wait_pid(pid_t pid, int timeout_ms, int *status) {
  bool done = false;
  bool ok = eventually(
      [&] {
        int st = 0;
        pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w == pid) {
          if (status != nullptr) *status = st;
          done = true;
        }
        // ECHILD ends the wait at once, since a pid that is not a child can't become waitable by
        // polling. done stays false, so the caller gets false just as on a timeout.
        return done || (w < 0 && errno == ECHILD);
      },
      timeout_ms);
  return ok && done;
}

SyslogSink::SyslogSink(const StagedRoot &root) {
  path_ = root / "/dev/log";
  ::unlink(path_.c_str());
  // Datagrams keep message boundaries, and the non-blocking flag lets text() drain the queue
  // without waiting. The path is unlinked first because bind fails on an existing name.
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its final null must fit in sun_path, 108 bytes on Linux, so 107 characters is the
  // longest accepted. A root such as /tmp/dr.XXXXXX gives 14 + 8 = 22.
  if (fd_ < 0 || path_.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << "cannot make a log socket at " << path_;
    return;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
    ADD_FAILURE() << "bind " << path_ << ": " << std::strerror(errno);
  ::chmod(path_.c_str(), 0666);
}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::string SyslogSink::text() {
  char buf[8192];
  for (;;) {
    ssize_t n = fd_ >= 0 ? ::recv(fd_, buf, sizeof buf, 0) : -1;
    if (n < 0) break;
    text_.append(buf, static_cast<size_t>(n));
    // Each datagram ends up on its own line: "a" followed by "b\n" is stored as "a\nb\n". The text
    // accumulates, so every call returns all messages received so far.
    if (text_.empty() || text_.back() != '\n') text_.push_back('\n');
  }
  return text_;
}

// ---------------------------------------------------------------- namespaces

bool can_use_netns() { return ::geteuid() == 0; }

bool can_use_device_namespace() { return ::geteuid() == 0 && exists("/usr/bin/unshare"); }

RunResult run_in_device_namespace(const StagedRoot &root, const std::string &program,
                                  const std::vector<std::string> &argv, RunOptions opts, bool ram_disk) {
  // The process that calls unshare does not itself enter the new PID namespace, its children do;
  // --fork therefore makes ns-init the first process there, and --mount-proc gives it a matching
  // /proc.
  std::vector<std::string> full = {"/usr/bin/unshare", "--mount", "--pid", "--fork", "--mount-proc",
                                   built("ns-init")};
  if (!ram_disk) full.push_back("--var-on-disk");
  full.insert(full.end(), {root.path(), program});
  full.insert(full.end(), argv.begin(), argv.end());
  opts.root = &root;
  // run() would execute opts.program in place of unshare, so it is cleared. opts is a copy, and
  // the caller's options stay as they were.
  opts.program.clear();
  return run(full, opts);
}

namespace {
void ip_or_fail(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/sbin/ip"};
  // Tries three usual places for the tool; the last is used without a check, and a missing file
  // then shows as a failed run.
  if (!exists(argv[0])) argv[0] = "/usr/sbin/ip";
  if (!exists(argv[0])) argv[0] = "/bin/ip";
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv);
  if (!r.exited || r.status != 0) {
    std::string cmd;
    for (const auto &a : argv) cmd += a + " ";
    ADD_FAILURE() << "failed: " << cmd << "\n" << r.err;
  }
}
std::atomic<int> g_ns_counter{0};
}  // namespace

NetNamespace::NetNamespace() {
  // The pid separates test processes running at the same time and the counter separates namespaces
  // within one, as in dt1234_0 and dt1234_1.
  name_ = "dt" + std::to_string(::getpid()) + "_" + std::to_string(g_ns_counter++);
  ip_or_fail({"netns", "add", name_});
  // The loopback interface of a new namespace starts down.
  ip({"link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() { ip_or_fail({"netns", "delete", name_}); }

void NetNamespace::ip(const std::vector<std::string> &args) const {
  std::vector<std::string> a = {"-n", name_};
  a.insert(a.end(), args.begin(), args.end());
  ip_or_fail(a);
}

void NetNamespace::veth(const std::string &link, const std::string &peer, const NetNamespace *peer_ns) const {
  const NetNamespace &other = peer_ns ? *peer_ns : *this;
  // The peer is created directly in its own namespace, so its name can't clash with an interface
  // here. A null peer_ns keeps both ends in this one. Each end is then brought up from the
  // namespace that holds it.
  ip({"link", "add", link, "type", "veth", "peer", "name", peer, "netns", other.name()});
  ip({"link", "set", link, "up"});
  other.ip({"link", "set", peer, "up"});
}

void NetNamespace::bridge(const std::string &name) const {
  ip({"link", "add", name, "type", "bridge"});
  ip({"link", "set", name, "up"});
}

void NetNamespace::enslave(const std::string &link, const std::string &br) const {
  ip({"link", "set", link, "master", br});
}

void NetNamespace::address(const std::string &link, const std::string &cidr) const {
  ip({"address", "add", cidr, "dev", link});
}

void NetNamespace::mac(const std::string &link, const std::string &mac) const {
  ip({"link", "set", link, "address", mac});
}

NetNamespace::Entered::Entered(const NetNamespace &ns) {
  // The current namespace must be opened before the switch, as this descriptor is the way back.
  // setns moves just the calling thread, so the object has to be destroyed on the thread that made
  // it. Sockets opened meanwhile stay in the entered namespace.
  saved_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int fd = ::open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot enter " << ns.name();
  if (fd >= 0) ::close(fd);
}

NetNamespace::Entered::~Entered() {
  if (saved_ >= 0) {
    if (::setns(saved_, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot leave the namespace";
    ::close(saved_);
  }
}

}  // namespace harness
