// The built dovex on a staged root: the command line (every refusal exits 1
// with its line), the start-up lines and runs that have nothing to do.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

struct CliCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::string err;  // a line standard error must hold ("" = nothing asked)
  std::string out;  // the same for standard output
};
void PrintTo(const CliCase &c, std::ostream *os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<CliCase> {
 protected:
  static harness::StagedRoot *root;
  static void SetUpTestSuite() { root = new harness::StagedRoot(); }
  static void TearDownTestSuite() {
    delete root;
    root = nullptr;
  }
};
harness::StagedRoot *CommandLine::root = nullptr;

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

TEST_P(CommandLine, StatusAndLine) {
  const CliCase &c = GetParam();
  std::vector<std::string> argv{harness::built("dovex")};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  harness::RunOptions opts;
  opts.root = root;
  opts.timeout_ms = 20000;
  harness::RunResult r = harness::run(argv, opts);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_TRUE(has(r.err, c.err)) << r.err;
  EXPECT_TRUE(has(r.out, c.out)) << r.out;
}

// A client towards a destination that does not resolve makes no pipe: the
// run ends at once, after its start-up lines.
const std::vector<std::string> kNowhere{"-c", "nowhere.invalid"};
std::vector<std::string> client(std::vector<std::string> more) {
  std::vector<std::string> a = kNowhere;
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    ::testing::Values(
        CliCase{"help", {"-h"}, 0, "", "usage: dovex [options]\n"},
        CliCase{"help_shows_defaults", {"-p", "777", "-h"}, 0, "", "(default: 777)"},
        CliCase{"help_lost_column", {"-h"}, 0, "", "supress output of UDP accumulative loss"},
        CliCase{"version", {"-v"}, 0, "", "version 0.44"},
        CliCase{"unknown", {"-x"}, 1, "dovex: unknown option: -x\nusage: dovex [options]\n", ""},
        CliCase{"bare_word", {"word"}, 1, "dovex: unknown option: word\n", ""},
        CliCase{"missing_delay", {"-D"}, 1, "dovex: missing send-delay\n", ""},
        CliCase{"missing_hosts", {"-c"}, 1, "dovex: missing hostname list\n", ""},
        CliCase{"missing_paths", {"-G"}, 1, "dovex: missing path list\n", ""},
        CliCase{"missing_backlog", {"-l"}, 1, "dovex: missing listen backlog\n", ""},
        CliCase{"missing_read_buffer", {"-I"}, 1, "dovex: missing maximum socket read buffer size\n", ""},
        CliCase{"rate_below_budget", {"-D", "1000", "-r", "1k"}, 1,
                "dovex: bit-rate=1000 bps (bytes=0) lower than minimum=8000 bps (for send-delay=1000 ms)\n", ""},
        CliCase{"rate_then_delay", client({"-r", "1k", "-D", "1000"}), 0, "dovex: done\n", ""},
        CliCase{"pkt_rate_below_budget", {"-R", "3"}, 1,
                "dovex: pkt-rate=3 pps (pkts=0) lower than min=4 pps (for send-delay=250000 ms)\n", ""},
        CliCase{"even_rate_low", {"-e", "0.5"}, 1, "dovex: excessively low send-rate: 0 pps (min: 1 pps)\n", ""},
        CliCase{"even_rate_high", {"-e", "1000001"}, 1,
                "dovex: excessively high send-rate: 1000001 pps (max: 1000000 pps)\n", ""},
        CliCase{"even_rate_three", client({"-e", "3", "-h"}), 0, "", "(default: 333334)"},
        CliCase{"udp_write_17", {"-W", "17"}, 1, "dovex: 17 is less than minimum UDP write size (18)\n", ""},
        CliCase{"udp_write_18", client({"-u", "-W", "18"}), 0, "client: udp_read=4096 udp_write=18 write_floor=18 "
                                                                "write_ceil=18\n", ""},
        CliCase{"sweep_udp_auto", client({"-u", "-sweep"}), 0, "write_floor=18 write_ceil=4096\n", ""},
        CliCase{"sweep_down", client({"-sweep", "auto,100,-10"}), 0,
                "client: tcp_read=32768 tcp_write=32768 write_floor=0 write_ceil=100 step=-10\n", ""},
        CliCase{"sweep_malformed", {"-sweep", "100"}, 1, "dovex: malformed sweep range: 100 (from '100')\n", ""},
        CliCase{"sweep_empty_hi", {"-sweep", "10,"}, 1, "dovex: malformed sweep range: 10 (from '10,')\n", ""},
        CliCase{"sweep_too_long", {"-sweep", std::string(100, '1') + ",2"}, 1, "dovex: sweep range longer than 99", ""},
        CliCase{"sweep_udp_floor_low", client({"-u", "-sweep", "10,100"}), 1,
                "dovex: excessively low UDP write sweep floor=10 (min=18)\n", ""},
        CliCase{"sweep_udp_ceil_high", client({"-u", "-sweep", "20,5000"}), 1,
                "dovex: excessively high UDP write sweep ceil=5000 (max=4096)\n", ""},
        CliCase{"sweep_tcp_inverted", client({"-sweep", "200,100"}), 1,
                "dovex: TCP write sweep floor=200 higher than ceil=100\n", ""},
        CliCase{"overhead_default", client({"-o", "-n", "2", "-h"}), 0, "", "(default: 2)"},
        CliCase{"seed_bad", {"-S", "zz"}, 1, "dovex: illegal seed value\n", ""},
        CliCase{"fill_too_big", {"-P", "100"}, 1, "dovex: illegal fill byte value\n", ""},
        CliCase{"fill_ok", client({"-P", "ff"}), 0, "dovex: done\n", ""},
        CliCase{"tcp_ka_low", {"-C", "100"}, 1,
                "dovex: app-layer TCP keepalive timeout (100 us) can't be lower than keepalive interval (10000000 "
                "us)\n", ""},
        CliCase{"udp_ka_low", {"-K", "100"}, 1,
                "dovex: UDP keepalive timeout (100 us) can't be lower than keepalive interval (500000 us)\n", ""},
        CliCase{"delay_zero", {"-D", "0"}, 1, "dovex: send-delay=0 us lower than minimum=1 us\n", ""},
        CliCase{"mcast_ttl_256", {"-T", "256"}, 1, "dovex: multicast-ttl=256 higher than maximum=255\n", ""},
        CliCase{"interval_zero", {"-i", "0"}, 1, "dovex: report interval=0 s lower than minimum=1 s\n", ""},
        CliCase{"pkt_budget_after_delay", {"-R", "1000000", "-D", "10000000"}, 1,
                "dovex: pkt-rate=1000000 pps gives a budget outside -2000000..2000000 packets", ""},
        CliCase{"forcing_default_host", {"-Fa", "-i", "1", "-a", "0"}, 0,
                "client: udp_read=4096 udp_write=4096", ""},
        CliCase{"tcp_start_line", client({"-w", "1000", "-z", "2000"}), 0,
                "client: tcp_read=2000 tcp_write=1000 write_floor=1000 write_ceil=1000 step=1\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(EmptyRun, ClientWithoutDestinationEnds) {
  harness::StagedRoot root;
  harness::RunOptions opts;
  opts.root = &root;
  harness::RunResult r = harness::run({harness::built("dovex"), "-c", "nowhere.invalid"}, opts);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.err, "dovex - network flowgauge - version 0.44\n")) << r.err;
  EXPECT_TRUE(has(r.err, "dovex: no event sink registered\ndovex: done\n")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(EmptyRun, RefusesToStartWithoutStagedRoot) {
  harness::RunOptions opts;
  opts.unset_env = {"DEVICE_ROOT"};
  harness::RunResult r = harness::run({harness::built("dovex"), "-h"}, opts);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "DEVICE_ROOT")) << r.err;
}

TEST(EmptyRun, MissingRandomSourceEndsWithStatusOne) {
  harness::StagedRoot root;
  std::remove((root / "/dev/urandom").c_str());
  harness::RunOptions opts;
  opts.root = &root;
  harness::RunResult r = harness::run({harness::built("dovex"), "-h"}, opts);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "ERROR: dovex: common: real_random: fopen: ")) << r.err;
}

}  // namespace

namespace {

// UNIX stream and datagram listeners under the staged root: the same runs
// without any network.
TEST(UnixSockets, StreamAndDatagramRuns) {
  harness::StagedRoot root;
  const std::string stream = root / "/tmp/dovex.stream";
  const std::string dgram = root / "/tmp/dovex.dgram";
  harness::RunOptions opts;
  opts.root = &root;
  opts.timeout_ms = 30000;
  harness::Background server({harness::built("dovex"), "-U", stream, "-G", dgram}, opts);
  ASSERT_TRUE(server.wait_for("dovex: server ready\n")) << server.err();
  EXPECT_TRUE(has(server.err(), ": UNIX stream socket listening on path=" + stream + "\n")) << server.err();
  EXPECT_TRUE(has(server.err(), ": UNIX datagram socket listening on path=" + dgram + "\n")) << server.err();

  harness::RunResult tcp = harness::run({harness::built("dovex"), "-c", stream, "-a", "1", "-i", "1", "-d"}, opts);
  EXPECT_EQ(tcp.status, 0) << tcp.err;
  EXPECT_TRUE(has(tcp.err, ": UNIX stream socket connected to path=" + stream + "\n")) << tcp.err;
  EXPECT_TRUE(has(tcp.err, ": greetings sent to " + stream + ",-1\n")) << tcp.err;
  EXPECT_TRUE(has(tcp.out, " avg ")) << tcp.out;

  harness::RunResult udp =
      harness::run({harness::built("dovex"), "-u", "-c", dgram, "-a", "1", "-i", "1", "-d", "-r", "1m"}, opts);
  EXPECT_EQ(udp.status, 0) << udp.err;
  EXPECT_TRUE(has(udp.err, ": UNIX datagram socket connected to: path=" + dgram)) << udp.err;
  EXPECT_TRUE(has(udp.out, " avg ")) << udp.out;
  EXPECT_FALSE(has(udp.err, "address mismatch")) << udp.err;

  harness::RunResult sr = server.stop(SIGTERM, 15000);
  EXPECT_EQ(sr.status, 0) << sr.err;
  EXPECT_TRUE(has(sr.err, "UNIX incoming: path=")) << sr.err;
  EXPECT_TRUE(has(sr.err, "dovex: some event sink requested termination\n")) << sr.err;
}

TEST(UnixSockets, ExistingFileMakesTheListenerFailAndNothingIsServed) {
  harness::StagedRoot root;
  root.write("/tmp/taken", "");
  harness::RunOptions opts;
  opts.root = &root;
  harness::RunResult r = harness::run({harness::built("dovex"), "-U", root / "/tmp/taken"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "server spawn_unix_listener: UNIX stream listener socket failed for path=" +
                             (root / "/tmp/taken") + "\n"))
      << r.err;
  EXPECT_TRUE(has(r.err, "dovex: no event sink registered\ndovex: done\n")) << r.err;
}

TEST(UdpClient, UnansweredGreetingsEndTheSlot) {
  harness::StagedRoot root;
  // A datagram socket that takes the greetings and never answers.
  const std::string path = root / "/tmp/silent.dgram";
  int sd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(sd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  harness::RunOptions opts;
  opts.root = &root;
  harness::RunResult r = harness::run({harness::built("dovex"), "-u", "-c", path, "-g", "2"}, opts);
  close(sd);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, " 0-65535: sending greetings (0/2)\n")) << r.err;
  EXPECT_TRUE(has(r.err, " 0-65535: sending greetings (1/2)\n")) << r.err;
  EXPECT_TRUE(has(r.err, " 0-65535: max. greetings reached (2/2) - server not responding (see option -g)\n")) << r.err;
  EXPECT_TRUE(has(r.err, "dovex: no event sink registered\n")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace

namespace {

TEST(Password, CheckedAndNeverShown) {
  harness::StagedRoot root;
  const std::string path = root / "/tmp/dovex.pw";
  harness::RunOptions opts;
  opts.root = &root;
  opts.timeout_ms = 30000;
  harness::Background server({harness::built("dovex"), "-U", path, "-k", "s3cret"}, opts);
  ASSERT_TRUE(server.wait_for("dovex: server ready\n")) << server.err();
  harness::RunResult good =
      harness::run({harness::built("dovex"), "-c", path, "-k", "s3cret", "-a", "1", "-i", "1"}, opts);
  EXPECT_TRUE(has(good.out, " avg ")) << good.out << good.err;
  EXPECT_TRUE(has(good.err, ": sending: hello server_send=1 ")) << good.err;
  EXPECT_TRUE(has(good.err, " password=\n")) << good.err;
  EXPECT_FALSE(has(good.err, "s3cret")) << good.err;
  harness::RunResult bad =
      harness::run({harness::built("dovex"), "-c", path, "-k", "guess", "-a", "1", "-i", "1"}, opts);
  EXPECT_FALSE(has(bad.out, " avg ")) << bad.out;
  harness::RunResult sr = server.stop(SIGTERM, 15000);
  EXPECT_EQ(sr.status, 0);
  EXPECT_TRUE(has(sr.err, ": client password does not match: refused\n")) << sr.err;
  EXPECT_TRUE(has(sr.err, ": bad client greetings: 1 [hello ")) << sr.err;
  EXPECT_FALSE(has(sr.err, "s3cret")) << sr.err;
  EXPECT_FALSE(has(sr.err, "guess")) << sr.err;
}

}  // namespace
