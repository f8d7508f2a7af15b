// The generated /etc/sysinit/wpasupplicant.conf run as the boot scripts run
// it: dash sources it with $debug and stand-ins for start_daemon and
// stop_daemon that record their arguments, then calls plugin_start and
// plugin_stop. The start stand-in also splits its fifth argument into words,
// as start_daemon does to build wpa_supplicant's command line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "supplicant_test_util.h"

namespace {

// In "set -- $5" the unquoted $5 splits at blanks, and set -f around it keeps a word holding * or
// ? from turning into file names. An empty $5 leaves no words, so the second record is just
// "words". Exit codes 90, 91 and 92 tell whether sourcing, plugin_start or plugin_stop failed.
const char kWrapper[] =
    "debug=echo\n"
    "record() { printf '%s' \"$1\"; shift; for a in \"$@\"; do printf ' <%s>' \"$a\"; done; printf '\\n'; }\n"
    "start_daemon() { record start_daemon \"$@\"; set -f; set -- $5; set +f; record words \"$@\"; }\n"
    "stop_daemon() { record stop_daemon \"$@\"; }\n"
    ". \"$1/etc/sysinit/wpasupplicant.conf\" || exit 90\n"
    "plugin_start || exit 91\n"
    "plugin_stop || exit 92\n";

// With dash -c the word after the script becomes $0, so root.path() is $1, the directory the
// wrapper looks under for the generated file.
harness::RunResult boot(const harness::StagedRoot &root) {
  harness::RunOptions opts;
  opts.root = &root;
  return harness::run({"/usr/bin/dash", "-c", kWrapper, "supplicant-boot", root.path()}, opts);
}

struct BootCase {
  // Also becomes the test's name suffix, so it must be unique and hold only characters GoogleTest
  // allows there.
  std::string name;
  std::string config;
  std::string out;  // what the stand-ins recorded
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const BootCase &c, std::ostream *os) { *os << c.name; }

// In the last case devices 1 and 3 fail on their own names and device 2 on its profile's name.
// That leaves ath3, which as the first device started gets no -N.
std::vector<BootCase> boot_cases() {
  // The four arguments before the option text are the same in every case, so each expected output
  // goes on with the fifth.
  const std::string head = "start_daemon <wpasupplicant> </sbin/wpa_supplicant> < > <-B> ";
  std::vector<BootCase> c;
  // The fifth argument keeps its trailing blank, which adds no word to the second record. Driver
  // WEXT comes out in the driver table's spelling, wext, and -N stands only between the two
  // devices.
  c.push_back(
      {"TwoDevicesStartOneDaemon",
       "wpasupplicant.timestamp=on\nwpasupplicant.verbose=3\n"
       "wpasupplicant.device.1.devname=ath0\nwpasupplicant.device.1.profile=home\n"
       "wpasupplicant.device.2.devname=ath1\nwpasupplicant.device.2.profile=office\n"
       "wpasupplicant.device.2.driver=WEXT\n"
       "wpasupplicant.profile.1.name=home\nwpasupplicant.profile.1.network.1.ssid=h\n"
       "wpasupplicant.profile.2.name=office\nwpasupplicant.profile.2.network.1.ssid=o\n",
       head + "<-t -d -i ath0 -c /etc/wpasupplicant_home.conf -N -i ath1 -c /etc/wpasupplicant_office.conf "
              "-D wext >\n"
              "words <-t> <-d> <-i> <ath0> <-c> </etc/wpasupplicant_home.conf> <-N> <-i> <ath1> <-c> "
              "</etc/wpasupplicant_office.conf> <-D> <wext>\n"
              "stop_daemon <wpasupplicant>\n"});
  // Without a device the daemon is still started, with an empty fifth argument that is recorded as
  // <>.
  c.push_back({"NoDevicesStartsWithNoArguments", "system.name=x\n",
               head + "<>\nwords\nstop_daemon <wpasupplicant>\n"});
  // Names that would add words are never used; only the valid device is.
  c.push_back({"HostileNamesAddNoWords",
               "wpasupplicant.device.1.devname=ath0 -f /etc/shadow\nwpasupplicant.device.1.profile=home\n"
               "wpasupplicant.device.2.devname=ath1\nwpasupplicant.device.2.profile=x -P /etc/passwd\n"
               "wpasupplicant.device.3.devname=ath2$(reboot)\nwpasupplicant.device.3.profile=home\n"
               "wpasupplicant.device.4.devname=ath3\nwpasupplicant.device.4.profile=home\n"
               "wpasupplicant.profile.1.name=home\nwpasupplicant.profile.2.name=x -P /etc/passwd\n",
               head + "<-i ath3 -c /etc/wpasupplicant_home.conf >\n"
                      "words <-i> <ath3> <-c> </etc/wpasupplicant_home.conf>\n"
                      "stop_daemon <wpasupplicant>\n"});
  return c;
}

class BootTest : public ::testing::TestWithParam<BootCase> {};

TEST_P(BootTest, StartsAndStopsTheDaemonThroughTheBootFunctions) {
  if (access("/usr/bin/dash", X_OK) != 0) GTEST_SKIP() << "needs dash";
  const BootCase &c = GetParam();
  harness::StagedRoot root;
  // Must come before boot(), which sources the script this run writes into the same root.
  supplicant_test::Run r = supplicant_test::run_plugin(root, c.config);
  ASSERT_EQ(r.status, 0) << r.log;
  harness::RunResult b = boot(root);
  // The status means something only when dash ended by itself, so this is checked first.
  ASSERT_TRUE(b.exited) << b.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, c.out) << b.err;
  // Catches complaints of the shell that leave the exit status at 0.
  EXPECT_EQ(b.err, "");
}

INSTANTIATE_TEST_SUITE_P(Boot, BootTest, ::testing::ValuesIn(boot_cases()),
                         [](const auto &info) { return info.param.name; });

}  // namespace
