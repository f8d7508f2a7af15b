// lumend against a staged root with the simulated display controller: the
// probe, and the daemon in its own network namespace driven through the
// controller's buttons and its control socket.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "harness/display_sim.h"
#include "harness/harness.h"

namespace {

using harness::DisplaySim;
using harness::StagedRoot;

// The first word of a control message; MalformedMessagesChangeNothing checks that another value is
// refused.
constexpr uint32_t kMagic = 0x2f2c2524;

// What the line looked like before any program opened it.
const char *kInitialSpeed = "9600";

// Reads the state letter from /proc. The process name stands in parentheses and may itself contain
// blanks or a ')', so the last ')' is looked for: in "12 (lumend) S 1" the letter is two places
// after it. A zombie counts as ended, since it may stay until its parent collects it. A missing
// file gives an empty text and false.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = all.rfind(')');
  if (paren == std::string::npos || paren + 2 >= all.size()) return false;
  char state = all[paren + 2];
  return state != 'Z' && state != 'X';
}

// User plus system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = all.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(all.substr(paren + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The text after the name starts with field 3, so counting starts there; fields 14 and 15 are
  // the user and system times.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Tests the condition first and then every 20 ms, so one that already holds costs no wait. Returns
// false once the time is up, which lets the caller's ASSERT report the place.
bool wait_until(const std::function<bool()> &pred, int ms = 20000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Builds a control message: three 4-byte words in the machine's byte order, then the PIN bytes as
// given. The length word is not derived from the PIN, so tests can make the two disagree. The
// modes used here are 1 boot, 2 reboot, 3 reset, 4 ready, 5 asleep and 6 exit.
std::string request(uint32_t magic, uint32_t mode, uint32_t pin_len = 0, const std::string &pin = "") {
  std::string m(12, '\0');
  std::memcpy(m.data(), &magic, 4);
  std::memcpy(m.data() + 4, &mode, 4);
  std::memcpy(m.data() + 8, &pin_len, 4);
  return m + pin;
}

// Returns a connected descriptor, which the caller must close, or -1 when nothing listens at the
// staged root's socket path.
int connect_control(const StagedRoot &root) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root / "/var/run/lumend.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes and closes at once without waiting for an answer, so the daemon may find the connection
// already hung up when it reads. Success here says that the bytes were handed over, not that the
// message was accepted.
void send_control(const StagedRoot &root, const std::string &bytes) {
  int fd = connect_control(root);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// ---------------------------------------------------------------- probe

struct ProbeCase {
  const char *name;
  std::vector<std::string> controls;  // simulator set-up before the probe
  int status;
};

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, StatusMarkerAndLineSettings) {
  const ProbeCase &c = GetParam();
  StagedRoot root;
  DisplaySim sim(root);
  for (const auto &control : c.controls) sim.send(control);
  harness::RunOptions opts;
  opts.root = &root;
  opts.timeout_ms = 20000;
  harness::RunResult r = harness::run({harness::built("lumend"), "-d"}, opts);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;
  // The marker file must follow the result both ways: there after an answer, absent after silence.
  EXPECT_EQ(root.has("/var/run/lumend_present"), c.status == 1);
  if (c.status == 1) {
    struct stat st;
    ASSERT_EQ(::stat((root / "/var/run/lumend_present").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  sim.send("sync");
  // The probe must leave the line as it found it. The speed is back at its first value, and
  // non-zero local flags show that the line was not left in raw mode.
  EXPECT_EQ(sim.value("speed"), kInitialSpeed);
  EXPECT_NE(sim.value("lflag"), "0");
  auto lines = sim.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "$INFO");
  if (c.status == 0) {
    // A silent controller has seen $INFO and one more line, no further tries.
    EXPECT_EQ(lines.size(), 2u) << "two attempts, then the probe gives up";
  }
}

// The noise cases keep apart bytes and answers: noise before an answer must not hide it, and noise
// alone must not pass for a display.
const ProbeCase kProbes[] = {
    {"answer", {}, 1},
    {"silence", {"silent 1"}, 0},
    {"noise_then_answer", {"noise 1"}, 1},
    {"steady_noise_only", {"noise 1", "silent 1"}, 0},
};

INSTANTIATE_TEST_SUITE_P(Probe, ProbeTest, ::testing::ValuesIn(kProbes),
                         [](const auto &info) { return std::string(info.param.name); });

// With no simulator there is no line to open. The status is 1, the same as for a display found, so
// the message and the missing marker are what tell the two apart.
TEST(Probe, NoLineEndsWithMessage) {
  StagedRoot root;
  harness::RunOptions opts;
  opts.root = &root;
  harness::RunResult r = harness::run({harness::built("lumend"), "-d"}, opts);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("can't open file '"), std::string::npos) << r.err;
  EXPECT_FALSE(root.has("/var/run/lumend_present"));
}

// ---------------------------------------------------------------- daemon

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ns_ = std::make_unique<harness::NetNamespace>();
    ns_->veth("eth0", "eth0peer");
    ns_->bridge("br0");
    ns_->address("br0", "192.168.77.1/24");
    ns_->bridge("br1");
    ns_->address("br1", "10.77.0.1/24");
    root_ = std::make_unique<StagedRoot>();
    sim_ = std::make_unique<DisplaySim>(*root_);
  }
  void TearDown() override {
    // A daemon left over from a failed test is ended before the controller, the root and the
    // namespace it uses are taken away. pid_ stays at -1 when a test never got as far as reading
    // it.
    if (pid_ > 0 && alive(pid_)) {
      ::kill(pid_, SIGKILL);
      wait_until([&] { return !alive(pid_); });
    }
    sim_.reset();
    root_.reset();
    ns_.reset();
  }

  // Runs the program inside the fixture's root and namespace and returns its result. With -s that
  // is the result of the launching process, as the daemon detaches.
  harness::RunResult lumend(const std::vector<std::string> &args) {
    std::vector<std::string> argv{harness::built("lumend")};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::RunOptions opts;
    opts.root = root_.get();
    opts.netns = ns_->name();
    return harness::run(argv, opts);
  }

  // Returns once the daemon is ready for use: pid file and socket exist, pid_ is known and the
  // boot screen is drawn. Tests that send buttons or messages rely on that.
  void start() {
    harness::RunResult r = lumend({"-s"});
    ASSERT_TRUE(r.exited && r.status == 0) << r.err;
    ASSERT_TRUE(wait_until([&] { return root_->has("/var/run/lumend.pid") && root_->has("/var/run/lumend.sock"); }));
    // The pid file can exist before its text is complete. The newline comes last, so seeing it
    // means that the whole number is there and stoi doesn't get part of it.
    ASSERT_TRUE(wait_until([&] {
      std::string text = root_->read("/var/run/lumend.pid");
      return !text.empty() && text.back() == '\n';
    }));
    pid_ = std::stoi(root_->read("/var/run/lumend.pid"));
    ASSERT_TRUE(sim_->wait_text("Booting ..."));
  }

  // Ends the daemon with SIGTERM and checks what it must undo: pid file and socket are removed and
  // the line has its first speed again.
  void stop() {
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    ASSERT_TRUE(wait_until([&] { return !alive(pid_); }));
    EXPECT_FALSE(root_->has("/var/run/lumend.pid"));
    EXPECT_FALSE(root_->has("/var/run/lumend.sock"));
    sim_->send("sync");
    EXPECT_EQ(sim_->value("speed"), kInitialSpeed);
  }

  // Presses and releases a button (1 M, 2 S, 3 up, 4 down), then waits until
  // the row shows the text.
  void click(int button, const std::string &expect) {
    // The wait for the text also paces the test: the next button is sent when the daemon has dealt
    // with this one.
    sim_->press(button);
    sim_->release(button);
    ASSERT_TRUE(sim_->wait_text(expect)) << "after button " << button << ":\n" << sim_->screen();
  }

  // The unlock gesture (no PIN): hold S until the screen asks to release it.
  void unlock() {
    ASSERT_TRUE(sim_->wait_text("Locked ..."));
    sim_->press(2);
    // The screen itself tells when S was held long enough, so the test has no fixed hold time to
    // keep in step with the daemon.
    ASSERT_TRUE(sim_->wait_text("Release S to unlock")) << sim_->screen();
    sim_->release(2);
    ASSERT_TRUE(sim_->wait_text("Unlocked ...")) << sim_->screen();
  }

  std::string row(int n) const { return sim_->rows().at(static_cast<size_t>(n)); }

  std::unique_ptr<harness::NetNamespace> ns_;
  std::unique_ptr<StagedRoot> root_;
  std::unique_ptr<DisplaySim> sim_;
  pid_t pid_ = -1;
};

// Walks through one full life of the daemon: boot, refusal of a second one, ready, the menus, a
// controller restart and the stop.
TEST_F(ServerTest, BootReadyNavigationAndStop) {
  start();
  EXPECT_EQ(root_->read("/var/run/lumend.pid"), std::to_string(pid_) + "\n");
  struct stat st;
  ASSERT_EQ(::stat((*root_ / "/var/run/lumend.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The daemon runs the line at 19200, unlike the speed it started from. The UART sleeps because
  // $UART_SLEEP is the last command of the booting screen.
  EXPECT_EQ(sim_->value("speed"), "19200");
  EXPECT_EQ(sim_->value("uart-sleep"), "1");

  // A second daemon finds the pid file locked.
  harness::RunResult second = lumend({"-s"});
  EXPECT_TRUE(second.exited);
  // The first daemon must survive the attempt, and its pid must still be in the file; a second one
  // that wrote before it had the lock would spoil it.
  EXPECT_TRUE(alive(pid_));
  EXPECT_EQ(root_->read("/var/run/lumend.pid"), std::to_string(pid_) + "\n");

  // Buttons are idle while booting.
  sim_->press(4);
  sim_->release(4);
  sim_->send("sync");
  EXPECT_TRUE(sim_->shows("Booting ..."));

  send_control(*root_, request(kMagic, 4));
  ASSERT_TRUE(sim_->wait_text("Welcome ..."));
  EXPECT_EQ(sim_->value("uart-sleep"), "0");
  click(4, "Locked ...");            // from the root: the first item
  unlock();
  // Down steps back through the list and up steps forward, with a wrap at both ends.
  click(4, "Reset to defaults");     // down on the first wraps to the last
  click(3, "Unlocked ...");          // up on the last wraps to the first
  click(3, "Antenna alignment");
  click(3, "Link test");
  click(3, "Statistics");
  EXPECT_EQ(row(2), "Press S to enter");
  click(2, "Channel: 5180 / 20 MHz");  // the wireless page
  click(4, "BACK");
  EXPECT_EQ(row(2), "S: back to main menu");
  click(2, "Statistics");
  click(2, "Channel: 5180 / 20 MHz");

  // A restarted controller: the queue is emptied and the screen cleared.
  sim_->send("start");
  ASSERT_TRUE(sim_->wait([](const DisplaySim &d) {
    for (const auto &r : d.rows())
      if (!r.empty()) return false;
    return true;
  }));
  click(3, "Ack: 1150 / 1150");  // the radio-link page

  stop();
}

TEST_F(ServerTest, MalformedMessagesChangeNothing) {
  start();
  // The cases fail at different checks: 13 bytes with a wrong first word, a header one byte short,
  // another magic, modes 0 and 9 outside 1 to 6, a PIN shorter than its stated length, a PIN with
  // a letter, and a length of 77 with no PIN at all. The last is well formed but not allowed while
  // booting.
  const std::string kBad[] = {
      "garbage bytes",
      request(kMagic, 4).substr(0, 11),
      request(0x12345678, 4),
      request(kMagic, 0),
      request(kMagic, 9),
      request(kMagic, 4, 4, "12"),
      request(kMagic, 4, 4, std::string("1x34", 5)),
      request(kMagic, 4, 77),
      request(kMagic, 5),  // asleep: only from ready
  };
  for (const auto &bad : kBad) send_control(*root_, bad);
  // One connection that writes and hangs up at once, with a valid message:
  // it is read before the connection is closed.
  send_control(*root_, request(kMagic, 2));
  // The valid message comes after the bad ones, so this text also shows that none of them stopped
  // the daemon or blocked its socket.
  ASSERT_TRUE(sim_->wait_text("Rebooting ..."));
  EXPECT_FALSE(sim_->shows("Booting ..."));
  EXPECT_TRUE(alive(pid_));
  send_control(*root_, request(kMagic, 4));
  ASSERT_TRUE(sim_->wait_text("Welcome ..."));

  // Asleep from ready: the screen is cleared; a button wakes it on the Lock.
  send_control(*root_, request(kMagic, 5));
  ASSERT_TRUE(sim_->wait([](const DisplaySim &d) { return !d.shows("Welcome ..."); }));
  // The count is taken while the display sleeps. Waking adds two beeps; the check allows more,
  // since the button may cause others.
  int beeps = std::stoi(sim_->value("beeps"));
  click(1, "Lock");
  EXPECT_GE(std::stoi(sim_->value("beeps")), beeps + 2);

  // Exit: the controller is put to sleep and the daemon ends.
  send_control(*root_, request(kMagic, 6));
  // Exit over the socket must leave the same clean state as SIGTERM, with pid file and socket
  // gone.
  ASSERT_TRUE(wait_until([&] { return !alive(pid_); }));
  EXPECT_FALSE(root_->has("/var/run/lumend.pid"));
  EXPECT_FALSE(root_->has("/var/run/lumend.sock"));
  sim_->send("sync");
  EXPECT_EQ(sim_->value("sleep"), "1");
}

// Neither a hung-up line nor a waiting client makes the loop spin.
TEST_F(ServerTest, NoSpin) {
  start();
  send_control(*root_, request(kMagic, 4));
  ASSERT_TRUE(sim_->wait_text("Welcome ..."));

  // Measures the processor time used over 3 s of real time. The limit is half a second's worth: at
  // 100 ticks per second that is 50, while a loop that spins would come near 300.
  auto cpu_over_3s = [&] {
    long before = cpu_ticks(pid_);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return cpu_ticks(pid_) - before;
  };
  const long hz = ::sysconf(_SC_CLK_TCK);

  // A hung-up line keeps reporting itself to poll, so a loop that went on watching it would return
  // at once again and again.
  sim_->send("hangup");
  EXPECT_LT(cpu_over_3s(), hz / 2) << "spins on the hung-up line";
  EXPECT_TRUE(alive(pid_));
  // A new controller at the path is found.
  sim_->send("connect");
  click(4, "Locked ...");

  // The first client connects and sends nothing, and the second waits behind it. Neither may cost
  // processor time.
  int idle = connect_control(*root_);
  ASSERT_GE(idle, 0);
  int waiting = connect_control(*root_);
  ASSERT_GE(waiting, 0);
  EXPECT_LT(cpu_over_3s(), hz / 2) << "spins with a client waiting";
  ::close(idle);
  // After the first client has gone, the second must still be served: its 12 bytes are a full
  // header without a PIN.
  ASSERT_EQ(::write(waiting, request(kMagic, 2).data(), 12), 12);
  ::close(waiting);
  ASSERT_TRUE(sim_->wait_text("Rebooting ..."));
  stop();
}


// The boot scripts' sequence with a PIN, a walk through the menus to a
// statistics page and the reboot confirmation, and the exit.
TEST_F(ServerTest, PinLockWalkAndReboot) {
  harness::write_file(*root_ / "/sbin/lumend", harness::read_file(harness::built("lumend")), 0755);
  start();
  ASSERT_TRUE(lumend({"-c", "boot"}).status == 0);
  // The PIN travels with the ready message; from then on holding S leads to the PIN entry instead
  // of unlocking directly.
  harness::RunResult ready = lumend({"-c", "ready", "-p", "2468"});
  ASSERT_TRUE(ready.exited && ready.status == 0) << ready.err;
  ASSERT_TRUE(sim_->wait_text("Welcome ..."));
  click(1, "Locked ...");

  // A wrong PIN locks again.
  sim_->press(2);
  ASSERT_TRUE(sim_->wait_text("Release S to unlock"));
  sim_->release(2);
  ASSERT_TRUE(sim_->wait_text("Enter PIN code !"));
  // The first M opens the first place, each further one the next, and a new place starts at 0:
  // "PIN: 0 - - -", then "PIN: 0 0 - -", up to four zeros. The fifth M, on the next line, hands in
  // 0000, which is wrong, so the lock returns.
  for (int i = 0; i < 4; ++i) click(1, "PIN: 0" + std::string(i == 0 ? " - - -" : i == 1 ? " 0 - -" : i == 2 ? " 0 0 -" : " 0 0 0"));
  click(1, "Locked ...");

  // The right one: 2, 4, 6, 8 with up and M.
  sim_->press(2);
  ASSERT_TRUE(sim_->wait_text("Release S to unlock"));
  sim_->release(2);
  ASSERT_TRUE(sim_->wait_text("Enter PIN code !"));
  const int digits[] = {2, 4, 6, 8};
  for (int d = 0; d < 4; ++d) {
    click(1, "PIN:");  // a new place at 0
    // Each up adds one to the current place, so 2, 4, 6 and 8 presses from 0 give the digits.
    for (int up = 0; up < digits[d]; ++up) {
      sim_->press(3);
      sim_->release(3);
    }
  }
  ASSERT_TRUE(sim_->wait_text("PIN: 2 4 6 8"));
  click(1, "Unlocked ...");

  click(3, "Antenna alignment");
  click(3, "Link test");
  click(3, "Statistics");
  click(2, "Channel: 5180 / 20 MHz");
  // Up goes through the pages in the order of the menu: radio link, Ethernet, device, TCP/IP and
  // then BACK.
  click(3, "Ack: 1150 / 1150");
  click(3, "10000 FD FIXED UP");  // Ethernet: eth0 is the namespace's veth
  click(3, "CPU load:");
  click(3, "L IP: 10.77.0.1");
  click(3, "BACK");
  click(2, "Statistics");
  click(3, "Reboot");
  click(2, "To reboot device");
  // Held 2 s: nothing happens; held over 3 s: the display says so, reboot runs once.
  sim_->press(2);
  // 2 s is short of the 3 s needed, so the release must leave the screen as it was and reboot
  // uncalled.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  sim_->release(2);
  EXPECT_TRUE(root_->calls("reboot").empty());
  EXPECT_TRUE(sim_->shows("To reboot device"));
  sim_->press(2);
  ASSERT_TRUE(sim_->wait_text("Rebooting ..."));
  sim_->release(2);
  // The screen changes before the command is certain to have run, so the call is waited for.
  ASSERT_TRUE(wait_until([&] { return root_->calls("reboot").size() == 1; }));
  // Buttons pressed while rebooting must do nothing. The unchanged screen shows it here, and the
  // count of one reboot call at the end of the test shows it again.
  for (int b : {1, 2, 3, 4}) {
    sim_->press(b);
    sim_->release(b);
  }
  sim_->send("sync");
  EXPECT_TRUE(sim_->shows("Rebooting ..."));

  harness::RunResult exit = lumend({"-c", "exit"});
  ASSERT_TRUE(exit.exited && exit.status == 0) << exit.err;
  ASSERT_TRUE(wait_until([&] { return !alive(pid_); }));
  EXPECT_FALSE(root_->has("/var/run/lumend.pid"));
  EXPECT_FALSE(root_->has("/var/run/lumend.sock"));
  EXPECT_EQ(root_->calls("reboot").size(), 1u);
}

// The link test through the controller: a tool whose results arrive, and one
// that prints its header and hangs while the socket keeps answering.
TEST_F(ServerTest, LinkTestResultsAndAHangingTool) {
  // The script takes the place of pathprobe in the staged root. It notes its arguments, prints the
  // header and then either gives three results or, when /tmp/hang exists, sleeps for 1000 s, so
  // the test can switch its behaviour between runs.
  root_->write("/usr/bin/pathprobe",
               "#!/bin/sh\n"
               "echo \"$@\" >>\"$DEVICE_ROOT/var/record/pathprobe.args\"\n"
               "echo 'Sessions:3, Packets per session:100, Packet size:64'\n"
               "[ -e \"$DEVICE_ROOT/tmp/hang\" ] && exec sleep 1000\n"
               "for i in 1 2 3; do echo \"[$i/3] Received:100/100, Lost:0.0%, PPS:50, Throughput:10240 kbps\"; done\n",
               0755);
  start();
  send_control(*root_, request(kMagic, 4));
  ASSERT_TRUE(sim_->wait_text("Welcome ..."));
  click(1, "Locked ...");
  unlock();
  click(3, "Antenna alignment");
  click(3, "Link test");
  click(2, "M: change packet size");
  // The size chosen on the screen must reach the tool, which the "-s 512" in the recorded
  // arguments confirms below.
  click(1, "Packet size: 512");
  click(2, "Wait until complete ...");
  ASSERT_TRUE(sim_->wait_text("S: run again", 30000)) << sim_->screen();
  // The script reports 10240 kbps, and the screen divides by 1024: 10240 / 1024 = 10.0. Dividing
  // by 1000 would show 10.2.
  EXPECT_TRUE(sim_->shows("10.0 Mbps,    50 pps"));
  EXPECT_EQ(root_->read("/var/record/pathprobe.args"), "-t 10 -s 512\n");

  // Creating the file now makes the next run hang; the first one is already done.
  root_->write("/tmp/hang", "");
  click(2, "Link test");
  click(2, "Wait until complete ...");
  // While the tool hangs the daemon answers its socket.
  send_control(*root_, request(kMagic, 5, 0).substr(0, 3));
  // The daemon has to give up on the tool by itself, as the script would go on sleeping for far
  // longer than the 60 s allowed here. The click after it shows that the menu works again.
  ASSERT_TRUE(sim_->wait_text("PTP connection is lost", 60000)) << sim_->screen();
  click(2, "S: start test");
  stop();
}

// The client: what it sends to the socket, and its errors.
struct ClientCase {
  const char *name;
  std::vector<std::string> args;
  std::string bytes;
};

class ClientTest : public ::testing::TestWithParam<ClientCase> {};

// The test itself plays the daemon. It listens before the client starts and accepts after the
// client has ended; the kernel keeps the connection and its bytes in the meantime, so no thread is
// needed.
TEST_P(ClientTest, SendsTheMessage) {
  const ClientCase &c = GetParam();
  StagedRoot root;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root / "/var/run/lumend.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 5), 0);
  std::vector<std::string> argv{harness::built("lumend")};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  harness::RunOptions opts;
  opts.root = &root;
  harness::RunResult r = harness::run(argv, opts);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  int conn = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  // Reads until end of file, which is certain to come because the client has already exited.
  std::string got;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(conn, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
  EXPECT_EQ(got, c.bytes);
  ::close(conn);
  ::close(fd);
}

// A valid PIN is sent with its terminator, so "1234" has a length word of 4 but adds 5 bytes. One
// with a letter or fewer than four digits is left out and the ready message goes without it, and a
// longer one is cut to its first four. With boot, a PIN leaves five zero bytes and a length of 0,
// not its digits. Of several roles the last one given counts.
const ClientCase kClients[] = {
    {"ready_with_pin", {"-c", "ready", "-p", "1234"}, request(kMagic, 4, 4, std::string("1234", 5))},
    {"boot_with_pin", {"-p", "1234", "-c", "boot"}, request(kMagic, 1, 0, std::string(5, '\0'))},
    {"ready_pin_with_letter", {"-c", "ready", "-p", "12a4"}, request(kMagic, 4)},
    {"ready_short_pin", {"-c", "ready", "-p", "12"}, request(kMagic, 4)},
    {"long_pin_takes_four", {"-c", "ready", "-p", "987654"}, request(kMagic, 4, 4, std::string("9876", 5))},
    {"reboot", {"-c", "reboot"}, request(kMagic, 2)},
    {"reset", {"-c", "reset"}, request(kMagic, 3)},
    {"exit", {"-c", "exit"}, request(kMagic, 6)},
    {"last_role_decides", {"-d", "-c", "boot"}, request(kMagic, 1)},
};

INSTANTIATE_TEST_SUITE_P(Client, ClientTest, ::testing::ValuesIn(kClients),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ClientErrors, WordsUsageAndNoDaemon) {
  StagedRoot root;
  harness::RunOptions opts;
  opts.root = &root;
  harness::RunResult none = harness::run({harness::built("lumend"), "-c", "ready"}, opts);
  EXPECT_TRUE(none.exited);
  EXPECT_EQ(none.status, 1);
  // rfind from position 0 tests that the text begins with these words; what follows them is left
  // open.
  EXPECT_EQ(none.err.rfind("Error Connecting (", 0), 0u) << none.err;

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = root / "/var/run/lumend.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 5), 0);
  // "sleep" is no word of the client, although the daemon has a mode for it. A socket is listening
  // here, so the failure can't come from a missing daemon.
  harness::RunResult sleep = harness::run({harness::built("lumend"), "-c", "sleep"}, opts);
  EXPECT_EQ(sleep.status, 1);
  EXPECT_EQ(sleep.err, "Undefinned client state message\n");
  ::close(fd);

  const std::string usage =
      "Usage: lumend [-d] [-s] [-c MODE] [-h]\n\t-d : Run in detect mode\n\t-s : Run in server mode\n"
      "\t-c : Run in client mode, set mode to MODE\n\t-h : Display this help and exit\n";
  // An unknown option is answered like -h, with the usage on standard output and status 0.
  for (const char *opt : {"-h", "-x"}) {
    harness::RunResult r = harness::run({harness::built("lumend"), opt}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage);
  }
  // With no role given the program does nothing, prints nothing and succeeds.
  harness::RunResult nothing = harness::run({harness::built("lumend")}, opts);
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "");
}

// The PIN given on the command line does not stay in the process listing.
TEST_F(ServerTest, PinArgumentIsBlanked) {
  harness::RunResult r = lumend({"-p", "8642", "-s"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  // start() takes no arguments, so its waits are repeated here for a launch with a PIN.
  ASSERT_TRUE(wait_until([&] { return root_->has("/var/run/lumend.pid") && !root_->read("/var/run/lumend.pid").empty(); }));
  pid_ = std::stoi(root_->read("/var/run/lumend.pid"));
  ASSERT_TRUE(sim_->wait_text("Booting ..."));
  // The kernel shows the process's present argument memory here. The digits must be gone, while
  // "-p" must still be there, so that the PIN alone was overwritten and not the whole list.
  std::string cmdline = harness::read_file("/proc/" + std::to_string(pid_) + "/cmdline");
  EXPECT_EQ(cmdline.find("8642"), std::string::npos);
  EXPECT_NE(cmdline.find("-p"), std::string::npos);
  stop();
}

// A controller that never acknowledges: the daemon gives up waiting once
// per poll timeout and sends the next command then, one at a time.
TEST_F(ServerTest, SilentControllerGetsOneCommandPerTimeout) {
  sim_->send("silent 1");
  harness::RunResult r = lumend({"-s"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  ASSERT_TRUE(wait_until([&] { return root_->has("/var/run/lumend.pid"); }));
  ASSERT_TRUE(wait_until([&] { return !root_->read("/var/run/lumend.pid").empty(); }));
  pid_ = std::stoi(root_->read("/var/run/lumend.pid"));
  // The wake commands need no "#OK" and go out back to back. $BEEP_PULSE is the first that needs
  // one, so the queue stops behind it with $CLR still waiting.
  const std::vector<std::string> first{"$WAKE", "$UART_WAKE", "$WAKE", "$UART_WAKE", "$BEEP_PULSE,0,0"};
  ASSERT_TRUE(wait_until([&] { return sim_->lines().size() >= first.size(); }));
  EXPECT_EQ(sim_->lines(), first);
  // The root's timeout is 10 s.
  ASSERT_TRUE(wait_until([&] { return sim_->lines().size() > first.size(); }, 30000));
  std::vector<std::string> after = sim_->lines();
  EXPECT_EQ(after.size(), first.size() + 1);
  EXPECT_EQ(after.back(), "$CLR");
  stop();
}

}  // namespace
