// The value of each alert kind from the simulated radio's counters and
// quality figures, and the radio-link peer lists from the driver's file.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>
#include <string>
#include <vector>

#include "fixture.h"
#include "helm_readers.h"

using namespace fixture;

namespace {

// Two readings of the radio's counters, the seconds between them and the value the alert must get
// from them.
struct RateCase {
  const char *name;
  int kind;
  Counters snapshot, now;
  int64_t elapsed;
  int64_t expected;
};

void PrintTo(const RateCase &c, std::ostream *os) { *os << c.name; }

// Sets up the earlier reading directly in ctx and the later one in the driver's file, then reads
// one alert.
class Rates : public Core, public ::testing::WithParamInterface<RateCase> {};

// A plain rate is the counter difference per second: (400 - 100) / 10 = 30. A percentage divides
// two differences instead: 50 drops of 1000 received packets give 5, and 30 retries beside 270
// sent packets give 30 * 100 / (30 + 270) = 10. When no time has passed or the divisor is 0, the
// value is 0 and the read still succeeds.
TEST_P(Rates, ValueOfTheCountersSinceTheSnapshot) {
  const RateCase &c = GetParam();
  ctx->snap_rx_total = c.snapshot.rx_packets;
  ctx->snap_rx_errors = c.snapshot.rx_drop;
  ctx->snap_tx_total = c.snapshot.tx_packets;
  ctx->snap_tx_retry = c.snapshot.tx_retry;
  // Dating the snapshot back gives the elapsed time without waiting for it.
  ctx->snap_time = now() - c.elapsed;
  write_remote_stats(c.now);
  alert_record *a = add_alert(ctx.get(), c.kind, OP_ABOVE, 0, SOURCE_MAIL);
  ASSERT_EQ(klaxd_collect_ordinary_value(ctx.get(), a), 0);
  // The largest case is 3000000000 * 100 / 4000000000 = 75, whose product does not fit in 32 bits;
  // a narrower calculation would give another number.
  EXPECT_EQ(a->val_cur, c.expected);
}

// Counters: tx packets, tx retries, rx packets, rx drops.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Rates,
    ::testing::Values(
        RateCase{"rxdrop_100_to_400_in_10s", KIND_RXDROP, {0, 0, 0, 100}, {0, 0, 0, 400}, 10, 30},
        RateCase{"rxdrop_across_the_wrap", KIND_RXDROP, {0, 0, 0, 4294967290u}, {0, 0, 0, 5}, 1, 11},
        RateCase{"rxdrop_no_time_passed", KIND_RXDROP, {0, 0, 0, 100}, {0, 0, 0, 400}, 0, 0},
        RateCase{"txretry_57_to_157_in_10s", KIND_TXRETRY, {0, 57, 0, 0}, {0, 157, 0, 0}, 10, 10},
        RateCase{"rxdrop_pct_50_of_1000", KIND_RXDROP_PCT, {0, 0, 1000, 100}, {0, 0, 2000, 150}, 10, 5},
        RateCase{"rxdrop_pct_nothing_received", KIND_RXDROP_PCT, {0, 0, 1000, 100}, {0, 0, 1000, 150}, 10, 0},
        RateCase{"rxdrop_pct_large_counts_exact", KIND_RXDROP_PCT, {0, 0, 0, 0}, {0, 0, 4000000000u, 3000000000u},
                 10, 75},
        RateCase{"txretry_pct_30_and_270", KIND_TXRETRY_PCT, {100, 10, 0, 0}, {370, 40, 0, 0}, 10, 10},
        RateCase{"txretry_pct_no_attempts", KIND_TXRETRY_PCT, {100, 10, 0, 0}, {100, 10, 0, 0}, 10, 0},
        RateCase{"txretry_pct_only_retries", KIND_TXRETRY_PCT, {100, 10, 0, 0}, {100, 40, 0, 0}, 10, 100},
        RateCase{"txretry_pct_no_time_passed", KIND_TXRETRY_PCT, {100, 10, 0, 0}, {370, 40, 0, 0}, 0, 0}),
    [](const ::testing::TestParamInfo<RateCase> &info) { return std::string(info.param.name); });

// The counters are 32 bits wide and start again at 0. From 4294967290 there are 6 steps to 0 and 5
// more to 5, so the difference is 11. This holds for at most one wrap between two readings.
TEST(Delta, IsTheDifferenceModulo2To32) {
  EXPECT_EQ(delta(400, 100), 300u);
  EXPECT_EQ(delta(5, 4294967290u), 11u);
  EXPECT_EQ(delta(0, 4294967295u), 1u);
  EXPECT_EQ(delta(7, 7), 0u);
}

TEST_F(Core, QualityAndFrequencyComeFromTheRadio) {
  // The signal is measured against the noise: 200 - 161 = 39. The noise figure is a signed byte,
  // so 161 reads as 161 - 256 = -95.
  write_radio(200, 161, 5745);
  struct Case {
    int kind;
    int64_t expected;
  } cases[] = {{KIND_RSSI, 39}, {KIND_NOISE, -95}, {KIND_FREQCHANGE, 5745}};
  for (const Case &c : cases) {
    alert_record *a = add_alert(ctx.get(), c.kind, OP_ABOVE, 0, SOURCE_MAIL);
    // The kind's name goes into the message because the loop would otherwise not tell which of the
    // three failed.
    ASSERT_EQ(klaxd_collect_ordinary_value(ctx.get(), a), 0) << kind_name(c.kind);
    EXPECT_EQ(a->val_cur, c.expected) << kind_name(c.kind);
  }
}

TEST_F(Core, TheProductsFrequencyOffsetIsAdded) {
  std::string saved = root().read("/etc/product");
  // The offset belongs to the radio whose master is wifi0. With it, 5180 is reported as 5180 -
  // 2400 = 2780.
  root().write("/etc/product", saved + "\nradio.1.master=wifi0\nradio.1.frequency-offset=-2400\n");
  // Closing the product data makes the next lookup read the file as it is now. The same is needed
  // after the old text is restored, or the offset could reach later tests.
  prod_spec_close();
  write_radio(200, 161, 5180);
  alert_record *a = add_alert(ctx.get(), KIND_FREQCHANGE, OP_CHANGED, 0, SOURCE_MAIL);
  ASSERT_EQ(klaxd_collect_ordinary_value(ctx.get(), a), 0);
  EXPECT_EQ(a->val_cur, 2780);
  root().write("/etc/product", saved);
  prod_spec_close();
}

TEST_F(Core, ARateWithoutItsCounterFailsTheRead) {
  write_remote_stats({}, {}, false);
  alert_record *a = add_alert(ctx.get(), KIND_RXDROP_PCT, OP_ABOVE, 0, SOURCE_MAIL);
  // A missing counter is a failed read, unlike a counter that has not moved, which gives the value
  // 0.
  EXPECT_EQ(klaxd_collect_ordinary_value(ctx.get(), a), -1);
  // A reset has no value to collect in this function, so its kind ends in the unknown-ID message,
  // whose number is the kind itself.
  alert_record *b = add_alert(ctx.get(), KIND_RESET, OP_ABOVE, 0, SOURCE_MAIL);
  std::string log = log_of([&] { EXPECT_EQ(klaxd_collect_ordinary_value(ctx.get(), b), -1); });
  EXPECT_EQ(log, "klaxd_collect_ordinary_value: Unknown alert ID 1!");
}

// The radio's own interfaces have no Ethernet link settings: the simulated
// driver answers the link request on an eth0 it declares with EOPNOTSUPP,
// which makes the alert invalid without a line.
TEST_F(Core, AnUnsupportedLinkRequestFailsSilently) {
  root().write("/sim/radio/state", "interfaces=ath0 wifi0 eth0\nwifi0.wireless=no\n");
  alert_record *a = add_alert(ctx.get(), KIND_ETHERSTATUS, OP_EQUALS, 0, SOURCE_MAIL);
  // The first round runs outside the captured log. The clock then moves on 10 seconds, and the
  // second round is the one whose log is checked.
  gather_all_values(ctx.get());
  std::string log = log_of([&] {
    advance(10);
    // One alert without a value does not make the whole round fail.
    EXPECT_EQ(gather_all_values(ctx.get()), 0);
  });
  // The cleared flag, not a special number in val_cur, marks the value as unusable.
  EXPECT_EQ(a->flags & FLAG_CUR_VALID, 0u);
  EXPECT_EQ(log.find("Cannot get link status"), std::string::npos) << log;
  EXPECT_EQ(log.find("Failed getting value"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Peer lists

std::vector<std::string> texts(const std::vector<peer_mac> &list) {
  std::vector<std::string> out;
  for (const peer_mac &p : list) out.emplace_back(p.text);
  return out;
}

TEST_F(Core, NodeAndPeerLinesAreBothPeers) {
  // A peer is the word after "Node: " or after the "= " of a "Peer " line, so "rssi 40" is left
  // off. "Peer=x", "Nodes:", a Peer line without a sign and a Node line with nothing behind it
  // give no peer. The word is not checked to be an address, which is why "15" is in the list.
  write_remote_stats({}, {"Node: 00:15:6D:00:00:02", "Peer 1 = 00:15:6D:00:00:01 rssi 40", "Peer=x",
                          "Peer without sign", "Nodes: 00:15:6D:00:00:09", "Node: 00:15:6D:00:00:02",
                          "Peer 3 = 15", "Node:", "Node: "});
  ASSERT_EQ(read_remote_stats(ctx.get()), 0);
  // The list is sorted as text, and a peer named twice stays in it twice.
  EXPECT_EQ(texts(ctx->peers_cur),
            (std::vector<std::string>{"00:15:6D:00:00:01", "00:15:6D:00:00:02", "00:15:6D:00:00:02", "15"}));
  // Nothing was seen before the first read, so each peer counts as joined.
  EXPECT_EQ(texts(ctx->peers_joined), texts(ctx->peers_cur));
  EXPECT_EQ(ctx->peer_capacity, 32u);
}

TEST_F(Core, ManyPeersGrowTheLists) {
  std::vector<std::string> lines;
  // The addresses are written in falling order, from 45 (69 in hexadecimal) down to 00, so the
  // sorting has work to do beyond the first allocation too.
  for (int i = 0; i < 70; ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "Node: 00:15:6D:00:01:%02X", 69 - i);
    lines.emplace_back(line);
  }
  write_remote_stats({}, lines);
  ASSERT_EQ(read_remote_stats(ctx.get()), 0);
  ASSERT_EQ(ctx->peers_cur.size(), 70u);
  // Four peers needed 32 places, as seen above; 70 do not fit in 64, so the lists grow to 128.
  EXPECT_EQ(ctx->peer_capacity, 128u);
  EXPECT_STREQ(ctx->peers_cur.front().text, "00:15:6D:00:01:00");
  EXPECT_STREQ(ctx->peers_cur.back().text, "00:15:6D:00:01:45");
  EXPECT_EQ(ctx->peers_joined.size(), 70u);
}

TEST_F(Core, ALongLineIsCutAndItsRestSkipped) {
  // The padding pushes the sign and the address past the cut, so the first line yields no peer.
  // The second line must still be read from its own start.
  std::string padding(300, 'x');
  write_remote_stats({}, {"Peer 1 " + padding + " = 00:15:6D:00:00:01", "Node: 00:15:6D:00:00:05"});
  ASSERT_EQ(read_remote_stats(ctx.get()), 0);
  EXPECT_EQ(texts(ctx->peers_cur), (std::vector<std::string>{"00:15:6D:00:00:05"}));
}

// A file that cannot be opened counts as no change, and the next readable
// file is compared with the peers seen last.
TEST_F(Core, AMissingFileIsNoChange) {
  // The second file replaces M2 with M3, which leaves both a joined and a left entry for the
  // failed read to clear.
  write_remote_stats({}, {"Node: M1", "Node: M2"});
  read_remote_stats(ctx.get());
  write_remote_stats({}, {"Node: M1", "Node: M3"});
  read_remote_stats(ctx.get());
  ASSERT_EQ(texts(ctx->peers_left), (std::vector<std::string>{"M2"}));
  remove_remote_stats();
  EXPECT_EQ(read_remote_stats(ctx.get()), -1);
  // The two change lists are emptied, since otherwise the same joins and leaves would be reported
  // a second time. The current list stays as the base for the next comparison.
  EXPECT_TRUE(ctx->peers_joined.empty());
  EXPECT_TRUE(ctx->peers_left.empty());
  EXPECT_EQ(texts(ctx->peers_cur), (std::vector<std::string>{"M1", "M3"}));
  alert_record *a = add_alert(ctx.get(), KIND_RADIOSTATUS, OP_EQUALS, 0, SOURCE_MAIL);
  ASSERT_EQ(klaxd_collect_ordinary_value(ctx.get(), a), 0);
  // With no peer joined or left, the radio status reads -1; after a join it reads 1, as below.
  EXPECT_EQ(a->val_cur, -1);
  write_remote_stats({}, {"Node: M1", "Node: M3", "Node: M4"});
  read_remote_stats(ctx.get());
  // Had the failed read emptied the current list, M1 and M3 would show up here as joined too.
  EXPECT_EQ(texts(ctx->peers_joined), (std::vector<std::string>{"M4"}));
  EXPECT_TRUE(ctx->peers_left.empty());
  ASSERT_EQ(klaxd_collect_ordinary_value(ctx.get(), a), 0);
  EXPECT_EQ(a->val_cur, 1);
}

}  // namespace
