// The interface list and /etc/serial-no, from a staged /proc/net/dev and
// EEPROM in this process's own network namespace (where none of the staged
// Ethernet names exist).
#include "ops_root.h"
#include "product.h"
#include "jotter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using ops_test::root;

// The two heading lines copy the kernel's table and each name adds one row, so an empty list gives
// headings alone, to which a test can append rows of its own.
std::string proc_net_dev(std::initializer_list<const char *> names) {
  std::string t =
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n";
  for (const char *n : names)
    t += std::string("  ") + n + ":  1234      10    0    0    0     0          0         0     1234      10    0    0    0     0       0          0\n";
  return t;
}

// The length is passed because the first byte is zero; built from the bare literal the string
// would be empty. It holds two addresses of six bytes.
const std::string kEepromMacs("\x00\x15\x6D\xAA\xBB\xCC\x00\x15\x6D\xDD\xEE\xFF", 12);

class SerialNo : public ::testing::Test {
 protected:
  void SetUp() override {
    root();
    // The list outlives a test within the process, so one left by an earlier test would hide the
    // files staged next.
    iface_list_release();
    ops_test::remove_fixed("/etc/serial-no");
    ops_test::remove_fixed("/sys/bus/i2c/devices/0-0051/eeprom");
  }
  void TearDown() override { iface_list_release(); }
};

TEST_F(SerialNo, ZeroBytesWithoutEthernetOrEeprom) {
  // lo has no hardware address; the other names do not exist here.
  root().write("/proc/net/dev", proc_net_dev({"lo", "eth0.none9", "wifi9zz"}));
  testing::internal::CaptureStderr();
  write_serial_no();
  testing::internal::GetCapturedStderr();
  // Thirteen zero bytes take the same room as twelve digits and a newline.
  EXPECT_EQ(root().read("/etc/serial-no"), std::string(13, '\0'));
  const iface_list *l = get_iface_list();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->count, 0u);
}

TEST_F(SerialNo, EepromGivesIxp0AndIxp1) {
  root().write("/proc/net/dev", proc_net_dev({"lo"}));
  // 12 address bytes and 244 of filler make a 256-byte image.
  root().write("/sys/bus/i2c/devices/0-0051/eeprom", kEepromMacs + std::string(244, '\xff'));
  write_serial_no();
  EXPECT_EQ(root().read("/etc/serial-no"), "00156DAABBCC\n");
  const iface_list *l = get_iface_list();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->count, 2u);
  EXPECT_STREQ(l->records[0].name, "ixp0");
  EXPECT_STREQ(l->records[1].name, "ixp1");
  EXPECT_EQ(std::memcmp(l->records[1].hwaddr.sa_data, "\x00\x15\x6D\xDD\xEE\xFF", 6), 0);
}

TEST_F(SerialNo, ShortEepromAddsNoRecord) {
  root().write("/proc/net/dev", proc_net_dev({"lo"}));
  // Nine bytes hold the first address and only three of the second, hence the 3 in the message.
  // The complete first address is not recorded either.
  root().write("/sys/bus/i2c/devices/0-0051/eeprom", kEepromMacs.substr(0, 9));
  set_level(4);
  testing::internal::CaptureStderr();
  const iface_list *l = get_iface_list();
  std::string err = testing::internal::GetCapturedStderr();
  set_level(3);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->count, 0u);
  EXPECT_NE(err.find("cannot read mac1 address (3).\n"), std::string::npos) << err;
}

TEST_F(SerialNo, MalformedTableLinesPassedOver) {
  // The three bad rows have no colon, a 40-character name (Linux allows 15) and a blank name. The
  // count of 2 shows that the EEPROM is still read after them.
  std::string t = proc_net_dev({}) + "no colon on this line\n" + "  " + std::string(40, 'e') + ": 1 2 3\n" +
                  "   : 1 2 3\n";
  root().write("/proc/net/dev", t);
  root().write("/sys/bus/i2c/devices/0-0051/eeprom", kEepromMacs);
  const iface_list *l = get_iface_list();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->count, 2u);
}

TEST_F(SerialNo, ListIsKeptForTheProcess) {
  root().write("/proc/net/dev", proc_net_dev({"lo"}));
  root().write("/sys/bus/i2c/devices/0-0051/eeprom", kEepromMacs);
  const iface_list *first = get_iface_list();
  // With the EEPROM gone, a second scan would find nothing; the same pointer and count prove that
  // none took place.
  ops_test::remove_fixed("/sys/bus/i2c/devices/0-0051/eeprom");
  const iface_list *again = get_iface_list();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(first, again);
  EXPECT_EQ(again->count, 2u);
}

}  // namespace
