// The link functions in a device program: libhelm's requests reach the
// program's own ioctl entry point and the simulated radio staged in the root;
// the rest is the kernel's, in a network namespace.
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using harness::NetNamespace;

TEST(LinkProgram, WirelessInfoFromTheStagedRadio) {
  harness::StagedRoot root;
  // The gain staged here comes back as antenna_gain=6, a line link_probe prints only when the
  // limit is marked valid.
  root.write("/etc/product", "radio.1.master=wifi0\nradio.1.antenna-gain=6\n");
  harness::RunOptions o;
  o.root = &root;
  harness::RunResult r = harness::run({harness::built("link_probe"), "iw", "ath0"}, o);
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "protocol=IEEE 802.11a\nessid=device-link\nmode=Managed\nfrequency=5180000000\nchannel=36\n"
            "level=200\ntxpower=20\nsecurity=off\nbandwidth=full\ntx_total=1200\nrun_ms=86400000\n"
            "antenna_gain=6\n");
  // The request log shows that the library's call reached the simulated radio through the
  // program's own entry point.
  EXPECT_NE(root.read("/sim/radio/requests").find("ath0 SIOCGIWRANGE\n"), std::string::npos);
}

TEST(LinkProgram, EthernetAndInterfaceListInANamespace) {
  REQUIRE_NETNS();
  NetNamespace ns;
  ns.veth("eth0", "eth0p");
  ns.bridge("br0");
  ns.enslave("eth0p", "br0");
  ns.mac("eth0", "02:00:00:00:00:01");
  ns.ip({"address", "add", "192.0.2.1/24", "dev", "eth0"});
  harness::StagedRoot root;
  harness::RunOptions o;
  o.root = &root;
  // Only the child runs in the namespace, which it is given by name; the test process stays
  // outside.
  o.netns = ns.name();
  harness::RunResult r = harness::run({harness::built("link_probe"), "eth", "eth0"}, o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  // The veth driver reports a fixed 10000 Mb/s and full duplex, which is the 1; link needs both
  // ends of the pair up.
  EXPECT_EQ(r.out, "speed=10000 duplex=1 link=1\n");
  r = harness::run({harness::built("link_probe"), "eth", "ath0"}, o);  // the radio: no Ethernet settings
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  r = harness::run({harness::built("link_probe"), "xml", "eth0"}, o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  // Head and tail of the dump are checked apart, because counters between them vary. In the tail,
  // the closing tags right after the last counter show that no further interface follows.
  EXPECT_EQ(r.out.rfind("<netstats>\n <interface>\n  <name>eth0</name>\n  <status>up</status>\n"
                        "  <master>eth0p</master>\n  <hwaddr>02:00:00:00:00:01</hwaddr>\n  <ipv4>192.0.2.1</ipv4>\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("  <tx_compressed>0</tx_compressed>\n </interface>\n</netstats>\n"), std::string::npos) << r.out;
}

}  // namespace
