// The plug-in installed into a staged root and run by the configuration
// manager itself: `tessera -e` with the sample configuration.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "supplicant_test_util.h"

namespace fs = std::filesystem;

namespace {

// The sample configuration the main job boots with.
std::string samples() {
  // directory_iterator gives no fixed order, so the paths are gathered and sorted before any text
  // is joined. A missing directory throws std::filesystem::filesystem_error, which fails the
  // calling test.
  std::vector<fs::path> files;
  for (const auto &e : fs::directory_iterator(harness::source_dir() + "/scripts/samples/system.d"))
    if (e.path().extension() == ".cfg") files.push_back(e.path());
  // Keeps the joined text the same on every run. The files are appended with nothing between them,
  // so one without a final newline would run into the next file's first line.
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto &f : files) text += harness::read_file(f.string());
  return text;
}

// googletest builds a new fixture for each test, so each one works in its own staged root and sees
// no output of the other.
class SupplicantTessera : public ::testing::Test {
 protected:
  SupplicantTessera() {
    harness::StageOptions so;
    so.install = true;
    root_ = std::make_unique<harness::StagedRoot>(so);
  }

  const harness::StagedRoot &root() const { return *root_; }

  // The configuration is written inside the staged root, and its path is joined to -e as one
  // argument, not passed as a separate word.
  harness::RunResult execute(const std::string &config) const {
    const std::string file = root() / "/tmp/exec.cfg";
    harness::write_file(file, config);
    harness::RunOptions ro;
    ro.root = root_.get();
    return harness::run({root() / "/sbin/tessera", "-e" + file, "-d", "4"}, ro);
  }

 private:
  std::unique_ptr<harness::StagedRoot> root_;
};

TEST_F(SupplicantTessera, RunsAfterTheRadioAndWritesTheSampleProfileAndScript) {
  ASSERT_TRUE(root().has("/sbin/plugins/eapolgen.so"));
  harness::RunResult r = execute(samples());
  // Checked before the status, and as an assertion, so that a run that did not exit stops the test
  // here with its log.
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Plugin 'wpasupplicant' run succeed.\n"), std::string::npos) << r.err;
  // The whole file is compared, so this also fixes the order: radio first, the supplicant second.
  EXPECT_EQ(root().read("/etc/startup.list"), "radio\nwpasupplicant\n");

  // An exact comparison: the spaces before the newlines are part of the expected text.
  EXPECT_EQ(root().read("/etc/sysinit/wpasupplicant.conf"),
            "plugin_start() {\n"
            "\tstart_daemon wpasupplicant /sbin/wpa_supplicant ' ' -B "
            "\"-i ath0 -c /etc/wpasupplicant_uplink.conf -D madwifi \"\n"
            "\ttrue\n}\n"
            "plugin_stop() {\n\tstop_daemon wpasupplicant \n\ttrue\n}\n");
  // Owner read and execute, nothing for group or others.
  EXPECT_EQ(supplicant_test::mode_of(root(), "/etc/sysinit/wpasupplicant.conf"), 0500);

  EXPECT_EQ(
      root().read("/etc/wpasupplicant_uplink.conf"),
      "eapol_version=1\nap_scan=1\nfast_reauth=1\nblacklist_age=3\n"
      "network={\n"
      "ssid=\"backhaul\"\nscan_ssid=1\npriority=10\nproto=RSN \nkey_mgmt=WPA-EAP \npairwise=CCMP \n"
      "group=CCMP \neapol_flags=3\neap=PEAP \nidentity=\"bridge-20\"\nanonymous_identity=\"anonymous\"\n"
      "password=\"sample-password\"\nca_cert=\"/etc/persistent/ca_cert/radius-ca.pem\"\n"
      "phase1=\"peapver=0 peaplabel=0 peap_outer_success=0 sim_min_num_chal=2 \"\n"
      "phase2=\"auth=MSCHAPV2 \"\nwep_tx_keyidx=0\n"
      "}\n"
      "network={\n"
      "ssid=\"backhaul-psk\"\nscan_ssid=1\npriority=1\nproto=RSN \nkey_mgmt=WPA-PSK \npairwise=CCMP \n"
      "psk=\"sample passphrase\"\neapol_flags=3\n"
      "phase1=\"peaplabel=0 peap_outer_success=0 sim_min_num_chal=2 \"\nphase2=\"\"\nwep_tx_keyidx=0\n"
      "}\n");
  // The profile holds a password and a passphrase in plain text, so the expected mode lets the
  // owner alone read it.
  EXPECT_EQ(supplicant_test::mode_of(root(), "/etc/wpasupplicant_uplink.conf"), 0400);
  // The plug-in read its keys: none of them is listed as unused.
  EXPECT_EQ(r.err.find("Unused key: wpasupplicant."), std::string::npos) << r.err;
}

TEST_F(SupplicantTessera, SwitchedOffByItsStatusKey) {
  std::string config = samples();
  const std::string on = "wpasupplicant.status=enabled\n";
  // Guards the replacement below: with npos as its position, std::string::replace would throw
  // std::out_of_range.
  ASSERT_NE(config.find(on), std::string::npos);
  config.replace(config.find(on), on.size(), "wpasupplicant.status=disabled\n");
  harness::RunResult r = execute(config);
  ASSERT_TRUE(r.exited) << r.err;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Plugin 'wpasupplicant' is disabled. Removed...\n"), std::string::npos) << r.err;
  // The radio entry stays, which shows that the switch takes out one plug-in and not the whole
  // startup list.
  EXPECT_EQ(root().read("/etc/startup.list"), "radio\n");
  EXPECT_FALSE(root().has("/etc/sysinit/wpasupplicant.conf"));
  EXPECT_FALSE(root().has("/etc/wpasupplicant_uplink.conf"));
}

}  // namespace
