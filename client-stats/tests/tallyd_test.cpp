// The built statistics daemon in a network namespace of its own with a
// kernel link ath0 that the simulated radio answers for, driven by the radio
// event tool (association events over route netlink, counters in the
// driver's state); stopped with SIGTERM.
#include "harness/daemon_process.h"
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <sstream>

namespace {

using harness::DaemonProcess;
using harness::eventually;

const std::string kFirst = "00:11:22:33:44:55";
const std::string kSecond = "66:77:88:99:AA:BB";

struct Line {
  long associated = 0, disassociated = 0;
  unsigned long long rx = 0, tx = 0;
  std::string essid;
};

// The file's lines by MAC (the last line of a MAC wins, and count its lines).
std::multimap<std::string, Line> parse(const std::string &text) {
  std::multimap<std::string, Line> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::istringstream f(l);
    std::string mac;
    Line v;
    f >> mac >> v.associated >> v.disassociated >> v.rx >> v.tx >> v.essid;
    out.insert({mac, v});
  }
  return out;
}

class Statistics : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    root_ = std::make_unique<harness::StagedRoot>();
    dev_ = std::make_unique<harness::NetNamespace>();
    dev_->veth("ath0", "ath0p");
    dev_->veth("eth0", "eth0p");
    std::string state = root_->read("/sim/radio/state");
    state += "ath0.stations=" + kFirst + "\nath0.station." + kFirst + ".rx=1000\nath0.station." + kFirst +
             ".tx=2000\n";
    root_->write("/sim/radio/state", state);
  }
  void event(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {harness::built("radio-event")};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::RunOptions o;
    o.root = root_.get();
    o.netns = dev_->name();
    harness::RunResult r = harness::run(argv, o);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  }
  std::multimap<std::string, Line> stats() {
    return root_->has("/tmp/current-stats") ? parse(root_->read("/tmp/current-stats")) : std::multimap<std::string, Line>{};
  }
  // Waits (through at most two gathers) until the file satisfies cond.
  bool file_becomes(const std::function<bool(const std::multimap<std::string, Line> &)> &cond) {
    return eventually([&] { return cond(stats()); }, 25000);
  }
  std::unique_ptr<harness::StagedRoot> root_;
  std::unique_ptr<harness::NetNamespace> dev_;
};

TEST_F(Statistics, SessionsFromStartEventsAndGathers) {
  DaemonProcess d(*root_, {harness::built("tallyd"), "-f", "-v", "-t", "2"}, dev_->name(), "tallyd");
  // The client associated at start, with its network name, from zero.
  ASSERT_TRUE(file_becomes([](const auto &s) { return s.count(kFirst) == 1; })) << d.err();
  Line first = stats().find(kFirst)->second;
  EXPECT_EQ(first.disassociated, 0);
  EXPECT_EQ(first.rx, 0u);
  EXPECT_EQ(first.essid, "device-link");
  EXPECT_NE(d.err().find("Found client with MAC: 00:11:22:33:44:55"), std::string::npos) << d.err();
  EXPECT_EQ(root_->read("/var/run/tallyd.pid"), std::to_string(d.pid()) + "\n");

  // New counters, and a second client associating.
  event({"ath0", "counters", kFirst, "1500", "2600"});
  event({"ath0", "register", kSecond, "10", "20"});
  ASSERT_TRUE(file_becomes([](const auto &s) {
    auto a = s.find(kFirst), b = s.find(kSecond);
    return a != s.end() && b != s.end() && a->second.rx == 500 && a->second.tx == 600;
  })) << d.err();
  EXPECT_NE(d.err().find("Discovered new node. IF: ath0 MAC: 66:77:88:99:AA:BB"), std::string::npos);
  EXPECT_EQ(stats().find(kSecond)->second.rx, 0u);

  // The first expires: closed with its last counters, then purged (-t 2).
  event({"ath0", "counters", kSecond, "110", "220"});
  event({"ath0", "expire", kFirst});
  ASSERT_TRUE(file_becomes([](const auto &s) {
    auto a = s.find(kFirst), b = s.find(kSecond);
    return a != s.end() && a->second.disassociated != 0 && b != s.end() && b->second.rx == 100;
  })) << d.err();
  Line closed = stats().find(kFirst)->second;
  EXPECT_EQ(closed.rx, 500u);
  EXPECT_GE(closed.disassociated, closed.associated);
  ASSERT_TRUE(file_becomes([](const auto &s) { return s.count(kFirst) == 0; })) << d.err();

  // A re-association closes the old session and starts one at the driver's
  // current counters.
  event({"ath0", "register", kSecond, "5000", "6000"});
  ASSERT_TRUE(file_becomes([](const auto &s) {
    if (s.count(kSecond) != 2) return false;
    auto range = s.equal_range(kSecond);
    auto old = range.first, fresh = std::next(range.first);
    return old->second.disassociated != 0 && old->second.rx == 100 && fresh->second.disassociated == 0 &&
           fresh->second.rx == 0;
  })) << d.err();

  int st = d.stop(SIGTERM, 3000);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(root_->has("/var/run/tallyd.pid"));
}

TEST_F(Statistics, FullTmpKeepsTheOldFileAndLeavesNoTemporary) {
  // A small RAM disk as /tmp in a private mount namespace, filled up.
  const char *script =
      "set -e\n"
      "mount -t tmpfs -o size=16k tmpfs \"$DEVICE_ROOT/tmp\"\n"
      "printf 'old statistics\\n' >\"$DEVICE_ROOT/tmp/current-stats\"\n"
      "dd if=/dev/zero of=\"$DEVICE_ROOT/tmp/fill\" bs=1k count=64 2>/dev/null || true\n"
      "set +e\n"
      "\"$TALLYD\" -f -v 2>\"$DEVICE_ROOT/var/record/tallyd.err\" &\n"
      "p=$!; i=0\n"
      "while [ $i -lt 400 ] && ! grep -q 'Failed to write current stats' \"$DEVICE_ROOT/var/record/tallyd.err\"; do\n"
      "  sleep 0.05; i=$((i+1)); done\n"
      "kill -TERM $p; wait $p; echo \"status=$?\"\n"
      "ls -a \"$DEVICE_ROOT/tmp\"\n"
      "cat \"$DEVICE_ROOT/tmp/current-stats\"\n";
  harness::RunOptions o;
  o.root = root_.get();
  o.netns = dev_->name();
  o.env["TALLYD"] = harness::built("tallyd");
  o.timeout_ms = 60000;
  harness::RunResult r = harness::run({"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script}, o);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_NE(r.out.find("status=0\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("current-stats-"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("old statistics\n"), std::string::npos) << r.out;
  EXPECT_NE(root_->read("/var/record/tallyd.err").find("Failed to write current stats."), std::string::npos);
}

}  // namespace
