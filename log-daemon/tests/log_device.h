// A staged device root with the built quilld, driven through Debian's logger
// as the local programs, the staged /proc/kmsg and the configuration file.
#pragma once

#include <harness/harness.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"

namespace quilld_test {

class LogDevice {
 public:
  LogDevice() = default;

  harness::StagedRoot root;

  std::string host(const std::string &fixed) const { return root / fixed; }
  void conf(const std::string &text) const { root.write("/etc/quilld.conf", text); }
  // Starts quilld with args on the root (in netns when given).
  std::unique_ptr<Background> start(const std::vector<std::string> &args, const std::string &netns = "") const;
  // Waits until the started line stands in the log file.
  bool ready(const std::string &log_fixed = "/tmp/syslog") const;
  // Waits until the daemon's pid file names it: its inputs are bound, and
  // what is sent from now on waits in the socket for the loop.
  bool bound(const Background &daemon) const;
  // Sends text with logger's priority (e.g. "user.err") to the root's /dev/log.
  void log(const std::string &priority, const std::string &text, const std::vector<std::string> &extra = {}) const;
  std::string syslog() const { return slurp(host("/tmp/syslog")); }
  // Changes the configuration file: a daemon started without -n ends.
  void touch_conf() const;
  // Starts the tolvd stand-in and waits for its socket.
  std::unique_ptr<Background> start_tolvd() const;
  std::string alarms() const { return slurp(host("/var/record/tolvd.alarms")); }
};

}  // namespace quilld_test
