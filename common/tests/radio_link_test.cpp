// The radio-link readers and the peer listing, on one staged root for the
// process.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "harness/harness.h"
#include "radio_link.h"

HARNESS_PROCESS_ROOT();

namespace {

const harness::StagedRoot &root() { return harness::process_root(); }

// A path inside the staged root, not on the host; it needs root() in front when used with a system
// call.
constexpr const char *kStats = "/proc/net/madwifi/ath0/vx_remote_stats";

std::string stats_line(const std::string &local, const std::string &l, const std::string &r, const std::string &remote) {
  char line[128];
  // Builds the fixed columns: local name from 0, local value from 15, remote value from 26 and
  // remote name from 37. The widths pad but do not cut, so a longer text would shift the columns
  // behind it.
  std::snprintf(line, sizeof line, "%-15s%-11s%-11s%s", local.c_str(), l.c_str(), r.c_str(), remote.c_str());
  return line;
}

// Puts two heading lines in front of the body, as the statistics file has them before its first
// value.
std::string stats_file(const std::string &body) {
  return stats_line("Local", "Local", "Remote", "Remote") + "\n" + stats_line("-----", "-----", "-----", "-----") +
         "\n" + body;
}

TEST(RemoteStats, StagedFile) {
  // The root's own staged entry.
  harness::StagedRoot fresh;
  remote_link_stats s;
  // Both reads return the same content; one supplies the pointer and the other the size.
  parse_remote_link_stats(fresh.read(kStats).data(), fresh.read(kStats).size(), &s);
  EXPECT_EQ(s.local.rssi, 42);
  EXPECT_EQ(s.remote.rssi, 40);
  EXPECT_EQ(s.local.noise, -95);
  EXPECT_EQ(s.remote.noise, -96);
  EXPECT_EQ(s.local.tx_power, 20);
  EXPECT_EQ(s.remote.tx_power, 19);
  EXPECT_EQ(s.local.tx_ack, 1150u);   // the "tx ack" line's local value
  EXPECT_EQ(s.remote.rx_ack, 1150u);  // the "rx ack" line's remote value
  // Zero although both ack lines are present: each line fills one side only, so the opposite
  // fields keep their initial zero.
  EXPECT_EQ(s.remote.tx_ack, 0u);
  EXPECT_EQ(s.local.rx_ack, 0u);
  EXPECT_EQ(s.local.rx_dup, 2u);
  EXPECT_EQ(s.local.rx_drop, 3u);
  EXPECT_EQ(s.remote.rx_drop, 1u);
  EXPECT_EQ(s.local.tx_timeout, 4u);
  EXPECT_EQ(s.remote.rx_timeout, 2u);
  EXPECT_EQ(s.remote.tx_timeout, 0u);
}

struct LineCase {
  const char *name;
  std::string line;
  int local_rssi;
  int remote_rssi;
};

// Each case puts its line after a complete rssi line with 7 and 8. Seeing 7 or 8 in the result
// therefore means that the case's line did not set that side.
class StatsLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(StatsLineTest, ReadsOnlyWhatTheLineHolds) {
  const LineCase &c = GetParam();
  root().write(kStats, stats_file(stats_line("rssi", "7", "8", "rssi") + "\n" + c.line + "\n"));
  // Left uninitialised; the reader has to fill it.
  remote_link_stats s;
  ASSERT_EQ(read_remote_link_stats(&s), 0);
  EXPECT_EQ(s.local.rssi, c.local_rssi);
  EXPECT_EQ(s.remote.rssi, c.remote_rssi);
}

// The two sides are judged separately. With "rssi           30 40" the local value becomes 30, but
// the remote one stays 8 because no remote name follows. A line with a single number changes
// neither side, and text in place of numbers is ignored.
const LineCase kLines[] = {
    {"full_line_replaces", stats_line("rssi", "30", "31", "rssi"), 30, 31},
    {"under_ten_characters", "rssi 3 4", 7, 8},
    {"ends_before_numbers", "rssi          ", 7, 8},
    {"one_number", "rssi           30", 7, 8},
    {"no_remote_name", "rssi           30 40", 30, 8},
    {"numbers_cut_at_column_38", "rssi           30         40 ", 30, 8},
    {"other_remote_name", stats_line("rssi", "30", "31", "noise"), 30, 8},
    {"header_like_text", stats_line("rssi", "x", "y", "rssi"), 7, 8},
};

INSTANTIATE_TEST_SUITE_P(Lines, StatsLineTest, ::testing::ValuesIn(kLines),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RemoteStats, TxAckedAndMissingFile) {
  // The longer label is accepted like "tx ack". Its local number, 500, goes to local.tx_ack and
  // its remote number, 600, to remote.rx_ack, since what one end has acknowledged is received by
  // the other.
  root().write(kStats, stats_file(stats_line("tx acked", "500", "600", "tx acked") + "\n"));
  remote_link_stats s;
  ASSERT_EQ(read_remote_link_stats(&s), 0);
  EXPECT_EQ(s.local.tx_ack, 500u);
  EXPECT_EQ(s.remote.rx_ack, 600u);
  EXPECT_TRUE(vx_link_up());
  ::unlink((root() / kStats).c_str());
  EXPECT_EQ(read_remote_link_stats(&s), -1);
  // The struct held 500 before this call, so zero shows that a failed read clears old values
  // instead of leaving them.
  EXPECT_EQ(s.local.tx_ack, 0u);
  EXPECT_FALSE(vx_link_up());
  // An existing but empty file is not enough for the link to count as up.
  root().write(kStats, "");
  EXPECT_FALSE(vx_link_up());
}

TEST(VxSettings, AllFiveOrFailure) {
  harness::run({"/bin/mkdir", "-p", root() / "/proc/sys/dev/wifi0"});
  // The position decides the value: the files hold 1 to 5 in this order, so a mixed-up field shows
  // as a wrong number.
  const char *names[] = {"vx_datarate", "vx_ackrate", "vx_txqlenmax", "ffmaxlen", "vx_maxaggregation"};
  for (int i = 0; i < 5; ++i) root().write(std::string("/proc/sys/dev/wifi0/") + names[i], std::to_string(i + 1) + "\n");
  vx_settings v;
  EXPECT_EQ(read_vx_settings(&v), 0);
  EXPECT_EQ(v.datarate, 1);
  EXPECT_EQ(v.maxaggregation, 5);
  ::unlink((root() / "/proc/sys/dev/wifi0/vx_ackrate").c_str());
  // One missing file fails the whole call, yet the others are still read. ackrate drops from 2 to
  // 0, and ffmaxlen, later in the list, still gets its 4.
  EXPECT_EQ(read_vx_settings(&v), -1);
  EXPECT_EQ(v.datarate, 1);
  EXPECT_EQ(v.ackrate, 0);
  EXPECT_EQ(v.ffmaxlen, 4);
  // A file that exists but holds no number is a failure too.
  root().write("/proc/sys/dev/wifi0/vx_ackrate", "none\n");
  EXPECT_EQ(read_vx_settings(&v), -1);
}

struct PeerCase {
  const char *name;
  std::string listing;
  const char *address;  // null: -1
};

class PeerTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerTest, AddressOfTheListing) {
  const PeerCase &c = GetParam();
  harness::run({"/bin/mkdir", "-p", root() / "/tmp/ptp"});
  root().write("/tmp/ptp/peer.ifconfig", c.listing);
  // 16 bytes hold the longest dotted address, 15 characters, and the terminator.
  char buffer[16] = "";
  int rc = read_peer_ip(buffer, sizeof buffer);
  if (c.address == nullptr) {
    EXPECT_EQ(rc, -1);
  } else {
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(buffer, c.address);
  }
}

// An interface with an address that must not be picked; it guards against taking the first "inet
// addr" in the listing.
const std::string kEth = "eth0      Link encap:Ethernet  HWaddr 00:15:6D:00:00:01\n          inet addr:10.9.9.9  Bcast:10.9.9.255\n";
const std::string kBr0 = "br0       Link encap:Ethernet  HWaddr 00:15:6D:00:00:02\n          inet addr:10.0.0.2  Bcast:10.0.0.255  Mask:255.255.255.0\n";
const std::string kBr1 = "br1       Link encap:Ethernet  HWaddr 00:15:6D:00:00:03\n          inet addr:192.168.1.20  Bcast:192.168.1.255\n";

// br1 is preferred wherever it stands, and br0 is the fallback. An address too long for the buffer
// is cut to 15 characters rather than refused.
const PeerCase kPeers[] = {
    {"br1_wins", kEth + kBr0 + kBr1, "192.168.1.20"},
    {"br1_first", kBr1 + kBr0, "192.168.1.20"},
    {"br0_only", kEth + kBr0, "10.0.0.2"},
    {"neither", kEth, nullptr},
    {"empty", "", nullptr},
    {"br0_without_address", "br0  Link\n          UP BROADCAST\n", nullptr},
    {"overlong_address", "br0  Link\n          inet addr:1234567890123456789\n", "123456789012345"},
};

INSTANTIATE_TEST_SUITE_P(Peer, PeerTest, ::testing::ValuesIn(kPeers),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Peer, MissingListingAndSmallBuffer) {
  ::unlink((root() / "/tmp/ptp/peer.ifconfig").c_str());
  char buffer[16];
  EXPECT_EQ(read_peer_ip(buffer, sizeof buffer), -1);
  root().write("/tmp/ptp/peer.ifconfig", kBr0);
  EXPECT_EQ(read_peer_ip(buffer, 15), -1);
}

// ---------------------------------------------------------------- refresh

bool wait_for(const std::function<bool()> &pred) {
  // The steady clock is not affected by changes of the system time. Twenty seconds is a limit for
  // failures; a condition that holds ends the wait at the next check.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Replaces the peer command with a script that prints br0, waits for the file /tmp/go, prints br1
// and exits with the status found in that file. A test can thus hold the answer half finished for
// as long as it likes.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // State from an earlier test has to go: with an old go file the script would not wait, and an
    // old listing would hide whether a new one was made.
    harness::run({"/bin/rm", "-rf", root() / "/tmp/ptp"});
    ::unlink((root() / "/tmp/go").c_str());
    // The peer's listing arrives in two parts, the second once the test
    // says so; the call count goes to a file.
    root().write("/sbin/peerexec",
                 "#!/bin/sh\n"
                 "echo \"$@\" >>\"$DEVICE_ROOT/var/record/peerexec.args\"\n"
                 "printf '" + kBr0 + "'\n"
                 "while [ ! -e \"$DEVICE_ROOT/tmp/go\" ]; do sleep 0.02; done\n"
                 "printf '" + kBr1 + "'\n"
                 "exit $(cat \"$DEVICE_ROOT/tmp/go\")\n",
                 0755);
  }
  // Releases the waiting script and chooses its exit status in one step.
  void go(const std::string &status = "0") { root().write("/tmp/go", status + "\n"); }
  // The placeholder keeps a missing file apart from an empty one.
  std::string listing() const {
    return harness::exists(root() / "/tmp/ptp/peer.ifconfig") ? root().read("/tmp/ptp/peer.ifconfig") : "(none)";
  }
  // Any name other than the listing itself counts, which covers the temporary file without the
  // test knowing its name.
  bool leftovers() const {
    auto r = harness::run({"/bin/sh", "-c", "ls '" + (root() / "/tmp/ptp") + "' | grep -v '^peer.ifconfig$'"});
    return !r.out.empty();
  }
};

TEST_F(RefreshTest, ListingIsSwappedWhole) {
  // The go file does not exist yet, so returning here at all shows that the fetch runs in the
  // background.
  ASSERT_EQ(refresh_peer_ifconfig(), 0);
  struct stat st;
  ASSERT_EQ(::stat((root() / "/tmp/ptp").c_str(), &st), 0);
  // SetUp removed the directory, so this mode is the one refresh_peer_ifconfig gave it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // While the peer is still answering, readers see no half listing.
  ASSERT_TRUE(wait_for([&] { return harness::exists(root() / "/var/record/peerexec.args"); }));
  // The script records its arguments before it prints, so the peer has been called by now, but the
  // listing must not be visible yet.
  EXPECT_EQ(listing(), "(none)");
  go();
  ASSERT_TRUE(wait_for([&] { return listing() == kBr0 + kBr1; })) << listing();
  // The script appends to this file, so one line stands for one call so far; a refresh in an
  // earlier test would add another.
  EXPECT_EQ(root().read("/var/record/peerexec.args"), "ifconfig\n");
  EXPECT_TRUE(wait_for([&] { return !leftovers(); }));
  char buffer[16];
  ASSERT_EQ(read_peer_ip(buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "192.168.1.20");
}

TEST_F(RefreshTest, FailedFetchKeepsTheLastListing) {
  harness::run({"/bin/mkdir", "-m", "700", root() / "/tmp/ptp"});
  root().write("/tmp/ptp/peer.ifconfig", "old\n");
  // Written before the fetch, so the script does not wait. It still prints both parts and then
  // exits with 3, which leaves the status as the sole sign of failure.
  go("3");
  ASSERT_EQ(refresh_peer_ifconfig(), 0);
  ASSERT_TRUE(wait_for([&] { return !leftovers() && harness::exists(root() / "/var/record/peerexec.args"); }));
  // The worker is done once its temporary file is gone.
  EXPECT_EQ(listing(), "old\n");
}

TEST_F(RefreshTest, LinkAtTheNameIsReplacedNotFollowed) {
  harness::run({"/bin/mkdir", "-m", "700", root() / "/tmp/ptp"});
  root().write("/tmp/victim", "precious\n");
  // A link planted where the listing belongs. Writing through it would overwrite the other file.
  ASSERT_EQ(::symlink((root() / "/tmp/victim").c_str(), (root() / "/tmp/ptp/peer.ifconfig").c_str()), 0);
  go();
  ASSERT_EQ(refresh_peer_ifconfig(), 0);
  ASSERT_TRUE(wait_for([&] { return listing() == kBr0 + kBr1; }));
  struct stat st;
  // lstat looks at the name itself. The check on the listing above follows links, so it would also
  // pass if the text had gone through to the target.
  ASSERT_EQ(::lstat((root() / "/tmp/ptp/peer.ifconfig").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(root().read("/tmp/victim"), "precious\n");
}

// The worker holds none of the caller's descriptors: a pipe standing for
// the caller's standard output reaches its end while the peer still answers.
TEST_F(RefreshTest, CallerOutputIsNotHeld) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Keeps the real standard output, to be put back after the call.
  int saved = ::dup(1);
  // Text still buffered must go to the real output and not into the pipe.
  std::fflush(stdout);
  ::dup2(p[1], 1);
  ::close(p[1]);
  // At this point descriptor 1 is the pipe's sole writing end in this process. Once it is restored
  // below, only a copy inherited by the worker could keep the pipe open.
  int rc = refresh_peer_ifconfig();
  ::dup2(saved, 1);
  ::close(saved);
  // Checked after the output is restored, so that a failure message is visible and an early return
  // does not leave descriptor 1 redirected.
  ASSERT_EQ(rc, 0);
  pollfd pfd{p[0], POLLIN, 0};
  // poll reports a hang-up even when just POLLIN is asked for, so the end of the pipe wakes it.
  // The time limit turns a held descriptor into a failure instead of a hang.
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
  char c;
  EXPECT_EQ(::read(p[0], &c, 1), 0) << "the pipe is still held open";
  // No listing yet means that the script is still waiting, so the pipe did not end merely because
  // the worker had exited.
  EXPECT_FALSE(harness::exists(root() / "/tmp/ptp/peer.ifconfig"));
  ::close(p[0]);
  // Lets the worker finish within this test, so it does not write into the directory of a later
  // one.
  go();
  ASSERT_TRUE(wait_for([&] { return listing() == kBr0 + kBr1; }));
}

}  // namespace
