// Forwarding from the built quilld in a namespace of its own, behind a veth,
// to rsyslogd (IPv4 and IPv6) and a UDP receiver for the further hosts.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "log_device.h"

using quilld_test::Background;
using quilld_test::contains;
using quilld_test::count_of;
using quilld_test::eventually;
using quilld_test::LogDevice;
using quilld_test::ScratchDir;
using quilld_test::slurp;
using quilld_test::wait_exit;

namespace {

// The receiver's records by port: "<port> <length>\n" + bytes + "\n".
std::map<int, std::vector<std::string>> datagrams(const std::string &text) {
  std::map<int, std::vector<std::string>> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A header without its newline, or one that does not parse, ends the walk; the records before
    // it are kept. This lets the text be read while the receiver may still be writing.
    if (nl == std::string::npos) break;
    int port = 0;
    size_t len = 0;
    if (std::sscanf(text.substr(pos, nl - pos).c_str(), "%d %zu", &port, &len) != 2) break;
    // The payload is taken by its length, since a datagram may itself contain newlines. substr
    // shortens a last record that is not complete yet.
    out[port].push_back(text.substr(nl + 1, len));
    // For "5140 3\nabc\n" nl is 6, the payload starts at 7 and the next record at 7 + 3 + 1 = 11.
    pos = nl + 1 + len + 1;
  }
  return out;
}

// Each stored line begins with the sender's address, which tells the IPv4 copy from the IPv6 one,
// followed by the message as received, with its <n> prefix.
std::string rsyslog_conf(const std::string &dir) {
  return "global(workDirectory=\"" + dir + "\")\n"
         "module(load=\"imudp\")\n"
         "input(type=\"imudp\" address=\"10.77.0.2\" port=\"514\")\n"
         "input(type=\"imudp\" address=\"fd77::2\" port=\"514\")\n"
         "template(name=\"raw\" type=\"string\" string=\"%fromhost-ip% %rawmsg%\\n\")\n"
         "action(type=\"omfile\" file=\"" + dir + "/received\" template=\"raw\")\n";
}

TEST(QuilldForwarding, EveryHostGetsEveryLineOverIPv4AndIPv6) {
  REQUIRE_NETNS();
  harness::NetNamespace dev, rx;
  dev.veth("eth0", "eth1", &rx);
  dev.address("eth0", "10.77.0.1/24");
  rx.address("eth1", "10.77.0.2/24");
  // nodad skips duplicate address detection, during which the address would still be tentative and
  // not usable as a source.
  dev.ip({"address", "add", "fd77::1/64", "dev", "eth0", "nodad"});
  rx.ip({"address", "add", "fd77::2/64", "dev", "eth1", "nodad"});

  ScratchDir dir;
  harness::write_file(dir.path() + "/rsyslog.conf", rsyslog_conf(dir.path()));
  harness::RunOptions in_rx;
  in_rx.netns = rx.name();
  Background rsyslogd({"/usr/sbin/rsyslogd", "-n", "-f", dir.path() + "/rsyslog.conf", "-i",
                       dir.path() + "/rsyslogd.pid"},
                      in_rx);
  std::string udp = dir.path() + "/udp";
  Background receiver({"/usr/bin/python3", harness::source_dir() + "/log-daemon/tests/udp_receiver.py", udp,
                       "10.77.0.2,5140", "fd77::2,5141", "10.77.0.2,5142"},
                      in_rx);
  // A datagram sent to a port nobody has bound is lost, so the daemon starts only after the
  // receiver's marker file exists.
  ASSERT_TRUE(eventually([&] { return std::ifstream(udp + ".ready").good(); }))
      << receiver.err();

  LogDevice d;
  // The main host and number 1 name no port and must reach rsyslogd on 514. Numbers 2 and 4 go to
  // the receiver. Numbers 0 and 5 share port 5142, which must stay silent, and number 3 has a port
  // but no address.
  d.conf("fwd = yes\n"
         "fwd.host.addr = 10.77.0.2\n"
         "fwd.backup.1.host.addr = fd77::2\n"
         "fwd.backup.2.host.addr = 10.77.0.2\n"
         "fwd.backup.2.host.port = 5140\n"
         "fwd.backup.4.host.addr = fd77::2\n"
         "fwd.backup.4.host.port = 5141\n"
         "fwd.backup.5.host.addr = 10.77.0.2\n"
         "fwd.backup.5.host.port = 5142\n"
         "fwd.backup.0.host.addr = 10.77.0.2\n"
         "fwd.backup.0.host.port = 5142\n"
         "fwd.backup.3.host.port = 123456789\n");
  // Only the daemon runs in the namespace. logger stays outside and still reaches it, as a socket
  // bound to a path is found through the file system.
  auto q = d.start({"-n", "-v"}, dev.name());
  ASSERT_TRUE(d.ready()) << q->err();

  // rsyslogd opens its inputs in its own time: probe until both have one.
  std::string received = dir.path() + "/received";
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    // Each round sends a new probe because one sent before an input was open is gone for good.
    // user.err is 1 * 8 + 3 = 11, the <11> looked for below.
    d.log("user.err", "probe " + std::to_string(i));
    up = eventually(
        [&] {
          std::string r = slurp(received);
          return contains(r, "10.77.0.1 <11>") && contains(r, "fd77::1 <11>");
        },
        200);
  }
  ASSERT_TRUE(up) << rsyslogd.err() << slurp(received);

  // No forwarding level is configured, so this checks the default one: debug stays behind, info
  // passes.
  d.log("user.debug", "not forwarded");
  d.log("user.info", "forwarded %s%n line");
  d.log("user.err", "the last");
  ASSERT_TRUE(eventually([&] {
    std::string r = slurp(received), u = slurp(udp);
    // Two copies in each file: IPv4 and IPv6 at rsyslogd, ports 5140 and 5141 at the receiver.
    // Being sent last, this line shows that the earlier ones have been dealt with.
    return count_of(r, "root: the last") == 2 && count_of(u, "root: the last") == 2;
  })) << slurp(received) << slurp(udp);

  std::string r = slurp(received), u = slurp(udp);
  EXPECT_FALSE(contains(r + u, "not forwarded"));
  // user.info is 1 * 8 + 6 = 14. The probes and the last line carry <11>, so the first match is
  // the forwarded line.
  for (const char *from : {"10.77.0.1 <14>", "fd77::1 <14>"}) {
    size_t at = r.find(from);
    ASSERT_NE(at, std::string::npos) << from << "\n" << r;
    EXPECT_TRUE(contains(r.substr(at, r.find('\n', at) - at), "root: forwarded %s%n line")) << r;
  }
  // The raw line with its prefix, once to each further host, and nothing to
  // the numbers outside 1 to 4.
  std::map<int, std::vector<std::string>> by_port = datagrams(u);
  EXPECT_EQ(by_port.count(5142), 0u) << u;
  for (int port : {5140, 5141}) {
    // "not forwarded" would match this filter too, so a debug line that slipped through would make
    // the count 2.
    std::vector<std::string> got;
    for (const auto &g : by_port[port])
      if (contains(g, "forwarded")) got.push_back(g);
    ASSERT_EQ(got.size(), 1u) << port << "\n" << u;
    EXPECT_EQ(got[0].substr(0, 4), "<14>");
    EXPECT_TRUE(got[0].ends_with(" root: forwarded %s%n line")) << got[0];
  }

  q->signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(wait_exit(*q, 15000, &status));
  EXPECT_EQ(status, 0);
  rsyslogd.signal(SIGTERM);
  receiver.signal(SIGTERM);
  // Their exit status does not matter here; the wait lets them finish before the scratch directory
  // is removed.
  wait_exit(rsyslogd, 15000, nullptr);
  wait_exit(receiver, 15000, nullptr);
}

}  // namespace
