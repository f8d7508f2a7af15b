// The programming run in a network namespace where ath0 is a kernel link (a
// veth): its flags are read, cleared and restored by the kernel, while the
// simulated driver answers the mode and channel requests and records the
// range list it received.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "planner_root.h"

using chanplan_test::contains;
using chanplan_test::PlannerRoot;
using Lines = std::vector<std::string>;

namespace {

// ath0's flags as the namespace's kernel has them.
short kernel_flags(const harness::NetNamespace &ns) {
  harness::NetNamespace::Entered in(ns);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, "ath0", IFNAMSIZ - 1);
  EXPECT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0) << std::strerror(errno);
  ::close(fd);
  return ifr.ifr_flags;
}

class KernelAth0 : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_NETNS();
    ns_ = std::make_unique<harness::NetNamespace>();
    ns_->veth("ath0", "ath0-peer");
    // The kernel's link answers the flags: the state must not.
    p_.remove_state("ath0.ifflags");
  }

  std::unique_ptr<harness::NetNamespace> ns_;
  PlannerRoot p_;
};

TEST_F(KernelAth0, ProgramsTheListAndRestoresTheFlags) {
  ns_->ip({"link", "set", "ath0", "promisc", "on"});
  const short before = kernel_flags(*ns_);
  ASSERT_TRUE(before & IFF_UP);
  ASSERT_TRUE(before & IFF_PROMISC);

  harness::RunResult r = p_.run({"-i", "wifi0", "-c", "US", "-b", "5G", "-m", "OFDM"}, ns_->name());
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.err;

  // Entry 0 removes everything first; then the driver's merged ranges.
  EXPECT_EQ(p_.chanlist(), (Lines{"0x0 1 0 2312-6100", "0x140 0 5 5180-5240", "0x1140 0 5 5245-5320",
                                  "0x140 0 5 5745-5825"}));
  EXPECT_EQ(p_.state("ath0.setmode"), "11a");
  EXPECT_EQ(p_.state("ath0.ifflags"), "<none>");  // the flags went to the kernel
  Lines reqs = p_.requests();
  Lines tail(reqs.end() - 3, reqs.end());
  EXPECT_EQ(tail, (Lines{"ath0 IEEE80211_IOCTL_SETMODE 0", "wifi0 SIOCDEVPRIVATE+3 4",
                         "ath0 IEEE80211_IOCTL_SETMODE 11a"}));
  EXPECT_EQ(kernel_flags(*ns_), before);
}

TEST_F(KernelAth0, DownInterfaceStaysDown) {
  ns_->ip({"link", "set", "ath0", "down"});
  const short before = kernel_flags(*ns_);
  ASSERT_FALSE(before & IFF_UP);
  harness::RunResult r = p_.run({"-c", "840", "-b", "5G", "-w", "sturbo", "-s", "20"}, ns_->name());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p_.chanlist().front(), "0x0 1 0 2312-6100");
  EXPECT_EQ(p_.state("ath0.setmode"), "11ast");
  EXPECT_EQ(kernel_flags(*ns_), before);
}

TEST_F(KernelAth0, RefusedListLeavesTheLinkUp) {
  p_.set_state("wifi0.fail", "SIOCDEVPRIVATE+3");
  const short before = kernel_flags(*ns_);
  harness::RunResult r = p_.run({"-c", "840"}, ns_->name());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "wifi0: Operation not supported")) << r.err;
  EXPECT_EQ(kernel_flags(*ns_), before);
  EXPECT_TRUE(kernel_flags(*ns_) & IFF_UP);
}

TEST(NoAth0, FlagsUnreadable) {
  REQUIRE_NETNS();
  harness::NetNamespace ns;
  PlannerRoot p;
  p.remove_state("ath0.ifflags");
  harness::RunResult r = p.run({"-c", "840"}, ns.name());
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(p.state("wifi0.chanlist"), "<none>");
}

}  // namespace
