// UDP slots in-process: sequence and loss accounting, round robin among
// writers, datagram building and random destinations.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "dovex.h"
#include "test_util.h"

namespace {

// Checks the slot bookkeeping behind UDP mode without a network, from bare counters up to whole
// datagrams. Table rows drive a single dovex_slot through arrival orders, SlotSet fills the
// process-wide dovex_slot_set by hand, and Receive lets a greeting handed straight to
// dovex_udp_server_datagram make slot 0, then reads counters and captured standard error. The slot
// set, the socket set and dovex_global outlive a single test, so SetUp starts the sets anew and
// TearDown puts back the flags a test changes.
struct SeqCase {
  const char *name;
  std::vector<uint64_t> seqs;
  uint64_t highest, ooo, lost;
};
void PrintTo(const SeqCase &c, std::ostream *os) { *os << c.name; }
class Sequences : public ::testing::TestWithParam<SeqCase> {};

// The expected numbers fix the rules: an arrival is out of order unless it is the highest number
// so far plus one, and the loss is the highest number less the arrivals, not below 0. For 1, 4, 2,
// 3 the last three all miss that mark, so ooo is 3, yet 4 - 4 leaves no loss.
TEST_P(Sequences, OrderAndLoss) {
  dovex_slot slot{};
  for (uint64_t s : GetParam().seqs) dovex_slot_seq_update(&slot, s);
  dovex_slot_loss_update(&slot);
  EXPECT_EQ(slot.seq_recv_highest, GetParam().highest);
  EXPECT_EQ(slot.ooo_total, GetParam().ooo);
  EXPECT_EQ(slot.lost_total, GetParam().lost);
  EXPECT_EQ(slot.recv_total, GetParam().seqs.size());
}

INSTANTIATE_TEST_SUITE_P(Arrivals, Sequences,
                         ::testing::Values(SeqCase{"in_order", {1, 2, 3}, 3, 0, 0},
                                           SeqCase{"swapped", {1, 3, 2}, 3, 2, 0},
                                           SeqCase{"gap", {1, 2, 5}, 5, 1, 2},
                                           // A duplicate is no loss (and does not wrap the count).
                                           SeqCase{"duplicate", {1, 2, 2}, 2, 1, 0},
                                           SeqCase{"late_after_gap", {1, 4, 2, 3}, 4, 3, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// lost_interval is the change of lost_total since the previous update. After 1, 2, 5 the total is
// 5 - 3 = 2; once 3 and 4 arrive it is 0, so the second interval reads -2 and must stay signed.
TEST(Sequences, IntervalLossGoesNegativeWithLateArrivals) {
  dovex_slot slot{};
  for (uint64_t s : {1, 2, 5}) dovex_slot_seq_update(&slot, s);
  dovex_slot_loss_update(&slot);
  EXPECT_EQ(slot.lost_interval, 2);
  for (uint64_t s : {3, 4}) dovex_slot_seq_update(&slot, s);
  dovex_slot_loss_update(&slot);
  EXPECT_EQ(slot.lost_interval, -2);
  EXPECT_EQ(slot.lost_total, 0u);
}

class SlotSet : public ::testing::Test {
 protected:
  void SetUp() override {
    dovex_slot_set_init(&dovex_slot_set);
    dovex_usock_set_init();
    peer.in.sin_family = AF_INET;
    peer.in.sin_port = htons(5000);
    inet_pton(AF_INET, "10.1.2.3", &peer.in.sin_addr);
  }
  void TearDown() override {
    for (int i = 0; i < dovex_slot_set.capacity; ++i)
      if (dovex_slot_set_search(&dovex_slot_set, i) != nullptr) dovex_slot_set_del(&dovex_slot_set, i);
    dovex_array_delete(&dovex_slot_set);
    dovex_global.udp_dst_random_addr = dovex_global.udp_dst_random_port = 0;
  }
  dovex_slot *add(int sd, int local) {
    dovex_greet_options o{};
    o.write_floor = o.write_ceil = 100;
    return dovex_slot_set_add(&dovex_slot_set, sd, local, 7, &peer, sizeof peer.in, &o);
  }
  dovex_sockaddr peer{};
};

// Slot 1 is passed over because it does not want to write, slot 3 because it sits on socket 4, and
// after slot 2 the search wraps to slot 0. The pointers a and c are used after later additions, so
// a slot must keep its address while the set grows.
TEST_F(SlotSet, RoundRobinAmongWriters) {
  dovex_slot *a = add(3, 0);
  add(3, 1);
  dovex_slot *c = add(3, 2);
  add(4, 3)->want_write = 1;  // another socket
  a->want_write = c->want_write = 1;
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) order.push_back(dovex_slot_find_next_writer(&dovex_slot_set, 3)->index_local);
  EXPECT_EQ(order, (std::vector<int>{0, 2, 0, 2}));
}

TEST_F(SlotSet, LookupsByAddressAndRemoteIndex) {
  add(3, 0);
  EXPECT_EQ(dovex_slot_find_free(&dovex_slot_set), 1);
  EXPECT_NE(dovex_slot_find_by_addr(&dovex_slot_set, &peer, sizeof peer.in), nullptr);
  EXPECT_TRUE(dovex_slot_remote_exists(&dovex_slot_set, 7, &peer, sizeof peer.in));
  EXPECT_FALSE(dovex_slot_remote_exists(&dovex_slot_set, 8, &peer, sizeof peer.in));
  dovex_sockaddr other = peer;
  other.in.sin_port = htons(5001);
  EXPECT_EQ(dovex_slot_find_by_addr(&dovex_slot_set, &other, sizeof other.in), nullptr);
  EXPECT_EQ(dovex_slot_set_search(&dovex_slot_set, 99), nullptr);
}

// Only data uses up sequence numbers: greeting and keepalive carry 0 and leave seq_send alone, so
// they cannot look like loss to the receiver.
TEST_F(SlotSet, DataCarriesSequenceFromOneGreetingsZero) {
  dovex_slot *s = add(3, 0);
  s->session.verify_data = 1;
  s->session.random_fill = 1;
  s->session.write_seed = 0;
  unsigned char buf[40];
  slot_buf_write(s, buf, sizeof buf, DOVEX_UDP_TYPE_HELLO);
  dovex_udp_hdr h;
  ASSERT_EQ(dovex_udp_hdr_parse(&h, buf, sizeof buf), 0);
  EXPECT_EQ(h.seq, 0u);
  EXPECT_EQ(h.dst_slot, 7);
  slot_buf_write(s, buf, sizeof buf, DOVEX_UDP_TYPE_DATA);
  ASSERT_EQ(dovex_udp_hdr_parse(&h, buf, sizeof buf), 0);
  EXPECT_EQ(h.seq, 1u);
  EXPECT_EQ(h.seed, 0u);  // the seed before the payload
  EXPECT_EQ(buf[18], 0x5f);
  slot_buf_write(s, buf, sizeof buf, DOVEX_UDP_TYPE_KEEPALIVE);
  ASSERT_EQ(dovex_udp_hdr_parse(&h, buf, sizeof buf), 0);
  EXPECT_EQ(h.seq, 0u);
  EXPECT_EQ(s->seq_send, 1u);
}

TEST_F(SlotSet, RandomDestinationsStayInTheirRanges) {
  // A socket whose sends go nowhere: an unconnected UNIX datagram socket.
  int sd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(sd, 0);
  dovex_slot *s = add(sd, 0);
  dovex_global.udp_dst_random_addr = dovex_global.udp_dst_random_port = 1;
  unsigned char buf[18];
  // The result of the send is ignored, as only the destination that each call stores in
  // session.remote matters. The first and last address bytes must be odd and below 32; one draw
  // could meet that by chance, 200 hardly.
  for (int i = 0; i < 200; ++i) {
    dovex_slot_buf_sendto(s, buf, sizeof buf, DOVEX_UDP_TYPE_DATA);
    const unsigned char *o = reinterpret_cast<const unsigned char *>(&s->session.remote.in.sin_addr);
    ASSERT_EQ(o[0] & 1, 1);
    ASSERT_LT(o[0], 32);
    ASSERT_EQ(o[3] & 1, 1);
    ASSERT_LT(o[3], 32);
    int port = dovex_sock_get_port(&s->session.remote);
    ASSERT_GE(port, 0);
    ASSERT_LE(port, 65535);
  }
  close(sd);
}

}  // namespace

namespace {

// Builds a version 1 datagram with seed 0. The length 18 is passed to the string explicitly,
// because header bytes are often zero and would end a C string early.
std::string datagram(int dst, int src, int type, uint64_t seq, const std::string &text = "") {
  unsigned char h[18];
  dovex_udp_hdr hdr{1, static_cast<uint16_t>(dst), static_cast<uint16_t>(src), static_cast<uint8_t>(type), seq, 0};
  dovex_udp_hdr_write(&hdr, h, sizeof h);
  return std::string(reinterpret_cast<char *>(h), 18) + text;
}

// The server's receive path in-process: a greeting from 10.1.2.3 makes slot
// 0; answers go to a socket that takes nothing.
class Receive : public ::testing::Test {
 protected:
  // The event source is made once and kept for later tests. The greeting goes to slot 0xFFFF, the
  // mark for a slot not yet known, and names 9 as the client's own slot; its overhead of 10 enters
  // the byte counts checked below.
  void SetUp() override {
    if (dovex_global.oop_src == nullptr) init_event_loop();
    dovex_slot_set_init(&dovex_slot_set);
    dovex_usock_set_init();
    sd = socket(AF_UNIX, SOCK_DGRAM, 0);
    dovex_usock_set_add(sd);
    peer.in.sin_family = AF_INET;
    peer.in.sin_port = htons(5000);
    inet_pton(AF_INET, "10.1.2.3", &peer.in.sin_addr);
    err = test_util::stderr_of([&] {
      feed(datagram(0xFFFF, 9, DOVEX_UDP_TYPE_HELLO, 0, "hello stat_interval=1 overhead=10 server_send=0\n"));
    });
    ASSERT_NE(dovex_slot_set_search(&dovex_slot_set, 0), nullptr) << err;
  }
  // Slots made by the server path end through the server's own kill, not the bare
  // dovex_slot_set_del of SlotSet. The debug flag returns to 1 because Drops clears it.
  void TearDown() override {
    for (int i = 0; i < dovex_slot_set.capacity; ++i)
      if (dovex_slot *s = dovex_slot_set_search(&dovex_slot_set, i)) dovex_udp_server_slot_kill(s);
    dovex_global.debug_error_verbose = 1;
    close(sd);
  }
  void feed(const std::string &d, const dovex_sockaddr *from = nullptr) {
    std::string copy = d;
    const dovex_sockaddr *f = from != nullptr ? from : &peer;
    dovex_udp_server_datagram(sd, reinterpret_cast<unsigned char *>(copy.data()), static_cast<int>(copy.size()), f,
                              sizeof f->in);
  }
  std::string fed(const std::string &d, const dovex_sockaddr *from = nullptr) {
    return test_util::stderr_of([&] { feed(d, from); });
  }
  dovex_slot *slot() { return dovex_slot_set_search(&dovex_slot_set, 0); }
  int sd = -1;
  dovex_sockaddr peer{};
  std::string err;
};

TEST_F(Receive, GreetingMakesOneSlotAndRepeatsNone) {
  EXPECT_NE(err.find(" 65535-9: UDP from (10.1.2.3,5000): send=0 "), std::string::npos) << err;
  EXPECT_EQ(slot()->index_remote, 9);
  std::string again = fed(datagram(0xFFFF, 9, DOVEX_UDP_TYPE_HELLO, 0, "hello stat_interval=1\n"));
  EXPECT_NE(again.find("normal behavior: ignoring existing remote src_slot/addr pair"), std::string::npos);
  EXPECT_EQ(dovex_slot_set_search(&dovex_slot_set, 1), nullptr);
}

// Bytes are header, payload and overhead: 18 + 0 + 10 = 28 for the keepalive and the empty data
// datagram, 18 + 3 + 10 = 31 for abc. The greeting itself adds nothing, and the keepalive leaves
// recv_total at 0.
TEST_F(Receive, KeepaliveAndDataAccounting) {
  EXPECT_EQ(fed(datagram(0, 9, DOVEX_UDP_TYPE_KEEPALIVE, 0)), "");
  EXPECT_EQ(slot()->session.keepalives_recv, 1);
  EXPECT_EQ(slot()->session.bytes_recv_total, 28u);  // 18 and the overhead
  EXPECT_EQ(slot()->recv_total, 0u);
  EXPECT_TRUE(slot()->peer_heard);
  feed(datagram(0, 9, DOVEX_UDP_TYPE_DATA, 1, "abc"));
  feed(datagram(0, 9, DOVEX_UDP_TYPE_DATA, 3));
  EXPECT_EQ(slot()->recv_total, 2u);
  EXPECT_EQ(slot()->seq_recv_highest, 3u);
  EXPECT_EQ(slot()->session.bytes_recv_total, 28u + 31u + 28u);
}

struct DropCase {
  const char *name;
  std::string dgram;
  bool other_sender;
  std::string err;  // behind the socket number; with -Q the debug lines go away
  bool debug_only;
};
void PrintTo(const DropCase &c, std::ostream *os) { *os << c.name; }
class Drops : public Receive, public ::testing::WithParamInterface<DropCase> {};

// Feeds the same datagram with debug messages on and then off. The whole captured text is
// compared, so an extra line fails the test too.
TEST_P(Drops, NothingCounted) {
  const DropCase &c = GetParam();
  dovex_sockaddr other = peer;
  other.in.sin_port = htons(5001);
  const std::string line = std::to_string(sd) + c.err;
  EXPECT_EQ(fed(c.dgram, c.other_sender ? &other : nullptr), line);
  EXPECT_EQ(slot()->session.keepalives_recv, 0);
  EXPECT_EQ(slot()->session.reads_total, 0);
  dovex_global.debug_error_verbose = 0;
  EXPECT_EQ(fed(c.dgram, c.other_sender ? &other : nullptr), c.debug_only ? "" : line);
}

// 17 bytes is one short of a header. version_two has exactly 18, so only its version stops it. The
// other rows have a valid header and differ from what slot 0 expects in source slot, local slot or
// sender.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, Drops,
    ::testing::Values(
        DropCase{"short", std::string(17, '\1'), false,
                 ": recvfrom: could not parse header from UDP segment: 17/4096 bytes\n", false},
        DropCase{"version_two", std::string("\2") + std::string(17, '\0'), false,
                 ": recvfrom: ignoring unknown UDP header version: 2\n", false},
        DropCase{"wrong_source_slot", datagram(0, 8, DOVEX_UDP_TYPE_DATA, 1), false,
                 " 0: recvfrom: remote index mismatch: expected=9 got=8\n", true},
        DropCase{"unknown_slot_other_sender", datagram(5, 9, DOVEX_UDP_TYPE_DATA, 1), true,
                 ": recvfrom: unknown local slot: 5\n", true},
        DropCase{"right_slot_other_sender", datagram(0, 9, DOVEX_UDP_TYPE_DATA, 1), true,
                 " 0-9: recvfrom: address mismatch\n", false}),
    [](const auto &info) { return std::string(info.param.name); });

// Indices 1 to 65534 all point to the slot already there, which with slot 0 makes 65535 in use.
// Source slot 11 is new, so the greeting is not taken for a repeat.
TEST_F(Receive, FullSlotSetRefusesAGreeting) {
  dovex_slot *taken = slot();
  for (int i = 1; i < 0xFFFF; ++i) dovex_array_add(&dovex_slot_set, i, taken);
  std::string out = fed(datagram(0xFFFF, 11, DOVEX_UDP_TYPE_HELLO, 0, "hello stat_interval=1\n"));
  EXPECT_NE(out.find("recvfrom: no free slot (65535 in use): greeting refused"), std::string::npos) << out;
  // The borrowed pointers are cleared, or TearDown would kill the one real slot again and again.
  for (int i = 1; i < dovex_slot_set.capacity; ++i) dovex_slot_set.head[i] = nullptr;
}

}  // namespace
