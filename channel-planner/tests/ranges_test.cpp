// Ranges merged from the driver's channels, the XML items of a range, the
// validation of the list and the driver mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chanplan.h"
#include "test_root.h"

using namespace chanplan;

namespace {

// Exercises the planner's range logic directly, on values built in memory. Channel runs are merged
// into a range list under given options, and separate tests cover the steps around it: adjusting
// the options beforehand, then validating, printing and encoding a list and choosing the mode
// text. Most tests are tables of cases, with small helpers that build the inputs and reduce the
// results to flags and ends.
struct R {
  uint32_t flags;
  uint16_t start, end;
  bool operator==(const R &o) const { return flags == o.flags && start == o.start && end == o.end; }
};

// Must stay next to R in this namespace, or GoogleTest falls back to printing raw bytes when a
// comparison fails.
void PrintTo(const R &r, std::ostream *os) { *os << std::hex << "{0x" << r.flags << std::dec << " " << r.start << "-" << r.end << "}"; }

// Both ends are included when the step meets them. The counter is 32 bits wide so that adding the
// step cannot wrap around near 65535 and loop forever.
std::vector<driver_channel> run_of(uint16_t from, uint16_t to, uint16_t step, uint16_t flags) {
  std::vector<driver_channel> v;
  for (uint32_t f = from; f <= to; f += step) v.push_back({static_cast<uint16_t>(f), flags});
  return v;
}

// Takes the left run by value and appends to it, keeping the channel order, so cases can chain
// runs in one expression. A bare brace list cannot be an operand of +, which is why single
// channels are written out as a vector.
std::vector<driver_channel> operator+(std::vector<driver_channel> a, const std::vector<driver_channel> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Merges into a list whose first already entries count as taken, and returns the new ones alone.
// Separation and del are checked here on every new entry because R does not carry them.
std::vector<R> merged(const std::vector<driver_channel> &chans, plan_options opts, int capacity = kListCapacity,
                      uint32_t already = 0) {
  channel_range_list list;
  list.count = already;
  merge_driver_channels(chans, list, capacity, opts);
  std::vector<R> out;
  for (uint32_t i = already; i < list.count; ++i) {
    EXPECT_EQ(list.entries[i].separation, opts.separation);
    EXPECT_EQ(list.entries[i].del, 0);
    out.push_back({list.entries[i].flags, list.entries[i].start, list.entries[i].end});
  }
  return out;
}

plan_options band(uint32_t b, uint32_t modulation = kFlagOfdm) {
  plan_options o;
  o.band = b;
  o.modulation = modulation;
  return o;
}

// The channels the driver would report, the options in force and the ranges expected, in order.
struct MergeCase {
  const char *name;
  std::vector<driver_channel> chans;
  plan_options opts;
  std::vector<R> expected;
};

void PrintTo(const MergeCase &c, std::ostream *os) { *os << c.name; }

class Merge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merge, Ranges) {
  const MergeCase &c = GetParam();
  EXPECT_EQ(merged(c.chans, c.opts), c.expected);
}

// k5r is k5 with the radar bit: 0x140 + 0x1000 = 0x1140.
const uint16_t k5 = 0x140, k5r = 0x1140, k2 = 0xC0;

// Channels join while they follow each other by the width step, 20 MHz in most 5 GHz cases, and
// share the radar bit. From 5240 to 5260 the step fits but the bit changes, so the new range
// starts at 5240 + 5 = 5245; from 5240 to 5745 there is a real gap, so it starts at 5745 itself.
// In turbo_step the channels carry 0x2150 but the range gets 0x140, since the width bits come from
// the options.
INSTANTIATE_TEST_SUITE_P(
    Cases, Merge,
    ::testing::Values(
        // The radar bit changes: the second range starts one separation on.
        MergeCase{"radar_split", run_of(5180, 5240, 20, k5) + run_of(5260, 5320, 20, k5r), band(kFlag5Ghz),
                  {{0x140, 5180, 5240}, {0x1140, 5245, 5320}}},
        // A gap closes the 2.4 GHz run; the 5 GHz channel is skipped.
        MergeCase{"gap_and_other_band", run_of(2412, 2472, 5, k2) + std::vector<driver_channel>{{5180, k5}},
                  band(kFlag2Ghz), {{0xC0, 2412, 2472}}},
        MergeCase{"gap_same_band", run_of(5180, 5240, 20, k5) + run_of(5745, 5825, 20, k5), band(kFlag5Ghz),
                  {{0x140, 5180, 5240}, {0x140, 5745, 5825}}},
        MergeCase{"no_channels", {}, band(kFlag5Ghz), {}},
        MergeCase{"one_channel", {{5180, k5}}, band(kFlag5Ghz), {{0x140, 5180, 5180}}},
        MergeCase{"one_radar_channel", {{5260, k5r}}, band(kFlag5Ghz), {{0x1140, 5260, 5260}}},
        MergeCase{"one_channel_other_band", {{2412, k2}}, band(kFlag5Ghz), {}},
        // The radar bit changes at the last channel: the last range still
        // reaches it and carries its radar bit.
        MergeCase{"radar_change_at_end", run_of(5180, 5240, 20, k5) + std::vector<driver_channel>{{5260, k5r}},
                  band(kFlag5Ghz), {{0x140, 5180, 5240}, {0x1140, 5245, 5260}}},
        // Static turbo channels step by 40 MHz.
        MergeCase{"turbo_step", run_of(5210, 5290, 40, 0x2150), band(kFlag5Ghz), {{0x140, 5210, 5290}}},
        MergeCase{"width_in_flags",
                  run_of(5180, 5240, 20, k5),
                  [] {
                    // Two fields are set inside a single expression. The separation of 10 is not
                    // in the expected value; merged() compares it with each entry.
                    plan_options o = band(kFlag5Ghz);
                    o.width = kWidthHalf;
                    o.separation = 10;
                    return o;
                  }(),
                  {{0x4140, 5180, 5240}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Channels 50 MHz apart, from 5000 to 5950, cannot join at a step of 20, so they would need twenty
// entries where the list holds sixteen.
TEST(MergeCapacity, StopsWhenTheListIsFull) {
  // Twenty separate channels, each a range of its own.
  std::vector<driver_channel> chans = run_of(5000, 5950, 50, k5);
  EXPECT_EQ(merged(chans, band(kFlag5Ghz)).size(), 16u);
  // With entry 0 taken, fifteen fit; the open range is dropped.
  std::vector<R> r = merged(chans, band(kFlag5Ghz), kListCapacity, 1);
  ASSERT_EQ(r.size(), 15u);
  // The fifteenth channel is 5000 + 14 * 50 = 5700; later ones must neither overwrite it nor
  // extend it.
  EXPECT_EQ(r.back(), (R{0x140, 5700, 5700}));
  // A full list gets nothing more.
  EXPECT_TRUE(merged(chans, band(kFlag5Ghz), kListCapacity, kListCapacity).empty());
}

// The options are changed in place. On 5 GHz CCK becomes OFDM and the width stays. On 2.4 GHz the
// modulation stays, CCK loses its width, and OFDM loses a turbo width but keeps half and quarter.
TEST(AdjustDriverOptions, ModulationAndWidth) {
  struct Case {
    uint32_t band, modulation, width, want_modulation, want_width;
  } cases[] = {
      {kFlag5Ghz, kFlagCck, kWidthHalf, kFlagOfdm, kWidthHalf},
      {kFlag2Ghz, kFlagCck, kWidthHalf, kFlagCck, 0},
      {kFlag2Ghz, kFlagOfdm, kWidthTurbo, kFlagOfdm, 0},
      {kFlag2Ghz, kFlagOfdm, kWidthQuarter, kFlagOfdm, kWidthQuarter},
      {kFlag5Ghz, kFlagOfdm, kWidthTurbo, kFlagOfdm, kWidthTurbo},
  };
  for (const Case &c : cases) {
    plan_options o = band(c.band, c.modulation);
    o.width = c.width;
    adjust_driver_options(o);
    EXPECT_EQ(o.modulation, c.want_modulation) << c.band << " " << c.modulation << " " << c.width;
    EXPECT_EQ(o.width, c.want_width) << c.band << " " << c.modulation << " " << c.width;
  }
}

// Two separate questions: the width in MHz the options ask for, and how far apart neighbouring
// channels lie for given channel flags. Flags without a band bit, such as 0x40, give a step of 0.
TEST(Widths, AllowedAndStep) {
  plan_options o;
  EXPECT_EQ(width_allowed(o), 20);
  o.width = kWidthTurbo;
  EXPECT_EQ(width_allowed(o), 40);
  o.width = 0x10;  // any turbo bit
  EXPECT_EQ(width_allowed(o), 40);
  o.width = kWidthHalf;
  EXPECT_EQ(width_allowed(o), 10);
  o.width = kWidthQuarter;
  EXPECT_EQ(width_allowed(o), 5);
  EXPECT_EQ(chan_width_step(0x2150), 40);
  EXPECT_EQ(chan_width_step(0x140), 20);
  EXPECT_EQ(chan_width_step(0xA0), 5);
  EXPECT_EQ(chan_width_step(0x40), 0);
}

// The layout of an item computed from a range, with max-txpower before max-eirp. The power text
// carries one value for each width listed.
std::string item(const std::string &freq, const std::string &widths, const std::string &power) {
  return " <channel>\n  <freq>" + freq + "</freq>\n  <allowed-widths>" + widths +
         "</allowed-widths>\n  <max-txpower>" + power + "</max-txpower>\n  <max-eirp></max-eirp>\n </channel>\n";
}

// Both ends are printed: 5180 to 5200 in steps of 5 makes five items.
TEST(RangeXml, FiveGigahertzItems) {
  plan_options o;
  o.max_txpower = 23;
  channel_range e;
  e.start = 5180;
  e.end = 5200;
  e.separation = 5;
  std::string out;
  print_range_channels_xml(out, e, o);
  std::string want;
  for (const char *f : {"5180", "5185", "5190", "5195", "5200"}) want += item(f, "5/10/20/40", "23/23/23/23");
  EXPECT_EQ(out, want);
}

// The walk is in tenths of MHz, 49400, 49425, 49450, while start and end stay in whole MHz.
// Treating 25 as whole MHz would stop after the first item.
TEST(RangeXml, Country842InTenthsOfMegahertz) {
  plan_options o;
  o.country = 842;
  o.separation = 25;
  o.max_txpower = 20;
  channel_range e;
  e.start = 4940;
  e.end = 4945;
  e.separation = 25;
  std::string out;
  print_range_channels_xml(out, e, o);
  std::string want;
  for (const char *f : {"4940.0", "4942.5", "4945.0"}) want += item(f, "5/10/20/40", "20/20/20/20");
  EXPECT_EQ(out, want);
  // An end off the 5 MHz step stands for the half MHz above it.
  e.end = 4942;
  out.clear();
  print_range_channels_xml(out, e, o);
  EXPECT_EQ(out, item("4940.0", "5/10/20/40", "20/20/20/20") + item("4942.5", "5/10/20/40", "20/20/20/20"));
}

// OFDM lists three widths here and not 40, as turbo does not apply to this band; CCK lists 20
// alone.
TEST(RangeXml, TwoGigahertzByModulation) {
  channel_range e;
  e.start = 2412;
  e.end = 2412;
  e.separation = 5;
  plan_options o = band(kFlag2Ghz, kFlagOfdm);
  o.max_txpower = 18;
  std::string out;
  print_range_channels_xml(out, e, o);
  EXPECT_EQ(out, item("2412", "5/10/20", "18/18/18"));
  o.modulation = kFlagCck;
  out.clear();
  print_range_channels_xml(out, e, o);
  EXPECT_EQ(out, item("2412", "20", "18"));
}

struct ValidateCase {
  const char *name;
  uint16_t start, end;
  uint8_t separation;
  const char *message;  // null: valid
};

void PrintTo(const ValidateCase &c, std::ostream *os) { *os << c.name; }

class Validate : public ::testing::TestWithParam<ValidateCase> {};

// Entry 0 is the delete range the program puts first, with a separation of 0. It has to pass
// validation in each valid case, so the case under test sits in entry 1.
TEST_P(Validate, Message) {
  const ValidateCase &c = GetParam();
  channel_range_list list;
  list.entries[0] = {0, 1, 0, 2312, 6100};
  list.entries[1] = {0x140, 0, c.separation, c.start, c.end};
  list.count = 2;
  chanplan_test::Logged log;
  const char *msg = validate_range_list(list);
  std::string logged = log.text();
  if (c.message == nullptr) {
    EXPECT_EQ(msg, nullptr) << msg;
  } else {
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg, c.message);
    EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
  }
}

// Compared in full, so the tabs and the closing newline are part of the expected text.
const char *kMsg24 =
    "Invalid frequency. Frequency must meet conditions:\t\t(freq - 2192) % 5 = 0 or (freq - 2224) % 5 = 0\n";
const char *kMsgLow = "Invalid frequency. Frequency must meet condition: freq % 5 = 0 or freq % 2 = 0\n";
const char *kMsgHigh = "Invalid frequency. Frequency must meet condition: freq % 5 = 0\n";
const char *kMsgSep = "Invalid channel separation. It must meet condition: sep % 5 = 0\n";

// 2412 - 2192 = 220 and 2484 - 2224 = 260 divide by 5, while 2413 leaves 1 and 4 and fails both.
// 5182 is even and passes as a start below 5435, but with the end at 5500 it must divide by 5 and
// does not. 4987 is odd and no multiple of 5, yet it is accepted with the separation 25. A
// separation of 7 leaves 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validate,
    ::testing::Values(ValidateCase{"ch1", 2412, 2472, 5, nullptr}, ValidateCase{"ch14", 2484, 2484, 5, nullptr},
                      ValidateCase{"off_24", 2413, 2472, 5, kMsg24},
                      ValidateCase{"public_safety", 4942, 4987, 25, nullptr},
                      ValidateCase{"low_mod_1", 5181, 5240, 5, kMsgLow},
                      ValidateCase{"low_mod_2", 5182, 5240, 5, nullptr},
                      // The end above 5435 asks for the 5 MHz step.
                      ValidateCase{"high_mod_2", 5182, 5500, 5, kMsgHigh},
                      ValidateCase{"high", 5745, 5825, 5, nullptr}, ValidateCase{"separation", 5180, 5240, 7, kMsgSep}),
    [](const auto &info) { return std::string(info.param.name); });

// Both entries are bad in different ways. The message belongs to the earlier entry, so entries are
// checked one after another and the first fault ends the search.
TEST(Validate, FirstFailingEntryWins) {
  channel_range_list list;
  list.entries[0] = {0, 1, 0, 2312, 6100};
  list.entries[1] = {0x140, 0, 3, 5180, 5240};   // bad separation
  list.entries[2] = {0x140, 0, 5, 5746, 5825};   // bad frequency
  list.count = 3;
  chanplan_test::Logged log;
  EXPECT_STREQ(validate_range_list(list), kMsgSep);
}

// On 5 GHz the modulation does not matter and just a turbo width changes the text; half and
// quarter stay 11a. On 2.4 GHz the modulation decides and the width does not. Without a band, or
// without a modulation on 2.4 GHz, the result is null, so a caller must check it.
TEST(ModeText, BandWidthModulation) {
  struct Case {
    uint32_t band, width, modulation;
    const char *mode;
  } cases[] = {
      {kFlag5Ghz, 0, kFlagOfdm, "11a"},          {kFlag5Ghz, kWidthTurbo, kFlagOfdm, "11ast"},
      {kFlag5Ghz, kWidthHalf, kFlagOfdm, "11a"}, {kFlag5Ghz, kWidthQuarter, kFlagCck, "11a"},
      {kFlag2Ghz, 0, kFlagOfdm, "11g"},          {kFlag2Ghz, kWidthTurbo, kFlagOfdm, "11g"},
      {kFlag2Ghz, 0, kFlagCck, "11b"},           {kFlag2Ghz, 0, 0, nullptr},
      {0, 0, kFlagOfdm, nullptr},
  };
  for (const Case &c : cases) {
    plan_options o = band(c.band, c.modulation);
    o.width = c.width;
    const char *m = mode_text(o);
    if (c.mode == nullptr)
      EXPECT_EQ(m, nullptr);
    else
      EXPECT_STREQ(m, c.mode) << c.band << " " << c.width << " " << c.modulation;
  }
}

// Pins the byte layout handed to the driver: a count of 4 bytes, then entries of 12 bytes each, so
// entry 0 starts at 4 and entry 1 at 16. Within an entry the flags are at 0, del at 4, separation
// at 5, start at 6 and end at 8.
TEST(RangeList, EncodedFieldByField) {
  channel_range_list list;
  list.count = 2;
  list.entries[0] = {0, 1, 0, 2312, 6100};
  list.entries[1] = {0x1140, 0, 5, 5245, 5320};
  unsigned char rec[kRangeListSize];
  encode_range_list(list, rec);
  uint32_t count, flags;
  uint16_t start, end;
  // Copying into integers reads the fields in the machine's own byte order, without relying on the
  // alignment of the byte buffer.
  memcpy(&count, rec, 4);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(rec[4 + 4], 1);
  memcpy(&flags, rec + 16, 4);
  EXPECT_EQ(flags, 0x1140u);
  EXPECT_EQ(rec[16 + 5], 5);
  memcpy(&start, rec + 16 + 6, 2);
  memcpy(&end, rec + 16 + 8, 2);
  EXPECT_EQ(start, 5245);
  EXPECT_EQ(end, 5320);
}

}  // namespace
