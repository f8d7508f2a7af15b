// The built updater outside any namespace: command line, check runs, the
// install scripts, and the process-level steps the host profile refuses.
#include "image_builder.h"
#include "updater_root.h"

#include <gtest/gtest.h>

namespace {

using namespace updater_test;

// Runs the built updater as an ordinary process and judges it by exit status, output, log lines
// and files left in the staged root. The helpers here assemble small images, valid() being the
// base that tests extend with scripts or damage by one bit. Mounting and rebooting are refused in
// this setting, so an install ends at the proc mount with status 253 and a write run ends with 155
// where the reboot would come. Marker files in /var/record tell which scripts ran.
std::string kernel() { return fwimage::flash_record("kernel", 1, kKernelSize, "kernel image"); }
std::string rootfs() { return fwimage::flash_record("rootfs", 2, kRootfsSize, "root file system"); }
// The extra records follow kernel and rootfs in the order given.
std::string valid(const std::vector<std::string> &extra = {}) {
  std::vector<std::string> e = {kernel(), rootfs()};
  e.insert(e.end(), extra.begin(), extra.end());
  return fwimage::image(kVersion, e);
}
// An install script that leaves a mark in the records.
std::string marking(const std::string &name) {
  return "#!/bin/sh\necho ran >\"$DEVICE_ROOT/var/record/" + name + ".ran\"\n";
}
std::string upgrade(const std::vector<fwimage::TarEntry> &files) {
  return fwimage::file_record("upgrade", fwimage::tar_of(files));
}

// The updater is started with an argv[0] of its own choosing, which a cross
// build's emulator cannot pass on.
class UpdaterProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (harness::under_emulator()) GTEST_SKIP() << "argv[0] cannot be chosen through the emulator";
  }
};

TEST_F(UpdaterProgram, RelativeProgramPathIsRefusedBeforeAnyCheck) {
  UpdaterRoot u;
  u.root().write("/tmp/flashup.bin", valid());
  // This changes argv[0] alone: run() still names the program file by its full path, so the
  // updater starts and can refuse the name itself. The image is valid, which leaves the path as
  // the reason for the refusal.
  harness::RunResult r = u.run({"-c"}, "flashup.real");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 155);
  EXPECT_EQ(r.out, "Please use full path for this program!\n");
  EXPECT_TRUE(u.log().messages().empty());
}

// valid decides whether the test damages the image, and status is the expected exit status, of
// which the system keeps the low eight bits.
struct CheckCase {
  const char *name;
  std::vector<std::string> args;
  bool valid;
  int status;
};
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class CheckRuns : public UpdaterProgram, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(CheckRuns, StatusAndLogLine) {
  const CheckCase &c = GetParam();
  UpdaterRoot u;
  std::string img = valid({upgrade({{"pre-install", marking("pre"), 0755}})});
  // Flips the lowest bit of the sixth byte from the end, so the size stays the same and the
  // checksum has to catch the change.
  if (!c.valid) img[img.size() - 6] ^= 1;
  u.root().write("/tmp/flashup.bin", img);
  harness::RunResult r = u.run(c.args);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  // Comparing the whole list also proves that the image was checked exactly once.
  EXPECT_EQ(u.log().messages(), std::vector<std::string>{c.valid ? kCheckOk : kCheckFailed});
  // Only an install runs (or unpacks) the scripts.
  EXPECT_FALSE(u.root().has("/var/record/pre.ran"));
  EXPECT_FALSE(u.root().has("/tmp/pre-install"));
  EXPECT_FALSE(u.root().has("/var/oldroot"));
}

// With no option the updater behaves as with -c. Given both -c and -m it just checks, and an
// unknown option does not stop the options after it from counting.
INSTANTIATE_TEST_SUITE_P(
    Options, CheckRuns,
    ::testing::Values(CheckCase{"no_option_valid", {}, true, 0}, CheckCase{"no_option_invalid", {}, false, 254},
                      CheckCase{"check_valid", {"-c"}, true, 0}, CheckCase{"check_invalid", {"-c"}, false, 254},
                      CheckCase{"check_wins_over_install", {"-c", "-m"}, true, 0},
                      CheckCase{"install_invalid", {"-m"}, false, 254},
                      CheckCase{"unknown_option_goes_on", {"-x", "-c"}, true, 0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UpdaterProgram, UnknownOptionPrintsTheUsage) {
  UpdaterRoot u;
  u.root().write("/tmp/flashup.bin", valid());
  harness::RunResult r = u.run({"-x", "-c"});
  // An exact comparison, so it also shows that a successful check prints nothing of its own to
  // stdout.
  EXPECT_EQ(r.out,
            "Usage: \t-m - create miniroot fs and exec flashup -f\n"
            "\t-f - write to flash memory (only in miniroot)\n"
            "\t-c - only check flashup file)\n");
}

TEST_F(UpdaterProgram, LauncherStartsTheProgramFileByItsAbsolutePath) {
  UpdaterRoot u;
  u.root().write("/tmp/flashup.bin", valid());
  harness::RunOptions o;
  o.root = &u.root();
  // Starts the launcher itself instead of going through run(), which would name flashup.real as
  // the program. The logged check proves that the updater received an absolute path, since a
  // relative one is refused before any check.
  harness::RunResult r = harness::run({u.root() / "/sbin/flashup", "-c"}, o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(u.log().messages(), std::vector<std::string>{kCheckOk});
}

TEST_F(UpdaterProgram, PreInstallWithoutExecutePermissionStopsTheInstall) {
  UpdaterRoot u;
  // The script comes as a plain file record here, not inside the upgrade tar whose entries carry a
  // mode such as 0755.
  u.root().write("/tmp/flashup.bin", valid({fwimage::file_record("/pre-install", marking("pre"))}));
  harness::RunResult r = u.run({"-m"});
  ASSERT_TRUE(r.exited);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("preinstall scripts failed\n. Exiting.\n"), std::string::npos) << r.out;
  // /var/oldroot is created when the miniature root is built, so its absence shows that the
  // install stopped earlier.
  EXPECT_FALSE(u.root().has("/var/oldroot"));
  // The stand-by message is missing because it is logged after the pre-install step has succeeded.
  EXPECT_EQ(u.log().messages(), std::vector<std::string>{kCheckOk});
}

TEST_F(UpdaterProgram, FailingPreInstallStopsTheInstall) {
  UpdaterRoot u;
  u.root().write("/tmp/flashup.bin", valid({upgrade({{"pre-install", "#!/bin/sh\nexit 3\n", 0755}})}));
  harness::RunResult r = u.run({"-m"});
  ASSERT_TRUE(r.exited);
  EXPECT_NE(r.status, 0);
  // Matches just the end of the message, so the text before the bracket is left open.
  EXPECT_NE(r.out.find("), exit code [3]\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("preinstall scripts failed"), std::string::npos) << r.out;
  EXPECT_FALSE(u.root().has("/var/oldroot"));
}

// Without a namespace of its own the miniature root stops at the proc mount:
// status 253, what was made stays, nothing written, no reboot.
TEST_F(UpdaterProgram, MiniatureRootIsRefusedOutsideANamespace) {
  UpdaterRoot u;
  u.root().write("/tmp/flashup.bin", valid({upgrade({{"pre-install", marking("pre"), 0755}})}));
  harness::RunResult r = u.run({"-m"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 253) << r.out << r.err;
  EXPECT_NE(r.err.find("mount refused"), std::string::npos) << r.err;
  // These checks trace the order of the steps: the script has run, and /var/oldroot and /tmp/tmp
  // exist, but the updater has not been copied to /var/sbin, which comes after the proc mount.
  EXPECT_TRUE(u.root().has("/var/record/pre.ran"));
  EXPECT_TRUE(u.root().has("/var/oldroot"));
  EXPECT_TRUE(u.root().has("/tmp/tmp"));
  EXPECT_FALSE(u.root().has("/var/sbin/flashup.real"));
  EXPECT_EQ(u.log().messages(), (std::vector<std::string>{kCheckOk, kStandBy}));
  EXPECT_TRUE(u.root().calls("/sbin/reboot").empty());
  // A second run on the same boot stops at the first step.
  r = u.run({"-m"});
  // The directories left by the first run are in the way, and this failure gives the same status
  // as the refused mount.
  EXPECT_EQ(r.status, 253);
}

TEST_F(UpdaterProgram, PlantedPreInstallNeverRuns) {
  UpdaterRoot u;
  // Both files are executable and lie where the updater unpacks its own scripts, while the image
  // brings none. An install has to delete them before it looks for a script to run.
  u.root().write("/tmp/pre-install", marking("planted"), 0755);
  u.root().write("/tmp/post-install", marking("planted-post"), 0755);
  u.root().write("/tmp/flashup.bin", valid());
  harness::RunResult r = u.run({"-m"});
  // Status 253 shows that the install went past the script step to the proc mount, so the planted
  // file was not skipped merely because the run ended early.
  EXPECT_EQ(r.status, 253) << r.out << r.err;
  EXPECT_FALSE(u.root().has("/var/record/planted.ran"));
  EXPECT_FALSE(u.root().has("/tmp/pre-install"));
  EXPECT_FALSE(u.root().has("/tmp/post-install"));
}

TEST_F(UpdaterProgram, WriteRunRebootsAlsoWithABadImage) {
  UpdaterRoot u;
  std::string img = valid();
  img[img.size() - 6] ^= 1;
  u.root().write("/tmp/flashup.bin", img);
  harness::RunResult r = u.run({"-f"});
  ASSERT_TRUE(r.exited);
  // The reboot is refused here, so the run ends as when reboot returns.
  EXPECT_EQ(r.status, 155);
  EXPECT_NE(r.out.find("Rebooting system...\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("reboot refused"), std::string::npos) << r.err;
  // The failed check skips the write but not the reboot, so a bad image cannot leave the device
  // stuck in the write run.
  EXPECT_EQ(r.out.find("*** Writing to flash ***"), std::string::npos);
}

// A product-file image with -m goes straight to the write branch: the product
// block through the configuration manager, the post-install script, reboot.
TEST_F(UpdaterProgram, ProductImageIsAppliedThroughTheConfigurationManager) {
  UpdaterRoot u;
  u.place(harness::built("tessera"), "/sbin/tessera");
  // Planted before the run to show that -m clears old scripts on the product path as well,
  // although no miniature root is built there.
  u.root().write("/tmp/post-install", marking("post"), 0755);
  u.root().write("/tmp/flashup.bin", fwimage::product_image(kVersion, "product.model=NEW\n"));
  harness::RunResult r = u.run({"-m"});
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 155) << r.out << r.err;
  EXPECT_EQ(r.out.find("Product file write failed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("*** Writing to flash ***\n"), std::string::npos) << r.out;
  harness::RunOptions o;
  o.root = &u.root();
  // Reads the block back through the configuration manager, which proves that it was stored and
  // not just accepted.
  harness::RunResult p = harness::run({u.root() / "/sbin/tessera", "-Z", "-"}, o);
  EXPECT_EQ(p.out, "product.model=NEW\n") << p.err;
  // -m removed a post-install that the image did not bring.
  EXPECT_FALSE(u.root().has("/var/record/post.ran"));
  EXPECT_EQ(u.log().messages(), std::vector<std::string>{kCheckOk});
}

TEST_F(UpdaterProgram, FailingConfigurationManagerFailsTheProductWrite) {
  UpdaterRoot u;
  u.root().add_standin("/sbin/tessera");
  u.root().write("/var/record/tessera.rc", "255\n");
  u.root().write("/tmp/flashup.bin", fwimage::product_image(kVersion, "product.model=NEW\n"));
  harness::RunResult r = u.run({"-f"});
  // The two messages follow each other directly: the product step reports first, then the write as
  // a whole fails with -1.
  EXPECT_NE(r.out.find("Product file write failed\nUpdate file write failed (-1)\n"), std::string::npos) << r.out;
  auto calls = u.root().calls("/sbin/tessera");
  // Has to be an assertion, because calls[0] below needs an entry. Index 0 of a call is the
  // program, so [1] is its first argument.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][1], "-z");
  // The product block is handed over in /tmp/product, and the file is still there after the
  // failure.
  EXPECT_EQ(u.root().read("/tmp/product"), "product.model=NEW\n");
}

}  // namespace
