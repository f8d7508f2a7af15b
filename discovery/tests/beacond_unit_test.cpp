// Pieces of the responder that need no network: the tolvd pid rule, the
// per-sender allowance, the reset frame rule and the netlink walk's bounds.
#include "beacond.h"

#include <gtest/gtest.h>

#include <cstring>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <string>
#include <vector>

namespace {

// Each row pairs the file text with the pid the parser must return. An expected 0 means the text
// is refused, and pid 1 is refused too.
struct PidCase {
  const char *text;
  long expected;
};
// GoogleTest finds this overload through the parameter's own namespace, so a failing case shows
// its text and not raw bytes.
void PrintTo(const PidCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class TolvdPid : public ::testing::TestWithParam<PidCase> {};
// The limit passed in is inclusive: 4194304 comes back as it is, while 4194305 gives 0.
TEST_P(TolvdPid, OnlyADecimalPidInRange) {
  EXPECT_EQ(parse_tolvd_pid(GetParam().text, 4194304), GetParam().expected);
}
// 4294967295 would turn into -1 if cut to 32 bits, and the twenty-digit text overflows a 64-bit
// long; both must give 0. A missing newline is accepted, as "2" shows. Cases are named by index
// because the texts hold characters a test name may not contain.
INSTANTIATE_TEST_SUITE_P(Texts, TolvdPid,
                         ::testing::Values(PidCase{"1234\n", 1234}, PidCase{"2", 2}, PidCase{"1\n", 0},
                                           PidCase{"0\n", 0}, PidCase{"", 0}, PidCase{"-1\n", 0},
                                           PidCase{"4294967295\n", 0}, PidCase{"4194304\n", 4194304},
                                           PidCase{"4194305\n", 0}, PidCase{"12ab\n", 0},
                                           PidCase{"99999999999999999999\n", 0}),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(SenderAllowance, BurstThenAFewASecondPerAddress) {
  // The sender table outlives a single test, so entries left by another test would change the
  // counts below.
  reset_sender_table();
  long long t = 1000000;
  int allowed = 0;
  // The time is an argument and stays fixed through the loop, so nothing refills: 8 calls pass and
  // 32 are refused.
  for (int i = 0; i < 40; ++i) allowed += sender_allowed(0x0A000002, t);
  EXPECT_EQ(allowed, 8);
  // Another sender is not affected.
  EXPECT_TRUE(sender_allowed(0x0A000003, t));
  // One second later four more.
  allowed = 0;
  // Times are in milliseconds. The burst was used up at t, so these 4 come from the refill alone,
  // and the 32 refused calls left no debt behind.
  for (int i = 0; i < 40; ++i) allowed += sender_allowed(0x0A000002, t + 1000);
  EXPECT_EQ(allowed, 4);
  // A long pause refills the burst, never more.
  allowed = 0;
  // At four a second, the 599 seconds since the last call would earn 2396, but the allowance stops
  // at 8.
  for (int i = 0; i < 40; ++i) allowed += sender_allowed(0x0A000002, t + 600000);
  EXPECT_EQ(allowed, 8);
}

TEST(SenderAllowance, TableOfFixedSizeGivesWayToNewSenders) {
  reset_sender_table();
  long long t = 5000;
  // Every address is new and the clock moves on 1 ms per call. A table that turned newcomers away
  // once full would fail here.
  for (uint32_t a = 1; a <= 1000; ++a) EXPECT_TRUE(sender_allowed(a, t + a));
}

struct FrameCase {
  const char *name;
  int packet_type;
  int hardware_type;
  // Fills all six bytes of the destination address: 0xff makes the broadcast address, 0x01 sets
  // the group bit, and 0x02 is a unicast address.
  unsigned char first_byte;
  bool accepted;
};
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }
class ResetFrame : public ::testing::TestWithParam<FrameCase> {};
TEST_P(ResetFrame, OnlyForThisHostOnEthernet) {
  // 60 bytes is the shortest Ethernet frame without its checksum, so length is no reason for a
  // refusal.
  std::vector<unsigned char> frame(60, 0);
  std::memset(frame.data(), GetParam().first_byte, 6);
  EXPECT_EQ(reset_frame_accepted(GetParam().packet_type, GetParam().hardware_type, frame.data(), frame.size()),
            GetParam().accepted);
}
// One row pairs PACKET_HOST with an all-ones address, so the packet type alone cannot decide; the
// address bytes must be checked too.
INSTANTIATE_TEST_SUITE_P(
    Frames, ResetFrame,
    ::testing::Values(FrameCase{"host", PACKET_HOST, ARPHRD_ETHER, 0x02, true},
                      FrameCase{"broadcast", PACKET_BROADCAST, ARPHRD_ETHER, 0xff, false},
                      FrameCase{"broadcast_address_as_host", PACKET_HOST, ARPHRD_ETHER, 0xff, false},
                      FrameCase{"multicast", PACKET_MULTICAST, ARPHRD_ETHER, 0x01, false},
                      FrameCase{"other_host", PACKET_OTHERHOST, ARPHRD_ETHER, 0x02, false},
                      FrameCase{"outgoing", PACKET_OUTGOING, ARPHRD_ETHER, 0x02, false},
                      FrameCase{"loopback_link", PACKET_HOST, ARPHRD_LOOPBACK, 0x00, false},
                      FrameCase{"tunnel_link", PACKET_HOST, ARPHRD_NONE, 0x02, false}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- netlink walk

std::string link_message(uint16_t type, int index, unsigned short dev_type, unsigned flags, uint32_t len = 0) {
  std::string m(sizeof(nlmsghdr) + sizeof(ifinfomsg), '\0');
  nlmsghdr h{};
  // A nonzero len is written as given, so the header can claim more bytes than the message holds.
  h.nlmsg_len = len ? len : static_cast<uint32_t>(m.size());
  h.nlmsg_type = type;
  ifinfomsg i{};
  i.ifi_index = index;
  i.ifi_type = dev_type;
  i.ifi_flags = flags;
  std::memcpy(m.data(), &h, sizeof h);
  std::memcpy(m.data() + sizeof h, &i, sizeof i);
  return m;
}

std::string done_message() {
  std::string m(sizeof(nlmsghdr) + 4, '\0');
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(m.size());
  h.nlmsg_type = NLMSG_DONE;
  std::memcpy(m.data(), &h, sizeof h);
  return m;
}

// The lambda captures nothing; the vector reaches it through the void pointer, and indexes are
// kept in the order of the walk.
std::vector<int> walked(const std::string &d, int *rc) {
  std::vector<int> seen;
  *rc = walk_link_datagram(
      reinterpret_cast<const unsigned char *>(d.data()), d.size(),
      [](const link_event &e, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(e.ifindex); }, &seen);
  return seen;
}

TEST(LinkWalk, MessagesAndEnd) {
  int rc;
  auto seen = walked(link_message(RTM_NEWLINK, 2, ARPHRD_ETHER, IFF_UP) +
                         link_message(RTM_NEWLINK, 3, ARPHRD_ETHER, IFF_UP) + done_message(),
                     &rc);
  // 1 reports that the end message was reached.
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(seen, (std::vector<int>{2, 3}));
}

TEST(LinkWalk, MessageRunningPastTheDatagramIsNotRead) {
  int rc;
  // The second header claims 4000 bytes where only 32 remain. The first link must still be
  // reported before the walk fails.
  std::string d = link_message(RTM_NEWLINK, 2, ARPHRD_ETHER, IFF_UP) +
                  link_message(RTM_NEWLINK, 3, ARPHRD_ETHER, IFF_UP, 4000);
  auto seen = walked(d, &rc);
  EXPECT_EQ(rc, -1);  // the remnant
  EXPECT_EQ(seen, std::vector<int>{2});
  // A header too short for a link message is not read as one.
  std::string shortmsg(20, '\0');
  // 20 bytes hold the 16-byte header and 4 more, too few for an ifinfomsg. The callback still runs
  // once, with ifindex 0, which Linux gives to no interface.
  nlmsghdr h{};
  h.nlmsg_len = 20;
  h.nlmsg_type = RTM_NEWLINK;
  std::memcpy(shortmsg.data(), &h, sizeof h);
  seen = walked(shortmsg, &rc);
  EXPECT_EQ(seen, std::vector<int>{0});
  // 0 means the datagram was used up without an end message or an error.
  EXPECT_EQ(rc, 0);
}

TEST(LinkWalk, ErrorMessages) {
  std::string e(sizeof(nlmsghdr) + sizeof(nlmsgerr), '\0');
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(e.size());
  h.nlmsg_type = NLMSG_ERROR;
  nlmsgerr err{};
  err.error = -EPERM;
  std::memcpy(e.data(), &h, sizeof h);
  std::memcpy(e.data() + sizeof h, &err, sizeof err);
  int rc;
  walked(e, &rc);
  EXPECT_EQ(rc, -1);
  std::string truncated = e.substr(0, 32);
  // The length is lowered to match the cut, so the header agrees with the datagram and it is the
  // incomplete nlmsgerr, 16 of its 20 bytes, that is tested.
  h.nlmsg_len = 32;
  std::memcpy(truncated.data(), &h, sizeof h);
  walked(truncated, &rc);
  EXPECT_EQ(rc, -1);
}

}  // namespace
