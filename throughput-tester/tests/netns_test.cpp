// Client and server in two network namespaces joined by a veth pair (IPv4
// and IPv6), each test with namespaces of its own so ports never clash: TCP
// and UDP runs, a server stopped by SIGTERM, hostile peers beside a genuine
// test, forged greetings, the TCP wrapper, forcing modes confined to the
// link, multicast and more connections than the event loop can watch.
#include <gtest/gtest.h>
#include <regex.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"

namespace {

using harness::Background;
using harness::NetNamespace;
using harness::RunOptions;
using harness::RunResult;

bool has(const std::string &text, const std::string &what) { return text.find(what) != std::string::npos; }

// POSIX extended expressions, written with \\d, \\s and \\S for brevity.
std::string posix(const std::string &pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      char c = pattern[i + 1];
      if (c == 'd') { out += "[0-9]"; ++i; continue; }
      if (c == 's') { out += "[[:space:]]"; ++i; continue; }
      if (c == 'S') { out += "[^[:space:]]"; ++i; continue; }
    }
    out += pattern[i];
  }
  return out;
}

// The groups of the first match of pattern in text (group 0 the whole match);
// empty when nothing matches.
std::vector<std::string> search(const std::string &text, const std::string &pattern) {
  regex_t re;
  std::vector<std::string> groups;
  if (regcomp(&re, posix(pattern).c_str(), REG_EXTENDED | REG_NEWLINE) != 0) {
    ADD_FAILURE() << "bad pattern " << pattern;
    return groups;
  }
  regmatch_t m[8];
  if (regexec(&re, text.c_str(), 8, m, 0) == 0)
    for (auto &g : m)
      if (g.rm_so >= 0) groups.push_back(text.substr(static_cast<size_t>(g.rm_so), static_cast<size_t>(g.rm_eo - g.rm_so)));
  regfree(&re);
  return groups;
}

int count_lines(const std::string &text, const std::string &pattern) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (!search(line, pattern).empty()) ++n;
  return n;
}

const char *kTcpAvg = R"(^\s*\d+ avg\s+-?\d+ )";
const char *kUdpAvg = R"(^\s*\d+\s+\d+\s+\d+\s+avg\s+-?\d+ )";
const char *kTcpPrt = R"(^\s*\d+ prt\s+-?\d+ +\d+\.\d\d +\d+\.\d\d +\d+\.\d\d +\d+\.\d\d$)";
const char *kUdpPrt = R"(^\s*\d+\s+\d+\s+\d+\s+prt\s+-?\d+ +\d+\.\d\d +\d+\.\d\d +\d+\.\d\d +\d+\.\d\d -?\d*\.\d{4} -?\d*\.\d{4} \d+$)";

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!harness::can_use_netns()) GTEST_SKIP() << "needs root for netns";
    client_ns = std::make_unique<NetNamespace>();
    server_ns = std::make_unique<NetNamespace>();
    client_ns->veth("dx0", "dx1", server_ns.get());
    client_ns->address("dx0", "10.77.0.1/24");
    server_ns->address("dx1", "10.77.0.2/24");
    client_ns->ip({"address", "add", "fd77::1/64", "dev", "dx0", "nodad"});
    server_ns->ip({"address", "add", "fd77::2/64", "dev", "dx1", "nodad"});
    root = std::make_unique<harness::StagedRoot>();
  }

  RunOptions in(const NetNamespace &ns, int timeout_ms = 30000) const {
    RunOptions o;
    o.root = root.get();
    o.netns = ns.name();
    o.timeout_ms = timeout_ms;
    return o;
  }

  std::vector<std::string> dovex(std::vector<std::string> args) const {
    args.insert(args.begin(), harness::built("dovex"));
    return args;
  }

  std::unique_ptr<Background> server(std::vector<std::string> args = {}) {
    auto s = std::make_unique<Background>(dovex(args), in(*server_ns));
    EXPECT_TRUE(s->wait_for("dovex: server ready\n")) << s->err();
    return s;
  }

  RunResult client(std::vector<std::string> args, int timeout_ms = 30000) {
    return harness::run(dovex(args), in(*client_ns, timeout_ms));
  }

  std::vector<std::string> peer(std::vector<std::string> args) const {
    args.insert(args.begin(), harness::source_dir() + "/throughput-tester/tests/peer.py");
    args.insert(args.begin(), "/usr/bin/python3");
    return args;
  }

  // Stops the server with SIGTERM: it ends cleanly with status 0.
  RunResult stop(Background &s) {
    RunResult r = s.stop(SIGTERM, 15000);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "dovex: some event sink requested termination\ndovex: done\n")) << r.err;
    return r;
  }

  std::unique_ptr<NetNamespace> client_ns, server_ns;
  std::unique_ptr<harness::StagedRoot> root;
};

struct RunCase {
  const char *name;
  std::vector<std::string> args;
  int pipes;
  bool udp;
  std::string server_err;  // a line the server must print ("" = none asked)
};
void PrintTo(const RunCase &c, std::ostream *os) { *os << c.name; }

class Runs : public Link, public ::testing::WithParamInterface<RunCase> {};

TEST_P(Runs, EndToEnd) {
  const RunCase &c = GetParam();
  auto s = server();
  std::vector<std::string> args{"-a", "2", "-i", "1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  if (std::find(args.begin(), args.end(), "-c") == args.end()) {
    args.push_back("-c");
    args.push_back("10.77.0.2");
  }
  RunResult r = client(args);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, "dovex: no event sink registered\ndovex: done\n")) << r.err;
  EXPECT_EQ(count_lines(r.out, c.udp ? kUdpAvg : kTcpAvg), c.pipes) << r.out;
  EXPECT_GE(count_lines(r.out, c.udp ? kUdpPrt : kTcpPrt), c.pipes) << r.out;
  EXPECT_FALSE(has(r.err, "mismatch")) << r.err;
  RunResult sr = stop(*s);
  EXPECT_FALSE(has(sr.err, "mismatch")) << sr.err;
  EXPECT_TRUE(has(sr.err, c.server_err)) << sr.err;
  // Every pipe or slot has its final line on the server too: "avg", or
  // "avg(broken)" when the client closed first (their clocks start apart).
  EXPECT_EQ(count_lines(sr.out, c.udp ? R"(^\s*\d+\s+\d+\s+\d+\s+avg(\(broken\))?\s+-?\d+ )"
                                      : R"(^\s*\d+ avg(\(broken\))?\s+-?\d+ )"),
            c.pipes)
      << sr.out;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Runs,
    ::testing::Values(
        RunCase{"tcp_server_sends", {}, 1, false, ": send=1 "},
        RunCase{"tcp_client_sends", {"-s"}, 1, false, ": send=0 "},
        RunCase{"tcp_duplex", {"-d"}, 1, false, ": send=1 "},
        RunCase{"tcp_three_pipes", {"-n", "3"}, 3, false, ""},
        RunCase{"tcp_bit_rate", {"-r", "1m"}, 1, false, " bit_rate=1000000 "},
        RunCase{"tcp_pkt_rate", {"-R", "40"}, 1, false, " pkt_rate=40 "},
        RunCase{"tcp_verify_random", {"-d", "-P", "random"}, 1, false, " verify_data=1 random_fill=1 "},
        RunCase{"tcp_keepalive_bytes_verified", {"-C", "-P", "a5"}, 1, false, " ka_send=1 ka_req=1 "},
        RunCase{"tcp_pause", {"-X", "1"}, 1, false, " pause_duration=1 "},
        RunCase{"tcp_sweep", {"-sweep", "100,1000,100"}, 1, false, ": sweep write: floor=100 ceil=1000\n"},
        RunCase{"tcp_ipv6", {"-c", "fd77::2"}, 1, false, "TCP incoming: fd77::1,"},
        RunCase{"udp_server_sends", {"-u"}, 1, true, "UDP from (10.77.0.1,"},
        RunCase{"udp_client_sends", {"-u", "-s"}, 1, true, ": send=0 "},
        RunCase{"udp_duplex", {"-u", "-d"}, 1, true, ": send=1 "},
        RunCase{"udp_three_slots", {"-u", "-n", "3"}, 3, true, ""},
        RunCase{"udp_bit_rate", {"-u", "-r", "1m"}, 1, true, " bps=1000000 "},
        RunCase{"udp_pkt_rate", {"-u", "-R", "40"}, 1, true, " pps=40 "},
        RunCase{"udp_verify_random", {"-u", "-d", "-P", "random", "-r", "2m"}, 1, true, " verify_data=1 "},
        RunCase{"udp_pause", {"-u", "-X", "1", "-r", "1m"}, 1, true, " pause_duration=1 "},
        RunCase{"udp_random_sweep", {"-u", "-sweep", "auto,1000,random", "-r", "1m"}, 1, true,
                ": sweep write: floor=18 ceil=1000\n"},
        RunCase{"udp_ipv6", {"-u", "-c", "fd77::2", "-r", "1m"}, 1, true, "UDP from (fd77::1,"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Link, ServerStoppedMidTestReportsBrokenPipesAndSlots) {
  auto s = server();
  Background tcp(dovex({"-c", "10.77.0.2", "-a", "60", "-i", "1", "-r", "1m"}), in(*client_ns));
  Background udp(dovex({"-u", "-c", "10.77.0.2", "-a", "60", "-i", "1", "-r", "1m"}), in(*client_ns));
  ASSERT_TRUE(s->wait_for(" prt ", 15000, true)) << s->out();
  ASSERT_TRUE(s->wait_for("sweep write", 15000)) << s->err();
  ASSERT_TRUE(tcp.wait_for(" prt ", 15000, true));
  ASSERT_TRUE(udp.wait_for(" prt ", 15000, true));
  RunResult sr = stop(*s);
  EXPECT_EQ(count_lines(sr.out, R"(^\s*\d+ avg\(broken\) )"), 1) << sr.out;
  EXPECT_EQ(count_lines(sr.out, R"(^\s*\d+\s+\d+\s+\d+\s+avg\(broken\) )"), 1) << sr.out;
  EXPECT_TRUE(has(sr.err, "server on_sigterm: interrupted by user\n")) << sr.err;
  // The TCP client sees the close; the UDP client's watchdog breaks its slot.
  RunResult tr = tcp.stop(0, 15000);
  EXPECT_TRUE(has(tr.err, "read: connection closed on TCP socket")) << tr.err;
  EXPECT_EQ(count_lines(tr.out, R"(^\s*\d+ avg\(broken\) )"), 1) << tr.out;
  RunResult ur = udp.stop(0, 15000);
  EXPECT_TRUE(has(ur.err, "broken slot: peer not sending keepalives? (see option -K)")) << ur.err;
  EXPECT_EQ(count_lines(ur.out, R"(^\s*\d+\s+\d+\s+\d+\s+avg\(broken\) )"), 1) << ur.out;
  EXPECT_EQ(tr.status, 0);
  EXPECT_EQ(ur.status, 0);
}

TEST_F(Link, DefaultListenersAndIpv6Skipped) {
  auto both = server();
  RunResult r = stop(*both);
  for (const char *l : {"TCP socket listening on ::,1234\n", "TCP socket listening on 0.0.0.0,1234\n",
                        "UDP socket listening on ::,1234\n", "UDP socket listening on 0.0.0.0,1234\n"})
    EXPECT_TRUE(has(r.err, l)) << l << r.err;
  auto v4 = server({"-6"});
  RunResult r4 = stop(*v4);
  EXPECT_FALSE(has(r4.err, "listening on ::,")) << r4.err;
  EXPECT_TRUE(has(r4.err, "TCP socket listening on 0.0.0.0,1234\n")) << r4.err;
}

TEST_F(Link, ClientInterruptedBySignal) {
  auto s = server();
  Background c(dovex({"-c", "10.77.0.2", "-n", "3", "-a", "60", "-i", "1", "-r", "1m"}), in(*client_ns));
  ASSERT_TRUE(c.wait_for(" prt ", 15000, true));
  RunResult r = c.stop(SIGINT, 15000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_lines(r.err, R"(^\d+: client on_sigint: interrupted by user$)"), 3) << r.err;
  EXPECT_EQ(count_lines(r.out, R"(^\s*\d+ avg\(broken\) )"), 3) << r.out;
  EXPECT_TRUE(has(r.err, "dovex: no event sink registered\n")) << r.err;
  stop(*s);
}

struct HostileCase {
  const char *name;
  std::vector<std::string> peer;
  std::string server_err;
};
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }
class Hostile : public Link, public ::testing::WithParamInterface<HostileCase> {};

std::string hex(const std::string &s) {
  static const char *d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
std::string greeting(const std::string &line) { return hex(std::string("\x01\xff\xff\x00\x00\x01", 6) +
                                                           std::string(12, '\0') + line); }

const std::string kGood = "hello server_send=1 stat_interval=1 test_duration=30 server_ka_req=0 password=";

TEST_P(Hostile, RefusedWhileAGenuineTestRuns) {
  const HostileCase &c = GetParam();
  auto s = server();
  Background p(peer(c.peer), in(*client_ns));
  ASSERT_TRUE(s->wait_for(c.server_err, 15000)) << s->err();
  RunResult r = client({"-c", "10.77.0.2", "-a", "1", "-i", "1"});
  EXPECT_EQ(count_lines(r.out, kTcpAvg), 1) << r.out << r.err;
  RunResult u = client({"-u", "-c", "10.77.0.2", "-a", "1", "-i", "1", "-r", "1m"});
  EXPECT_EQ(count_lines(u.out, kUdpAvg), 1) << u.out << u.err;
  p.stop(SIGTERM, 5000);
  RunResult sr = stop(*s);
  EXPECT_FALSE(has(sr.err, "Assertion")) << sr.err;
}

INSTANTIATE_TEST_SUITE_P(
    Peers, Hostile,
    ::testing::Values(
        HostileCase{"tcp_silent_connect", {"tcp-send", "10.77.0.2", "1234", "", "12"},
                    "read_greetings: no client greetings within 5 s\n"},
        HostileCase{"tcp_bad_seed", {"tcp-send", "10.77.0.2", "1234", hex("hello seed=zz\n"), "5"},
                    ": bad client greetings: -3 [hello seed=zz]\n"},
        HostileCase{"tcp_bad_fill", {"tcp-send", "10.77.0.2", "1234", hex("hello fill_byte=0x100\n"), "5"},
                    ": bad client greetings: -4 "},
        HostileCase{"tcp_interval_zero",
                    {"tcp-send", "10.77.0.2", "1234", hex("hello stat_interval=0 password=x\n"), "5"},
                    "refused greeting: report interval below 1 s\n"},
        HostileCase{"tcp_negative_keepalive",
                    {"tcp-send", "10.77.0.2", "1234",
                     hex("hello stat_interval=1 server_ka_req=1 server_ka_tmout=-5\n"), "5"},
                    "refused greeting: keepalive timeout below 1 us\n"},
        HostileCase{"tcp_unusable_budget",
                    {"tcp-send", "10.77.0.2", "1234", hex("hello stat_interval=1 bit_rate=1 pkt_rate=-1\n"), "5"},
                    "refused greeting: rates give no usable budget per send delay\n"},
        HostileCase{"tcp_no_newline", {"tcp-send", "10.77.0.2", "1234", hex(std::string(1024, 'h')), "5"},
                    "could not parse client greetings\n"},
        HostileCase{"tcp_watchdog",
                    {"tcp-send", "10.77.0.2", "1234",
                     hex("hello server_send=0 stat_interval=1 test_duration=30 server_ka_req=1 "
                         "server_ka_send=0 server_ka_tmout=1000000\n"),
                     "8"},
                    ": peer not sending keepalives? (see option -K)\n"},
        HostileCase{"udp_bad_fill", {"udp-send", "10.77.0.2", "1234", greeting("hello fill_byte=zz\n"), "2"},
                    ": recvfrom: bad greetings: -4\n"},
        HostileCase{"udp_no_newline", {"udp-send", "10.77.0.2", "1234", greeting(kGood), "2"},
                    ": UDP read size (" + std::to_string(18 + kGood.size()) + ") too small for greeting.\n"},
        HostileCase{"udp_short_datagram", {"udp-send", "10.77.0.2", "1234", hex(std::string(17, '\x01')), "2"},
                    ": recvfrom: could not parse header from UDP segment: 17/4096 bytes\n"},
        HostileCase{"udp_zero_delay",
                    {"udp-send", "10.77.0.2", "1234", greeting("hello stat_interval=1 write_delay=0\n"), "2"},
                    "refused greeting: send delay below 1 us\n"},
        HostileCase{"udp_hello_with_sequence",
                    {"udp-send", "10.77.0.2", "1234",
                     hex(std::string("\x01\xff\xff\x00\x00\x01", 6) + std::string(7, '\0') + "\x05" +
                         std::string(4, '\0') + "hello\n"),
                     "2"},
                    "warn: ignoring invalid UDP hello header sequence: 5\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Link, ForgedGreetingGetsOnlyRareKeepalives) {
  auto s = server();
  RunResult p = harness::run(peer({"udp-forged", "10.77.0.2", "1234", "3"}), in(*client_ns));
  ASSERT_TRUE(p.exited) << p.err;
  std::vector<std::string> m = search(p.out, R"(received=(\d+) sizes=(\S+) types=(\S+))");
  ASSERT_EQ(m.size(), 4u) << p.out;
  int received = std::stoi(m[1]);
  EXPECT_GE(received, 1);
  EXPECT_LE(received, 8);  // one at once, then one per 500 ms at most
  EXPECT_EQ(m[2], "[18]");
  EXPECT_EQ(m[3], "[2]");
  stop(*s);
}

TEST_F(Link, WrapperAllowsOneAddressAndDeniesAnother) {
  client_ns->address("dx0", "10.77.0.3/24");
  root->write("/etc/hosts.allow", "dovex: 10.77.0.1\n");
  root->write("/etc/hosts.deny", "dovex: ALL\n");
  auto s = server({"-f", "libwrap.so.0"});
  RunResult ok = client({"-c", "10.77.0.2", "-a", "1", "-i", "1"});
  EXPECT_EQ(count_lines(ok.out, kTcpAvg), 1) << ok.out << ok.err;
  RunResult denied = client({"-b", "10.77.0.3", "-c", "10.77.0.2", "-a", "1", "-i", "1"});
  EXPECT_EQ(count_lines(denied.out, kTcpAvg), 0) << denied.out;
  RunResult udp_denied = client({"-u", "-g", "2", "-b", "10.77.0.3", "-c", "10.77.0.2", "-a", "1"});
  EXPECT_TRUE(has(udp_denied.err, "max. greetings reached (2/2) - server not responding (see option -g)"))
      << udp_denied.err;
  RunResult sr = stop(*s);
  EXPECT_TRUE(has(sr.err, ": server: on_tcp_connect: TCP wrapper denied access from client=[10.77.0.3] to "
                          "service=[dovex]\n"))
      << sr.err;
  EXPECT_TRUE(has(sr.err, ": TCP wrapper denied access from client=[10.77.0.3] to service=[dovex]\n")) << sr.err;
  EXPECT_FALSE(has(sr.err, "client=[10.77.0.1]")) << sr.err;
}

TEST_F(Link, MissingWrapperLibraryDeniesEveryGreeting) {
  auto s = server({"-f", "libno-such-wrapper.so"});
  RunResult u = client({"-u", "-g", "2", "-c", "10.77.0.2", "-a", "1"});
  EXPECT_TRUE(has(u.err, "max. greetings reached (2/2)")) << u.err;
  RunResult sr = stop(*s);
  EXPECT_TRUE(has(sr.err, "could not load TCP wrapper libno-such-wrapper.so/hosts_ctl(): ")) << sr.err;
}

struct ForcingCase {
  const char *name;
  const char *option;
  const char *count_mode;
};
void PrintTo(const ForcingCase &c, std::ostream *os) { *os << c.name; }
class Forcing : public Link, public ::testing::WithParamInterface<ForcingCase> {};

// Every route of the client's namespace leads over the veth: what the
// forcing modes send to addresses not ours is counted on the peer's end.
TEST_P(Forcing, DestinationsConfinedToTheLink) {
  client_ns->ip({"route", "add", "default", "via", "10.77.0.2"});
  Background counter(peer({"count-packets", "dx1", "6", GetParam().count_mode}), in(*server_ns));
  ASSERT_TRUE(counter.wait_for("counting", 10000, true));
  // -c before -Fp: the forcing modes take 1.1.1.1 only when no host is set yet.
  std::vector<std::string> args{"-a", "1", "-i", "1", "-R", "40"};
  if (std::string(GetParam().option) == "-Fp") {
    args.push_back("-c");
    args.push_back("10.77.0.2");
  }
  args.push_back(GetParam().option);
  RunResult r = client(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count_lines(r.out, kUdpAvg), 1) << r.out;
  RunResult cr = counter.stop(0, 15000);
  std::vector<std::string> m = search(cr.out, R"(count=(\d+) bad=(\d+))");
  ASSERT_EQ(m.size(), 3u) << cr.out << cr.err;
  EXPECT_GE(std::stoi(m[1]), 5);
  EXPECT_EQ(std::stoi(m[2]), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, Forcing,
                         ::testing::Values(ForcingCase{"random_addresses", "-Fa", "random-addr"},
                                           ForcingCase{"random_ports", "-Fp", "any"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Link, MulticastGroupWithTtl) {
  client_ns->ip({"route", "add", "239.0.0.0/8", "dev", "dx0"});
  server_ns->ip({"route", "add", "239.0.0.0/8", "dev", "dx1"});
  auto s = server({"-j", "239.7.7.7 ff15::77"});
  RunResult r = client({"-M", "-c", "239.7.7.7", "-T", "3", "-a", "2", "-i", "1", "-R", "40"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.err, " mcast_ttl=3 ")) << r.err;
  EXPECT_EQ(count_lines(r.out, kUdpAvg), 1) << r.out;
  RunResult sr = stop(*s);
  EXPECT_TRUE(has(sr.err, "UDP socket listening on 239.7.7.7,1234\n")) << sr.err;
  EXPECT_TRUE(has(sr.err, "UDP socket listening on ff15::77,1234\n")) << sr.err;  // the IPv6 join
  EXPECT_TRUE(has(sr.err, "UDP from (10.77.0.1,")) << sr.err;
  EXPECT_EQ(count_lines(sr.out, kUdpAvg), 1) << sr.out;
}

TEST_F(Link, MoreConnectionsThanTheLoopWatches) {
  auto s = server();
  RunResult r = client({"-c", "10.77.0.2", "-n", "1030", "-a", "2", "-i", "2", "-r", "8k"}, 90000);
  ASSERT_TRUE(r.exited) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.err, "dovex: no event sink registered\n"));
  EXPECT_TRUE(has(r.err, "could not connect TCP socket to 10.77.0.2,1234: -2\n"));
  EXPECT_GT(count_lines(r.out, kTcpAvg) + count_lines(r.out, R"(avg\(broken\))"), 1000);
  RunResult sr = stop(*s);
  EXPECT_FALSE(has(sr.err, "Assertion")) << "the loop was handed a descriptor it cannot watch";
}

}  // namespace
