// The generated radio.conf run as the boot scripts run it: sourced by dash,
// plugin_start and plugin_stop called, with the madwifi tools and the channel
// planner played by recording stand-ins and the driver's /proc/sys/dev
// entries as files of the staged root.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "radio_test_util.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

// This has to be a macro because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper and the test would go on. The do/while makes it one
// statement.
#define REQUIRE_SCRIPT_RUN()                                                                  \
  do {                                                                                        \
    if (!radio_test::can_run_script()) GTEST_SKIP() << "needs root and dash for the script"; \
  } while (0)

// The two radios take different paths through the generator. Radio 1 names its parent, tunes by
// frequency and uses the vx keys. Radio 2 names no parent, so its device comes from its position
// (wifi1), while the channel planner is still given wifi0. It also runs in managed mode, where its
// channel 6 is not used.
const char kTwoRadios[] =
    "radio.countrycode=DE\n"
    "radio.1.status=enabled\n"
    "radio.1.devname=ath0\n"
    "radio.1.parent=wifi0\n"
    "radio.1.ieee_mode=a\n"
    "radio.1.chanwidth=HALF\n"
    "radio.1.frequency=5745\n"
    "radio.1.rate.max=54M\n"
    "radio.1.txpower=23\n"
    "radio.1.rx_antenna=2\n"
    "radio.1.acktimeout=64\n"
    "radio.1.vx.status=enabled\n"
    "radio.1.vx.ffmaxlen=2000\n"
    "radio.1.dfs=enabled\n"
    "radio.2.status=enabled\n"
    "radio.2.devname=ath1\n"
    "radio.2.mode=managed\n"
    "radio.2.ieee_mode=g\n"
    "radio.2.channel=6\n"
    "radio.2.tx_antenna_diversity=disabled\n"
    "radio.2.tx_antenna=2\n";

TEST(RadioBoot, RunsTheCommandsOfBothRadios) {
  REQUIRE_SCRIPT_RUN();
  harness::StagedRoot root;
  ASSERT_EQ(radio_test::run_plugin(root, kTwoRadios), 0);
  radio_test::add_radio_standins(root, {"wifi0", "wifi1"});
  harness::RunResult r = radio_test::run_script(root);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  // Calls are compared in the order they were recorded: both interfaces are created by
  // plugin_start, radio 1 first, and both are destroyed later by plugin_stop.
  EXPECT_EQ(root.calls("wlanconfig"), (Calls{{"wlanconfig", "ath0", "create", "wlandev", "wifi0", "wlanmode", "ap"},
                                             {"wlanconfig", "ath1", "create", "wlandev", "wifi1", "wlanmode", "sta"},
                                             {"wlanconfig", "ath0", "destroy"},
                                             {"wlanconfig", "ath1", "destroy"}}));
  // The width configured as HALF reaches the planner as its word "half".
  EXPECT_EQ(root.calls("chanplan"),
            (Calls{{"chanplan", "-i", "wifi0", "-c", "DE", "-b", "5G", "-m", "OFDM", "-w", "half"},
                   {"chanplan", "-i", "wifi0", "-c", "DE", "-b", "2G", "-m", "OFDM"}}));
  // The frequency reaches the tool in hertz: the script puts six zeros straight after the quoted
  // 5745, and the shell joins them into 5745000000. Radio 2 asks for channel 6 but gets 0 because
  // it is in managed mode, and without a rate.max its rate is plain auto.
  EXPECT_EQ(root.calls("iwconfig"), (Calls{{"iwconfig", "ath0", "freq", "5745000000"},
                                           {"iwconfig", "ath0", "rate", "54M", "auto"},
                                           {"iwconfig", "ath0", "frag", "off"},
                                           {"iwconfig", "ath0", "rts", "off"},
                                           {"iwconfig", "ath0", "txpower", "23"},
                                           {"iwconfig", "ath1", "channel", "0"},
                                           {"iwconfig", "ath1", "rate", "auto"},
                                           {"iwconfig", "ath1", "frag", "off"},
                                           {"iwconfig", "ath1", "rts", "off"},
                                           {"iwconfig", "ath1", "txpower", "auto"}}));
  // Only radio 1 has the vx and dfs keys, so radio 2 makes no iwpriv call; bgscan comes before dfs
  // because the vx blocks are written first.
  EXPECT_EQ(root.calls("iwpriv"), (Calls{{"iwpriv", "ath0", "bgscan", "0"}, {"iwpriv", "ath0", "dfs", "1"}}));
  EXPECT_EQ(root.calls("ifconfig"), (Calls{{"ifconfig", "ath0", "down"}, {"ifconfig", "ath1", "down"}}));

  // The transmit antenna is 0 while transmit diversity is on, which is the default, so wifi0 gets
  // 0. Radio 2 switches it off, and its tx_antenna=2 is written. The receive antenna is 2 where
  // configured and otherwise 1.
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/rxantenna"), "2\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/diversity"), "1\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/txantenna"), "0\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/acktimeout"), "64\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/vexlinq"), "1\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/ffmaxlen"), "2000\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi1/rxantenna"), "1\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi1/diversity"), "1\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi1/txantenna"), "2\n");

  // The trace: every block announces itself and reports its outcome.
  EXPECT_NE(r.out.find("Run once 'set_mode'\n/sbin/wlanconfig \"ath0\" create wlandev \"wifi0\" wlanmode ap\n"
                       "'set_mode' done.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("'radio_down' done.\n"), std::string::npos);
  // A block prints "failed." when its command returns a nonzero status, so finding the word
  // nowhere shows that every command, the echo lines included, succeeded.
  EXPECT_EQ(r.out.find("failed."), std::string::npos) << r.out;
}

// A failing command is reported through $debug and the script goes on.
TEST(RadioBoot, FailingCommandIsReportedAndTheScriptGoesOn) {
  REQUIRE_SCRIPT_RUN();
  harness::StagedRoot root;
  ASSERT_EQ(radio_test::run_plugin(root, "radio.1.status=enabled\nradio.1.devname=ath0\n"), 0);
  radio_test::add_radio_standins(root, {});  // no /proc/sys/dev/wifi0: the antenna writes fail
  // This makes the planner's command fail, besides the antenna writes, so that the test covers
  // both a failing program and a failing redirection.
  root.write("/var/record/chanplan.rc", "1\n");
  harness::RunResult r = radio_test::run_script(root);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  EXPECT_NE(r.out.find("'radio_chanattr' failed.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'set_rxantenna' failed.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("'set_channel' done.\n"), std::string::npos) << r.out;
  // Nothing is skipped after the failures: the five calls are channel, rate, frag, rts and
  // txpower, and the two wlanconfig calls are create and destroy.
  EXPECT_EQ(root.calls("iwconfig").size(), 5u);
  EXPECT_EQ(root.calls("wlanconfig").size(), 2u);
}

// radio.N.script is the administrator's own command line, run as written in
// place of the radio's commands.
TEST(RadioBoot, ExtraRadioCommandRunsAsWritten) {
  REQUIRE_SCRIPT_RUN();
  harness::StagedRoot root;
  ASSERT_EQ(radio_test::run_plugin(root, "radio.1.status=enabled\nradio.1.devname=ath0\n"
                                         "radio.1.script=/sbin/iwpriv ath0 extra 1; /sbin/ifconfig ath0 up\n"),
            0);
  radio_test::add_radio_standins(root, {});
  harness::RunResult r = radio_test::run_script(root);
  ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;
  // The semicolon in radio.1.script is left to the shell, which runs two commands from it. The
  // only other calls come from plugin_stop, which still takes ath0 down and destroys it, though no
  // create was run.
  EXPECT_EQ(root.calls("iwpriv"), (Calls{{"iwpriv", "ath0", "extra", "1"}}));
  EXPECT_EQ(root.calls("ifconfig"), (Calls{{"ifconfig", "ath0", "up"}, {"ifconfig", "ath0", "down"}}));
  EXPECT_EQ(root.calls("wlanconfig"), (Calls{{"wlanconfig", "ath0", "destroy"}}));
  EXPECT_NE(r.out.find("'extra_radio_cmd' done.\n"), std::string::npos) << r.out;
}

// Configuration values holding blanks, quotes, command substitutions,
// backquotes, semicolons and other shell syntax reach the commands as single
// literal arguments, and run nothing.
TEST(RadioBoot, HostileValuesStayLiteralArguments) {
  REQUIRE_SCRIPT_RUN();
  // No '/' (the values name /proc entries) and no newline (a configuration
  // line cannot hold one).
  static const std::string alphabet =
      "abcXYZ019 \t\"'`$();&|<>*?[]{}~#!=%\\^,.:+-_@";
  static const std::vector<std::string> payloads = {
      "$(pwn)", "`pwn`", ";pwn;", "a b", "\"x\" y", "\\$HOME", "$((1+1))", "'$(pwn)'", "${IFS}pwn", "\\\"; pwn; \\\"",
      "&& pwn", "| pwn", "$PATH", "*", "%s%n", "\\"};
  // The fixed seed gives the same sequence of engine outputs on each run, so a failing round can
  // be repeated.
  std::mt19937 rng(20261221);
  auto value = [&](int round, int slot) {
    std::string v = "v";
    // Every third slot takes a listed payload and the place shifts with the round: round 0 uses
    // slots 0, 3, 6 and 9 with payloads 0, 3, 6 and 9, and round 1 uses slots 2, 5 and 8 with
    // payloads 9, 12 and 15. The other slots get 1 to 18 random characters.
    if ((round + slot) % 3 == 0) {
      v += payloads[(round * 7 + slot) % payloads.size()];
    } else {
      std::uniform_int_distribution<size_t> len(1, 18), pick(0, alphabet.size() - 1);
      for (size_t i = len(rng); i > 0; --i) v += alphabet[pick(rng)];
    }
    return v + "z";  // no blank or quote at either end of a configuration value
  };

  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string dev = value(round, 0), parent = value(round, 1), channel = value(round, 2),
                      freq = value(round, 3), country = value(round, 4), rate = value(round, 5),
                      frag = value(round, 6), rts = value(round, 7), power = value(round, 8),
                      width = value(round, 9);
    // Even rounds tune by channel and odd rounds by frequency. The channel key is set in both, so
    // odd rounds also check that the frequency wins.
    const bool by_frequency = round % 2 == 1;
    // The width value serves as ieee_mode too. It starts with "v" and so matches no known mode or
    // width, which is why the planner is expected to get 5G, OFDM and no -w option.
    std::string config = "radio.countrycode=" + country + "\nradio.1.status=enabled\nradio.1.devname=" + dev +
                         "\nradio.1.parent=" + parent + "\nradio.1.channel=" + channel +
                         "\nradio.1.chanwidth=" + width + "\nradio.1.rate.max=" + rate + "\nradio.1.frag=" + frag +
                         "\nradio.1.rts=" + rts + "\nradio.1.txpower=" + power +
                         "\nradio.1.acktimeout=50\nradio.1.vx.status=enabled\nradio.1.ieee_mode=" + width + "\n";
    if (by_frequency) config += "radio.1.frequency=" + freq + "\n";

    harness::StagedRoot root;
    ASSERT_EQ(radio_test::run_plugin(root, config), 0);
    // The device name is cut to 15 characters, while the planner gets the parent uncut. A value
    // can be 20 characters long, so both forms are needed here.
    const std::string device = parent.substr(0, 15);
    // wifi0 is needed besides the parent's device because the antenna entries follow the radio's
    // position and not its parent.
    radio_test::add_radio_standins(root, {"wifi0", device});
    root.add_standin("/sbin/pwn");
    harness::RunResult r = radio_test::run_script(root);
    ASSERT_TRUE(r.exited && r.status == 0) << r.err << r.out;

    EXPECT_EQ(root.calls("wlanconfig"),
              (Calls{{"wlanconfig", dev, "create", "wlandev", device, "wlanmode", "ap"}, {"wlanconfig", dev, "destroy"}}));
    EXPECT_EQ(root.calls("chanplan"), (Calls{{"chanplan", "-i", parent, "-c", country, "-b", "5G", "-m", "OFDM"}}));
    Calls iw = {by_frequency ? std::vector<std::string>{"iwconfig", dev, "freq", freq + "000000"}
                             : std::vector<std::string>{"iwconfig", dev, "channel", channel},
                {"iwconfig", dev, "rate", rate, "auto"},
                {"iwconfig", dev, "frag", frag},
                {"iwconfig", dev, "rts", rts},
                {"iwconfig", dev, "txpower", power}};
    EXPECT_EQ(root.calls("iwconfig"), iw);
    // The bgscan command names ath0 itself and not the configured interface, so the random device
    // name does not appear here.
    EXPECT_EQ(root.calls("iwpriv"), (Calls{{"iwpriv", "ath0", "bgscan", "0"}}));
    EXPECT_EQ(root.calls("ifconfig"), (Calls{{"ifconfig", dev, "down"}}));
    EXPECT_EQ(root.read("/proc/sys/dev/" + device + "/acktimeout"), "50\n");
    EXPECT_EQ(root.read("/proc/sys/dev/" + device + "/vexlinq"), "1\n");
    EXPECT_EQ(root.read("/proc/sys/dev/wifi0/rxantenna"), "1\n");
    EXPECT_TRUE(root.calls("pwn").empty()) << "a value ran a command";
    EXPECT_EQ(r.out.find("failed."), std::string::npos) << r.out;
    // Nothing but the expected files appeared in the driver's directories.
    size_t entries = 0;
    // The iterator goes into subdirectories and counts directories as well as files, so a
    // redirection to a wrong name below this directory changes the total.
    for (const auto &e : std::filesystem::recursive_directory_iterator(root / "/proc/sys/dev")) {
      (void)e;
      ++entries;
    }
    // There are five files: rxantenna, diversity, txantenna, acktimeout and vexlinq. One directory
    // makes 6 entries; a separate directory for the parent makes 7.
    EXPECT_EQ(entries, device == "wifi0" ? 6u : 7u);
  }
}

}  // namespace
