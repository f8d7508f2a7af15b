// ns-init: the init of a private mount and PID namespace in which a device
// program may make its process-level changes (mounts, device nodes,
// pivot_root, reboot) for real. Started by the harness as
//
//   unshare --mount --pid --fork --mount-proc ns-init [--var-on-disk] ROOT PROGRAM ARGV0 [ARG...]
//
// it lays out the staged root ROOT as the device has it, then runs PROGRAM
// (with ARGV0 as its argument 0) as its only child and ends with the child's
// status (or the child's signal). A reboot in the namespace ends it: the
// kernel stops this init, and unshare passes on SIGHUP.
//
// The layout: on the device /tmp and /var are one directory on a RAM disk, so
// one tmpfs (nodev: device nodes made in it stay inert) is mounted on both,
// holding the staged root's /tmp contents; the simulated flash state
// (/var/flash) and the stand-ins' records (/var/record) stay on disk, bound
// in, so they survive the namespace.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "ns-init: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(120);
}

// The device's layout: one tmpfs as /tmp and /var, flash state and records
// bound in from disk.
void lay_out_ram_disk(const std::string &root) {
  std::string var = root + "/var", tmp = root + "/tmp";
  // The disk's /var, reachable through this descriptor once covered.
  int disk_var = ::open(var.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (disk_var < 0) fail("open " + var);
  std::string disk_var_path = "/proc/self/fd/" + std::to_string(disk_var);
  if (::mount("tmpfs", var.c_str(), "tmpfs", MS_NODEV | MS_NOSUID, "mode=1777") != 0) fail("mount tmpfs");
  std::error_code ec;
  // <root>/tmp is still the disk's here.
  fs::copy(tmp, var, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    std::fprintf(stderr, "ns-init: copy %s: %s\n", tmp.c_str(), ec.message().c_str());
    std::exit(120);
  }
  if (::mount(var.c_str(), tmp.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind /tmp");
  for (const char *keep : {"flash", "record"}) {
    std::string from = disk_var_path + "/" + keep, to = var + "/" + keep;
    ::mkdir(from.c_str(), 0755);
    if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) fail("mkdir " + to);
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) fail("bind " + to);
  }
  for (const char *made : {"run", "log"}) ::mkdir((var + "/" + made).c_str(), 0755);
  ::close(disk_var);
}

}  // namespace

int main(int argc, char **argv) {
  bool var_on_disk = argc > 1 && std::strcmp(argv[1], "--var-on-disk") == 0;
  if (var_on_disk) {
    --argc;
    ++argv;
  }
  if (argc < 4) {
    std::fputs("usage: ns-init [--var-on-disk] ROOT PROGRAM ARGV0 [ARG...]\n", stderr);
    return 2;
  }
  if (::getpid() != 1) {
    std::fputs("ns-init: must be the init of a new PID namespace\n", stderr);
    return 2;
  }
  std::string root = argv[1];
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  if (var_on_disk) {
    if (::mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, root.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_NODEV | MS_NOSUID, nullptr) != 0)
      fail("bind " + root + " nodev");
  } else {
    lay_out_ram_disk(root);
  }

  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) fail("fork");
  if (child == 0) {
    ::execv(argv[2], argv + 3);
    fail(std::string("exec ") + argv[2]);
  }
  // As init, reap every process of the namespace; end with the child's end.
  for (;;) {
    int status;
    pid_t p = ::wait(&status);
    if (p < 0 && errno == EINTR) continue;
    if (p < 0) return 121;
    if (p != child) continue;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // An init cannot be ended by its own signal: report it as the shell does.
    return 128 + WTERMSIG(status);
  }
}
