// The shared test harness: a staged device root per test, running built
// programs in it with a time limit, and network namespaces with the device's
// link names.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace harness {

// The project's source and build trees.
const std::string &source_dir();
const std::string &binary_dir();

// The path of a program or module built in this tree, found by file name
// ("tessera", "radio.so"). Fails the test when it is not built.
std::string built(const std::string &name);

// Whole-file helpers.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content, int mode = 0644);
bool exists(const std::string &path);

// What fn writes on the process's standard output.
template <typename F>
std::string stdout_of(F &&fn) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// The seed corpus of a fuzz target (fuzz/corpus/<target>): file name and
// content of every file, in name order. Fails the test when it is empty.
std::vector<std::pair<std::string, std::string>> seed_corpus(const std::string &target);

struct StageOptions {
  std::optional<std::string> config;   // configuration text for the flash and factory default
  std::optional<std::string> product;  // product description text
  bool install = false;                // lay out the built programs, libraries and plug-ins
};

// A fresh device root in a new short temporary directory (socket paths stay
// well under 108 bytes), staged by scripts/stage-root and removed afterwards.
class StagedRoot {
 public:
  explicit StagedRoot(const StageOptions &opts = {});
  ~StagedRoot();
  StagedRoot(const StagedRoot &) = delete;
  StagedRoot &operator=(const StagedRoot &) = delete;

  const std::string &path() const { return root_; }
  // The host path of a fixed device path ("/etc/product").
  std::string operator/(const std::string &fixed) const { return root_ + fixed; }

  std::string read(const std::string &fixed) const { return read_file(*this / fixed); }
  void write(const std::string &fixed, const std::string &content, int mode = 0644) const;
  bool has(const std::string &fixed) const { return exists(*this / fixed); }

  // The argument vectors the recording stand-in of an outside command got,
  // in call order (argument 0 is the name it was called by).
  std::vector<std::vector<std::string>> calls(const std::string &command) const;
  // Makes a recording stand-in at a fixed path (e.g. "/sbin/reboot").
  void add_standin(const std::string &fixed) const;

 private:
  std::string root_;
};

// One staged root for a whole test process, for tests that call library code
// in-process: the process resolves DEVICE_ROOT once, so every test works in
// this one root and sets up the files it needs itself. A test binary opts in
// with HARNESS_PROCESS_ROOT() at namespace scope in one of its sources; the
// root is staged and DEVICE_ROOT set before the first test runs.
const StagedRoot &process_root();
bool register_process_root();
#define HARNESS_PROCESS_ROOT() \
  [[maybe_unused]] static const bool harness_process_root_registered = ::harness::register_process_root()

struct RunOptions {
  const StagedRoot *root = nullptr;        // sets DEVICE_ROOT (and the installed libraries)
  std::map<std::string, std::string> env;  // added to (or replacing) the environment
  std::vector<std::string> unset_env;      // removed from the environment
  std::string input;                       // standard input
  int timeout_ms = 10000;                  // killed (with its process group) after this
  std::string netns;                       // run inside this named network namespace
  std::string cwd;
  std::string program;  // the file to execute, when argv[0] is to name it otherwise
};

struct RunResult {
  bool exited = false;     // ended by exit()
  int status = -1;         // exit status when exited
  int signal = 0;          // terminating signal otherwise
  bool timed_out = false;  // killed at the time limit
  std::string out;
  std::string err;
};

RunResult run(const std::vector<std::string> &argv, const RunOptions &opts = {});

// A built program left running while the test talks to it: started like
// run() (own process group, DEVICE_ROOT, namespace, working directory), its
// standard input /dev/null and its output collected in files, so it can be
// read at any time. The destructor kills what is still running.
class Process {
 public:
  explicit Process(const std::vector<std::string> &argv, const RunOptions &opts = {});
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  // True until the process has ended (and been waited for).
  bool running();
  void signal(int signo) const;
  // Waits at most timeout_ms for the end; true when it ended.
  bool wait(int timeout_ms);
  // Once ended: how (exited, status, signal); out and err as so far.
  RunResult result();
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int wait_status_ = 0;
  std::string dir_;
};

// A Process with the helpers of a server or peer run in the background:
// waiting for a text in its output, and stopping it with a signal and a
// bounded wait (its process group killed at the limit).
class Background : public Process {
 public:
  using Process::Process;
  // Polls until text shows on standard error (standard output with
  // from_out); false at the limit, or when it ended without showing it.
  bool wait_for(const std::string &text, int timeout_ms = 10000, bool from_out = false);
  // Sends sig (unless 0), waits for the end within timeout_ms (timed_out and
  // killed at the limit) and returns how it ended with its output.
  RunResult stop(int sig, int timeout_ms = 10000);
};

// Polls cond (every few milliseconds) until it holds or timeout_ms passed.
template <typename F>
bool eventually(F &&cond, int timeout_ms = 10000);

// Makes the test process the reaper of its orphaned descendants, so that a
// daemon that detached (daemon(3)) can still be waited for with wait_pid.
void become_subreaper();
// Waits at most timeout_ms for a child (or adopted orphan) to end; true when
// it did, with its wait status in *status when given.
bool wait_pid(pid_t pid, int timeout_ms, int *status = nullptr);

// A datagram socket bound at a staged root's /dev/log, collecting the
// messages of programs that log to the system log (detached daemons).
class SyslogSink {
 public:
  explicit SyslogSink(const StagedRoot &root);
  ~SyslogSink();
  SyslogSink(const SyslogSink &) = delete;
  SyslogSink &operator=(const SyslogSink &) = delete;
  // Every message received so far, one per line, in arrival order.
  std::string text();

 private:
  int fd_ = -1;
  std::string path_;
  std::string text_;
};

// True when the process may make private mount and PID namespaces (root).
bool can_use_device_namespace();

// Runs a program as the only child of the init of a private mount and PID
// namespace made for it (`unshare --mount --pid --fork --mount-proc`), where
// the host profile lets mount, mknod, pivot_root and reboot happen for real.
// `program` is the file executed, argv its argument vector (argv[0] as given).
// The init lays out the root as the device has it: one nodev tmpfs serves as
// both /tmp (with the root's /tmp contents copied in) and /var, with /var/flash
// and /var/record bound in from disk. The result is the program's status; a
// reboot ends the namespace and shows as the signal SIGHUP. Everything made in
// the namespace goes with it. Without `ram_disk`, /tmp and /var stay the
// root's own directories (the root bound nodev), so /var is no mount point.
RunResult run_in_device_namespace(const StagedRoot &root, const std::string &program,
                                  const std::vector<std::string> &argv, RunOptions opts = {},
                                  bool ram_disk = true);

// True in a cross build, whose programs run through an emulator: run() starts
// the target's programs through it, but a program of ours that executes
// another one (itself, say) cannot, as no emulator is registered with the
// kernel.
bool under_emulator();
// argv as a test starts it itself (a background daemon, a program on a
// pseudo-terminal): through the emulator when argv[0] is a program of the
// target in a cross build, else unchanged.
std::vector<std::string> emulated(const std::vector<std::string> &argv);

// True when the process may create network namespaces (root).
bool can_use_netns();

// A named network namespace, removed with everything in it on destruction.
class NetNamespace {
 public:
  NetNamespace();
  ~NetNamespace();
  NetNamespace(const NetNamespace &) = delete;
  NetNamespace &operator=(const NetNamespace &) = delete;

  const std::string &name() const { return name_; }

  // Runs `ip <args...>` inside the namespace; fails the test on error.
  void ip(const std::vector<std::string> &args) const;
  // A veth pair: link inside this namespace, peer inside peer_ns (this
  // namespace when empty). Both are brought up.
  void veth(const std::string &link, const std::string &peer, const NetNamespace *peer_ns = nullptr) const;
  void bridge(const std::string &name) const;
  void enslave(const std::string &link, const std::string &bridge) const;
  void address(const std::string &link, const std::string &cidr) const;
  void mac(const std::string &link, const std::string &mac) const;

  // Moves the calling process into the namespace until the guard ends.
  class Entered {
   public:
    explicit Entered(const NetNamespace &ns);
    ~Entered();
    Entered(const Entered &) = delete;
    Entered &operator=(const Entered &) = delete;

   private:
    int saved_ = -1;
  };

 private:
  std::string name_;
};

template <typename F>
bool eventually(F &&cond, int timeout_ms) {
  for (int waited = 0;; waited += 5) {
    if (cond()) return true;
    if (waited >= timeout_ms) return false;
    ::usleep(5000);
  }
}

}  // namespace harness

// Skips a test that needs a private mount and PID namespace when the process
// is not root.
#define REQUIRE_DEVICE_NAMESPACE()                                                                  \
  do {                                                                                             \
    if (!::harness::can_use_device_namespace()) GTEST_SKIP() << "needs root for mount/PID namespaces"; \
  } while (0)

// Skips a test that needs network namespaces when the process is not root.
#define REQUIRE_NETNS()                                                      \
  do {                                                                       \
    if (!::harness::can_use_netns()) GTEST_SKIP() << "needs root for netns"; \
  } while (0)
