// A staged root with the built updater in place (/sbin/flashup.real and the
// launcher /sbin/flashup) and a system-log socket at the root's /dev/log.
#pragma once

#include "harness/harness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace updater_test {

inline constexpr const char *kVersion = "XS.ar7240.v2.0.0";
inline constexpr uint32_t kKernelSize = 0x100000;
inline constexpr uint32_t kRootfsSize = 0x640000;

// The system log as the updater's syslog calls deliver it.
class LogSocket {
 public:
  explicit LogSocket(const std::string &path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << path;
  }
  ~LogSocket() { ::close(fd_); }
  // The messages received so far, without their "<pri>date host: " head:
  // each as "<pri>text".
  std::vector<std::string> messages() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      std::string m(buf, static_cast<size_t>(n));
      size_t close = m.find('>');
      size_t colon = m.find(": ");
      if (close == std::string::npos || colon == std::string::npos) continue;
      got_.push_back(m.substr(0, close + 1) + m.substr(colon + 2));
    }
    return got_;
  }

 private:
  int fd_ = -1;
  std::vector<std::string> got_;
};

class UpdaterRoot {
 public:
  UpdaterRoot() : log_(root_ / "/dev/log") {
    place(harness::built("flashup.real"), "/sbin/flashup.real");
    place(harness::built("flashup"), "/sbin/flashup");
  }
  const harness::StagedRoot &root() const { return root_; }
  LogSocket &log() { return log_; }
  void place(const std::string &from, const std::string &fixed) const {
    std::filesystem::copy_file(from, root_ / fixed, std::filesystem::copy_options::overwrite_existing);
    ::chmod((root_ / fixed).c_str(), 0755);
  }
  // The updater started as `argv0` (the program file by default).
  harness::RunResult run(const std::vector<std::string> &args, const std::string &argv0 = "/sbin/flashup.real") {
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::RunOptions o;
    o.root = &root_;
    o.program = root_ / "/sbin/flashup.real";
    return harness::run(argv, o);
  }
  // The same inside a private mount and PID namespace.
  harness::RunResult run_in_namespace(const std::vector<std::string> &args,
                                      const std::string &argv0 = "/sbin/flashup.real", bool ram_disk = true) {
    std::vector<std::string> argv = {argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::RunOptions o;
    o.timeout_ms = 120000;
    return harness::run_in_device_namespace(root_, root_ / "/sbin/flashup.real", argv, o, ram_disk);
  }

 private:
  harness::StagedRoot root_;
  LogSocket log_;
};

inline const char *kCheckOk = "<12>Firmware upgrade file '/tmp/flashup.bin' checksuming successful, image Ok.";
inline const char *kCheckFailed = "<12>Firmware upgrade file '/tmp/flashup.bin' checksuming failed, image invalid.";
inline const char *kStandBy =
    "<12>Firmware upgrade file '/tmp/flashup.bin' is written on the flash permanently. Please stand by...";

}  // namespace updater_test
