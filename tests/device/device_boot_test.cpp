// The whole device on a staged root: /sbin/device-boot brings up the log
// daemon, the configuration and every daemon, beside its real peers (an HTTPS
// management server, snmpd, snmptrapd, lighttpd running the status CGI, a
// hotspot client, a discovery client and a remote syslog receiver) in network
// namespaces that scripts/device-run makes and removes. Each fact is polled
// with a generous bound; the run's own trap stops the device and removes the
// namespaces, also when it is killed at its time limit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// The summary line of a fact ("heartbeat  ok   ..."), or "".
std::string fact_line(const std::string &out, const std::string &fact) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(fact + " ", 0) == 0) return line;
  return "";
}

std::string result_of(const std::string &line) {
  std::istringstream in(line);
  std::string fact, result;
  in >> fact >> result;
  return result;
}

TEST(DeviceBoot, EverySubsystemDoesItsPart) {
  REQUIRE_NETNS();
  harness::StageOptions stage;
  stage.install = true;
  harness::StagedRoot root(stage);
  ASSERT_TRUE(root.has("/sbin/device-boot"));

  harness::RunOptions opts;
  opts.timeout_ms = 600000;  // the run's own limit below ends it well before
  harness::RunResult r = harness::run({"/bin/bash", harness::source_dir() + "/scripts/device-run", root.path(),
                                       "--build", harness::binary_dir(), "--limit", "300", "--prefix",
                                       "devbt" + std::to_string(::getpid())},
                                      opts);
  std::string diag = r.out + r.err + "\n== boot\n" + harness::read_file(root / "/.peers/boot.out") + "\n== log\n" +
                     (root.has("/tmp/syslog") ? root.read("/tmp/syslog") : std::string("(none)"));
  ASSERT_TRUE(r.exited) << diag;

  // Every component of the tree is built here, so every fact must hold.
  for (const char *fact : {"heartbeat", "alarm", "portal", "status", "discovery", "log", "display", "stats"}) {
    std::string line = fact_line(r.out, fact);
    EXPECT_EQ(result_of(line), "ok") << fact << ": " << line << "\n" << diag;
  }
  EXPECT_TRUE(has(fact_line(r.out, "portal"), "nasid=hotspot-1")) << r.out;
  EXPECT_TRUE(has(fact_line(r.out, "portal"), "clientmac=02:15:6d:00:0c:11")) << r.out;
  EXPECT_TRUE(has(fact_line(r.out, "status"), "lumendPresent true")) << r.out;
  for (const char *daemon : {"quilld", "klaxd", "qruxd", "beacond", "tallyd", "portald", "lumend"})
    EXPECT_TRUE(has(fact_line(r.out, "memory"), std::string(daemon) + " ")) << daemon << " not started\n" << diag;
  EXPECT_EQ(result_of(fact_line(r.out, "stop")), "ok") << diag;
  EXPECT_EQ(r.status, 0) << diag;

  // The device's own log holds the boot and the stop, through the log daemon.
  std::string log = root.read("/tmp/syslog");
  EXPECT_TRUE(has(log, "device-boot: started qruxd")) << log;
  EXPECT_TRUE(has(log, "device-boot: stopped qruxd")) << log;
  // Nothing of the run is left: no daemon's pid file names a live process.
  for (const char *daemon : {"klaxd", "qruxd", "beacond", "tallyd", "lumend"}) {
    std::string pidfile = root / (std::string("/var/run/") + daemon + ".pid");
    if (!harness::exists(pidfile)) continue;
    std::string pid = harness::read_file(pidfile);
    EXPECT_FALSE(harness::exists("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/status") &&
                 std::atoi(pid.c_str()) > 1 &&
                 has(harness::read_file("/proc/" + std::to_string(std::atoi(pid.c_str())) + "/comm"), daemon))
        << daemon << " still running";
  }
}

}  // namespace
