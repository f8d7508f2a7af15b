// The radio plug-in installed on a staged root and run by the configuration
// manager: `tessera -e` executes the configuration from flash, then the
// generated radio.conf runs under dash as the boot scripts run it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "radio_test_util.h"

namespace {

using Calls = std::vector<std::vector<std::string>>;

// Runs the staged root's own binary, whose path becomes the first argument, with the caller's
// switches after it. The options keep only a pointer to the root, so the root must outlive the
// run. Callers look at exited before status, because a process that did not end by itself has no
// exit status to judge.
harness::RunResult tessera(const harness::StagedRoot &root, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {root / "/sbin/tessera"};
  argv.insert(argv.end(), args.begin(), args.end());
  harness::RunOptions opts;
  opts.root = &root;
  return harness::run(argv, opts);
}

// Counts occurrences and moves on by one character after each hit, so overlapping matches count
// too: "aa" is found twice in "aaa". The text searched for must not be empty, since an empty one
// matches at every position.
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// The sample configuration (scripts/samples) brings up its one radio.
TEST(RadioProgram, SampleConfigurationBringsUpTheRadio) {
  harness::StageOptions so;
  so.install = true;
  harness::StagedRoot root(so);
  ASSERT_TRUE(root.has("/sbin/plugins/radio.so"));
  harness::RunResult r = tessera(root, {"-e"});
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;

  // The newline put in front lets the search match a whole line even when radio is the first
  // entry, and a longer name such as radio2 does not match.
  EXPECT_NE(("\n" + root.read("/etc/startup.list")).find("\nradio\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat((root / "/etc/sysinit/radio.conf").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly read and execute for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_EQ(root.read("/etc/atheros.conf"), "outdoor=1\ncountrycode=840\n");
  EXPECT_EQ(root.read("/etc/intersil.conf"), "outdoor=1\ndevname=ath0\ncountrycode=US\n");
  EXPECT_EQ(root.read("/etc/modprobe.d/atheros"), "options ath_pci autocreate=none outdoor=1 countrycode=840\n");

  // The skip comes after the checks of the generated files, so those still count on a machine that
  // cannot run the script.
  if (!radio_test::can_run_script()) GTEST_SKIP() << "needs root and dash for the script";
  radio_test::add_radio_standins(root, {"wifi0"});
  harness::RunResult boot = radio_test::run_script(root);
  ASSERT_TRUE(boot.exited && boot.status == 0) << boot.err << boot.out;
  // run_script calls plugin_start and then plugin_stop, so one record holds both the creation of
  // ath0 and its removal.
  EXPECT_EQ(root.calls("wlanconfig"), (Calls{{"wlanconfig", "ath0", "create", "wlandev", "wifi0", "wlanmode", "ap"},
                                             {"wlanconfig", "ath0", "destroy"}}));
  EXPECT_EQ(root.calls("chanplan"), (Calls{{"chanplan", "-i", "wifi0", "-c", "840", "-b", "5G", "-m", "OFDM"}}));
  EXPECT_EQ(root.calls("iwconfig"), (Calls{{"iwconfig", "ath0", "freq", "5745000000"},
                                           {"iwconfig", "ath0", "rate", "54M", "auto"},
                                           {"iwconfig", "ath0", "frag", "off"},
                                           {"iwconfig", "ath0", "rts", "off"},
                                           {"iwconfig", "ath0", "txpower", "23"}}));
  EXPECT_TRUE(root.calls("iwpriv").empty());
  EXPECT_EQ(root.calls("ifconfig"), (Calls{{"ifconfig", "ath0", "down"}}));
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/rxantenna"), "1\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/diversity"), "1\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/txantenna"), "0\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/acktimeout"), "48\n");
  EXPECT_EQ(root.read("/proc/sys/dev/wifi0/ani"), "1\n");
  // Each function of the script ends in true, so the exit status hides a failed command. Only the
  // "failed." trace shows it.
  EXPECT_EQ(boot.out.find("failed."), std::string::npos) << boot.out;
}

// The first line must stay exactly 20 characters long, because SwitchedOffRadioWritesNothing
// replaces that many.
const char kOwnConfig[] =
    "radio.status=enabled\n"
    "radio.countrycode=XY\n"
    "radio.1.status=enabled\n"
    "radio.1.devname=ath0\n"
    "radio.1.ieee_mode=ast\n";

// An unknown country is logged once for each file that carries the numeric
// code, and those lines are left out.
TEST(RadioProgram, UnknownCountryIsLoggedAndLeftOut) {
  harness::StageOptions so;
  so.install = true;
  so.config = kOwnConfig;
  harness::StagedRoot root(so);
  harness::RunResult r = tessera(root, {"-e"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  // The two files are atheros.conf and modprobe.d/atheros, which carry 840 in the sample;
  // intersil.conf carries the letters US instead.
  EXPECT_EQ(count(r.err, "Ignoring invalid country code (XY)\n"), 2u) << r.err;
  EXPECT_EQ(root.read("/etc/atheros.conf"), "");
  EXPECT_EQ(root.read("/etc/intersil.conf"), "devname=ath0\n");
  EXPECT_EQ(root.read("/etc/modprobe.d/atheros"), "options ath_pci autocreate=none\n");
  radio_test::Script s = radio_test::parse_script(root.read("/etc/sysinit/radio.conf"));
  ASSERT_TRUE(s.well_formed);
  ASSERT_GE(s.start.size(), 2u);
  // chanplan still gets the code as configured, XY, although the files leave it out.
  EXPECT_EQ(s.start[1].second, "/sbin/chanplan -i \"wifi0\" -c \"XY\" -b 5G -m OFDM -w sturbo");
}

// Without radio.status the host drops the plug-in: no script, and it is not
// in the start-up list.
TEST(RadioProgram, SwitchedOffRadioWritesNothing) {
  harness::StageOptions so;
  so.install = true;
  so.config = std::string(kOwnConfig).replace(0, 20, "radio.status=disabled");
  harness::StagedRoot root(so);
  harness::RunResult r = tessera(root, {"-e"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_FALSE(root.has("/etc/sysinit/radio.conf"));
  EXPECT_FALSE(root.has("/etc/atheros.conf"));
  // The list may be missing altogether or exist without radio; both are accepted.
  if (root.has("/etc/startup.list")) {
    EXPECT_EQ(("\n" + root.read("/etc/startup.list")).find("\nradio\n"), std::string::npos);
  }
}

// The radio is also set up in the boot's init mode.
TEST(RadioProgram, RunsInInitMode) {
  harness::StageOptions so;
  so.install = true;
  so.config = kOwnConfig;
  harness::StagedRoot root(so);
  harness::RunResult r = tessera(root, {"-i", "-e"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_TRUE(root.has("/etc/sysinit/radio.conf")) << r.err;
  EXPECT_TRUE(root.has("/etc/modprobe.d/atheros"));
}

}  // namespace
