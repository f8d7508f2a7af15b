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

namespace {

struct SeqCase {
  const char *name;
  std::vector<uint64_t> seqs;
  uint64_t highest, ooo, lost;
};
void PrintTo(const SeqCase &c, std::ostream *os) { *os << c.name; }
class Sequences : public ::testing::TestWithParam<SeqCase> {};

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
