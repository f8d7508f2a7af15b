// The netlink receive loop on hand-built datagrams fed over a socketpair, and
// the attribute helpers.
#include "helm_netlink.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Appends the raw bytes of an object, so headers end up in the buffer in the host's layout and
// byte order, as netlink expects them.
void put(bytes &b, const void *p, size_t n) {
  const auto *c = static_cast<const unsigned char *>(p);
  b.insert(b.end(), c, c + n);
}

// One netlink message of the type with the payload, padded to 4 bytes.
bytes message(uint16_t type, const bytes &payload = {}, uint32_t len_override = 0) {
  nlmsghdr h{};
  // nlmsg_len counts the 16 header bytes and the payload but not the padding: a 5-byte payload
  // gives 21, while the buffer grows to 24. An override of 0 means none, so a header claiming
  // length 0 cannot be built here.
  h.nlmsg_len = len_override ? len_override : static_cast<uint32_t>(NLMSG_HDRLEN + payload.size());
  h.nlmsg_type = type;
  bytes b;
  put(b, &h, sizeof h);
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

// Netlink carries errors as negative errno values, so callers pass -EPERM, not EPERM. The payload
// is a whole nlmsgerr of 20 bytes, the code followed by an empty header, which makes a message of
// 36 bytes.
bytes error_message(int code) {
  nlmsgerr e{};
  e.error = code;
  bytes payload;
  put(payload, &e, sizeof e);
  return message(NLMSG_ERROR, payload);
}

// Adds no padding between the parts. Output of message() and attr() is already a multiple of 4
// long, so the next header lands on an aligned offset.
bytes join(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Global because the callback receives nothing but the message. Whoever counts must reset both
// first, and calls made inside a death test's child do not show up here.
int g_calls = 0;
std::vector<uint16_t> g_types;
int count_message(nlmsghdr *m) {
  ++g_calls;
  g_types.push_back(m->nlmsg_type);
  return 0;
}

// A handle whose socket is one end of a datagram socketpair; the test writes
// the kernel's side.
class NlRecv : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds_), 0);
    // With everything but the descriptor zeroed, nl_recv runs on this handle without nl_open.
    std::memset(&handle_, 0, sizeof handle_);
    handle_.fd = fds_[0];
    g_calls = 0;
    g_types.clear();
  }
  // Closes both ends without looking, so a test that closes one itself has to put a valid
  // descriptor back in its place.
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // SOCK_DGRAM keeps the borders between sends, so one feed is one receive. Datagrams queue up in
  // the socket, which lets a single thread feed first and call nl_recv afterwards.
  void feed(const bytes &datagram) {
    ASSERT_EQ(::send(fds_[1], datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
  }
  int fds_[2];
  nl_handle handle_;
};

TEST_F(NlRecv, CallsBackForEveryMessageUntilDone) {
  feed(join({message(RTM_NEWLINK, bytes(16)), message(RTM_NEWLINK, bytes(20))}));
  // The link message behind NLMSG_DONE must not reach the callback: three types are expected out
  // of the four messages that are not NLMSG_DONE.
  feed(join({message(RTM_NEWADDR, bytes(8)), message(NLMSG_DONE, bytes(4)), message(RTM_NEWLINK)}));
  EXPECT_EQ(nl_recv(&handle_, count_message), 0);
  EXPECT_EQ(g_types, (std::vector<uint16_t>{RTM_NEWLINK, RTM_NEWLINK, RTM_NEWADDR}));
}

TEST_F(NlRecv, TruncatedDatagramIsReportedAndTheNextOneRead) {
  // Larger than the 4-page receive buffer: the kernel side cut it short.
  size_t big = 4 * static_cast<size_t>(::sysconf(_SC_PAGESIZE)) + 64;
  // With 4096-byte pages the buffer holds 16384 bytes. The first message fills bytes 0 to 27 and
  // arrives whole; the second starts at 28 with a payload of 16448 and is cut. The rest of a cut
  // datagram is discarded by the socket, so the next receive starts cleanly at NLMSG_DONE.
  feed(join({message(RTM_NEWLINK, bytes(12)), message(RTM_NEWLINK, bytes(big))}));
  feed(message(NLMSG_DONE, bytes(4)));
  testing::internal::CaptureStderr();
  EXPECT_EQ(nl_recv(&handle_, count_message), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "truncated message ?\n");
  EXPECT_EQ(g_calls, 1);  // the cut message is not handed on
}

// One way to end the process from a single datagram; message is a regular expression matched
// against what the child writes to stderr.
struct Fatal {
  const char *name;
  bytes datagram;
  const char *message;
};

class NlRecvFatal : public NlRecv, public ::testing::WithParamInterface<Fatal> {};

TEST_P(NlRecvFatal, EndsTheProcessWithStatusOneAndTheMessage) {
  feed(GetParam().datagram);
  // nl_recv leaves through exit, so it runs in the child of a death test, which reads the datagram
  // queued before.
  EXPECT_EXIT(nl_recv(&handle_, count_message), ::testing::ExitedWithCode(1), GetParam().message);
}

// Anchored at both ends, so nothing else may be printed; the dot is escaped because the text is
// used as a pattern.
std::string remains(int n) { return "^netlink packet remains " + std::to_string(n) + " bytes, not parsed\\.\n$"; }

// An error message is fatal even with code 0, and here only after the walk has passed a good link
// message. For -EPERM the sign is turned, giving 1 and its strerror text. A payload of 4 bytes is
// too short for the 20 bytes of nlmsgerr and gets its own message instead of being read.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, NlRecvFatal,
    ::testing::Values(
        Fatal{"ErrorCodeZero", join({message(RTM_NEWLINK, bytes(16)), error_message(0)}),
              "^netlink communication error \\.\\.\\.\n$"},
        Fatal{"ErrorCode", error_message(-EPERM), "^netlink error \\(1\\), Operation not permitted\n$"},
        Fatal{"ErrorTooShort", message(NLMSG_ERROR, bytes(4)), "^netlink error message truncated\\.\n$"}),
    [](const auto &info) { return std::string(info.param.name); });

// Bytes that no whole message covers are fatal, with their count.
TEST_F(NlRecv, RemainderCountsAreThoseLeftAfterTheWalk) {
  // First case: a message of 32 bytes is consumed and 8 stray bytes, too few for a header, are
  // left. Second: the header claims 400 but only 32 bytes came, so nothing is consumed. Third: 20
  // bytes are consumed, then a header claims 8, less than its own size, which leaves its 16 bytes.
  struct {
    bytes datagram;
    int left;
  } cases[] = {
      {join({message(RTM_NEWLINK, bytes(16)), bytes(8, 0xAB)}), 8},
      {message(RTM_NEWLINK, bytes(16), 400), 32},
      {join({message(RTM_NEWLINK, bytes(4)), message(RTM_NEWLINK, {}, 8)}), 16},
  };
  // Each case gets a socketpair of its own, so no datagram of one case can be read by the next.
  for (auto &c : cases) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
    ASSERT_EQ(::send(fds[1], c.datagram.data(), c.datagram.size(), 0), static_cast<ssize_t>(c.datagram.size()));
    nl_handle h{};
    h.fd = fds[0];
    EXPECT_EXIT(nl_recv(&h, count_message), ::testing::ExitedWithCode(1), remains(c.left));
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST_F(NlRecv, EndOfStreamIsFatal) {
  // An empty datagram makes the receive return 0, which nl_recv takes for the end of the stream
  // although both ends are still open.
  feed({});
  EXPECT_EXIT(nl_recv(&handle_, count_message), ::testing::ExitedWithCode(1), "^EOF on netlink, ");
}

TEST_F(NlRecv, ReceiveErrorIsFatal) {
  ::close(fds_[0]);
  handle_.fd = 1000;  // no such descriptor
  EXPECT_EXIT(nl_recv(&handle_, count_message), ::testing::ExitedWithCode(1),
              "^cannot receive results, Bad file descriptor\n$");
  // Gives TearDown an open descriptor to close; the old number was closed above and may belong to
  // something else by then.
  fds_[0] = ::dup(fds_[1]);
}

// A datagram sent by another process to the handle's port is not the
// kernel's answer: it is dropped, and the dump goes on.
TEST(NlRecvSender, DatagramsFromOtherPortsAreDropped) {
  // Left uninitialised: nl_open has to fill the whole handle.
  nl_handle h;
  nl_open(&h, NETLINK_ROUTE, 0);
  int other = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  ASSERT_GE(other, 0);
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  // Binding with nl_pid 0 lets the kernel pick a free port, which therefore differs from the port
  // of h.
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr *>(&self), sizeof self), 0);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  // The kernel chose this port when nl_open bound the socket. Sending to a port other than the
  // kernel's on NETLINK_ROUTE takes CAP_NET_ADMIN, without which the sendto assertions fail.
  to.nl_pid = h.local.nl_pid;
  // Either forged datagram would show if it were accepted: the error message would end the
  // process, and NLMSG_DONE would end the dump before a single link was counted.
  bytes forged = error_message(0);
  ASSERT_EQ(::sendto(other, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(forged.size()));
  bytes done = message(NLMSG_DONE, bytes(4));
  ASSERT_EQ(::sendto(other, done.data(), done.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(done.size()));
  ::close(other);
  g_calls = 0;
  g_types.clear();
  // Requested after the forged datagrams are queued, so nl_recv meets those first and must read
  // past them.
  nl_dump(&h, RTM_GETLINK);
  EXPECT_EQ(nl_recv(&h, count_message), 0);
  EXPECT_GE(g_calls, 1);  // at least the loopback link, from the kernel
  for (uint16_t t : g_types) EXPECT_EQ(t, RTM_NEWLINK);
  nl_close(&h);
  EXPECT_EQ(h.fd, -1);
}

TEST(NlOpen, BindsAndStartsTheSequenceAtTheTime) {
  nl_handle h;
  // Taken before nl_open, so the starting sequence number can be equal or later but not earlier.
  uint32_t before = static_cast<uint32_t>(::time(nullptr));
  nl_open(&h, NETLINK_ROUTE, 0);
  EXPECT_GE(h.fd, 0);
  EXPECT_EQ(h.local.nl_family, AF_NETLINK);
  EXPECT_NE(h.local.nl_pid, 0u);
  EXPECT_GE(h.seq, before);
  uint32_t seq = h.seq;
  // A dump request raises seq by one and stores the new number in dump, which ties the answers to
  // this request.
  nl_dump(&h, RTM_GETLINK);
  EXPECT_EQ(h.seq, seq + 1);
  EXPECT_EQ(h.dump, seq + 1);
  nl_recv(&h, count_message);
  nl_close(&h);
}

// No netlink protocol has the number 1000, so creating the socket already fails. The pattern
// leaves the system's error text open.
TEST(NlOpen, AnUnknownProtocolIsFatal) {
  nl_handle h;
  EXPECT_EXIT(nl_open(&h, 1000, 0), ::testing::ExitedWithCode(1), "^Failed to create netlink socket: ");
}

// --- attributes -----------------------------------------------------------------

bytes attr(uint16_t type, const bytes &payload, uint16_t len_override = 0) {
  rtattr a{};
  // rta_len is the 4-byte header plus the payload without padding: 2 bytes of payload give 6,
  // stored in 8.
  a.rta_len = len_override ? len_override : static_cast<uint16_t>(RTA_LENGTH(payload.size()));
  a.rta_type = type;
  bytes b;
  put(b, &a, sizeof a);
  b.insert(b.end(), payload.begin(), payload.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

TEST(ParseRtattr, FillsByTypeLaterOnesWinAndTypesAboveMaxAreSkipped) {
  bytes run = join({attr(1, {1}), attr(3, {'a', 'b'}), attr(1, {2, 2}), attr(9, {9})});
  // Highest type 5 needs six entries, as the table is indexed by type from 0.
  rtattr *table[6];
  // Fills the entries with non-null garbage, so the null checks below prove that the parser clears
  // the table itself.
  std::memset(table, 0xA5, sizeof table);
  testing::internal::CaptureStderr();
  EXPECT_EQ(nl_parse_rtattr(table, 5, reinterpret_cast<rtattr *>(run.data()), static_cast<int>(run.size())), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(table[0], nullptr);
  ASSERT_NE(table[1], nullptr);
  // The length is that of the payload, 6 - 4 = 2, and belongs to the second attribute of type 1;
  // the first had one byte.
  EXPECT_EQ(nla_length(table[1]), 2);
  EXPECT_EQ(static_cast<unsigned char *>(RTA_DATA(table[1]))[0], 2);
  EXPECT_EQ(table[2], nullptr);
  ASSERT_NE(table[3], nullptr);
  char *s = nla_strdup(table[3]);
  EXPECT_STREQ(s, "ab");
  std::free(s);
  EXPECT_EQ(table[4], nullptr);
  EXPECT_EQ(table[5], nullptr);
}

TEST(ParseRtattr, ReportsTheDeficitWhereTheWalkStopped) {
  // Both attributes take 8 bytes. The second claims 40 with only 8 left, so the walk stops there,
  // reports those 8 and leaves entry 2 null, while entry 1 from before stays usable.
  bytes run = join({attr(1, {1, 2, 3, 4}), attr(2, {5, 6, 7, 8}, 40)});
  rtattr *table[3];
  testing::internal::CaptureStderr();
  nl_parse_rtattr(table, 2, reinterpret_cast<rtattr *>(run.data()), static_cast<int>(run.size()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "!!!Deficit 8, rta_len=40\n");
  EXPECT_NE(table[1], nullptr);
  EXPECT_EQ(table[2], nullptr);
}

TEST(NlaHelpers, CopiesAndDuplicates) {
  // Netlink attributes carry numbers in the host's byte order.
  const uint32_t value = 0x12345678u;
  unsigned char raw[4];
  std::memcpy(raw, &value, sizeof raw);
  bytes four = attr(1, {raw[0], raw[1], raw[2], raw[3]});
  auto *a = reinterpret_cast<rtattr *>(four.data());
  EXPECT_EQ(nla_get_u32(a), 0x12345678u);
  // The copy is allocated with one byte more than the payload, and the caller frees it.
  auto *dup = static_cast<unsigned char *>(nla_memdup(a));
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup[0], raw[0]);
  EXPECT_EQ(dup[4], 0);  // the extra terminating byte
  std::free(dup);
  // The limit of 2 is below the 4 bytes of payload, so the copy must stop at the end of out.
  unsigned char out[2] = {0, 0};
  EXPECT_EQ(nla_memcpy(out, a, 2), out);
  EXPECT_EQ(out[1], raw[1]);

  // An attribute of just its header has nothing to duplicate and gives null, and two bytes are too
  // few for a 32-bit number, which then reads as 0 instead of running past the payload.
  bytes empty = attr(1, {});
  EXPECT_EQ(nla_memdup(reinterpret_cast<rtattr *>(empty.data())), nullptr);
  bytes shorter = attr(1, {7, 7});
  EXPECT_EQ(nla_get_u32(reinterpret_cast<rtattr *>(shorter.data())), 0u);
  // A name without its terminating zero still makes a terminated string.
  bytes name = attr(3, {'e', 't', 'h', '0'});
  char *s = nla_strdup(reinterpret_cast<rtattr *>(name.data()));
  EXPECT_STREQ(s, "eth0");
  std::free(s);
}

}  // namespace
