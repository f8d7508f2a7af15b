/*
 * Starts the built daemon and its alarm peer on the staged root and uses files there as
 * synchronisation points. start does no waiting of its own, so a test calls ready or bound before
 * it relies on the daemon, while start_tolvd waits for the peer's socket itself. Messages go
 * through the real logger to the socket under the root, and their effects are read back from
 * files.
 */
#include "log_device.h"

#include <sys/stat.h>

namespace quilld_test {

std::unique_ptr<Background> LogDevice::start(const std::vector<std::string> &args, const std::string &netns) const {
  std::vector<std::string> argv = {harness::built("quilld")};
  argv.insert(argv.end(), args.begin(), args.end());
  harness::RunOptions o;
  // The options only point at root, so the device must outlive their use.
  o.root = &root;
  o.netns = netns;
  return std::make_unique<Background>(argv, o);
}

bool LogDevice::ready(const std::string &log_fixed) const {
  return eventually([&] { return contains(slurp(host(log_fixed)), "- quilld started."); });
}

bool LogDevice::bound(const Background &daemon) const {
  std::string want = std::to_string(daemon.pid());
  // The whole content must equal the pid, so an empty, partly written or stale file keeps the poll
  // going.
  return eventually([&] { return slurp(host("/var/run/quilld.pid")) == want; });
}

void LogDevice::log(const std::string &priority, const std::string &text, const std::vector<std::string> &extra) const {
  std::vector<std::string> argv = {"/usr/bin/logger", "-u", host("/dev/log"), "-p", priority};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // Ends logger's options, so a text that begins with a dash is still sent as text.
  argv.push_back("--");
  argv.push_back(text);
  harness::RunResult r = harness::run(argv);
  // A failed ASSERT leaves only this function; the calling test goes on.
  ASSERT_TRUE(r.exited && r.status == 0) << "logger: " << r.err;
}

void LogDevice::touch_conf() const {
  std::string p = host("/etc/quilld.conf");
  std::string old = slurp(p);
  root.write("/etc/quilld.conf", old + "# changed\n");
}

std::unique_ptr<Background> LogDevice::start_tolvd() const {
  harness::RunOptions o;
  o.root = &root;
  auto d = std::make_unique<Background>(std::vector<std::string>{harness::built("tolvd")}, o);
  struct stat st;
  std::string sock = host("/tmp/.tolv-alarms");
  // The order of the two checks matters: st is filled only when stat succeeds.
  EXPECT_TRUE(eventually([&] { return ::stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode); }));
  return d;
}

}  // namespace quilld_test
