// The statistics daemon's pieces with the time passed in: the remaining time
// and the clock adjustment, moving and purging records, and the walks of the
// driver's station list and wireless events.
#include "tallyd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Each case's remaining value is both the expected result of remaining_ms and the input of
// clock_jumped, so the two functions are checked independently of each other.
struct ClockCase {
  const char *name;
  timeval next, now;
  long long remaining;
  bool jumped;
};
// GoogleTest finds this by argument-dependent lookup, so a failing case is shown by name and not
// as raw bytes.
void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }
class Clock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(Clock, RemainingAndAdjustment) {
  const ClockCase &c = GetParam();
  EXPECT_EQ(remaining_ms(c.next, c.now), c.remaining);
  EXPECT_EQ(clock_jumped(c.remaining), c.jumped);
}

// Far ahead: past 32 bits of seconds where time_t is wider (a 32-bit
// target's time_t stops short of that).
constexpr long long kFarSeconds = sizeof(time_t) > 4 ? 4000000000LL : 2000000000LL;

// The timeval pairs are seconds and microseconds. The limit sits between 10999 and 11000 ms: 10999
// / 1000 truncates to 10, which is not above 10, while 11000 / 1000 gives 11. Truncation goes
// toward zero, so -10999 gives -10 and is still no jump.
INSTANTIATE_TEST_SUITE_P(
    Cases, Clock,
    ::testing::Values(ClockCase{"ten_seconds_ahead", {1010, 0}, {1000, 0}, 10000, false},
                      ClockCase{"one_ms_short_of_eleven", {1011, 0}, {1000, 1000}, 10999, false},
                      ClockCase{"exactly_eleven", {1011, 0}, {1000, 0}, 11000, true},
                      ClockCase{"due", {1000, 0}, {1000, 500000}, -500, false},
                      ClockCase{"set_forward_an_hour", {1010, 0}, {4600, 0}, -3590000, true},
                      ClockCase{"set_back_a_minute", {1010, 0}, {950, 0}, 60000, true},
                      ClockCase{"ten_seconds_late", {1000, 0}, {1010, 999000}, -10999, false},
                      ClockCase{"far_ahead", {0, 0}, {static_cast<time_t>(kFarSeconds), 0}, -kFarSeconds * 1000, true}),
    [](const auto &info) { return std::string(info.param.name); });

class Records : public ::testing::Test {
 protected:
  // The list is circular and ends at its own head, so the head has to be initialised before add()
  // links anything or macs() walks it.
  void SetUp() override { list_init(&ctx_.records); }
  void TearDown() override {
    // Frees the records a test leaves in the list. The head's next is read afresh on each pass
    // because the record is unlinked before it is freed.
    while (!list_empty(&ctx_.records)) {
      auto *r = list_entry(ctx_.records.next, station_record, link);
      list_del(&r->link);
      free_record(r);
    }
  }
  // A disassoc of 0 makes an open record, since record_open tests for a zero time. The last MAC
  // byte is the tag by which macs() reports the record. The list owns the record, so the returned
  // pointer must not be used once it has been purged.
  station_record *add(uint8_t last, long assoc, long disassoc) {
    auto *r = static_cast<station_record *>(std::calloc(1, sizeof(station_record)));
    r->mac[5] = last;
    r->associated = {assoc, 0};
    r->disassociated = {disassoc, 0};
    r->essid = strdup("net");
    r->ifname = strdup("ath0");
    list_add_tail(&r->link, &ctx_.records);
    return r;
  }
  // The tags come in list order, so the comparisons also check that purging keeps the order of the
  // records that stay.
  std::vector<uint8_t> macs() {
    std::vector<uint8_t> out;
    for (list_node *n = ctx_.records.next; n != &ctx_.records; n = n->next)
      out.push_back(list_entry(n, station_record, link)->mac[5]);
    return out;
  }
  stats_context ctx_{};
};

TEST_F(Records, ShiftMovesAssociationAndSetDisassociationOnly) {
  station_record *open = add(1, 1000, 0), *closed = add(2, 1000, 1025);
  // Moving by -seconds means 1000 - (-3590) = 4590 and 1025 + 3590 = 4615. The open record's zero
  // disassociation must stay zero, or record_open would take the session for a closed one.
  shift_records(&ctx_, -3590);  // the clock went forward an hour
  EXPECT_EQ(open->associated.tv_sec, 4590);
  EXPECT_EQ(open->disassociated.tv_sec, 0);
  EXPECT_EQ(closed->associated.tv_sec, 4590);
  EXPECT_EQ(closed->disassociated.tv_sec, 4615);
}

TEST_F(Records, PurgeDropsClosedSessionsOnceTheKeepTimeHasPassed) {
  add(1, 1000, 0);     // open: never purged
  add(2, 1000, 1025);  // closed at 1025
  add(3, 1000, 1300);  // closed at 1300
  // One microsecond short of the limit: 1324.999999 - 1025 is 299.999999 s, below the 300 s to
  // keep, so nothing goes.
  purge_records(&ctx_, {1324, 999999}, {300, 0});
  EXPECT_EQ(macs(), (std::vector<uint8_t>{1, 2, 3}));
  purge_records(&ctx_, {1325, 0}, {300, 0});  // exactly 300 s after 1025
  EXPECT_EQ(macs(), (std::vector<uint8_t>{1, 3}));
  purge_records(&ctx_, {100000, 0}, {300, 0});
  EXPECT_EQ(macs(), std::vector<uint8_t>{1});
}

// ---------------------------------------------------------------- driver walks

std::string station_list(const std::vector<uint16_t> &lengths) {
  std::string buf;
  uint8_t n = 0;
  for (uint16_t len : lengths) {
    // A length of 0 still gets 120 bytes, so the walk has to stop because of the length and not
    // because the buffer ends.
    std::string rec(len == 0 ? 120 : len, '\0');
    // The length is stored in host byte order at offset 0. The MAC starts at offset 14, and its
    // last byte numbers the records from 1.
    std::memcpy(rec.data(), &len, 2);
    rec[14 + 5] = static_cast<char>(++n);
    buf += rec;
  }
  return buf;
}

// filled and size are passed separately from the string, so a test can claim more or fewer bytes
// than it holds. The callback is a plain function pointer and cannot capture, so the vector
// travels through arg.
std::vector<uint8_t> walked(const std::string &buf, size_t filled, size_t size) {
  std::vector<uint8_t> seen;
  walk_station_list(
      reinterpret_cast<const unsigned char *>(buf.data()), filled, size,
      [](const uint8_t mac[6], void *arg) {
        static_cast<std::vector<uint8_t> *>(arg)->push_back(mac[5]);
        return true;
      },
      &seen);
  return seen;
}

TEST(StationList, RecordsWhileMoreThan119BytesRemain) {
  std::string buf = station_list({120, 120, 120});
  EXPECT_EQ(walked(buf, buf.size(), buf.size()), (std::vector<uint8_t>{1, 2, 3}));
  // After two records 359 - 240 = 119 bytes remain, which is not more than 119.
  EXPECT_EQ(walked(buf, 359, buf.size()), (std::vector<uint8_t>{1, 2}));  // the third does not fit
}

TEST(StationList, ZeroLengthEndsTheWalk) {
  std::string buf = station_list({120, 0, 120});
  EXPECT_EQ(walked(buf, buf.size(), buf.size()), std::vector<uint8_t>{1});
}

TEST(StationList, FilledLengthClampedAndRecordsPastItNotRead) {
  std::string buf = station_list({120, 120});
  // A driver claiming more than the buffer holds.
  EXPECT_EQ(walked(buf, 65535, buf.size()), (std::vector<uint8_t>{1, 2}));
  // A record whose length runs past the filled bytes.
  std::string bad = station_list({120, 4000});
  // Cuts the second record to 240 bytes while its length field still says 4000. More than 119
  // bytes remain there, so it is the length check that must reject it.
  bad.resize(240 + 120);
  EXPECT_EQ(walked(bad, bad.size(), bad.size()), std::vector<uint8_t>{1});
}

// Length at offset 0, command at 2 and MAC at 6 to 11, which makes 12 bytes the shortest record
// that holds a whole MAC.
std::string event(uint16_t len, uint16_t cmd, uint8_t last) {
  std::string e(len < 12 ? 12 : len, '\0');
  std::memcpy(e.data(), &len, 2);
  std::memcpy(e.data() + 2, &cmd, 2);
  e[6 + 5] = static_cast<char>(last);
  return e;  // a record shorter than a MAC event keeps 12 bytes behind its length
}

TEST(WirelessEvents, RecordsInsideTheAttributeOnly) {
  std::vector<std::pair<uint16_t, uint8_t>> seen;
  auto fn = [](uint16_t cmd, const uint8_t mac[6], void *arg) {
    static_cast<std::vector<std::pair<uint16_t, uint8_t>> *>(arg)->push_back({cmd, mac[5]});
    return 0;
  };
  std::string a = event(20, 0x8C03, 1) + event(20, 0x8C04, 2);
  walk_wireless_events(reinterpret_cast<const unsigned char *>(a.data()), a.size(), fn, &seen);
  EXPECT_EQ(seen, (std::vector<std::pair<uint16_t, uint8_t>>{{0x8C03, 1}, {0x8C04, 2}}));
  seen.clear();
  // The second record claims 200 bytes, but only 20 of them are in the attribute.
  std::string past = event(20, 0x8C03, 1) + event(200, 0x8C04, 2).substr(0, 20);
  walk_wireless_events(reinterpret_cast<const unsigned char *>(past.data()), past.size(), fn, &seen);
  EXPECT_EQ(seen.size(), 1u);
  seen.clear();
  // The record after the zero length is well formed, yet it must not be reported either.
  std::string zero = event(0, 0x8C03, 1) + event(20, 0x8C03, 2);
  walk_wireless_events(reinterpret_cast<const unsigned char *>(zero.data()), zero.size(), fn, &seen);
  EXPECT_TRUE(seen.empty());
  // A length of 8 lies inside the 12-byte attribute but ends before the MAC does, so the record is
  // not passed on.
  std::string tiny = event(8, 0x8C03, 1);
  walk_wireless_events(reinterpret_cast<const unsigned char *>(tiny.data()), tiny.size(), fn, &seen);
  EXPECT_TRUE(seen.empty());
}

}  // namespace
