// The built daemon on a staged root: its command line, start-up and ends,
// signals, the pid file, the alarm socket, and detaching.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "harness/harness.h"

namespace {

using harness::Process;
using harness::RunOptions;
using harness::StagedRoot;

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // No server: every post fails at once, the agent keeps running.
    root.write("/etc/qruxd.conf", "qrux.heartbeat.url=http://127.0.0.1:9/hb\nsnmpd.rocommunity=hidden-c0mm\n");
    opts.root = &root;
  }
  std::unique_ptr<Process> start(std::vector<std::string> args) {
    args.insert(args.begin(), harness::built("qruxd"));
    return std::make_unique<Process>(args, opts);
  }
  bool logged(Process &p, const std::string &text) {
    return harness::eventually([&] { return p.err().find(text) != std::string::npos; }, 20000);
  }
  StagedRoot root;
  RunOptions opts;
};

TEST_F(Daemon, HelpPrintsTheUsageAndEnds255) {
  for (const char *opt : {"-h", "-x"}) {
    harness::RunResult r = harness::run({harness::built("qruxd"), opt}, opts);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "Options:\r\n\t-v verbose\r\n\t-d same as -v (verbose)\r\n\t-f foreground\r\n"
              "\t-c <config> specify config\r\n\t-h this help\r\n");
  }
}

TEST_F(Daemon, AMissingConfigurationEndsSilently) {
  harness::RunResult r = harness::run({harness::built("qruxd"), "-f", "-c", root / "/etc/none.conf"}, opts);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  // Only the configuration library's own line about the file.
  EXPECT_EQ(r.err.find("qrux"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(root.has("/var/run/qruxd.pid"));
}

TEST_F(Daemon, RunsInTheForegroundLogsSettingsAndStopsOnSigterm) {
  auto p = start({"-f", "-v"});
  ASSERT_TRUE(logged(*p, "Wait for new heartbeat\n")) << p->err();
  EXPECT_NE(p->err().find("'qrux.heartbeat.url': 'http://127.0.0.1:9/hb'\n"), std::string::npos);
  EXPECT_NE(p->err().find("'snmpd.rocommunity'\n"), std::string::npos);
  EXPECT_EQ(p->err().find("hidden-c0mm"), std::string::npos);
  EXPECT_EQ(root.read("/var/run/qruxd.pid"), std::to_string(p->pid()) + "\n");
  EXPECT_TRUE(root.has("/tmp/.tavo_send_alarm"));
  EXPECT_TRUE(root.has("/tmp/qrux/last-heartbeat"));
  // The user signals and SIGPIPE only add their lines.
  p->signal(SIGUSR1);
  ASSERT_TRUE(logged(*p, "Got 'User defined signal 1' signal.\n"));
  p->signal(SIGUSR2);
  ASSERT_TRUE(logged(*p, "Got 'User defined signal 2' signal.\n"));
  p->signal(SIGPIPE);
  ASSERT_TRUE(logged(*p, "got 'Broken pipe'\n"));
  EXPECT_TRUE(p->running());
  // SIGTERM ends the 15 s wait at once.
  p->signal(SIGTERM);
  ASSERT_TRUE(p->wait(5000));
  harness::RunResult r = p->result();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("got 'Terminated'\nqrux agent shutting down...\n"), std::string::npos) << r.err;
  EXPECT_FALSE(root.has("/tmp/.tavo_send_alarm"));
  EXPECT_TRUE(root.has("/var/run/qruxd.pid"));
}

TEST_F(Daemon, AnEmptyConfigurationKeepsItRunningAtLevelTwo) {
  root.write("/etc/qruxd.conf", "");
  auto p = start({"-f"});
  ASSERT_TRUE(logged(*p, "Heartbeat file posting has failed.\n")) << p->err();
  EXPECT_EQ(p->err().find("Wait for new heartbeat"), std::string::npos);  // a level 4 line
  EXPECT_TRUE(p->running());
  p->signal(SIGINT);
  ASSERT_TRUE(p->wait(5000));
  EXPECT_EQ(p->result().status, 255);
}

TEST_F(Daemon, WithoutAVersionFileItEndsAfterThePidFile) {
  ::unlink((root / "/usr/lib/version").c_str());
  opts.cwd = root.path();  // no "version" there either
  harness::RunResult r = harness::run({harness::built("qruxd"), "-f", "-d"}, opts);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("failed to obtain device version information.\n"), std::string::npos) << r.err;
  EXPECT_TRUE(root.has("/var/run/qruxd.pid"));
}

TEST_F(Daemon, DetachedItLogsToTheSystemLogAndStopsOnSigterm) {
  // The detached daemon is waited for as an adopted orphan, which needs the
  // child-subreaper process control: the emulator does not pass it on.
  if (harness::under_emulator()) GTEST_SKIP() << "needs PR_SET_CHILD_SUBREAPER: not under an emulator";
  harness::become_subreaper();
  harness::SyslogSink log(root);
  // The sink is read while waiting: a datagram queue that is never read
  // would hold the daemon's log calls back.
  Process launcher({harness::built("qruxd"), "-v"}, opts);
  ASSERT_TRUE(harness::eventually([&] {
    log.text();
    return !launcher.running() && root.has("/var/run/qruxd.pid") &&
           root.read("/var/run/qruxd.pid").find('\n') != std::string::npos;
  }));
  EXPECT_EQ(launcher.result().status, 0);
  pid_t pid = std::stoi(root.read("/var/run/qruxd.pid"));
  ASSERT_GT(pid, 1);
  ASSERT_TRUE(harness::eventually([&] { return log.text().find("Wait for new heartbeat") != std::string::npos; }, 20000))
      << log.text();
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(harness::wait_pid(pid, 10000, &status));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_TRUE(harness::eventually([&] { return log.text().find("qrux agent shutting down...") != std::string::npos; }));
}

}  // namespace
