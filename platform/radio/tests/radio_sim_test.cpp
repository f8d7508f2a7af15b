// The simulated radio driver at the ioctl seam: what it answers, what it
// records, and what it leaves to the kernel.
#include <gtest/gtest.h>
#include <iwlib.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "harness/harness.h"
#include "platform/ioctl_seam.h"

namespace {

// Drives the simulated driver through the ordinary ioctl call on a real datagram socket and checks
// the result with errno, the data left in the request, and the text of the state file and the
// journal. The fixture writes both files afresh before a test, and tests that need further keys
// write the state again with kState in front. This takes effect at once because the simulator
// loads the state file on each request. The journal is compared as a whole, so an extra, missing
// or reordered request fails a test too.
HARNESS_PROCESS_ROOT();

// The last line ends in a newline so that tests can append further keys directly. The essid has 24
// characters, a length the buffer test relies on. With wireless=no, wifi0 refuses the standard
// wireless requests but still answers private ones.
const char *const kState =
    "# the simulated radio\n"
    "interfaces=ath0 wifi0\n"
    "ath0.essid=a-very-long-network-name\n"
    "wifi0.wireless=no\n";

class RadioSim : public ::testing::Test {
 protected:
  // The simulator declines negative descriptors, so a failed socket has to stop the test here; a
  // fatal failure in SetUp skips the test body.
  void SetUp() override {
    harness::process_root().write("/sim/radio/state", kState);
    harness::process_root().write("/sim/radio/requests", "");
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }
  // Zeroing leaves buffer pointers null and lengths 0. Tests build a new request for the next call
  // because an answer overwrites the union that holds the arguments.
  iwreq request(const char *ifname) {
    iwreq w;
    std::memset(&w, 0, sizeof w);
    std::strncpy(w.ifr_name, ifname, IFNAMSIZ);
    return w;
  }
  std::string journal() { return harness::process_root().read("/sim/radio/requests"); }
  int fd_ = -1;
};

// None of the keys these requests read is in kState, so the fallbacks answer. A missing frequency
// reads as 0, which giwfreq turns into EINVAL; the failed request is still journalled, with the
// error text after the arrow.
TEST_F(RadioSim, AnswersDeclaredInterfacesWithDefaults) {
  iwreq w = request("ath0");
  ASSERT_EQ(::ioctl(fd_, SIOCGIWNAME, &w), 0);
  EXPECT_STREQ(w.u.name, "IEEE 802.11");
  w = request("ath0");
  ASSERT_EQ(::ioctl(fd_, SIOCGIWMODE, &w), 0);
  EXPECT_EQ(w.u.mode, 2u);  // Managed
  w = request("ath0");
  EXPECT_EQ(::ioctl(fd_, SIOCGIWFREQ, &w), -1);  // no channel set
  EXPECT_EQ(errno, EINVAL);
  w = request("ath0");
  ASSERT_EQ(::ioctl(fd_, SIOCGIWENCODE, &w), 0);
  EXPECT_EQ(w.u.encoding.flags, IW_ENCODE_DISABLED);
  EXPECT_EQ(journal(),
            "ath0 SIOCGIWNAME\nath0 SIOCGIWMODE\nath0 SIOCGIWFREQ -> Invalid argument\nath0 SIOCGIWENCODE\n");
}

// An 8-byte buffer cannot take the 24-byte name. In the second call the name is copied without a
// terminator, so the string comparison depends on big being zeroed and on the length given being
// one less than its size.
TEST_F(RadioSim, ABufferTooSmallForTheRecordIsRefusedLikeTheKernelDoes) {
  char small[8];
  iwreq w = request("ath0");
  w.u.essid.pointer = small;
  w.u.essid.length = sizeof small;
  EXPECT_EQ(::ioctl(fd_, SIOCGIWESSID, &w), -1);
  EXPECT_EQ(errno, E2BIG);
  char big[64] = {};
  w = request("ath0");
  w.u.essid.pointer = big;
  w.u.essid.length = 63;
  ASSERT_EQ(::ioctl(fd_, SIOCGIWESSID, &w), 0);
  EXPECT_EQ(w.u.essid.length, 24);
  EXPECT_STREQ(big, "a-very-long-network-name");
}

// Two different rules give the same error: wifi0 is refused because of its wireless=no key, while
// SIOCETHTOOL is refused for a declared interface whatever its other keys say.
TEST_F(RadioSim, TheRadioDeviceHasNoWirelessExtensionsAndNoEthtool) {
  iwreq w = request("wifi0");
  EXPECT_EQ(::ioctl(fd_, SIOCGIWNAME, &w), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "ath0");
  EXPECT_EQ(::ioctl(fd_, SIOCETHTOOL, &ifr), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

// The kernel's own answer to a wireless request for the interface.
int kernel_errno(int fd, const char *ifname) {
  iwreq w;
  std::memset(&w, 0, sizeof w);
  std::strncpy(w.ifr_name, ifname, IFNAMSIZ);
  errno = 0;
  EXPECT_EQ(platform::kernel_ioctl(fd, SIOCGIWNAME, &w), -1);
  return errno;
}

TEST_F(RadioSim, OtherInterfacesAndRequestsGoToTheKernel) {
  // The kernel's error is measured at run time because it may differ between hosts. It must not be
  // EOPNOTSUPP, or a refusal by the simulator would look the same as the kernel's answer.
  int expected = kernel_errno(fd_, "ath0");
  ASSERT_NE(expected, EOPNOTSUPP);
  iwreq w = request("nosuch0");
  EXPECT_EQ(::ioctl(fd_, SIOCGIWNAME, &w), -1);
  EXPECT_EQ(errno, expected);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  ASSERT_EQ(::ioctl(fd_, SIOCGIFFLAGS, &ifr), 0);
  EXPECT_TRUE(ifr.ifr_flags & IFF_LOOPBACK);
  // Neither nosuch0 nor lo is declared, so the simulator must decline both requests before it
  // reaches the journal.
  EXPECT_EQ(journal(), "");
  // Without a state file nothing is simulated.
  ::unlink((harness::process_root() / "/sim/radio/state").c_str());
  w = request("ath0");
  EXPECT_EQ(::ioctl(fd_, SIOCGIWNAME, &w), -1);
  EXPECT_EQ(errno, expected);
}

TEST_F(RadioSim, SetRequestsAreRecordedInTheState) {
  iwreq w = request("ath0");
  std::memcpy(w.u.name, "11g", 4);  // short texts travel inside the request
  ASSERT_EQ(::ioctl(fd_, SIOCIWFIRSTPRIV + 2, &w), 0);

  // Entry i starts at byte 4 + 12 * i, with delete at +4, separation at +5, start at +6 and end at
  // +8. Entry 1 therefore starts at 16, its separation is list[21] and its range lies at 22 and
  // 24.
  unsigned char list[4 + 16 * 12] = {};
  uint32_t count = 2, flags0 = 0, flags1 = 0x140;
  uint16_t start0 = 2312, end0 = 6100, start1 = 5180, end1 = 5320;
  std::memcpy(list, &count, 4);
  std::memcpy(list + 4, &flags0, 4);
  list[8] = 1;
  std::memcpy(list + 10, &start0, 2);
  std::memcpy(list + 12, &end0, 2);
  std::memcpy(list + 16, &flags1, 4);
  list[21] = 5;
  std::memcpy(list + 22, &start1, 2);
  std::memcpy(list + 24, &end1, 2);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "wifi0");
  ifr.ifr_data = reinterpret_cast<char *>(list);
  ASSERT_EQ(::ioctl(fd_, SIOCDEVPRIVATE + 3, &ifr), 0);

  std::string state = harness::process_root().read("/sim/radio/state");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: new
  // keys must come after the untouched original text.
  EXPECT_EQ(state.rfind(kState, 0), 0u) << state;  // what was there stays
  EXPECT_NE(state.find("\nath0.setmode=11g\n"), std::string::npos) << state;
  EXPECT_NE(
      state.find(
          "\nwifi0.chanlist=2\nwifi0.chanlist.0=0x0 1 0 2312-6100\nwifi0.chanlist.1=0x140 0 5 5180-5320\n"),
      std::string::npos)
      << state;
  EXPECT_EQ(journal(), "ath0 IEEE80211_IOCTL_SETMODE 11g\nwifi0 SIOCDEVPRIVATE+3 2\n");

  // A later request replaces the recorded value.
  std::memcpy(w.u.name, "0\0\0", 4);
  ASSERT_EQ(::ioctl(fd_, SIOCIWFIRSTPRIV + 2, &w), 0);
  // Both checks are needed: the new value must be there, and the old line must be gone rather than
  // shadowed by a second one.
  state = harness::process_root().read("/sim/radio/state");
  EXPECT_NE(state.find("\nath0.setmode=0\n"), std::string::npos) << state;
  EXPECT_EQ(state.find("setmode=11g"), std::string::npos) << state;
}

// The first request goes to the kernel and leaves no journal line, which is why three lines are
// expected for four ath0 calls. Clearing IFF_UP (0x1) turns 0x1043 into 0x1042.
TEST_F(RadioSim, InterfaceFlagsWhenTheStateGivesThem) {
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "ath0");
  EXPECT_EQ(::ioctl(fd_, SIOCGIFFLAGS, &ifr), -1);  // not given: the kernel has no ath0
  harness::process_root().write("/sim/radio/state", std::string(kState) + "ath0.ifflags=0x1043\n");
  ASSERT_EQ(::ioctl(fd_, SIOCGIFFLAGS, &ifr), 0);
  EXPECT_EQ(ifr.ifr_flags, 0x1043);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
  ASSERT_EQ(::ioctl(fd_, SIOCSIFFLAGS, &ifr), 0);
  // Cleared so that the value read next must come from the state file and not from the earlier set
  // request.
  ifr.ifr_flags = 0;
  ASSERT_EQ(::ioctl(fd_, SIOCGIFFLAGS, &ifr), 0);
  EXPECT_EQ(ifr.ifr_flags, 0x1042);
  EXPECT_EQ(journal(), "ath0 SIOCGIFFLAGS\nath0 SIOCSIFFLAGS 0x1042\nath0 SIOCGIFFLAGS\n");
  std::strcpy(ifr.ifr_name, "lo");
  ASSERT_EQ(::ioctl(fd_, SIOCGIFFLAGS, &ifr), 0);
  EXPECT_TRUE(ifr.ifr_flags & IFF_LOOPBACK);
}

// The number lies inside the device-private range, so the simulator takes the request, finds no
// entry for it and keeps its initial EOPNOTSUPP. Having no name, it is journalled in hexadecimal.
TEST_F(RadioSim, UnknownPrivateRequestsAreNotSupported) {
  iwreq w = request("ath0");
  EXPECT_EQ(::ioctl(fd_, SIOCIWFIRSTPRIV + 30, &w), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(journal(), "ath0 0x8BFE -> Operation not supported\n");
}

// libiw's requests reach the program's entry point, and so the simulator.
TEST_F(RadioSim, OutsideLibrariesReachTheSimulatorToo) {
  harness::process_root().write("/sim/radio/state", std::string(kState) +
                                                        "ath0.txpower-levels=1 10 17 23\n"
                                                        "ath0.channels=36:5180 40:5200\n");
  int fd = iw_sockets_open();
  ASSERT_GE(fd, 0);
  iwrange range;
  ASSERT_EQ(iw_get_range_info(fd, "ath0", &range), 0);
  EXPECT_EQ(range.num_txpower, 4);
  EXPECT_EQ(range.txpower[range.num_txpower - 1], 23);
  EXPECT_EQ(range.txpower_capa & IW_TXPOW_TYPE, IW_TXPOW_DBM);
  EXPECT_EQ(range.num_frequency, 2);
  // Channel 40 is stored as 5200 * 100000 with exponent 1, which is 5.2e9 Hz.
  EXPECT_DOUBLE_EQ(iw_freq2float(&range.freq[1]), 5.2e9);
  ::close(fd);
  EXPECT_EQ(journal(), "ath0 SIOCGIWRANGE\n");
}

}  // namespace
