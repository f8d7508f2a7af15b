// The radio plug-in as the configuration manager loads it: its record and
// exports, the script it writes for a configuration (read back block by
// block) and the driver files.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/plugin_module.h"
#include "plugin.h"
#include "radio_test_util.h"

namespace {

using radio_test::Block;
using Blocks = std::vector<Block>;

std::string q(const std::string &s) { return radio_test::quote(s); }

// The blocks of a radio that has only a status and an interface name.
Blocks defaults(const std::string &dev, const std::string &wlandev, const std::string &wifi,
                const std::string &planner = "wifi0") {
  // The order is that of the script: set_mode comes first because it creates the interface that
  // the later commands name. The device appears in three parameters since each use has its own
  // source: wlandev is the parent or, without one, the positional name; wifi is always positional;
  // planner is the parent or else wifi0.
  return {
      {"set_mode", "/sbin/wlanconfig " + q(dev) + " create wlandev " + q(wlandev) + " wlanmode ap"},
      {"radio_chanattr", "/sbin/chanplan -i " + q(planner) + " -c \"US\" -b 5G -m OFDM"},
      {"set_channel", "/sbin/iwconfig " + q(dev) + " channel \"0\""},
      {"set_rate", "iwconfig " + q(dev) + " rate auto"},
      {"set_frag", "/sbin/iwconfig " + q(dev) + " frag \"off\""},
      {"set_rts", "/sbin/iwconfig " + q(dev) + " rts \"off\""},
      {"set_txpower", "/sbin/iwconfig " + q(dev) + " txpower \"auto\""},
      {"set_rxantenna", "echo 1 > \"/proc/sys/dev/" + wifi + "/rxantenna\""},
      {"set_diversity", "echo 1 > \"/proc/sys/dev/" + wifi + "/diversity\""},
      {"set_txantenna", "echo 0 > \"/proc/sys/dev/" + wifi + "/txantenna\""},
  };
}

// Both blocks carry the same label, and the interface is taken down before it is destroyed.
Blocks down(const std::string &dev) {
  return {{"radio_down", "/sbin/ifconfig " + q(dev) + " down"}, {"radio_down", "/sbin/wlanconfig " + q(dev) + " destroy"}};
}

Blocks join(std::initializer_list<Blocks> parts) {
  Blocks out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The blocks with the first one of a label replaced.
Blocks with(Blocks b, const std::string &label, const std::string &command) {
  // The argument is a copy, so one base list can serve many cases. Only the first match changes; a
  // label that is not found is reported as a failure, so a misspelt one cannot leave the
  // expectation silently unchanged.
  for (auto &blk : b)
    if (blk.first == label) {
      blk.second = command;
      return b;
    }
  ADD_FAILURE() << "no block " << label;
  return b;
}

// The blocks with more blocks inserted after the first one of a label.
Blocks after(Blocks b, const std::string &label, const Blocks &more) {
  // The insert may move the vector's storage, so the function returns at once and does not go on
  // looping. The + 1 places the new blocks behind the match, keeping their own order.
  for (size_t i = 0; i < b.size(); ++i)
    if (b[i].first == label) {
      b.insert(b.begin() + static_cast<long>(i) + 1, more.begin(), more.end());
      return b;
    }
  ADD_FAILURE() << "no block " << label;
  return b;
}

// The expected command lists all 32 bytes of a channel bitmap, and those not given stay 0. Channel
// c is bit (c - 1) % 8 of byte (c - 1) / 8: channel 36 is bit 3 of byte 4 (8) and channel 40 is
// bit 7 of the same byte (128), together 136.
std::string chanlist(const std::string &dev, const std::vector<std::pair<int, int>> &bytes) {
  int map[32] = {};
  for (auto [i, v] : bytes) map[i] = v;
  std::string s = "/sbin/iwpriv " + q(dev) + " setchanlist";
  for (int v : map) s += " " + std::to_string(v);
  return s;
}

std::string show(const Blocks &b) {
  std::ostringstream o;
  for (const auto &[label, cmd] : b) o << "  " << label << ": " << cmd << "\n";
  return o.str();
}

// ------------------------------------------------------------ the record

TEST(RadioRecord, IsTheRadioPluginAndExportsOnlyGetPlugin) {
  const std::string module = harness::built("radio.so");
  void *handle = nullptr;
  const plugin_record *r = harness::open_plugin(module, &handle);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "radio");
  EXPECT_STREQ(r->description, "The physical radio(wireless) devices configuration plugin");
  EXPECT_EQ(r->priority, 20u);
  EXPECT_EQ(r->flags, 4u);
  ASSERT_NE(r->init, nullptr);
  ASSERT_NE(r->run, nullptr);
  // init must succeed with a context that holds only a null pointer, so it cannot depend on a
  // configuration being there.
  plugin_context ctx{nullptr};
  EXPECT_EQ(r->init(&ctx), 0);
  // The record lives in the loaded module, so r must not be used after this call. The symbol check
  // below reads the file by its path and needs no handle.
  dlclose(handle);

  // Comparing the whole set catches an additional export as well as a missing one. The part after
  // @@ is the symbol's default version, so a changed version fails too.
  EXPECT_EQ(harness::exported_symbols(module), std::set<std::string>{"get_plugin@@K731_1_0"});
}

// ------------------------------------------------------------ the script

struct ScriptCase {
  // The name becomes the last part of the test's name, so it must be unique and hold only letters,
  // digits and underscores.
  std::string name;
  std::string config;
  // The expected blocks of plugin_start and plugin_stop are kept apart because the two walk the
  // radios by different rules: start looks at the status, stop does not.
  Blocks start;
  Blocks stop;
};

// googletest finds this overload through the argument's namespace and prints the short name in
// place of the whole configuration and its block lists.
void PrintTo(const ScriptCase &c, std::ostream *os) { *os << c.name; }

std::vector<ScriptCase> script_cases() {
  const std::string r1 = "radio.1.status=enabled\nradio.1.devname=ath0\n";
  // Most cases below append keys to r1 and state their result as a change to this list, so an
  // unwanted effect on any other block shows up as well.
  const Blocks base = defaults("ath0", "wifi0", "wifi0");
  std::vector<ScriptCase> c;
  c.push_back({"NoRadios", "system.name=x\n", {}, {}});
  c.push_back({"OneRadioWithDefaults", r1, base, down("ath0")});
  // The positional device counts from wifi0, so the second radio gets wifi1 for its interface and
  // antenna entries. The planner does not follow the position: without a parent it gets wifi0 for
  // both radios.
  c.push_back({"TwoRadiosWithoutParentAreWifi0AndWifi1",
               r1 + "radio.2.status=enabled\nradio.2.devname=ath1\n",
               join({base, defaults("ath1", "wifi1", "wifi1")}),
               join({down("ath0"), down("ath1")})});
  // Radio 1 is skipped by start and does not use up a position, so radio 2 becomes wifi0. Stop
  // ignores the status and takes both interfaces down.
  c.push_back({"DisabledRadioDoesNotCountButIsTakenDown",
               "radio.1.status=disabled\nradio.1.devname=ath0\nradio.2.status=enabled\nradio.2.devname=ath1\n",
               defaults("ath1", "wifi0", "wifi0"),
               join({down("ath0"), down("ath1")})});
  // A script line is written whatever the status, as radio 3 shows, and does not advance the
  // position, so ath1 still gets wifi0. Stop handles ath0 in the usual way; radio 3 has no devname
  // and adds nothing there.
  c.push_back({"ScriptReplacesTheRadioAndDoesNotCount",
               "radio.1.status=enabled\nradio.1.devname=ath0\nradio.1.script=/sbin/custom-radio --fast\n"
               "radio.2.status=enabled\nradio.2.devname=ath1\n"
               "radio.3.status=disabled\nradio.3.script=echo hi\n",
               join({{{"extra_radio_cmd", "/sbin/custom-radio --fast"}}, defaults("ath1", "wifi0", "wifi0"),
                     {{"extra_radio_cmd", "echo hi"}}}),
               join({down("ath0"), down("ath1")})});
  // An empty devname stops both walks and does not just skip its radio: radio 3 is enabled and
  // named, yet it appears in neither start nor stop.
  c.push_back({"EmptyDevnameEndsTheWalk",
               r1 + "radio.2.status=enabled\nradio.2.devname=\nradio.3.status=enabled\nradio.3.devname=ath2\n",
               base, down("ath0")});
  // A missing status is not taken as enabled for a radio, so start leaves ath1 out, while stop,
  // which needs only the devname, includes it.
  c.push_back({"RadioWithoutStatusKeyIsNotWalked",
               r1 + "radio.2.devname=ath1\n", base, join({down("ath0"), down("ath1")})});
  // Only 36 and 40 reach the map: entry 3 is disabled, and 0 and 300 are outside the range 1 to
  // 255. An entry without a status counts as enabled. The configured channel and frequency both
  // give way to channel 0.
  c.push_back({"AutochannelSetsTheChannelMap",
               r1 + "radio.1.autochannel.status=enabled\n"
                    "radio.1.autochannel.1.channel=36\nradio.1.autochannel.2.channel=40\n"
                    "radio.1.autochannel.3.channel=44\nradio.1.autochannel.3.status=disabled\n"
                    "radio.1.autochannel.4.channel=0\nradio.1.autochannel.5.channel=300\n"
                    "radio.1.channel=36\nradio.1.frequency=5180\n",
               after(with(base, "set_channel", "/sbin/iwconfig \"ath0\" channel 0"), "radio_chanattr",
                     {{"set_chan_list", chanlist("ath0", {{4, 136}})}}),
               down("ath0")});
  // These are the ends of the range: channel 1 is bit 0 of byte 0 (1), and channel 255 is bit 6 of
  // byte 31 (64). The value "on" also counts as enabled.
  c.push_back({"AutochannelFirstAndLastChannel",
               r1 + "radio.1.autochannel.status=on\nradio.1.autochannel.1.channel=1\n"
                    "radio.1.autochannel.2.channel=255\nradio.1.autochannel.2.status=enabled\n",
               after(with(base, "set_channel", "/sbin/iwconfig \"ath0\" channel 0"), "radio_chanattr",
                     {{"set_chan_list", chanlist("ath0", {{0, 1}, {31, 64}})}}),
               down("ath0")});
  // With no channel left no list is written at all, not one of 32 zeros, but the radio is still
  // set to channel 0.
  c.push_back({"AutochannelWithoutEnabledChannelWritesNoList",
               r1 + "radio.1.autochannel.status=enabled\nradio.1.autochannel.1.channel=36\n"
                    "radio.1.autochannel.1.status=disabled\n",
               with(base, "set_channel", "/sbin/iwconfig \"ath0\" channel 0"), down("ath0")});
  // In managed mode the configured list is not written, and channel=40 is ignored in favour of 0.
  // This 0 is a fixed word of the command, hence without the quotes that a configured or default
  // channel value carries.
  c.push_back({"AutochannelInStationModeIsChannel0",
               r1 + "radio.1.mode=managed\nradio.1.autochannel.status=enabled\nradio.1.autochannel.1.channel=36\n"
                    "radio.1.channel=40\n",
               with(with(base, "set_mode", "/sbin/wlanconfig \"ath0\" create wlandev \"wifi0\" wlanmode sta"),
                    "set_channel", "/sbin/iwconfig \"ath0\" channel 0"),
               down("ath0")});
  // A frequency takes precedence over the channel. The six zeros stand outside the quotes, and the
  // shell joins both parts into one argument: 5745 MHz becomes 5745000000 Hz.
  c.push_back({"FrequencyInAccessPointModeIsInHertz", r1 + "radio.1.frequency=5745\nradio.1.channel=149\n",
               with(base, "set_channel", "/sbin/iwconfig \"ath0\" freq \"5745\"000000"), down("ath0")});
  // The mode is compared without regard to case, and in managed mode the frequency is written as 0
  // whatever value was configured.
  c.push_back({"FrequencyInStationModeIs0", r1 + "radio.1.mode=Managed\nradio.1.frequency=5745\n",
               with(with(base, "set_mode", "/sbin/wlanconfig \"ath0\" create wlandev \"wifi0\" wlanmode sta"),
                    "set_channel", "/sbin/iwconfig \"ath0\" freq 0"),
               down("ath0")});
  // The word "sta" creates a station interface just as "managed" does, but only "managed" forces
  // the channel to 0, so channel 11 is kept here.
  c.push_back({"StaModeIsNotStationForTheChannel", r1 + "radio.1.mode=sta\nradio.1.channel=11\n",
               with(with(base, "set_mode", "/sbin/wlanconfig \"ath0\" create wlandev \"wifi0\" wlanmode sta"),
                    "set_channel", "/sbin/iwconfig \"ath0\" channel \"11\""),
               down("ath0")});
  c.push_back({"MasterInAnyCaseIsAnAccessPoint", r1 + "radio.1.mode=MASTER\n", base, down("ath0")});
  // Entry 3 is the first that is not disabled and whose channel equals 149 exactly. Entry 1 is
  // disabled, 1490 merely begins with the same digits, and entry 4 comes too late. The chosen
  // entry supplies both the frequency and the planner's width, although neither radio.1.frequency
  // nor chanwidth is set.
  c.push_back({"ChannelAttributesGiveFrequencyAndWidth",
               r1 + "radio.1.channel=149\n"
                    "radio.1.chanattr.1.channel=149\nradio.1.chanattr.1.status=disabled\n"
                    "radio.1.chanattr.1.freq=1\nradio.1.chanattr.1.bw=quarter\n"
                    "radio.1.chanattr.2.channel=1490\nradio.1.chanattr.2.freq=2\n"
                    "radio.1.chanattr.3.channel=149\nradio.1.chanattr.3.freq=5745\nradio.1.chanattr.3.bw=half\n"
                    "radio.1.chanattr.4.channel=149\nradio.1.chanattr.4.freq=999\n",
               with(with(base, "radio_chanattr", "/sbin/chanplan -i \"wifi0\" -c \"US\" -b 5G -m OFDM -w half"),
                    "set_channel", "/sbin/iwconfig \"ath0\" freq \"5745\"000000"),
               down("ath0")});
  // The parent reaches wlanconfig, the planner and the timing entries, whereas the antenna entries
  // keep the positional wifi0. An acktimeout that is no number becomes 48. The dfs command carries
  // the label set_ani, and the commands that write the timing and ani entries end in a newline of
  // their own, which the comparison includes.
  c.push_back({"ParentNamesTheDeviceButNotTheAntennaEntries",
               r1 + "radio.1.parent=wifi1\nradio.1.acktimeout=abc\nradio.1.ctstimeout=30\nradio.1.slottime=20\n"
                    "radio.1.turbo=enabled\nradio.1.ani=disabled\nradio.1.dfs=true\nradio.countrycode=DE\n",
               join({with(with(defaults("ath0", "wifi1", "wifi0", "wifi1"), "radio_chanattr",
                               "/sbin/chanplan -i \"wifi1\" -c \"DE\" -b 5G -m OFDM"),
                          "set_mode", "/sbin/wlanconfig \"ath0\" create wlandev \"wifi1\" wlanmode ap"),
                     {{"set_acktimeout", "echo 48 > /proc/sys/dev/\"wifi1\"/acktimeout\n"},
                      {"set_ctstimeout", "echo 30 > /proc/sys/dev/\"wifi1\"/ctstimeout\n"},
                      {"set_slottime", "echo 20 > /proc/sys/dev/\"wifi1\"/slottime\n"},
                      {"set_turbo", "iwpriv \"ath0\" turbo 1"},
                      {"set_ani", "echo 0 > /proc/sys/dev/\"wifi1\"/ani\n"},
                      {"set_ani", "iwpriv \"ath0\" dfs 1"}}}),
               down("ath0")});
  // "wifi0123456789abcdef" is cut after 15 characters, the longest name a Linux interface can
  // have, which gives "wifi0123456789a". Only the device name is cut; the planner gets the parent
  // in full.
  c.push_back({"LongParentIsCutForTheDevice", r1 + "radio.1.parent=wifi0123456789abcdef\n",
               with(with(base, "set_mode", "/sbin/wlanconfig \"ath0\" create wlandev \"wifi0123456789a\" wlanmode ap"),
                    "radio_chanattr", "/sbin/chanplan -i \"wifi0123456789abcdef\" -c \"US\" -b 5G -m OFDM"),
               down("ath0")});
  // All vx blocks come after the defaults and before set_ani. A datarate of 0 writes no block. The
  // ffmaxlen write shares the label set_vx_ackrate, and 3030 is the largest value that is written.
  // The bgscan command has ath0 as a fixed, unquoted word.
  c.push_back({"RadioLinkMode",
               r1 + "radio.1.vx.status=enabled\nradio.1.vx.debug=enabled\nradio.1.vx.txqlenmax=100\n"
                    "radio.1.vx.datarate=0\nradio.1.vx.ackrate=7\nradio.1.vx.ffmaxlen=3030\n"
                    "radio.1.vx.aggregation=4\nradio.1.ani=enabled\n",
               join({base,
                     {{"enable_vexlinq", "echo 1 > /proc/sys/dev/\"wifi0\"/vexlinq"},
                      {"disable_bgscan", "iwpriv ath0 bgscan 0"},
                      {"enable_vx_debug", "echo 1 > /proc/sys/dev/\"wifi0\"/vx_debug"},
                      {"set_vx_txqlenmax", "echo 100 > /proc/sys/dev/\"wifi0\"/vx_txqlenmax"},
                      {"set_vx_ackrate", "echo 7 > /proc/sys/dev/\"wifi0\"/vx_ackrate"},
                      {"set_vx_ackrate", "echo 3030 > /proc/sys/dev/\"wifi0\"/ffmaxlen"},
                      {"set_vx_maxaggregation", "echo 4 > /proc/sys/dev/\"wifi0\"/vx_maxaggregation"},
                      {"set_ani", "echo 1 > /proc/sys/dev/\"wifi0\"/ani\n"}}}),
               down("ath0")});
  // At 3031, one above the limit, the block is left out and the value is not lowered to 3030; the
  // rest of the vx setup is still written.
  c.push_back({"RadioLinkFfmaxlenAbove3030IsNotWritten",
               r1 + "radio.1.vx.status=enabled\nradio.1.vx.ffmaxlen=3031\n",
               join({base,
                     {{"enable_vexlinq", "echo 1 > /proc/sys/dev/\"wifi0\"/vexlinq"},
                      {"disable_bgscan", "iwpriv ath0 bgscan 0"}}}),
               down("ath0")});
  // Without a rate.auto key the word auto is added, so the configured maximum is an upper limit
  // and not a fixed rate.
  c.push_back({"RateMaximumWithAuto", r1 + "radio.1.rate.max=54M\n",
               with(base, "set_rate", "iwconfig \"ath0\" rate \"54M\" auto"), down("ath0")});
  c.push_back({"RateMaximumWithoutAuto", r1 + "radio.1.rate.max=54M\nradio.1.rate.auto=false\n",
               with(base, "set_rate", "iwconfig \"ath0\" rate \"54M\""), down("ath0")});
  // An empty maximum counts as none, and the rate falls back to auto even though rate.auto is
  // false.
  c.push_back({"RateWithoutMaximumIsAuto", r1 + "radio.1.rate.max=\nradio.1.rate.auto=false\n", base, down("ath0")});
  // Switching off transmit diversity is what lets tx_antenna through: the entry gets 3, not the 0
  // written while diversity is on. Receive diversity only changes its own entry, since the receive
  // antenna is written either way.
  c.push_back({"ThresholdsPowerAndAntennas",
               r1 + "radio.1.frag=2346\nradio.1.rts=512\nradio.1.txpower=20\nradio.1.rx_antenna=2\n"
                    "radio.1.rx_antenna_diversity=disabled\nradio.1.tx_antenna_diversity=disabled\n"
                    "radio.1.tx_antenna=3\n",
               with(with(with(with(with(with(base, "set_frag", "/sbin/iwconfig \"ath0\" frag \"2346\""), "set_rts",
                                        "/sbin/iwconfig \"ath0\" rts \"512\""),
                                   "set_txpower", "/sbin/iwconfig \"ath0\" txpower \"20\""),
                              "set_rxantenna", "echo 2 > \"/proc/sys/dev/wifi0/rxantenna\""),
                         "set_diversity", "echo 0 > \"/proc/sys/dev/wifi0/diversity\""),
                    "set_txantenna", "echo 3 > \"/proc/sys/dev/wifi0/txantenna\""),
               down("ath0")});
  // The expected commands are spelled out, not built with q(), so the start blocks check the
  // escaping without the helper. Inside double quotes the shell still interprets dollar signs,
  // backquotes, double quotes and backslashes, so each gets a backslash in front. The antenna
  // blocks name no interface and stay as defaults() made them.
  c.push_back({"ValuesAreQuoted",
               "radio.1.status=enabled\nradio.1.devname=a$b\"c\nradio.1.channel=`x`\nradio.countrycode=U\\S\n",
               with(with(with(with(with(with(with(defaults("a$b\"c", "wifi0", "wifi0"), "set_channel",
                                                  "/sbin/iwconfig \"a\\$b\\\"c\" channel \"\\`x\\`\""),
                                             "radio_chanattr", "/sbin/chanplan -i \"wifi0\" -c \"U\\\\S\" -b 5G -m OFDM"),
                                        "set_mode", "/sbin/wlanconfig \"a\\$b\\\"c\" create wlandev \"wifi0\" wlanmode ap"),
                                   "set_rate", "iwconfig \"a\\$b\\\"c\" rate auto"),
                              "set_frag", "/sbin/iwconfig \"a\\$b\\\"c\" frag \"off\""),
                         "set_rts", "/sbin/iwconfig \"a\\$b\\\"c\" rts \"off\""),
                    "set_txpower", "/sbin/iwconfig \"a\\$b\\\"c\" txpower \"auto\""),
               down("a$b\"c")});
  return c;
}

class RadioScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(RadioScript, WritesTheBlocksInOrder) {
  const ScriptCase &c = GetParam();
  harness::StagedRoot root;
  ASSERT_EQ(radio_test::run_plugin(root, c.config), 0);
  radio_test::Script s = radio_test::parse_script(root.read("/etc/sysinit/radio.conf"));
  // A script that does not parse would give meaningless block lists, so the test stops here before
  // comparing them.
  ASSERT_TRUE(s.well_formed);
  EXPECT_EQ(s.start, c.start) << "plugin_start:\n" << show(s.start) << "expected:\n" << show(c.start);
  EXPECT_EQ(s.stop, c.stop) << "plugin_stop:\n" << show(s.stop) << "expected:\n" << show(c.stop);
}

// The generator function puts the case's own name into the test name in place of a running index.
INSTANTIATE_TEST_SUITE_P(Cases, RadioScript, ::testing::ValuesIn(script_cases()),
                         [](const auto &info) { return info.param.name; });

// The channel planner's options for band, modulation and width. The planner
// takes only exact lower-case width words, so a width configured in another
// case is passed in the planner's own spelling.
struct PlannerCase {
  // These configuration lines are appended to a radio that has just a status and a devname, so
  // each must end in a newline.
  const char *keys;
  // This is the text expected right after the country code. It begins with a blank and ends the
  // command, so an unexpected additional option fails the comparison.
  const char *options;
};

void PrintTo(const PlannerCase &c, std::ostream *os) { *os << c.options; }

class RadioPlanner : public ::testing::TestWithParam<PlannerCase> {};

TEST_P(RadioPlanner, Options) {
  harness::StagedRoot root;
  ASSERT_EQ(radio_test::run_plugin(root, std::string("radio.1.status=enabled\nradio.1.devname=ath0\n") +
                                             GetParam().keys),
            0);
  radio_test::Script s = radio_test::parse_script(root.read("/etc/sysinit/radio.conf"));
  ASSERT_TRUE(s.well_formed);
  // Block 1 is read below, so the size is asserted first; a shorter list would make the access
  // undefined. It is the planner's block because set_mode is written before it.
  ASSERT_GE(s.start.size(), 2u);
  EXPECT_EQ(s.start[1], Block("radio_chanattr", std::string("/sbin/chanplan -i \"wifi0\" -c \"US\"") +
                                                    GetParam().options));
}

// Only g and b select the 2G band, and b alone selects CCK; unknown modes such as "pureg" fall
// back to 5G and OFDM. The mode ast implies the width sturbo, but a configured chanwidth takes its
// place: with "full" no -w is passed. Nor is one passed for a width the planner has no word for,
// such as 40.
INSTANTIATE_TEST_SUITE_P(
    Modes, RadioPlanner,
    ::testing::Values(PlannerCase{"radio.1.ieee_mode=g\nradio.1.chanwidth=half\n", " -b 2G -m OFDM -w half"},
                      PlannerCase{"radio.1.ieee_mode=ast\n", " -b 5G -m OFDM -w sturbo"},
                      PlannerCase{"radio.1.ieee_mode=AST\nradio.1.chanwidth=full\n", " -b 5G -m OFDM"},
                      PlannerCase{"radio.1.ieee_mode=a\nradio.1.chanwidth=quarter\n", " -b 5G -m OFDM -w quarter"},
                      PlannerCase{"radio.1.ieee_mode=B\n", " -b 2G -m CCK"},
                      PlannerCase{"radio.1.ieee_mode=G\nradio.1.chanwidth=HALF\n", " -b 2G -m OFDM -w half"},
                      PlannerCase{"radio.1.ieee_mode=a\nradio.1.chanwidth=Quarter\n", " -b 5G -m OFDM -w quarter"},
                      PlannerCase{"radio.1.ieee_mode=a\nradio.1.chanwidth=STurbo\n", " -b 5G -m OFDM -w sturbo"},
                      PlannerCase{"radio.1.ieee_mode=a\nradio.1.chanwidth=40\n", " -b 5G -m OFDM"},
                      PlannerCase{"radio.1.ieee_mode=pureg\n", " -b 5G -m OFDM"},
                      PlannerCase{"radio.1.ieee_mode=auto\nradio.1.chanwidth=\n", " -b 5G -m OFDM"},
                      PlannerCase{"", " -b 5G -m OFDM"}));

TEST(RadioScriptText, BlockFormatIsExact) {
  harness::StagedRoot root;
  ASSERT_EQ(radio_test::run_plugin(root, "radio.1.status=enabled\nradio.1.devname=ath0\n"), 0);
  const std::string text = root.read("/etc/sysinit/radio.conf");
  const std::string head =
            "plugin_start() {\n"
            "\t$debug \"Run once 'set_mode'\"\n"
            "\t$debug \"/sbin/wlanconfig \\\"ath0\\\" create wlandev \\\"wifi0\\\" wlanmode ap\"\n"
            "\t/sbin/wlanconfig \"ath0\" create wlandev \"wifi0\" wlanmode ap\n"
            "\tif [ $? -eq 0 ]; then\n"
            "\t\t$debug \"'set_mode' done.\"\n"
            "\telse\n"
            "\t\t$debug \"'set_mode' failed.\"\n"
            "\tfi\n"
            "\t$debug \"Run once 'radio_chanattr'\"\n"
            "\t$debug \"/sbin/chanplan -i \\\"wifi0\\\" -c \\\"US\\\" -b 5G -m OFDM\"\n"
            "\t/sbin/chanplan -i \"wifi0\" -c \"US\" -b 5G -m OFDM\n";
  // The head holds one complete block and the start of the next, up to its command. The command
  // occurs twice: in the $debug line its quotes are escaped because it stands inside another
  // quoted string, and below that it is run as it is.
  EXPECT_EQ(text.substr(0, head.size()), head);
  // The last nine characters close plugin_stop. The final true gives the function status 0 even
  // when the command before it failed.
  EXPECT_EQ(text.substr(text.size() - 9), "\n\ttrue\n}\n") << text;
  struct stat st;
  ASSERT_EQ(stat((root / "/etc/sysinit/radio.conf").c_str(), &st), 0);
  // The mask removes the file type but keeps the setuid, setgid and sticky bits, so the script
  // must have exactly read and execute permission for its owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0500u);
}

// ------------------------------------------------------------ the driver files

struct DriverCase {
  const char *name;
  const char *config;
  // This and the two fields below hold the complete expected contents of the three files, so a
  // line too many fails as well as a missing one. An empty string means that the file exists but
  // is empty.
  const char *atheros;
  const char *intersil;
  const char *modprobe;
};

void PrintTo(const DriverCase &c, std::ostream *os) { *os << c.name; }

class RadioDriverFiles : public ::testing::TestWithParam<DriverCase> {};

TEST_P(RadioDriverFiles, Contents) {
  const DriverCase &c = GetParam();
  harness::StagedRoot root;
  ASSERT_EQ(radio_test::run_plugin(root, c.config), 0);
  EXPECT_EQ(root.read("/etc/atheros.conf"), c.atheros);
  EXPECT_EQ(root.read("/etc/intersil.conf"), c.intersil);
  EXPECT_EQ(root.read("/etc/modprobe.d/atheros"), c.modprobe);
  // The contents alone do not show that an empty file was created, so stat is asserted for each
  // file; all three get the same mode as the script.
  for (const char *f : {"/etc/atheros.conf", "/etc/intersil.conf", "/etc/modprobe.d/atheros"}) {
    struct stat st;
    ASSERT_EQ(stat((root / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 07777, 0500u) << f;
  }
}

// The macro expands to three initializers separated by commas, filling the atheros, intersil and
// modprobe members of a DriverCase at once.
#define US_FILES "countrycode=840\n", "devname=ath0\ncountrycode=US\n", "options ath_pci autocreate=none countrycode=840\n"

// Each spelling of a country leads to the same table row: the atheros and modprobe files get its
// number, the intersil file its two letters. No key at all gives 840, whereas an unknown code
// drops the country from all three files. A literal 0 is still written as a number but has no
// letters. The switches behave differently: a missing one writes nothing, while one that cannot be
// parsed writes its default, such as outdoor=0, xchanmode=1 or regdomain=48.
INSTANTIATE_TEST_SUITE_P(
    Countries, RadioDriverFiles,
    ::testing::Values(
        DriverCase{"NoRadioKeys", "", US_FILES},
        DriverCase{"Numeric840", "radio.countrycode=840\n", US_FILES},
        DriverCase{"ThreeLetters", "radio.countrycode=USA\n", US_FILES},
        DriverCase{"ThreeLettersLowerCase", "radio.countrycode=usa\n", US_FILES},
        DriverCase{"TwoLetters", "radio.countrycode=US\n", US_FILES},
        DriverCase{"JapanVariant", "radio.countrycode=JP7\n", "countrycode=4007\n", "devname=ath0\ncountrycode=J7\n",
                   "options ath_pci autocreate=none countrycode=4007\n"},
        DriverCase{"Germany", "radio.countrycode=de\n", "countrycode=276\n", "devname=ath0\ncountrycode=DE\n",
                   "options ath_pci autocreate=none countrycode=276\n"},
        DriverCase{"NumericVariant", "radio.countrycode=842\n", "countrycode=842\n", "devname=ath0\ncountrycode=PS\n",
                   "options ath_pci autocreate=none countrycode=842\n"},
        DriverCase{"OldEditionRow", "radio.countrycode=CS\n", "countrycode=891\n", "devname=ath0\ncountrycode=CS\n",
                   "options ath_pci autocreate=none countrycode=891\n"},
        DriverCase{"Zero", "radio.countrycode=0\n", "countrycode=0\n", "devname=ath0\n",
                   "options ath_pci autocreate=none countrycode=0\n"},
        DriverCase{"Unknown", "radio.countrycode=XY\n", "", "devname=ath0\n", "options ath_pci autocreate=none\n"},
        DriverCase{"UnknownNumber", "radio.countrycode=999\n", "", "devname=ath0\n",
                   "options ath_pci autocreate=none\n"},
        DriverCase{"OtherLength", "radio.countrycode=Germany\n", "", "devname=ath0\n",
                   "options ath_pci autocreate=none\n"},
        DriverCase{"AllSwitches",
                   "radio.outdoor=enabled\nradio.xchanmode=disabled\nradio.regdomain=96\nradio.countrycode=JP\n",
                   "outdoor=1\nxchanmode=0\ncountrycode=392\n",
                   "outdoor=1\ndevname=ath0\nregdomain=96\ncountrycode=JP\n",
                   "options ath_pci autocreate=none outdoor=1 xchanmode=0 countrycode=392\n"},
        DriverCase{"UnparsableValuesTakeDefaults", "radio.outdoor=maybe\nradio.xchanmode=x\nradio.regdomain=abc\n",
                   "outdoor=0\nxchanmode=1\ncountrycode=840\n", "outdoor=0\ndevname=ath0\nregdomain=48\ncountrycode=US\n",
                   "options ath_pci autocreate=none outdoor=0 xchanmode=1 countrycode=840\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ------------------------------------------------------------ failures

TEST(RadioRun, ScriptThatCannotBeOpenedFailsTheRunAndWritesNoDriverFile) {
  harness::StagedRoot root;
  // Without its directory the script cannot be created. The run returns -1, and the absence of all
  // three driver files shows that the script is written before them.
  std::filesystem::remove_all(root / "/etc/sysinit");
  EXPECT_EQ(radio_test::run_plugin(root, "radio.1.status=enabled\nradio.1.devname=ath0\n"), -1);
  EXPECT_FALSE(root.has("/etc/atheros.conf"));
  EXPECT_FALSE(root.has("/etc/intersil.conf"));
  EXPECT_FALSE(root.has("/etc/modprobe.d/atheros"));
}

TEST(RadioRun, DriverFileThatCannotBeOpenedLeavesTheOthers) {
  harness::StagedRoot root;
  // Only the modprobe file loses its directory. Unlike a missing script, this does not change the
  // return value, and the two other driver files are still complete.
  std::filesystem::remove_all(root / "/etc/modprobe.d");
  EXPECT_EQ(radio_test::run_plugin(root, "radio.countrycode=DE\n"), 0);
  EXPECT_EQ(root.read("/etc/atheros.conf"), "countrycode=276\n");
  EXPECT_EQ(root.read("/etc/intersil.conf"), "devname=ath0\ncountrycode=DE\n");
  EXPECT_TRUE(root.has("/etc/sysinit/radio.conf"));
}

// A link planted at a generated file's path is replaced; its target stays.
TEST(RadioRun, WritesNoFileThroughASymbolicLink) {
  harness::StagedRoot root;
  root.write("/etc/persistent/victim", "keep\n");
  // The links are planted before the run, one at the script's path and one at a driver file's,
  // because both kinds of output must be covered. Writing through either would overwrite "keep".
  ASSERT_EQ(symlink((root / "/etc/persistent/victim").c_str(), (root / "/etc/sysinit/radio.conf").c_str()), 0);
  ASSERT_EQ(symlink((root / "/etc/persistent/victim").c_str(), (root / "/etc/atheros.conf").c_str()), 0);
  ASSERT_EQ(radio_test::run_plugin(root, "radio.1.status=enabled\nradio.1.devname=ath0\n"), 0);
  EXPECT_EQ(root.read("/etc/persistent/victim"), "keep\n");
  struct stat st;
  // lstat looks at the path itself. stat would follow a remaining link to its regular target, and
  // the check would pass wrongly.
  ASSERT_EQ(lstat((root / "/etc/sysinit/radio.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(lstat((root / "/etc/atheros.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(root.read("/etc/atheros.conf"), "countrycode=840\n");
}

TEST(RadioRun, RegeneratesOverAnOldScript) {
  harness::StagedRoot root;
  // The old file is much longer than the new script and has no write permission, as a script left
  // by an earlier run would. The exact comparison below fails if any of its 5000 characters
  // remain.
  root.write("/etc/sysinit/radio.conf", std::string(5000, '#'), 0500);
  ASSERT_EQ(radio_test::run_plugin(root, "system.x=1\n"), 0);
  // With no radios each function holds just true, which it needs because a shell function with an
  // empty body is a syntax error.
  EXPECT_EQ(root.read("/etc/sysinit/radio.conf"), "plugin_start() {\n\ttrue\n}\nplugin_stop() {\n\ttrue\n}\n");
}

}  // namespace
