// The built responder in a network namespace of its own, with veth links eth0
// and ath0 to requesters at the far ends, driven by the Python requester and
// a frame sender; stopped with SIGTERM.
#include "harness/daemon_process.h"

#include "harness/harness.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <random>
#include <sstream>

namespace {

using harness::DaemonProcess;
using harness::eventually;

// info_answer spells out the same MAC in hex, so change both together.
const std::string kDeviceMac = "02:00:00:00:00:01";

std::string client() { return harness::source_dir() + "/discovery/tests/discovery_client.py"; }
std::string frame_sender() { return harness::source_dir() + "/discovery/tests/frame_sender.py"; }

// Two lower-case digits a byte, high half first: 0x0a gives "0a". Looping over unsigned char keeps
// bytes above 0x7f from becoming negative indexes.
std::string hex(const std::string &bytes) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The inverse of hex, used to take answers apart. A single digit left at the end is ignored.
std::string unhex(const std::string &h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Splits output into lines and drops empty ones, so a requester that prints nothing yields an
// empty vector.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The system log as the responder's syslog calls deliver it ("<pri>text"),
// drained by a thread of its own: a datagram socket's queue holds only a few
// messages, and a full one would hold up the daemon's syslog calls.
class LogSocket {
 public:
  // Binds the path first and then starts the reader, so the socket exists by the time the
  // constructor returns.
  explicit LogSocket(const std::string &path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << path;
    // recv gives up after 100 ms, which lets the reader see stop_ even when no message comes.
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) continue;
        std::string m(buf, static_cast<size_t>(n));
        // Cuts out the time stamp and the program tag: "<31>Jan  1 00:00:00 beacond[12]: Text"
        // becomes "<31>Text". The colons inside the time are not followed by a space, so the first
        // ": " is the one after the tag.
        size_t close = m.find('>'), colon = m.find(": ");
        if (close == std::string::npos || colon == std::string::npos) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        got_.push_back(m.substr(0, close + 1) + m.substr(colon + 2));
      }
    });
  }
  // The reader uses fd_ until it has been joined, so the descriptor is closed last.
  ~LogSocket() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  // Returns a copy, so callers can search it without holding the lock against the reader.
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }
  // Whether a message holding text arrived (waiting a little for it).
  bool has(const std::string &text, int timeout_ms = 2000) {
    return eventually(
        [&] {
          for (const auto &m : messages())
            if (m.find(text) != std::string::npos) return true;
          return false;
        },
        timeout_ms);
  }
  // Without waiting; used to assert that a message is absent.
  bool has_now(const std::string &text) { return has(text, 0); }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> got_;
  // Declared last so that the mutex, the flag and the vector exist before the thread that uses
  // them.
  std::thread reader_;
};

// The device namespace has two links, each leading to a requester in a separate namespace and
// subnet. Tests start the daemon in the first and ask from the other two.
class Responder : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    root_ = std::make_unique<harness::StagedRoot>();
    // Must exist before the daemon starts, or its first log lines would be lost.
    log_ = std::make_unique<LogSocket>(*root_ / "/dev/log");
    dev_ = std::make_unique<harness::NetNamespace>();
    r1_ = std::make_unique<harness::NetNamespace>();
    r2_ = std::make_unique<harness::NetNamespace>();
    // Both requesters call their end eth0; only on the device are the links told apart, as eth0
    // towards r1_ and ath0 towards r2_.
    dev_->veth("eth0", "eth0", r1_.get());
    dev_->veth("ath0", "eth0", r2_.get());
    dev_->mac("eth0", kDeviceMac);
    dev_->address("eth0", "10.201.0.1/24");
    dev_->address("ath0", "10.202.0.1/24");
    r1_->address("eth0", "10.201.0.2/24");
    r2_->address("eth0", "10.202.0.2/24");
  }

  // With -f the daemon does not fork away, so the process started here is the one that is watched,
  // signalled and compared with the PID file.
  std::unique_ptr<DaemonProcess> start(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {harness::built("beacond"), "-f"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<DaemonProcess>(*root_, argv, dev_->name(), "beacond");
  }

  // Answers (hex lines) to one request sent from a requester's address.
  std::vector<std::string> ask(const harness::NetNamespace &ns, const std::string &local, const std::string &req,
                               std::vector<std::string> extra = {"--until-answer", "10"}) {
    // By default the client gets --until-answer, which also covers the time the daemon needs to
    // start. Tests that expect silence pass --wait instead.
    std::vector<std::string> argv = {"/usr/bin/python3", client(), local, req};
    argv.insert(argv.end(), extra.begin(), extra.end());
    harness::RunOptions o;
    o.netns = ns.name();
    o.timeout_ms = 30000;
    harness::RunResult r = harness::run(argv, o);
    // The client must succeed even when no answer came; silence shows only as an empty result.
    EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    return lines(r.out);
  }

  std::string info_answer() {
    std::string version = root_->read("/usr/lib/version");
    std::string n(4, '\0');
    // Only the lowest length byte is filled in, which is enough because the daemon sends at most
    // 127 characters.
    n[3] = static_cast<char>(version.size());
    return "0000" + std::string("020000000001") + "0ac90001" + hex(n) + hex(version);
  }

  // Exit status 0 and a removed PID file together show that run_loop returned and main did its
  // clean-up, and that the signal did not kill the process.
  void expect_clean_stop(DaemonProcess &d) {
    int st = d.stop(SIGTERM, 3000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << d.err();
    EXPECT_FALSE(root_->has("/var/run/beacond.pid"));
  }

  std::unique_ptr<harness::StagedRoot> root_;
  std::unique_ptr<LogSocket> log_;
  std::unique_ptr<harness::NetNamespace> dev_, r1_, r2_;
};

// The second requester asks over ath0 and must still be told eth0's MAC and address.
TEST_F(Responder, InfoAnswersOnEveryLinkDescribeEth0) {
  auto d = start({"-v"});
  EXPECT_EQ(ask(*r1_, "10.201.0.2", "00000000"), std::vector<std::string>{info_answer()});
  EXPECT_EQ(ask(*r2_, "10.202.0.2", "00000000"), std::vector<std::string>{info_answer()});
  // Bytes 1 and 3 are ignored.
  EXPECT_EQ(ask(*r1_, "10.201.0.2", "007f007f"), std::vector<std::string>{info_answer()});
  // The number is facility plus severity: daemon (24) and debug (7) give 31. Errors appear as 27
  // and warnings as 28.
  EXPECT_TRUE(log_->has("<31>Received request CMD=0 on iface "));
  EXPECT_TRUE(log_->has("<31>Send response on iface "));
  // DaemonProcess knows the PID of the process it started, so this also shows that the daemon did
  // not fork.
  EXPECT_EQ(root_->read("/var/run/beacond.pid"), std::to_string(d->pid()) + "\n");
  expect_clean_stop(*d);
}

TEST_F(Responder, MalformedRequestsGetNoAnswer) {
  auto d = start({});
  // Proves that the responder is up. Without it the silent cases below would pass even if the
  // daemon had not started.
  ASSERT_EQ(ask(*r1_, "10.201.0.2", "00000000").size(), 1u);
  // A null log means that only the silence is checked.
  struct Bad {
    const char *request;
    const char *log;
  } cases[] = {
      {"01000000", "<28>Unknown protocol version"},
      {"0000000000", "<27>Invalid request packet size: 5"},
      {"000002", "<27>Invalid request packet size: 3"},
      {"00000200", nullptr},  // unknown command: silently ignored
  };
  for (const Bad &c : cases) {
    EXPECT_TRUE(ask(*r1_, "10.201.0.2", c.request, {"--wait", "0.5"}).empty()) << c.request;
    if (c.log != nullptr) {
      EXPECT_TRUE(eventually([&] { return log_->has(c.log); })) << c.log;
    }
  }
  // The line with CMD= is logged only with -v, and this daemon runs without it.
  EXPECT_FALSE(log_->has_now("CMD=2"));
  // Still answering.
  EXPECT_EQ(ask(*r1_, "10.201.0.2", "00000000").size(), 1u);
  expect_clean_stop(*d);
}

TEST_F(Responder, InfoWithoutVersionFileHasNoText) {
  ::unlink((*root_ / "/usr/lib/version").c_str());
  auto d = start({});
  // The MAC and the address are still there; the length is zero and no text follows.
  EXPECT_EQ(ask(*r1_, "10.201.0.2", "00000000"), std::vector<std::string>{"0000020000000001" "0ac90001" "00000000"});
  expect_clean_stop(*d);
}

// One file size and the kind of answer it must give.
struct HeartbeatCase {
  const char *name;
  size_t size;
  bool random;  // incompressible content
  int answer;   // 0 none, 1 raw, 2 compressed
};

TEST_F(Responder, HeartbeatAnswersByFileSize) {
  // A fresh requester address per case, so no case meets another's allowance.
  for (int i = 3; i <= 8; ++i) r1_->address("eth0", "10.201.0." + std::to_string(i) + "/24");
  // The real tolvd runs in the same staged root, so its PID file and its process name both pass
  // the responder's checks.
  DaemonProcess tolvd(*root_, {harness::built("tolvd")}, "", "tolvd");
  ASSERT_TRUE(eventually([&] { return root_->has("/var/run/tolvd.pid"); }));
  auto d = start({"-v"});
  // The sizes sit on both sides of the two limits: 1300 and 1301 for raw against compressed, 8192
  // and 8193 for accepted against refused. Random bytes cover a file that is small enough to read
  // but does not shrink to 1300.
  const HeartbeatCase cases[] = {
      {"small", 40, false, 1},       {"exactly_1300", 1300, false, 1}, {"1301_compressed", 1301, false, 2},
      {"8192_compressed", 8192, false, 2}, {"8193_refused", 8193, false, 0},
      {"incompressible", 1400, true, 0},
  };
  // A fixed seed gives the same incompressible bytes in each run.
  std::mt19937 rng(7);
  int addr = 3;
  for (const HeartbeatCase &c : cases) {
    std::string content(c.size, 'h');
    if (c.random)
      for (auto &ch : content) ch = static_cast<char>(rng());
    else
      for (size_t i = 0; i < content.size(); i += 61) content[i] = '\n';
    // Both files are in place before the request, because the request itself may make tolvd
    // rewrite the heartbeat.
    root_->write("/tmp/last-heartbeat", content);
    root_->write("/var/record/tolvd.heartbeat", content);  // tolvd rewrites it unchanged
    std::string local = "10.201.0." + std::to_string(addr++);
    // A case without an answer can only be judged by waiting, here for one second; the others
    // return as soon as the answer is there.
    auto got = c.answer == 0 ? ask(*r1_, local, "00000100", {"--wait", "1"}) : ask(*r1_, local, "00000100");
    if (c.answer == 0) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    // Stops the test on failure, since got[0] is read next.
    ASSERT_EQ(got.size(), 1u) << c.name;
    std::string a = unhex(got[0]);
    ASSERT_GE(a.size(), 7u);
    // Each byte goes through uint8_t first; a plain char above 0x7f would be sign-extended and
    // spoil the sum.
    uint32_t len = (uint32_t(uint8_t(a[3])) << 24) | (uint32_t(uint8_t(a[4])) << 16) |
                   (uint32_t(uint8_t(a[5])) << 8) | uint8_t(a[6]);
    // The length field must agree with the datagram's real size beyond the 7-byte header.
    EXPECT_EQ(a.size(), 7 + len) << c.name;
    EXPECT_EQ(a.substr(0, 2), std::string("\0\1", 2));
    if (c.answer == 1) {
      EXPECT_EQ(a[2], 0) << c.name;
      EXPECT_EQ(a.substr(7), content) << c.name;
    } else {
      EXPECT_EQ(a[2], 1) << c.name;
      std::string plain(c.size, '\0');
      // In: the room in plain. Out: the number of bytes unpacked, which the comparison below uses.
      uLongf n = plain.size();
      ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(plain.data()), &n,
                           reinterpret_cast<const Bytef *>(a.data() + 7), len),
                Z_OK);
      EXPECT_EQ(plain.substr(0, n), content) << c.name;
    }
  }
  EXPECT_TRUE(log_->has("<27>Uncompressed heartbeat to big to send in response"));
  EXPECT_TRUE(log_->has("<27>Compressed heartbeat doesn't fit in packet"));
  // tolvd was asked for fresh heartbeats (at most once a second).
  EXPECT_TRUE(eventually([&] { return root_->has("/var/record/tolvd.signals"); }));
  expect_clean_stop(*d);
  tolvd.stop();
}

// A PID file may outlive its process and the number may be reused. The responder must compare the
// process name before it signals.
TEST_F(Responder, StalePidFileNamesAnotherProcessWhichSurvives) {
  DaemonProcess other(*root_, {"/bin/sleep", "60"}, "", "sleep");
  root_->write("/var/run/tolvd.pid", std::to_string(other.pid()) + "\n");
  root_->write("/tmp/last-heartbeat", "<heartbeat/>");
  auto d = start({});
  // The header is 00 01, a zero flag byte and the length 0000000c, for the 12 characters of the
  // text.
  EXPECT_EQ(ask(*r1_, "10.201.0.2", "00000100"), std::vector<std::string>{"000100000000" "0c" + hex("<heartbeat/>")});
  EXPECT_TRUE(log_->has("<27>[request_latest_heartbeat] Failed to read PID from '/var/run/tolvd.pid'"));
  // SIGUSR2 ends a process that does not handle it, so sleep would be gone if it had been
  // signalled.
  EXPECT_TRUE(other.running());
  // Values that wrap or name every process are no pid at all.
  for (const char *bad : {"4294967295\n", "-1\n", "0\n", "1\n"}) {
    root_->write("/var/run/tolvd.pid", bad);
    // Asked from the second requester, whose allowance is untouched by the request above. Each
    // value must still get the heartbeat, since a bad PID only prevents the signal.
    EXPECT_EQ(ask(*r2_, "10.202.0.2", "00000100").size(), 1u) << bad;
  }
  EXPECT_TRUE(other.running());
  expect_clean_stop(*d);
}

// Without a PID file the responder logs an error and still sends the heartbeat file it finds:
// length 1, then the byte itself.
TEST_F(Responder, NoTolvdStillAnswers) {
  root_->write("/tmp/last-heartbeat", "x");
  auto d = start({});
  EXPECT_EQ(ask(*r1_, "10.201.0.2", "00000100"), std::vector<std::string>{"00010000000001" + hex("x")});
  EXPECT_TRUE(log_->has("<27>[request_latest_heartbeat] Failed to read PID from '/var/run/tolvd.pid'"));
  expect_clean_stop(*d);
}

TEST_F(Responder, FlooderGetsItsAllowanceWhileOthersAreAnswered) {
  auto d = start({});
  // Waits for the daemon with the other requester, so the flooder's bucket is still full when the
  // flood begins.
  ASSERT_EQ(ask(*r2_, "10.202.0.2", "00000000").size(), 1u);
  harness::RunOptions o;
  o.netns = r1_->name();
  o.timeout_ms = 30000;
  harness::RunResult flood =
      harness::run({"/usr/bin/python3", client(), "10.201.0.2", "00000000", "--repeat", "200", "--wait", "1",
                    "--count-only"},
                   o);
  ASSERT_TRUE(flood.exited) << flood.err;
  int answered = std::atoi(flood.out.c_str());
  // Eight is the burst that a new sender gets at once. The upper bound leaves room for refills at
  // 4 a second while the 200 requests go out.
  EXPECT_GE(answered, 8);
  EXPECT_LE(answered, 20);  // the burst and a few a second, of 200
  // The second requester has a slot of its own, so the flood must not have cost it an answer.
  EXPECT_EQ(ask(*r2_, "10.202.0.2", "00000000").size(), 1u);
  EXPECT_TRUE(log_->has("<28>Too many requests from 10.201.0.2, dropping"));
  expect_clean_stop(*d);
}

// With at most 2 memberships per socket, five usable links need three group
// sockets; the loopback, a link that is down and a tun link are not joined.
TEST_F(Responder, MembershipsFillSocketsToTheLimit) {
  // Brings the loopback up, so that being down cannot be what keeps it from being joined.
  dev_->ip({"link", "set", "lo", "up"});
  std::vector<std::unique_ptr<harness::NetNamespace>> far;
  for (int i = 1; i <= 3; ++i) {
    // Each extra link gets its own far end, so an answer there can only have come over that link.
    far.push_back(std::make_unique<harness::NetNamespace>());
    std::string link = "eth" + std::to_string(i);
    dev_->veth(link, "eth0", far.back().get());
    dev_->address(link, "10.21" + std::to_string(i) + ".0.1/24");
    far.back()->address("eth0", "10.21" + std::to_string(i) + ".0.2/24");
  }
  dev_->veth("down0", "down0p");
  dev_->ip({"link", "set", "down0", "down"});
  dev_->ip({"tuntap", "add", "dev", "tun0", "mode", "tun"});
  dev_->ip({"link", "set", "tun0", "up"});
  harness::RunOptions in_dev;
  in_dev.netns = dev_->name();
  // Set before the daemon starts because the limit is read once, during start-up. It applies to
  // the device's namespace only.
  harness::RunResult s = harness::run({"/usr/sbin/sysctl", "-q", "-w", "net.ipv4.igmp_max_memberships=2"}, in_dev);
  ASSERT_TRUE(s.exited && s.status == 0) << s.err;

  auto d = start({});
  EXPECT_EQ(ask(*r1_, "10.201.0.2", "00000000").size(), 1u);
  EXPECT_EQ(ask(*r2_, "10.202.0.2", "00000000").size(), 1u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(ask(*far[i - 1], "10.21" + std::to_string(i) + ".0.2", "00000000").size(), 1u) << i;
  // Three sockets bound to the group port (0x2711) in the device's namespace.
  harness::RunResult udp = harness::run({"/bin/cat", "/proc/net/udp"}, in_dev);
  int bound = 0;
  for (const auto &l : lines(udp.out))
    if (l.find(":2711 ") != std::string::npos) ++bound;
  // The five joins use slots 0, 0, 1, 1 and 2 (count divided by 2), hence three sockets.
  EXPECT_EQ(bound, 3) << udp.out;
  harness::RunResult igmp = harness::run({"/bin/cat", "/proc/net/igmp"}, in_dev);
  for (const char *unjoined : {"lo", "down0", "tun0"}) {
    // The interface name may follow a tab or a space, depending on the width of the index before
    // it.
    size_t at = igmp.out.find(std::string("\t") + unjoined);
    if (at == std::string::npos) at = igmp.out.find(std::string(" ") + unjoined);
    // An interface that is not listed has joined nothing, which is what the test wants.
    if (at == std::string::npos) continue;
    // Takes the text from the interface's name up to the second line end: its own line and the
    // first group line below it.
    std::string block = igmp.out.substr(at, igmp.out.find('\n', igmp.out.find('\n', at) + 1) - at);
    EXPECT_EQ(block.find("01F1BBE9"), std::string::npos) << unjoined << "\n" << igmp.out;
  }
  expect_clean_stop(*d);
}

TEST_F(Responder, LinkEventsRestartOnlyForALinkComingUp) {
  dev_->veth("eth5", "eth5p");
  // Down before the daemon starts, so that bringing it up later counts as a link coming up.
  dev_->ip({"link", "set", "eth5", "down"});
  auto d = start({"-v"});
  ASSERT_EQ(ask(*r1_, "10.201.0.2", "00000000").size(), 1u);
  // An address change or a link going down: no restart, answers at once.
  dev_->address("eth0", "10.201.0.9/24");
  dev_->ip({"link", "set", "ath0", "down"});
  // Asks with a fixed wait and not until an answer comes: the daemon has to be listening at this
  // moment, which a restart could prevent.
  EXPECT_EQ(ask(*r1_, "10.201.0.2", "00000000", {"--wait", "1"}).size(), 1u);
  EXPECT_FALSE(log_->has_now("RESTARTING"));
  // A link coming up: the daemon replaces itself and joins again.
  dev_->ip({"link", "set", "eth5", "up"});
  EXPECT_TRUE(eventually([&] { return log_->has("<31>Detected new operating interface. RESTARTING!"); }));
  EXPECT_EQ(ask(*r1_, "10.201.0.2", "00000000").size(), 1u);
  // The process started by the test must still be the one running, so the restart has to keep its
  // PID.
  EXPECT_TRUE(d->running());
  expect_clean_stop(*d);
}

// ---------------------------------------------------------------- reset mode

class ResetMode : public Responder {
 protected:
  // Starts the reset mode, waits for its first line, sends the frames.
  std::unique_ptr<DaemonProcess> run_with(const std::vector<std::string> &frames, const std::string &dst_mac,
                                          bool promiscuous = false) {
    // On a promiscuous link frames for other hosts also reach the packet socket, which is what one
    // of the cases below needs.
    if (promiscuous) dev_->ip({"link", "set", "eth0", "promisc", "on"});
    // Runs of this program are recorded and can be counted with calls; nothing is wiped.
    root_->add_standin("/sbin/factory_wipe");
    auto d = start({"-r"});
    // The line is printed after responder_init has opened the packet socket, so frames sent from
    // here on are not missed.
    EXPECT_TRUE(eventually([&] { return d->out().find("packet.") != std::string::npos; }));
    if (!frames.empty()) {
      std::vector<std::string> argv = {"/usr/bin/python3", frame_sender(), "eth0", "02:00:00:00:00:02", dst_mac,
                                       "10.201.0.2", "10.201.0.1"};
      argv.insert(argv.end(), frames.begin(), frames.end());
      harness::RunOptions o;
      o.netns = r1_->name();
      harness::RunResult r = harness::run(argv, o);
      EXPECT_TRUE(r.exited && r.status == 0) << r.err;
    }
    // No signal is sent: the daemon has to end by itself when its window closes, well within these
    // ten seconds.
    int st = d->wait(10000);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    return d;
  }
};

TEST_F(ResetMode, WindowPassesWithDotsAndNoReset) {
  auto d = run_with({}, kDeviceMac);
  std::string out = d->out();
  EXPECT_EQ(out.rfind("Waiting for reset to factory defaults packet.", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
  // What is left after the opening line and the final newline are taken away.
  size_t dots = out.size() - std::strlen("Waiting for reset to factory defaults packet.") - 1;
  // A quiet loop prints about one dot a second and ends after three to four seconds; the bounds
  // allow one either way.
  EXPECT_GE(dots, 3u) << out;
  EXPECT_LE(dots, 5u) << out;
  EXPECT_TRUE(root_->calls("/sbin/factory_wipe").empty());
}

TEST_F(ResetMode, ResetFrameToTheDeviceRunsTheWipeOnce) {
  // The first four frames each fail one test of the socket filter and only the last passes, so
  // exactly one banner and one wipe are expected.
  auto d = run_with({"short", "reply", "udp", "later-fragment", "reset"}, kDeviceMac);
  EXPECT_EQ(d->err(), "\n\n\n\t\tResetting to factory defaults...\n\n\n");
  EXPECT_EQ(root_->calls("/sbin/factory_wipe").size(), 1u);
}

// The filter looks at the fragment offset alone. A first fragment has offset zero and still
// carries the ICMP header, so it counts as a reset frame.
TEST_F(ResetMode, FirstFragmentIsAccepted) {
  auto d = run_with({"first-fragment"}, kDeviceMac);
  EXPECT_EQ(root_->calls("/sbin/factory_wipe").size(), 1u);
}

// A destination that is not this device's own, and whether the link must be promiscuous for the
// frame to be seen.
struct ForeignFrame {
  const char *name;
  const char *dst_mac;
  bool promiscuous;
};
// Found by GoogleTest through the argument's type; it makes a failure name the case instead of
// dumping the struct's bytes.
void PrintTo(const ForeignFrame &c, std::ostream *os) { *os << c.name; }
class ResetIgnores : public ResetMode, public ::testing::WithParamInterface<ForeignFrame> {};

TEST_P(ResetIgnores, FramesNotForThisDevice) {
  // The frames are genuine reset frames apart from their destination, so they pass the socket
  // filter and must be turned away by reset_frame_accepted.
  auto d = run_with({"reset", "reset"}, GetParam().dst_mac, GetParam().promiscuous);
  // The banner is written to standard error before the wipe, so empty output shows that the reset
  // was not even begun.
  EXPECT_EQ(d->err(), "");
  EXPECT_TRUE(root_->calls("/sbin/factory_wipe").empty());
}

// The kernel marks these frames as broadcast, multicast and other host; none of them is
// PACKET_HOST.
INSTANTIATE_TEST_SUITE_P(Frames, ResetIgnores,
                         ::testing::Values(ForeignFrame{"broadcast", "ff:ff:ff:ff:ff:ff", false},
                                           ForeignFrame{"all_hosts_multicast", "01:00:5e:00:00:01", false},
                                           ForeignFrame{"other_host_on_promiscuous_link", "02:00:00:00:00:99",
                                                        true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ResetMode, PingOfTheResetSizeAndBroadcastPing) {
  // The tool's own form: ping -s 1000 to the device; ping -b to the segment.
  root_->add_standin("/sbin/factory_wipe");
  auto d = start({"-r"});
  ASSERT_TRUE(eventually([&] { return d->out().find("packet.") != std::string::npos; }));
  harness::RunOptions o;
  o.netns = r1_->name();
  // 1000 data bytes, 8 of ICMP header and 20 of IP header give a total length of 1028, the field
  // that the filter compares.
  harness::run({"/bin/ping", "-b", "-c", "1", "-W", "1", "-s", "1000", "10.201.0.255"}, o);
  harness::run({"/bin/ping", "-c", "1", "-W", "1", "-s", "1000", "10.201.0.1"}, o);
  int st = d->wait(10000);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // Both pings have the reset length, so a count of one means that only the one addressed to the
  // device was obeyed.
  EXPECT_EQ(root_->calls("/sbin/factory_wipe").size(), 1u) << d->err();
}

}  // namespace
