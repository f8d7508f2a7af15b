// The product description's radio: country lock, band, power offset and
// ranges; the product ranges clipped and split by limits tables; the
// product's channel XML.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chanplan.h"
#include "test_root.h"

using namespace chanplan;

namespace {

// Holds the product side of the planner to its contract in memory, with no radio involved.
// Settings text is parsed into a store, and the planner's functions read it together with a
// plan_options to fill a range list, change the options or append XML to a string. Ending the run
// shows up here as a thrown plan_exit, so a test can check both the status and the logged message.
// The store wrapper ties the parsed context to a scope, which frees it even when such an exit
// unwinds through a helper.
struct Store {
  explicit Store(const std::string &text) : ctx(cfg_create_ctx(text.data(), text.size())) {}
  ~Store() { cfg_destroy(ctx); }
  cfg_ctx *ctx;
};

// Compares the flags and both ends of an entry and leaves out separation and del, so a test that
// cares about those must check them itself.
struct R {
  uint32_t flags;
  uint16_t start, end;
  bool operator==(const R &o) const { return flags == o.flags && start == o.start && end == o.end; }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of R. The
// flags print in hex to match the literals in the tests, and the stream goes back to decimal
// before the frequencies.
void PrintTo(const R &r, std::ostream *os) { *os << std::hex << "{0x" << r.flags << std::dec << " " << r.start << "-" << r.end << "}"; }

// Starts at from, so a test that marks leading entries as taken can leave them out of the
// comparison.
std::vector<R> entries(const channel_range_list &list, uint32_t from = 0) {
  std::vector<R> out;
  for (uint32_t i = from; i < list.count; ++i) out.push_back({list.entries[i].flags, list.entries[i].start, list.entries[i].end});
  return out;
}

// Table "wide": 5480 without DFS, 5500-5700 all allowing 20 MHz with DFS,
// 5745 beyond the range, 5470 allowing only narrow widths.
const char *kLimits =
    "limits.1.table-name=narrow\n"
    "limits.1.table.1.frequency=5180\n"
    "limits.1.table.1.allowed-widths=5/10\n"
    "limits.2.table-name=wide\n"
    "limits.2.table.1.frequency=5470\n"
    "limits.2.table.1.allowed-widths=5/10\n"
    "limits.2.table.2.frequency=5480\n"
    "limits.2.table.2.allowed-widths=5/10/20/40\n"
    "limits.2.table.2.dfs-required=no\n"
    "limits.2.table.3.frequency=5500\n"
    "limits.2.table.3.allowed-widths=20\n"
    "limits.2.table.3.dfs-required=yes\n"
    "limits.2.table.3.max-eirp=30\n"
    "limits.2.table.3.max-txpower=17\n"
    "limits.2.table.4.frequency=5600\n"
    "limits.2.table.4.allowed-widths=10 20\n"
    "limits.2.table.4.dfs-required=yes\n"
    "limits.2.table.5.frequency=5700\n"
    "limits.2.table.5.allowed-widths=20/40\n"
    "limits.2.table.5.dfs-required=yes\n"
    "limits.2.table.6.frequency=5745\n"
    "limits.2.table.6.allowed-widths=20\n";

// Fields not set here keep their defaults. The width therefore stays 0, which counts as 20 MHz
// when a limits table is consulted.
plan_options with_ranges(std::vector<product_range> ranges, uint32_t band = kFlag5Ghz) {
  plan_options o;
  o.band = band;
  o.ranges = std::move(ranges);
  return o;
}

// The clip moves the ends inward to the outermost table frequencies that allow 20 MHz: 5470 allows
// 5/10, so the start becomes 5480, and the end drops from 5725 to 5700. The split then cuts where
// dfs-required changes, between 5480 and 5500, and the second part gains 0x1000, giving 0x1140.
TEST(ProductRanges, ClippedAndSplitAtTheFirstDfsChange) {
  Store s(kLimits);
  plan_options o = with_ranges({{"5470-5725", "wide", true}});
  channel_range_list list;
  chanplan_test::Logged log;
  ASSERT_EQ(build_product_ranges_from(s.ctx, list, o), 0);
  EXPECT_EQ(entries(list), (std::vector<R>{{0x140, 5480, 5480}, {0x1140, 5500, 5700}}));
  EXPECT_EQ(list.entries[1].separation, 5);
  EXPECT_NE(log.text().find("'5745' is not in range 5470-5725"), std::string::npos) << log.text();
}

// The table's width column steers the clip but not the split. The second range still starts at
// 5500, whose entry allows 20 MHz and not 40, because that is where DFS changes. The turbo width
// adds 0x2010 to the flags: 0x140 becomes 0x2150, and 0x3150 with the DFS bit.
TEST(ProductRanges, WidthDecidesWhatTheClipKeeps) {
  Store s(kLimits);
  plan_options o = with_ranges({{"5470-5725", "wide", true}});
  o.width = kWidthTurbo;  // 40 MHz: only 5480 and 5700 allow it
  channel_range_list list;
  chanplan_test::Logged log;
  build_product_ranges_from(s.ctx, list, o);
  EXPECT_EQ(entries(list), (std::vector<R>{{0x2150, 5480, 5480}, {0x3150, 5500, 5700}}));
}

// The one entry of the table, 5180, allows 5/10 while the default width needs 20, so no frequency
// is left to form a range. That ends the run with status 7 and does not fall back to the unclipped
// range.
TEST(ProductRanges, NothingLeftAfterTheClipEndsTheRun) {
  Store s(kLimits);
  plan_options o = with_ranges({{"5170-5250", "narrow", true}});
  channel_range_list list;
  chanplan_test::Logged log;
  try {
    build_product_ranges_from(s.ctx, list, o);
    // Reached when no exit was thrown; FAIL leaves the test at once, so the log check below does
    // not run in that case.
    FAIL() << "no exit";
  } catch (const plan_exit &e) {
    EXPECT_EQ(e.status, 7);
  }
  EXPECT_NE(log.text().find("'5170-5250' is not in valid range with limits"), std::string::npos);
}

// A range is dropped for two different reasons here: 2412-2462 parses but lies outside the 5 GHz
// band, and bogus does not parse. Both give the same message, and neither stops the loop from
// reaching 5745-5825.
TEST(ProductRanges, InvalidBandIgnoredOnceAndTheNextProcessed) {
  Store s("");
  plan_options o = with_ranges({{"2412-2462", "", false}, {"bogus", "", false}, {"5745-5825", "", false}});
  channel_range_list list;
  chanplan_test::Logged log;
  build_product_ranges_from(s.ctx, list, o);
  EXPECT_EQ(entries(list), (std::vector<R>{{0x140, 5745, 5825}}));
  std::string text = log.text();
  const std::string ignored = "'2412-2462' invalid range given, ignored.";
  ASSERT_NE(text.find(ignored), std::string::npos) << text;
  // Searches again from one character past the first match, so a second copy of the message would
  // be found.
  EXPECT_EQ(text.find(ignored, text.find(ignored) + 1), std::string::npos) << text;
  EXPECT_NE(text.find("'bogus' invalid range given, ignored."), std::string::npos) << text;
}

// The flags are the band bit 0x80 joined with the modulation: 0x20 for CCK gives 0xA0 and 0x40 for
// OFDM gives 0xC0. Half width adds 0x4000, while a turbo width is dropped on this band and leaves
// plain 0xC0.
TEST(ProductRanges, TwoGigahertzFlags) {
  Store s("");
  struct Case {
    uint32_t modulation, width, flags;
  } cases[] = {{kFlagCck, 0, 0xA0}, {kFlagOfdm, kWidthHalf, 0x40C0}, {kFlagOfdm, kWidthTurbo, 0xC0}};
  for (const Case &c : cases) {
    plan_options o = with_ranges({{"2412-2472", "", false}}, kFlag2Ghz);
    o.modulation = c.modulation;
    o.width = c.width;
    channel_range_list list;
    build_product_ranges_from(s.ctx, list, o);
    EXPECT_EQ(entries(list), (std::vector<R>{{c.flags, 2412, 2472}}));
  }
}

// A table name that is not in the store is not fatal when the list is built. Clip and split both
// return -1 and leave the entry untouched, so the range goes in whole. The XML path treats the
// same situation as an error with status 3.
TEST(ProductRanges, MissingTableLeavesTheRangeAsGiven) {
  Store s(kLimits);
  plan_options o = with_ranges({{"5745-5825", "absent", true}});
  channel_range_list list;
  build_product_ranges_from(s.ctx, list, o);
  EXPECT_EQ(entries(list), (std::vector<R>{{0x140, 5745, 5825}}));
  channel_range e;
  e.start = 5745;
  e.end = 5825;
  EXPECT_EQ(clip_range_to_limits(e, s.ctx, "absent", o), -1);
  EXPECT_EQ(split_range_by_dfs(e, s.ctx, "absent", o), -1);
  EXPECT_EQ(e.start, 5745);
  EXPECT_EQ(e.end, 5825);
}

TEST(ProductRanges, NoEntryBeyondTheSixteenth) {
  // Every table frequency changes DFS, so each becomes a range of its own.
  std::string table = "limits.1.table-name=alt\n";
  // Frequencies run from 5490 to 5680 in steps of 10, with DFS required for odd j, so the table
  // would yield twenty ranges of one frequency each.
  for (int j = 1; j <= 20; ++j) {
    table += "limits.1.table." + std::to_string(j) + ".frequency=" + std::to_string(5480 + 10 * j) + "\n";
    table += "limits.1.table." + std::to_string(j) + ".allowed-widths=20\n";
    table += "limits.1.table." + std::to_string(j) + ".dfs-required=" + (j % 2 ? "yes" : "no") + "\n";
  }
  Store s(table);
  plan_options o = with_ranges({{"5470-5725", "alt", true}, {"5745-5825", "", false}});
  channel_range_list list;
  // Fifteen places remain, which take j = 1 to 15. The last is 5480 + 10 * 15 = 5630, an odd j and
  // so with the DFS bit. The second product range, 5745-5825, finds no room either.
  list.count = 1;  // entry 0 taken
  chanplan_test::Logged log;
  build_product_ranges_from(s.ctx, list, o);
  ASSERT_EQ(list.count, 16u);
  EXPECT_EQ(entries(list, 1).front(), (R{0x1140, 5490, 5490}));
  EXPECT_EQ(entries(list, 1).back(), (R{0x1140, 5630, 5630}));
}

// The start and end columns are compared when the expected result is 0; for a rejected text they
// are placeholders.
struct ParseCase {
  const char *text;
  int result;
  uint16_t start, end;
};

// A leading blank and text after the second number are accepted, while both numbers must be
// present and fit 16 bits: 99999 and 70000 are above 65535 and are refused, not wrapped.
TEST(ParseRange, Texts) {
  const ParseCase cases[] = {
      {"5470-5725", 0, 5470, 5725},   {" 2412-2472", 0, 2412, 2472}, {"5470-5725 MHz", 0, 5470, 5725},
      {"5470", -1, 0, 0},             {"-5725", -1, 0, 0},           {"a-b", -1, 0, 0},
      {"5470-99999", -1, 0, 0},       {"70000-5725", -1, 0, 0},      {"", -1, 0, 0},
  };
  for (const ParseCase &c : cases) {
    channel_range e;
    chanplan_test::Logged log;
    EXPECT_EQ(parse_range(e, c.text), c.result) << c.text;
    if (c.result == 0) {
      EXPECT_EQ(e.start, c.start) << c.text;
      EXPECT_EQ(e.end, c.end) << c.text;
    } else {
      EXPECT_NE(log.text().find(std::string("'") + c.text + "' invalid range given, ignored."), std::string::npos);
    }
  }
}

// --- the product's radio -------------------------------------------------------

TEST(ApplyProduct, RadioByMasterName) {
  Store s(
      "radio.1.master=wifi1\n"
      "radio.1.frequency.1.range=2412-2462\n"
      "radio.2.master=wifi0\n"
      "radio.2.ieee-band=2ghz\n"
      "radio.2.txpower-offset=-3\n"
      "radio.2.frequency.10.range=2467-2472\n"
      "radio.2.frequency.2.range=2412-2462\n"
      "radio.2.frequency.2.range-limits=low\n"
      "radio.2.frequency.3.range=\n");
  plan_options o;
  o.country = 840;
  o.max_txpower = 23;
  apply_product(s.ctx, o);
  EXPECT_EQ(o.band, kFlag2Ghz);
  EXPECT_EQ(o.max_txpower, 20);
  ASSERT_EQ(o.ranges.size(), 2u);
  EXPECT_EQ(o.ranges[0].range, "2412-2462");
  EXPECT_TRUE(o.ranges[0].has_limits);
  EXPECT_EQ(o.ranges[0].limits, "low");
  EXPECT_EQ(o.ranges[1].range, "2467-2472");
  EXPECT_FALSE(o.ranges[1].has_limits);
}

// Records past the sixteenth are dropped without ending the run.
TEST(ApplyProduct, AtMostSixteenRanges) {
  std::string text = "radio.1.master=wifi0\n";
  for (int m = 1; m <= 20; ++m) text += "radio.1.frequency." + std::to_string(m) + ".range=5745-5825\n";
  Store s(text);
  plan_options o;
  apply_product(s.ctx, o);
  EXPECT_EQ(o.ranges.size(), 16u);
}

// With no record for the default radio, neither the 2 GHz band nor the range of the other radio
// may leak into the options.
TEST(ApplyProduct, OtherRadioLeavesTheOptions) {
  Store s("radio.1.master=wifi1\nradio.1.ieee-band=2GHz\nradio.1.frequency.1.range=2412-2462\n");
  plan_options o;
  apply_product(s.ctx, o);
  EXPECT_EQ(o.band, kFlag5Ghz);
  EXPECT_TRUE(o.ranges.empty());
}

// The lock acts in three ways: an equal country passes, a different one ends the run with 255, and
// when listing, the requested country is replaced by the locked one instead of being refused.
TEST(ApplyProduct, CountryLock) {
  Store s("product.countrycode=840\n");
  plan_options same;
  same.country = 840;
  apply_product(s.ctx, same);
  EXPECT_EQ(same.country, 840);

  plan_options other;
  other.country = 276;
  chanplan_test::Logged log;
  try {
    apply_product(s.ctx, other);
    FAIL() << "no exit";
  } catch (const plan_exit &e) {
    EXPECT_EQ(e.status, 255);
  }
  EXPECT_NE(log.text().find("Invalid 276 country code. Only 840 is allowed."), std::string::npos) << log.text();

  plan_options listing;
  listing.list = true;
  listing.country = 276;
  apply_product(s.ctx, listing);
  EXPECT_EQ(listing.country, 840);
}

// --- the product's channel XML ---------------------------------------------------

std::string product_xml(const char *text, const plan_options &o, int *status) {
  Store s(text);
  std::string out;
  *status = 0;
  try {
    print_product_channels_xml_from(out, s.ctx, kListCapacity, o);
  } catch (const plan_exit &e) {
    *status = e.status;
  }
  return out;
}

// A range with a limits table prints the table's own entries, 5470 included although it allows no
// 20 MHz, so the width clip plays no part here. A range without one is stepped by separation. The
// two kinds differ in element order: max-eirp comes first for table entries and max-txpower first
// for computed ones.
TEST(ProductXml, LimitsTableItemsAndComputedItems) {
  plan_options o = with_ranges({{"5470-5725", "wide", true}, {"5745-5750", "", false}});
  o.max_txpower = 21;
  int status;
  std::string out = product_xml(kLimits, o, &status);
  EXPECT_EQ(status, 0);
  // The third table entry carries every value, the first none but widths.
  EXPECT_NE(out.find(" <channel>\n  <freq>5500</freq>\n  <allowed-widths>20</allowed-widths>\n"
                     "  <max-eirp>30</max-eirp>\n  <max-txpower>17</max-txpower>\n </channel>\n"),
            std::string::npos)
      << out;
  // Comparing with position 0 also requires this item to open the output. The entry has no power
  // of its own, so the 21 from the options is repeated once for each of the four widths.
  EXPECT_EQ(out.find(" <channel>\n  <freq>5470</freq>\n  <allowed-widths>5/10</allowed-widths>\n"
                     "  <max-eirp></max-eirp>\n  <max-txpower>21/21/21/21</max-txpower>\n </channel>\n"),
            0u)
      << out;
  EXPECT_NE(out.find("  <freq>5745</freq>\n  <allowed-widths>5/10/20/40</allowed-widths>\n"
                     "  <max-txpower>21/21/21/21</max-txpower>\n  <max-eirp></max-eirp>\n"),
            std::string::npos);
  EXPECT_NE(out.find("<freq>5750</freq>"), std::string::npos);
}

// An entry that gives nothing but a frequency is still printed, with the full set of 5 GHz widths
// filled in.
TEST(ProductXml, DefaultWidthsForAnEntryWithout) {
  plan_options o = with_ranges({{"5745-5825", "t", true}});
  int status;
  std::string out = product_xml("limits.1.table-name=t\nlimits.1.table.1.frequency=5745\n", o, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("<allowed-widths>5/10/20/40</allowed-widths>"), std::string::npos) << out;
}

// Each kind of bad product data has its own status, so a caller can tell them apart. A malformed
// range ends the XML with status 6, whereas the list builder logs it and goes on.
TEST(ProductXml, ExitStatuses) {
  struct Case {
    const char *name;
    const char *store;
    product_range range;
    int status;
  } cases[] = {
      {"missing_table", kLimits, {"5470-5725", "absent", true}, 3},
      {"empty_table", "limits.1.table-name=t\n", {"5470-5725", "t", true}, 4},
      {"entry_without_frequency", "limits.1.table-name=t\nlimits.1.table.1.frequency=\n", {"5470-5725", "t", true}, 5},
      {"malformed_range", "", {"5470_5725", "", false}, 6},
  };
  for (const Case &c : cases) {
    int status;
    chanplan_test::Logged log;
    product_xml(c.store, with_ranges({c.range}), &status);
    EXPECT_EQ(status, c.status) << c.name;
  }
}

}  // namespace
