// /etc/serial-no from a real interface: a veth named eth0 with a set MAC
// address in a network namespace of its own, found through the kernel's
// /proc/net/dev and SIOCGIFHWADDR.
#include "ops_root.h"
#include "product.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using ops_test::root;

class SerialNoNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    root();
    iface_list_release();
    ops_test::remove_fixed("/etc/serial-no");
    ops_test::remove_fixed("/proc/net/dev");
    ops_test::remove_fixed("/sys/bus/i2c/devices/0-0051/eeprom");
  }
  void TearDown() override { iface_list_release(); }
};

TEST_F(SerialNoNetns, Eth0OfTheKernelTable) {
  harness::NetNamespace ns;
  ns.veth("eth0", "eth0-peer");
  ns.mac("eth0", "00:15:6d:01:02:03");
  ns.mac("eth0-peer", "02:00:00:00:00:09");
  // The board's EEPROM comes after the kernel's interfaces: eth0 wins.
  root().write("/sys/bus/i2c/devices/0-0051/eeprom", std::string("\x00\x15\x6D\xAA\xBB\xCC\x00\x15\x6D\xDD\xEE\xFF", 12));
  {
    harness::NetNamespace::Entered in(ns);
    write_serial_no();
    const iface_list *l = get_iface_list();
    ASSERT_NE(l, nullptr);
    // lo (an all-zero address) is left out; both veth ends and the EEPROM's
    // two records are in.
    ASSERT_EQ(l->count, 4u);
    for (uint32_t i = 0; i < l->count; ++i) EXPECT_STRNE(l->records[i].name, "lo");
    EXPECT_STREQ(l->records[2].name, "ixp0");
  }
  EXPECT_EQ(root().read("/etc/serial-no"), "00156D010203\n");
}

TEST_F(SerialNoNetns, StagedTableChoosesTheInterfaces) {
  harness::NetNamespace ns;
  ns.veth("eth0", "eth1");
  ns.mac("eth0", "00:15:6d:01:02:03");
  ns.mac("eth1", "00:15:6d:04:05:06");
  // The root's own table names only eth1 and lo: eth0 is not looked at.
  root().write("/proc/net/dev",
               "Inter-|   Receive\n face |bytes\n    lo: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n  eth1:1 2 3 4 5 6 7 8 9 10 "
               "11 12 13 14 15 16\n");
  {
    harness::NetNamespace::Entered in(ns);
    const iface_list *l = get_iface_list();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->count, 1u);
    EXPECT_STREQ(l->records[0].name, "eth1");
    EXPECT_EQ(std::memcmp(l->records[0].hwaddr.sa_data, "\x00\x15\x6D\x04\x05\x06", 6), 0);
    write_serial_no();
  }
  EXPECT_EQ(root().read("/etc/serial-no"), std::string(13, '\0'));
}

}  // namespace
