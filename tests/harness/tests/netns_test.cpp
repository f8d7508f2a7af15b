/*
 * Checks that links made in a network namespace are visible to programs run there and to the test
 * while it has entered it, but not outside, and that two namespaces can exchange packets over a
 * veth pair.
 */
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <net/if.h>

using namespace harness;

TEST(HarnessNetns, LinksCarryTheDeviceNamesInsideOnly) {
  REQUIRE_NETNS();
  NetNamespace ns;
  ns.veth("eth0", "eth0-peer");
  ns.veth("ath0", "ath0-peer");
  ns.bridge("br0");
  ns.enslave("eth0", "br0");
  ns.mac("ath0", "02:11:22:33:44:55");
  ns.address("br0", "192.168.1.20/24");
  RunOptions in_ns;
  in_ns.netns = ns.name();
  auto r = run({"/bin/sh", "-c", "ip link show ath0; ip link show eth0"}, in_ns);
  EXPECT_NE(r.out.find("02:11:22:33:44:55"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("master br0"), std::string::npos) << r.out;
  {
    // The lookup after this block relies on the destructor to return to the outer namespace.
    NetNamespace::Entered in(ns);
    EXPECT_NE(if_nametoindex("ath0"), 0u);
  }
  // Back outside: this machine has no ath0 of its own.
  EXPECT_EQ(if_nametoindex("ath0"), 0u);
}

TEST(HarnessNetns, TwoHostsTalkOverAVethPair) {
  REQUIRE_NETNS();
  NetNamespace a, b;
  // Both ends can be named eth0 because they live in different namespaces.
  a.veth("eth0", "eth0", &b);
  a.address("eth0", "10.99.0.1/24");
  b.address("eth0", "10.99.0.2/24");
  RunOptions in_a;
  in_a.netns = a.name();
  auto r = run({"/bin/ping", "-c", "1", "-W", "2", "10.99.0.2"}, in_a);
  // A ping that could not be started skips the test instead of failing it.
  if (r.status == 127 || r.err.find("exec") != std::string::npos) GTEST_SKIP() << "no ping";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}
