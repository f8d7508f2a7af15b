// The built klaxd on a staged root in its own network namespace, with its
// real peers: Debian's snmptrapd receiving informs on 127.0.0.1:162,
// aiosmtpd behind the platform's mailsend, and the agent's socket bound by
// the test, which also plays the agent's subscription cycle.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "alarm_records.h"
#include "harness/harness.h"

namespace {

using harness::NetNamespace;

// A local datagram socket bound at a path of the root (the agent's end).
class AgentSocket {
 public:
  // A socket file left at the path would make bind fail, so it is removed first. A constructor
  // cannot use ASSERT, so a failed bind is reported and the test runs on.
  explicit AgentSocket(const std::string &path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~AgentSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The alarm records received so far.
  std::vector<alarm_record> &poll() {
    // The buffer is much larger than a valid frame, so an oversized datagram shows up as a wrong
    // length instead of being cut to a fitting one.
    uint8_t buf[1600];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // The socket does not block, so an empty queue gives -1 here and ends the loop instead of
      // hanging the test.
      if (n <= 0) break;
      uint32_t length = 0;
      std::memcpy(&length, buf, 4);
      alarm_record r{};
      // A frame is a 4-byte length in host byte order followed by 216 bytes of record, 220 in all.
      // Anything else is dropped without a report and shows only as a missing record.
      if (n == 4 + 216 && length == 216 && alarm_record_decode(buf + 4, 216, &r) == 0) got_.push_back(r);
    }
    // Records pile up over the whole test and are not removed by reading. A later poll may grow
    // the vector, so references to its elements must not be kept across calls.
    return got_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<alarm_record> got_;
};

// Sends one subscription framed like the alarm records, a 4-byte length and then the record. The
// receiver must already have bound the path, or sendto fails. The ASSERT leaves only this
// function, not the calling test.
void send_subscription(const std::string &path, int id, const char *name) {
  subscription_record r{};
  r.id = id;
  std::snprintf(r.name, sizeof r.name, "%s", name);
  uint8_t frame[4 + SUBSCRIPTION_RECORD_SIZE];
  uint32_t length = SUBSCRIPTION_RECORD_SIZE;
  std::memcpy(frame, &length, 4);
  ASSERT_EQ(subscription_record_encode(&r, frame + 4), 0);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::sendto(fd, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
            static_cast<ssize_t>(sizeof frame))
      << std::strerror(errno);
  ::close(fd);
}

// Every mail of the maildir, concatenated.
std::string mails(const std::string &maildir) {
  std::string all;
  std::error_code ec;
  // With an error code, a maildir that does not exist yet yields no entries instead of an
  // exception, so this can be polled before the first mail arrives.
  for (const auto &e : std::filesystem::directory_iterator(maildir + "/new", ec))
    all += harness::read_file(e.path().string()) + "\n=====\n";
  return all;
}

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

TEST(KlaxdProgram, AlertsGoOutByMailTrapAndAlarmRecord) {
  REQUIRE_NETNS();
  harness::StagedRoot root;
  NetNamespace ns;
  ns.veth("eth0", "eth0peer");
  ns.bridge("br0");
  ns.address("br0", "10.9.0.1/24");
  ns.mac("br0", "02:15:6d:00:00:01");
  // The trap check further down expects interface number 2, the number staged here for eth0.
  root.write("/sys/class/net/eth0/ifindex", "2\n");
  root.write("/sys/class/net/ath0/ifindex", "5\n");
  // The link alert is set for both trap and mail, the reboot alert for mail only. With inform on,
  // snmptrap waits for an answer from the receiver, so its success also proves delivery.
  root.write("/etc/klaxd.conf",
             "snmpd.location=Mast 4\nsnmpd.name=north\n"
             "klaxd.trap=etherstatus\nklaxd.snmp.manager=127.0.0.1\nklaxd.snmp.community=traps\n"
             "klaxd.snmp.inform=1\nklaxd.snmp.timeout=5\n"
             "klaxd.email=etherstatus,reboot\nklaxd.smtp.server=127.0.0.1:2525\n"
             "klaxd.smtp.from=radio@example.net\nklaxd.smtp.to=ops@example.net\nklaxd.smtp.wait=0\n");
  // A boot after the agent had subscribed the reboot alarm with id 7.
  root.write("/etc/persistent/klaxd_reboot_subscribed", "7 4");
  std::filesystem::copy_file(harness::source_dir() + "/platform/mailsend/mailsend", root / "/sbin/mailsend",
                             std::filesystem::copy_options::overwrite_existing);
  ::chmod((root / "/sbin/mailsend").c_str(), 0755);

  // The peers, in the namespace.
  std::string peers = root / "/peers";
  // The maildir is made by the server's handler (only when it is missing).
  std::filesystem::create_directories(peers + "/snmp");
  harness::write_file(peers + "/snmptrapd.conf", "authCommunity log traps\n");
  harness::RunOptions popts;
  popts.netns = ns.name();
  popts.env = {{"SNMP_PERSISTENT_DIR", peers + "/snmp"}, {"SNMPCONFPATH", peers + "/snmp"}, {"MIBS", ""}};
  // -C with -c reads this configuration file alone, and -On prints OIDs as numbers, the form the
  // checks search for in traps.log.
  harness::Process trapd({"/usr/sbin/snmptrapd", "-f", "-C", "-c", peers + "/snmptrapd.conf", "-On", "-Lf",
                          peers + "/traps.log", "udp:127.0.0.1:162"},
                         popts);
  // -n keeps aiosmtpd from switching to another user, so it can write the maildir under the test's
  // own directory.
  harness::Process smtpd({"/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:2525", "-c",
                          "aiosmtpd.handlers.Mailbox", peers + "/maildir"},
                         popts);
  // Waits for snmptrapd's start-up line, so that it is running before klaxd can send it anything.
  ASSERT_TRUE(harness::eventually(
      [&] { return harness::exists(peers + "/traps.log") && has(harness::read_file(peers + "/traps.log"), "NET-SNMP"); },
      20000))
      << trapd.err();
  // Bound before klaxd starts, so a record sent too early would be queued here and caught by the
  // check that none has come.
  AgentSocket agent(root / "/tmp/.tavo_send_alarm");

  harness::RunOptions opts;
  opts.root = &root;
  opts.netns = ns.name();
  harness::Process klaxd({harness::built("klaxd"), "-f", "-d"}, opts);
  auto log = [&] { return klaxd.err(); };

  // First round: the reboot goes out by mail at once; the alarm record waits
  // for the agent's "hello".
  ASSERT_TRUE(harness::eventually([&] { return has(mails(peers + "/maildir"), "Device rebooted unexpectedly."); },
                                  90000))
      << log() << smtpd.err();
  EXPECT_TRUE(has(mails(peers + "/maildir"), "Subject: Device rebooted unexpectedly [Mast 4]"));
  EXPECT_TRUE(agent.poll().empty());

  std::string listen = root / "/tmp/.tavo_listen_alarm";
  // The cycle opens with "hello" and closes with "byebye", both with id 0; the real alarms between
  // them carry the ids that their records must later show. Local datagrams keep their order, so
  // the cycle arrives as sent.
  send_subscription(listen, 0, "hello");
  send_subscription(listen, 7, "reboot");
  send_subscription(listen, 8, "etherstatus");
  send_subscription(listen, 0, "byebye");
  ASSERT_TRUE(harness::eventually([&] { return !agent.poll().empty(); }, 60000)) << log();
  // A copy, because later polls may move the vector's elements.
  alarm_record reboot = agent.poll()[0];
  EXPECT_EQ(reboot.id, 7);
  EXPECT_STREQ(reboot.name, "reboot");
  EXPECT_EQ(reboot.status, 3);
  EXPECT_EQ(reboot.value, 0);
  // The reboot alarm was subscribed again under the same id, 7, so the file still holds what the
  // test staged.
  EXPECT_EQ(root.read("/etc/persistent/klaxd_reboot_subscribed"), "7 4");

  // The link goes down: the static alert traps (an inform) and mails, the
  // subscribed one reaches the agent.
  ns.ip({"link", "set", "eth0peer", "down"});
  ASSERT_TRUE(harness::eventually(
      [&] {
        // The reboot record with id 7 is still in the list, so the loop looks for id 8 instead of
        // for a non-empty list.
        for (const alarm_record &r : agent.poll())
          if (r.id == 8) return true;
        return false;
      },
      90000))
      << log();
  for (const alarm_record &r : agent.poll()) {
    if (r.id != 8) continue;
    EXPECT_STREQ(r.name, "etherstatus");
    EXPECT_STREQ(r.ifname, "eth0");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.value, 0);
  }
  ASSERT_TRUE(harness::eventually([&] { return has(mails(peers + "/maildir"), "Ethernet link down."); }, 60000))
      << log();
  // This is the standard linkDown notification; the binding checked below is the ifIndex of
  // interface 2.
  ASSERT_TRUE(harness::eventually([&] { return has(harness::read_file(peers + "/traps.log"), ".1.3.6.1.6.3.1.1.5.3"); },
                                  60000))
      << harness::read_file(peers + "/traps.log");
  std::string traps = harness::read_file(peers + "/traps.log");
  EXPECT_TRUE(has(traps, ".1.3.6.1.2.1.2.2.1.1.2 = INTEGER: 2")) << traps;
  // klaxd logs these lines when a child program fails, so their absence shows that both the inform
  // and the mails went through.
  EXPECT_FALSE(has(log(), "snmptrap (pid=")) << log();
  EXPECT_FALSE(has(log(), "mailsend (pid =")) << log();
  EXPECT_FALSE(has(log(), "'klaxd.snmp.community': 'traps'"));

  // A stop by SIGTERM is an orderly end: exit status 0, the signal's name in the log, and neither
  // the listen socket nor the pid file left in the root.
  klaxd.signal(SIGTERM);
  ASSERT_TRUE(klaxd.wait(30000));
  harness::RunResult r = klaxd.result();
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_TRUE(has(r.err, "got 'Terminated'\n"));
  EXPECT_FALSE(root.has("/tmp/.tavo_listen_alarm"));
  EXPECT_FALSE(root.has("/var/run/klaxd.pid"));
  // Both peers are signalled before either is waited for, so they shut down side by side.
  trapd.signal(SIGTERM);
  smtpd.signal(SIGTERM);
  trapd.wait(10000);
  smtpd.wait(10000);
}

// One failing start. A null line means that only the exit status is checked.
struct StartCase {
  const char *name;
  bool config;         // /etc/klaxd.conf present
  bool socket_blocked;  // a directory where the listen socket goes
  int status;
  const char *line;
};
// Makes gtest print the case's name instead of the raw bytes of the struct.
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }
class Startup : public ::testing::TestWithParam<StartCase> {};

// Start-ups that cannot go on end at once, with the status that tells why
// and nothing left behind.
TEST_P(Startup, FailsWithItsStatus) {
  const StartCase &c = GetParam();
  harness::StagedRoot root;
  if (c.config) root.write("/etc/klaxd.conf", "snmpd.location=Mast 4\n");
  // Writing a file below the socket's path turns that path into a directory that is not empty, so
  // neither unlink nor rmdir can clear it and bind must fail.
  if (c.socket_blocked) root.write("/tmp/.tavo_listen_alarm/keep", "");
  harness::RunOptions opts;
  opts.root = &root;
  opts.timeout_ms = 30000;
  harness::RunResult r = harness::run({harness::built("klaxd"), "-f"}, opts);
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.line != nullptr) {
    EXPECT_TRUE(has(r.err, c.line)) << r.err;
  }
  if (c.socket_blocked) {
    EXPECT_FALSE(root.has("/var/run/klaxd.pid"));
  }
}

// An exit status of -1 reaches the parent as 255, since only the low eight bits are kept. The
// names become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Startup,
    ::testing::Values(StartCase{"no_settings_file", false, false, 255, nullptr},
                      StartCase{"listen_socket_unavailable", true, true, 1,
                                "Unable create socket for listening of alarms configuration\n"}),
    [](const ::testing::TestParamInfo<StartCase> &info) { return std::string(info.param.name); });

}  // namespace
