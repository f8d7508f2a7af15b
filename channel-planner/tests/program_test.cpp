// The built chanplan on staged roots against the simulated radio driver
// (whose state gives ath0's flags, so no kernel link is needed here).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planner_root.h"

using chanplan_test::contains;
using chanplan_test::PlannerRoot;
using Lines = std::vector<std::string>;

namespace {

// Runs the whole program as a process on a staged root and checks what a caller can observe: exit
// status, both output streams, the requests that reached the simulated driver and the state they
// left behind. A test first sets product text and driver state, then runs the program, then reads
// the state back, so the setup has to come before the run. Without -x or -l the program sends a
// range list to the radio device; with -x it prints channels and with -l countries, and the radio
// is left alone. Each test builds its own root, so injected failures do not carry over.
const char *kUsage = "usage: -c Countrycode [-b 5G/2G]";
// 2.4 GHz channels every 5 MHz (CCK and OFDM), then 5 GHz ones.
const std::string kDualBand = [] {
  std::string s;
  for (int f = 2412; f <= 2462; f += 5) s += std::to_string(f) + ":0xE0 ";
  return s + "5180:0x140 5200:0x140 5220:0x140 5240:0x140";
}();

// Each chanlist line reads flags, delete mark, separation and range. The first entry deletes
// 2312-6100, so that old channels are gone before the new ones are added. The radar range starts
// at 5245, one separation above the end of the range before it, and not at a channel the driver
// reported.
TEST(Programming, DriverRangesForTheCountry) {
  PlannerRoot p;
  harness::RunResult r = p.run({"-i", "wifi0", "-c", "840", "-b", "5G", "-m", "OFDM"});
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(p.chanlist(), (Lines{"0x0 1 0 2312-6100", "0x140 0 5 5180-5240", "0x1140 0 5 5245-5320",
                                 "0x140 0 5 5745-5825"}));
  EXPECT_EQ(p.state("ath0.setmode"), "11a");
  EXPECT_EQ(p.state("ath0.ifflags"), "0x1043");
  // Down, mode reset, the list, the mode, the flags back.
  Lines reqs = p.requests();
  // Looks at the last six requests alone, so the queries made before programming may change
  // without breaking this test. In these six the order is fixed: the interface goes down (0x1043
  // without the up bit 0x1 is 0x1042) before the mode and the list are touched, and comes up last.
  // The 4 after SIOCDEVPRIVATE+3 is the number of entries sent.
  Lines tail(reqs.end() - 6, reqs.end());
  EXPECT_EQ(tail, (Lines{"ath0 SIOCGIFFLAGS", "ath0 SIOCSIFFLAGS 0x1042", "ath0 IEEE80211_IOCTL_SETMODE 0",
                         "wifi0 SIOCDEVPRIVATE+3 4", "ath0 IEEE80211_IOCTL_SETMODE 11a",
                         "ath0 SIOCSIFFLAGS 0x1043"}));
  EXPECT_TRUE(contains(r.err, "chanplan[")) << r.err;
  // The flags are logged in hex without a prefix and padded to four columns, hence the run of
  // blanks before the 0.
  EXPECT_TRUE(contains(r.err, "Deleted channels in range 2312-6100 with flag    0")) << r.err;
  EXPECT_TRUE(contains(r.err, "Added channels in range 5245-5320 with flag 1140")) << r.err;
}

// One command line with the list and mode text it must produce. The args are added after the
// country, so a case names just the options it varies.
struct ModeCase {
  const char *name;
  std::vector<std::string> args;
  Lines chanlist;
  const char *mode;
};

// Prints the case name alone, since GoogleTest would otherwise dump the structure's contents.
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

class Modes : public ::testing::TestWithParam<ModeCase> {};

// The product locks the country to 840; the driver has both bands.
TEST_P(Modes, RangesAndModeText) {
  const ModeCase &c = GetParam();
  PlannerRoot p;
  p.product("product.countrycode=840\nradio.1.master=wifi0\n");
  p.set_state("ath0.chaninfo.840", kDualBand);
  std::vector<std::string> args = {"-c", "840"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  harness::RunResult r = p.run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.chanlist(), c.chanlist);
  EXPECT_EQ(p.state("ath0.setmode"), c.mode);
}

// The flags are band, modulation and width joined: 0x140 with the quarter bit 0x8000 gives 0x8140,
// and with turbo 0x2010 gives 0x2150. The separation given by -s lands in the third column and
// does not change the ends 5180-5240. Half width is dropped along with CCK, so half_2g_cck
// programs the same list as cck_2g. The names become test name suffixes, so they must be unique
// and use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Modes,
    ::testing::Values(
        ModeCase{"cck_2g", {"-b", "2G", "-m", "CCK"}, {"0x0 1 0 2312-6100", "0xA0 0 5 2412-2462"}, "11b"},
        ModeCase{"ofdm_2g", {"-b", "2g", "-m", "ofdm"}, {"0x0 1 0 2312-6100", "0xC0 0 5 2412-2462"}, "11g"},
        // A turbo width does not apply to 2.4 GHz.
        ModeCase{"turbo_2g", {"-b", "2G", "-w", "40"}, {"0x0 1 0 2312-6100", "0xC0 0 5 2412-2462"}, "11g"},
        ModeCase{"half_2g_cck", {"-b", "2G", "-m", "CCK", "-w", "half"}, {"0x0 1 0 2312-6100", "0xA0 0 5 2412-2462"},
                 "11b"},
        ModeCase{"turbo_5g", {"-w", "sturbo", "-s", "20"}, {"0x0 1 0 2312-6100", "0x2150 0 20 5180-5240"}, "11ast"},
        ModeCase{"quarter_5g", {"-w", "5", "-s", "10"}, {"0x0 1 0 2312-6100", "0x8140 0 10 5180-5240"}, "11a"},
        // CCK on 5 GHz is taken as OFDM.
        ModeCase{"cck_5g", {"-m", "CCK"}, {"0x0 1 0 2312-6100", "0x140 0 5 5180-5240"}, "11a"}),
    [](const auto &info) { return std::string(info.param.name); });

// Entry 5480 has no dfs-required line, which counts as not required, so the range is split before
// 5500. The clip pulls 5470-5725 in to 5480-5700, and the second range, having no limits, passes
// unchanged after it.
TEST(Programming, ProductRangesWithLimits) {
  PlannerRoot p;
  p.product(
      "radio.1.master=wifi0\n"
      "radio.1.frequency.1.range=5470-5725\n"
      "radio.1.frequency.1.range-limits=etsi\n"
      "radio.1.frequency.2.range=5745-5825\n"
      "limits.1.table-name=etsi\n"
      "limits.1.table.1.frequency=5480\n"
      "limits.1.table.1.allowed-widths=20\n"
      "limits.1.table.2.frequency=5500\n"
      "limits.1.table.2.allowed-widths=5/10/20/40\n"
      "limits.1.table.2.dfs-required=yes\n"
      "limits.1.table.3.frequency=5700\n"
      "limits.1.table.3.allowed-widths=20\n"
      "limits.1.table.3.dfs-required=yes\n");
  harness::RunResult r = p.run({"-c", "276"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.chanlist(), (Lines{"0x0 1 0 2312-6100", "0x140 0 5 5480-5480", "0x1140 0 5 5500-5700",
                                 "0x140 0 5 5745-5825"}));
  // The driver's channel information is not asked for.
  for (const std::string &line : p.requests()) EXPECT_FALSE(contains(line, "GETCHANINFO")) << line;
}

// The name given with -i selects both the product's radio record and the device that receives the
// list. Checking wifi0 as well shows that the default device was not programmed on the side.
TEST(Programming, OtherRadioDevice) {
  PlannerRoot p;
  p.set_state("interfaces", "ath0 wifi0 wifi1");
  p.product("radio.1.master=wifi0\nradio.2.master=wifi1\nradio.2.frequency.1.range=5745-5765\n");
  harness::RunResult r = p.run({"-c", "840", "-i", "wifi1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.chanlist("wifi1"), (Lines{"0x0 1 0 2312-6100", "0x140 0 5 5745-5765"}));
  EXPECT_EQ(p.state("wifi0.chanlist"), "<none>");
}

// The three failures differ in how far they reach: a refused list ends the run but still restores
// the interface, a refused mode is tolerated, and unreadable flags stop the run before anything is
// changed, as there would be no flags to restore.
TEST(Programming, FailuresOfTheDriver) {
  {
    // The radio device refuses the list: status 1, ath0 comes back up.
    PlannerRoot p;
    p.set_state("wifi0.fail", "SIOCDEVPRIVATE+3");
    harness::RunResult r = p.run({"-c", "840"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "wifi0: Operation not supported")) << r.err;
    EXPECT_EQ(p.state("ath0.ifflags"), "0x1043");
    // The 0 is the value of the mode reset sent before the list; after the refused list the final
    // mode is not set.
    EXPECT_EQ(p.state("ath0.setmode"), "0");
  }
  {
    // Mode requests failing are logged; the run goes on.
    PlannerRoot p;
    p.set_state("ath0.fail", "IEEE80211_IOCTL_SETMODE");
    harness::RunResult r = p.run({"-c", "840"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "ioctl[IEEE80211_IOCTL_SETMODE]: Operation not supported")) << r.err;
    EXPECT_TRUE(contains(r.err, "main:setting mode auto failed on ath0, Operation not supported")) << r.err;
    EXPECT_TRUE(contains(r.err, "main:(MODE) failed on ath0, Operation not supported")) << r.err;
    // Four entries are the delete range and the three ranges the default driver state gives for
    // 840, so the list went out in full despite both mode errors.
    EXPECT_EQ(p.chanlist().size(), 4u);
    EXPECT_EQ(p.state("ath0.ifflags"), "0x1043");
  }
  {
    // ath0's flags cannot be read.
    PlannerRoot p;
    p.set_state("ath0.fail", "SIOCGIFFLAGS");
    harness::RunResult r = p.run({"-c", "840"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(p.state("wifi0.chanlist"), "<none>");
  }
}

// One failing run: the arguments, the product text, changes to the driver state, and the status
// and message expected.
struct StatusCase {
  const char *name;
  std::vector<std::string> args;
  const char *product;                          // null: none
  // A removed key and an empty value are different cases. Without ath0.chaninfo the driver request
  // itself fails and the status is 1; with an empty channel list the request succeeds but yields
  // no range, and the status is 150.
  std::vector<std::pair<std::string, std::string>> state;  // value "-": removed
  int status;
  const char *err;  // a text the standard error holds
};

void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class Statuses : public ::testing::TestWithParam<StatusCase> {};

// The product and state must be in place before the run, because the program reads them once it
// starts. A run that did not exit by itself, for example one killed by a signal, fails at the
// first check, before its status is compared.
TEST_P(Statuses, ExitStatusAndMessage) {
  const StatusCase &c = GetParam();
  PlannerRoot p;
  if (c.product != nullptr) p.product(c.product);
  for (const auto &[key, value] : c.state) {
    if (value == "-")
      p.remove_state(key);
    else
      p.set_state(key, value);
  }
  harness::RunResult r = p.run(c.args);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_TRUE(contains(r.err, c.err)) << r.err;
  // No failing run leaves anything on standard output, a half document least
  // of all; and none of them reached the radio device.
  if (c.status != 0) {
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(p.state("wifi0.chanlist"), "<none>");
}

// Texts far longer than any field they could be copied into.
const std::string kLongName(5000, 'U');
// The cases keep just the pointer from c_str(), so these strings must live as long as the cases
// do. As namespace constants they do; a temporary string inside a case would leave the pointer
// dangling.
const std::string kLongRangeProduct =
    "radio.1.master=wifi0\nradio.1.frequency.1.range=5745-" + std::string(5000, '5') + "\n";
// A lock of 5000 digits is read as -1. That differs from 840, so the run is refused with 255 and
// not left unlocked.
const std::string kLongLockProduct = "product.countrycode=" + std::string(5000, '8') + "\n";

// Programming skips a bad product range and gives status 10 once no range is left, while with -x a
// malformed range gives 6 by itself. In the XML cases a good range 5745-5825 comes first, so items
// exist before the failure and the empty standard output shows that they were held back. In
// invalid_frequency, 5181 leaves 1 both when divided by 5 and by 2, so it meets neither condition.
INSTANTIATE_TEST_SUITE_P(
    Cases, Statuses,
    ::testing::Values(
        StatusCase{"no_country", {}, nullptr, {}, 1, "Countrycode is not valid or not given."},
        StatusCase{"unknown_name", {"-c", "Atlantis"}, nullptr, {}, 1, kUsage},
        StatusCase{"help", {"-h"}, nullptr, {}, 1, kUsage},
        StatusCase{"long_country_text", {"-c", kLongName}, nullptr, {}, 1, kUsage},
        StatusCase{"long_product_range", {"-c", "840"}, kLongRangeProduct.c_str(), {}, 10,
                   "Can't get valid range from product file"},
        StatusCase{"long_product_country", {"-c", "840"}, kLongLockProduct.c_str(), {}, 255,
                   "Invalid 840 country code. Only -1 is allowed."},
        StatusCase{"bad_band", {"-c", "840", "-b", "6G"}, nullptr, {}, 1, kUsage},
        StatusCase{"zero_separation", {"-c", "840", "-s", "0"}, nullptr, {}, 1, kUsage},
        StatusCase{"long_radio_name", {"-c", "840", "-i", "wifi0-and-far-too-long"}, nullptr, {}, 1, kUsage},
        StatusCase{"no_channel_information", {"-c", "840"}, nullptr, {{"ath0.chaninfo", "-"}}, 1,
                   "unable to get channel information"},
        StatusCase{"no_channel_information_xml", {"-x", "-c", "840"}, nullptr, {{"ath0.chaninfo", "-"}}, 1,
                   "ioctl[IEEE80211_IOCTL_GETCHANINFO]: Invalid argument"},
        StatusCase{"no_channels", {"-c", "840"}, nullptr, {{"ath0.chaninfo.840", ""}}, 150,
                   "Does not get valid range for new channels"},
        StatusCase{"product_range_other_band", {"-c", "840"},
                   "radio.1.master=wifi0\nradio.1.frequency.1.range=2412-2462\n", {}, 10,
                   "Can't get valid range from product file"},
        StatusCase{"product_range_malformed", {"-c", "840"},
                   "radio.1.master=wifi0\nradio.1.frequency.1.range=5745..5825\n", {}, 10,
                   "'5745..5825' invalid range given, ignored."},
        StatusCase{"clipped_to_nothing", {"-c", "840"},
                   "radio.1.master=wifi0\nradio.1.frequency.1.range=5745-5825\n"
                   "radio.1.frequency.1.range-limits=t\nlimits.1.table-name=t\n"
                   "limits.1.table.1.frequency=5745\nlimits.1.table.1.allowed-widths=5/10\n",
                   {}, 7, "'5745-5825' is not in valid range with limits"},
        StatusCase{"invalid_frequency", {"-c", "840"},
                   "radio.1.master=wifi0\nradio.1.frequency.1.range=5181-5240\n", {}, 1,
                   "Invalid frequency. Frequency must meet condition: freq % 5 = 0 or freq % 2 = 0"},
        StatusCase{"locked_country", {"-c", "276"}, "product.countrycode=840\n", {}, 255,
                   "Invalid 276 country code. Only 840 is allowed."},
        StatusCase{"locked_country_by_name", {"-c", "DE"}, "product.countrycode=US\n", {}, 255,
                   "Invalid 276 country code. Only 840 is allowed."},
        // The XML ends early: the document is not printed at all.
        StatusCase{"xml_missing_table", {"-x", "-c", "840"},
                   "radio.1.master=wifi0\nradio.1.frequency.1.range=5745-5825\n"
                   "radio.1.frequency.2.range=5470-5725\nradio.1.frequency.2.range-limits=etsi\n",
                   {}, 3, "limits table 'etsi' not found"},
        StatusCase{"xml_empty_table", {"-x", "-c", "840"}, "radio.1.master=wifi0\nradio.1.frequency.1.range=5745-5825\n"
                   "radio.1.frequency.2.range=5470-5725\nradio.1.frequency.2.range-limits=etsi\n"
                   "limits.1.table-name=etsi\n", {}, 4, "has no entries"},
        StatusCase{"xml_entry_without_frequency", {"-x", "-c", "840"},
                   "radio.1.master=wifi0\nradio.1.frequency.1.range=5745-5825\n"
                   "radio.1.frequency.2.range=5470-5725\nradio.1.frequency.2.range-limits=etsi\n"
                   "limits.1.table-name=etsi\nlimits.1.table.1.frequency=5480\nlimits.1.table.2.frequency=\n",
                   {}, 5, "has no frequency"},
        StatusCase{"xml_malformed_range", {"-x", "-c", "840"},
                   "radio.1.master=wifi0\nradio.1.frequency.1.range=5745-5825\n"
                   "radio.1.frequency.2.range=5470-\n", {}, 6, "'5470-' invalid range given, ignored."}),
    [](const auto &info) { return std::string(info.param.name); });

// Frequency 5185 is the telling one: steps of 15 from 5180 would also reach 5195 but would skip
// 5185. The bad value is replaced with a warning and the run still succeeds.
TEST(Separation, OutOfTheSetBecomesFive) {
  PlannerRoot p;
  p.set_state("ath0.chaninfo.840", "5180:0x140 5200:0x140");
  harness::RunResult r = p.run({"-x", "-c", "840", "-s", "15"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "Separator has invalid value. Setting to default 5.")) << r.err;
  EXPECT_TRUE(contains(r.out, "<freq>5185</freq>")) << r.out;
  EXPECT_TRUE(contains(r.out, "<freq>5195</freq>")) << r.out;
}

// For this country the separation is fixed, so the -s 10 on the command line has no effect. The
// frequencies print with one decimal, since a step of 2.5 MHz lands between whole numbers: 4940.0,
// 4942.5, 4945.0.
TEST(Separation, Country842IsTwoAndAHalfMegahertz) {
  PlannerRoot p;
  p.set_state("ath0.chaninfo.842", "4940:0x140 4945:0x140");
  harness::RunResult r = p.run({"-x", "-c", "842", "-s", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "<channels>\n"
            " <channel>\n  <freq>4940.0</freq>\n  <allowed-widths>5/10/20/40</allowed-widths>\n"
            "  <max-txpower>23/23/23/23</max-txpower>\n  <max-eirp></max-eirp>\n </channel>\n"
            " <channel>\n  <freq>4942.5</freq>\n  <allowed-widths>5/10/20/40</allowed-widths>\n"
            "  <max-txpower>23/23/23/23</max-txpower>\n  <max-eirp></max-eirp>\n </channel>\n"
            " <channel>\n  <freq>4945.0</freq>\n  <allowed-widths>5/10/20/40</allowed-widths>\n"
            "  <max-txpower>23/23/23/23</max-txpower>\n  <max-eirp></max-eirp>\n </channel>\n"
            "</channels>\n");
  // Programmed with the separation 25 (tenths of MHz).
  r = p.run({"-c", "PS"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The list keeps its ends in whole MHz even here; the separation alone is in tenths.
  EXPECT_EQ(p.chanlist(), (Lines{"0x0 1 0 2312-6100", "0x140 0 25 4940-4945"}));
}

// The highest level, 100 mW, is 10 * log10(100) = 20 dBm, and the product's offset of -2 makes it
// 18. That figure also fills the max-txpower the 5500 entry lacks. Items follow the order of the
// product's ranges and not of frequency, so 5745 and 5750 come before 5500.
TEST(Xml, ProductLimitsTableAndPower) {
  PlannerRoot p;
  p.set_state("ath0.txpower-unit", "mwatt");
  p.set_state("ath0.txpower-levels", "10 50 100");  // 100 mW: 20 dBm
  p.product(
      "radio.1.master=wifi0\nradio.1.txpower-offset=-2\n"
      "radio.1.frequency.1.range=5745-5750\n"
      "radio.1.frequency.2.range=5470-5725\nradio.1.frequency.2.range-limits=etsi\n"
      "limits.1.table-name=etsi\nlimits.1.table.1.frequency=5500\nlimits.1.table.1.allowed-widths=20\n"
      "limits.1.table.1.max-eirp=30\n");
  harness::RunResult r = p.run({"-x", "-c", "276"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "<channels>\n"
            " <channel>\n  <freq>5745</freq>\n  <allowed-widths>5/10/20/40</allowed-widths>\n"
            "  <max-txpower>18/18/18/18</max-txpower>\n  <max-eirp></max-eirp>\n </channel>\n"
            " <channel>\n  <freq>5750</freq>\n  <allowed-widths>5/10/20/40</allowed-widths>\n"
            "  <max-txpower>18/18/18/18</max-txpower>\n  <max-eirp></max-eirp>\n </channel>\n"
            " <channel>\n  <freq>5500</freq>\n  <allowed-widths>20</allowed-widths>\n"
            "  <max-eirp>30</max-eirp>\n  <max-txpower>18/18/18/18</max-txpower>\n </channel>\n"
            "</channels>\n");
}

// The merged range 2412-2462 is walked in steps of 20, and 2472 would pass its end, so three items
// remain. CCK allows a single width, hence one power value where OFDM prints several.
TEST(Xml, DriverRangesByBand) {
  PlannerRoot p;
  p.set_state("ath0.chaninfo", kDualBand);
  harness::RunResult r = p.run({"-x", "-c", "840", "-b", "2G", "-m", "CCK", "-s", "20"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "<channels>\n"
            " <channel>\n  <freq>2412</freq>\n  <allowed-widths>20</allowed-widths>\n"
            "  <max-txpower>23</max-txpower>\n  <max-eirp></max-eirp>\n </channel>\n"
            " <channel>\n  <freq>2432</freq>\n  <allowed-widths>20</allowed-widths>\n"
            "  <max-txpower>23</max-txpower>\n  <max-eirp></max-eirp>\n </channel>\n"
            " <channel>\n  <freq>2452</freq>\n  <allowed-widths>20</allowed-widths>\n"
            "  <max-txpower>23</max-txpower>\n  <max-eirp></max-eirp>\n </channel>\n"
            "</channels>\n");
  // Printing XML must leave the radio device without a new list.
  EXPECT_EQ(p.state("wifi0.chanlist"), "<none>");
}

// A country is listed when its channels give something for the chosen band and modulation. On the
// default 5 GHz band that drops 276, which has 2.4 GHz channels alone, and 392, which has none. On
// 2.4 GHz with CCK just 276 remains, through its channel 2412 with flags 0xA0.
TEST(CountryList, CountriesWithChannels) {
  PlannerRoot p;
  p.set_state("ath0.chaninfo.276", "2412:0xA0 2437:0xC0");  // 2.4 GHz only
  p.set_state("ath0.chaninfo.392", "");                      // none at all
  harness::RunResult r = p.run({"-l"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "36 AU Australia\n124 CA Canada\n826 GB United Kingdom\n840 US United States\n"
            "842 PS United States public safety\n");
  r = p.run({"-l", "-b", "2G", "-m", "CCK"});
  EXPECT_EQ(r.out, "276 DE Germany\n");
  // On 5 GHz CCK counts as OFDM.
  r = p.run({"-l", "-m", "CCK", "-c", "us"});
  // With -c the listing narrows to that one country, and a lower-case name is accepted.
  EXPECT_EQ(r.out, "840 US United States\n");
}

// Asking for 276 under a lock of 840 is an error when programming, with status 255, but here the
// locked country takes its place and the run succeeds. The second run gives the same line without
// any -c.
TEST(CountryList, LockedProductListsItsOwnCountry) {
  PlannerRoot p;
  p.product("product.countrycode=840\n");
  harness::RunResult r = p.run({"-l", "-c", "276"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "840 US United States\n");
  r = p.run({"-l"});
  EXPECT_EQ(r.out, "840 US United States\n");
}

// Country names depend on the regdomain program in the root. Without it a listing is empty yet
// succeeds, whereas a name given with -c cannot be resolved and ends the run with status 1.
TEST(CountryList, RegdomainMissingListsNothing) {
  PlannerRoot p;
  ::unlink((p.root() / "/sbin/regdomain").c_str());
  harness::RunResult r = p.run({"-l"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = p.run({"-c", "US"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "Countrycode is not valid or not given.")) << r.err;
}

// The mark - stands for a name that must be refused: Germany is, while the codes DE and DEU are
// known. The text 0x348 would be 840 in hex, but it is not read as hex and reaches the driver as
// 0.
TEST(CountryNames, ResolvedThroughTheTable) {
  const std::pair<const char *, const char *> cases[] = {
      {"US", "840"}, {"us", "840"}, {"USA", "840"}, {"Germany", "-"}, {"DEU", "276"}, {"0x348", "0"}, {"276", "276"}};
  for (const auto &[text, code] : cases) {
    PlannerRoot p;
    // Set without a country suffix, so it answers for whichever code the program sends; even code
    // 0 gets a channel and the run can succeed.
    p.set_state("ath0.chaninfo", "5180:0x140");
    harness::RunResult r = p.run({"-x", "-c", text});
    if (std::string(code) == "-") {
      EXPECT_EQ(r.status, 1) << text;
      continue;
    }
    EXPECT_EQ(r.status, 0) << text << r.err;
    Lines reqs = p.requests();
    ASSERT_FALSE(reqs.empty());
    // With -x nothing is programmed afterwards, so the last request is the channel query, and the
    // code in it shows how the name was resolved.
    EXPECT_EQ(reqs.back(), std::string("ath0 IEEE80211_IOCTL_GETCHANINFO ") + code) << text;
  }
}

// The code 276, refused under a product lock of 840, is accepted when there is no product text,
// and the full list of four entries goes out.
TEST(CountryLock, NoProductNoLock) {
  PlannerRoot p;
  harness::RunResult r = p.run({"-c", "276"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(p.chanlist().size(), 4u);
}

}  // namespace
