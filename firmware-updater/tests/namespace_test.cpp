// Whole installs in a private mount and PID namespace (root only): the
// miniature root, the pivot, the -f run writing the simulated flash, the
// post-install script inside, and the reboot, which ends the namespace with
// SIGHUP.
#include "image_builder.h"
#include "updater_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace {

using namespace updater_test;

// Runs whole updater installs to their end, then inspects what they left in the staged root.
// image_with() builds a flash image from pattern() data and keeps the records for comparison, an
// UpdaterRoot holds the root and the log socket, and run_in_namespace() runs the updater until its
// reboot kills the namespace. The verdict comes afterwards from the simulated partitions, the
// files scripts leave in /var/record, the program's output and the log. pattern() adds i / 509
// because i * 13 alone repeats after 256 bytes, which could hide a misplaced block.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 13 + seed + i / 509) & 0xff);
  return s;
}

// The result is n bytes long even after a short read: whatever the stream did not deliver stays
// zero.
std::string partition(const harness::StagedRoot &root, int index, size_t n) {
  std::ifstream in(root / ("/dev/mtdblock" + std::to_string(index)), std::ios::binary);
  std::string s(n, '\0');
  in.read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

// Table-driven reflected CRC-32 that starts at 0 and skips the final inversion, so its values
// differ from zlib's crc32(). Empty input gives 0, and so does input made of zero bytes.
uint32_t plain_crc(const std::string &s) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  uint32_t crc = 0;
  for (unsigned char b : s) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc;
}

// Lists the miniature root into the records: the tree, the nodes' modes, the
// link /tmp/tmp and where the old root hangs.
const char *kListing =
    "#!/bin/sh\n"
    "out=\"$DEVICE_ROOT/var/record/miniroot.txt\"\n"
    "{ echo \"root=$DEVICE_ROOT\"; ls / /sbin /lib; ls -l /dev/mtd0 /dev/mtdblock15 /tmp/flashup.bin;\n"
    "  readlink /tmp; ls /bin | wc -l; cat /proc/1/comm; } >\"$out\" 2>&1\n";

// The records built by image_with() stay in the fixture, so a test has to build its image before
// it compares kr_ or rr_ with the flash.
class UpdaterNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DEVICE_NAMESPACE();
    if (harness::under_emulator()) GTEST_SKIP() << "the updater runs itself again, which the emulator cannot follow";
  }
  // The seeds 1 and 2 make the two images differ from the first byte (1, 14, 27 against 2, 15,
  // 28), so swapped partitions would show. Both are smaller than their partitions, 200000 bytes
  // against 0x100000 and 300000 against 0x640000. The upgrade record is added even when scripts is
  // empty.
  std::string image_with(const std::vector<fwimage::TarEntry> &scripts) {
    kernel_ = pattern(200000, 1);
    rootfs_ = pattern(300000, 2);
    kr_ = fwimage::flash_record("kernel", 1, kKernelSize, kernel_);
    rr_ = fwimage::flash_record("rootfs", 2, kRootfsSize, rootfs_);
    return fwimage::image(kVersion, {kr_, rr_, fwimage::file_record("upgrade", fwimage::tar_of(scripts))});
  }
  // Samples the first 16 bytes of the kernel and rootfs partitions, which are expected to be zero
  // before a write.
  bool flash_untouched(const UpdaterRoot &u) {
    return partition(u.root(), 1, 16) == std::string(16, '\0') && partition(u.root(), 2, 16) == std::string(16, '\0');
  }
  std::string kernel_, rootfs_, kr_, rr_;
};

TEST_F(UpdaterNamespace, FullInstallWritesTheFlashAndReboots) {
  UpdaterRoot u;
  u.root().write("/tmp/flashup.bin",
                 image_with({{"pre-install", "#!/bin/sh\necho pre >\"$DEVICE_ROOT/var/record/pre.ran\"\n", 0755},
                             {"post-install", kListing, 0755}}));
  // The kernel partition starts locked, as on a device.
  u.root().write("/var/flash/mtd1.locks", "0x00000000 0x00010000\n");

  harness::RunResult r = u.run_in_namespace({"-m", "-F"});
  ASSERT_FALSE(r.timed_out);
  // In a PID namespace other than the initial one, a restart through reboot(2) kills the
  // namespace's init with SIGHUP, so a signal instead of an exit status shows that the reboot was
  // reached.
  EXPECT_FALSE(r.exited) << r.out << r.err;
  EXPECT_EQ(r.signal, SIGHUP) << r.out << r.err;
  EXPECT_NE(r.out.find("*** Writing to flash ***\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("Rebooting system...\n"), std::string::npos) << r.out;
  // One search string for both lines proves that the kernel is written before the rootfs, with
  // nothing else on stderr in between.
  EXPECT_NE(r.err.find("*** Writing <kernel> to flash memory ***\n*** Writing <rootfs> to flash memory ***\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << r.out;

  // The partitions hold data and trailing words, the directory their checksums,
  // and both are locked again.
  EXPECT_EQ(partition(u.root(), 1, kr_.size() - 56), kr_.substr(56));
  EXPECT_EQ(partition(u.root(), 2, rr_.size() - 56), rr_.substr(56));
  // Partition 4 is read as 256-byte directory entries with the checksum in the last four bytes:
  // entry 1 has it at 256 + 252 = 508, entry 2 at 764. The checksum covers the whole partition,
  // not just the length of the record.
  std::string dir = partition(u.root(), 4, 2048);
  EXPECT_EQ(fwimage::get32(dir, 256 + 252), plain_crc(partition(u.root(), 1, kKernelSize)));
  EXPECT_EQ(fwimage::get32(dir, 512 + 252), plain_crc(partition(u.root(), 2, kRootfsSize)));
  EXPECT_EQ(u.root().read("/var/flash/mtd1.locks"), "0x00000000 0x00010000\n");
  EXPECT_EQ(u.root().read("/var/flash/mtd2.locks"), "0x00000000 0x00010000\n");

  EXPECT_TRUE(u.root().has("/var/record/pre.ran"));
  ASSERT_TRUE(u.root().has("/var/record/miniroot.txt"));
  std::string listing = u.root().read("/var/record/miniroot.txt");
  // The script sees DEVICE_ROOT with /oldroot in front, because after the pivot the staged root is
  // reachable only below that directory.
  EXPECT_NE(listing.find("root=/oldroot" + u.root().path() + "\n"), std::string::npos) << listing;
  for (const char *entry : {"oldroot\n", "flashup.real\n", "libc.so.0\n", "ld-uClibc.so.0\n", "libz.so.1\n",
                            "libcrypt.so.0\n"})
    EXPECT_NE(listing.find(entry), std::string::npos) << entry << "\n" << listing;
  // Device nodes for the updater alone; /tmp is the root's own directory.
  EXPECT_NE(listing.find("crw-------"), std::string::npos) << listing;
  EXPECT_NE(listing.find("brw-------"), std::string::npos) << listing;
  // Linux major and minor numbers: 90, 0 is the character device mtd0, and 31, 15 is the block
  // device mtdblock15.
  EXPECT_NE(listing.find("90,   0 "), std::string::npos) << listing;
  EXPECT_NE(listing.find("31,  15 "), std::string::npos) << listing;
  EXPECT_NE(listing.find("\n/\n"), std::string::npos) << listing;  // readlink /tmp
  EXPECT_NE(listing.find("\n106\n"), std::string::npos) << listing;  // busybox and 105 applets
  // The name comes from /proc/1/comm, so proc is mounted in the miniature root and shows the
  // namespace's own processes.
  EXPECT_NE(listing.find("ns-init"), std::string::npos) << listing;

  // The -m run's two lines, then the -f run's check inside.
  EXPECT_EQ(u.log().messages(), (std::vector<std::string>{kCheckOk, kStandBy, kCheckOk}));
}

TEST_F(UpdaterNamespace, ForceIsPassedOnToTheWriteRun) {
  UpdaterRoot u;
  // The output of cat and tr is thrown away; the ps listing is what the test reads. The updater is
  // still running while its script does, so its command line appears there.
  const char *args = "#!/bin/sh\ncat /proc/self/cmdline >/dev/null; tr '\\0' ' ' </proc/1/task/1/children >/dev/null 2>&1;"
                     " ps -o args >\"$DEVICE_ROOT/var/record/ps.txt\" 2>&1\n";
  u.root().write("/tmp/flashup.bin", image_with({{"post-install", args, 0755}}));
  harness::RunResult r = u.run_in_namespace({"-m", "-F"});
  EXPECT_EQ(r.signal, SIGHUP) << r.out << r.err;
  std::string ps = u.root().read("/var/record/ps.txt");
  // The second run has -f in place of -m, while -F is carried over.
  EXPECT_NE(ps.find("/sbin/flashup.real -f -F"), std::string::npos) << ps;
}

TEST_F(UpdaterNamespace, ProductImageIsAppliedInTheNormalRoot) {
  UpdaterRoot u;
  u.place(harness::built("tessera"), "/sbin/tessera");
  u.root().write("/tmp/flashup.bin", fwimage::product_image(kVersion, "product.model=NEW\n"));
  harness::RunResult r = u.run_in_namespace({"-m"});
  EXPECT_EQ(r.signal, SIGHUP) << r.out << r.err;
  EXPECT_EQ(r.out.find("failed"), std::string::npos) << r.out;
  // The namespace is gone by now, so this reads the product block back from the staged root and
  // shows that the change outlived the reboot.
  harness::RunOptions o;
  o.root = &u.root();
  harness::RunResult p = harness::run({u.root() / "/sbin/tessera", "-Z", "-"}, o);
  EXPECT_EQ(p.out, "product.model=NEW\n") << p.err;
  // A single check line, without the stand-by message or a second check, shows that no separate -f
  // run was started.
  EXPECT_EQ(u.log().messages(), std::vector<std::string>{kCheckOk});
}

// One way to make the switch to the miniature root fail. argv0 and ram_disk go to
// run_in_namespace(), and line is the message expected just before the "err: " text. name becomes
// part of the test name, so it may hold only letters, digits and underscores.
struct FailedSwitch {
  const char *name;
  std::string argv0;
  bool ram_disk;
  const char *line;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailedSwitch. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailedSwitch &c, std::ostream *os) { *os << c.name; }

class SwitchFails : public UpdaterNamespace, public ::testing::WithParamInterface<FailedSwitch> {};

// A failed pivot or exec reboots into the old firmware: nothing written.
TEST_P(SwitchFails, RebootsWithoutWriting) {
  const FailedSwitch &c = GetParam();
  UpdaterRoot u;
  u.root().write("/tmp/flashup.bin", image_with({}));
  harness::RunResult r = u.run_in_namespace({"-m"}, c.argv0, c.ram_disk);
  EXPECT_EQ(r.signal, SIGHUP) << r.out << r.err;
  EXPECT_NE(r.out.find(std::string(c.line) + "\nerr: "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("exec failed -- rebooting system...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("*** Writing to flash ***"), std::string::npos) << r.out;
  EXPECT_TRUE(flash_untouched(u));
}

// The first case starts flashup.real under the name /sbin/flashup, a path the miniature root does
// not offer to execv(). The second goes without the RAM disk, and pivot_root() requires its new
// root to be a mount point.
INSTANTIATE_TEST_SUITE_P(Cases, SwitchFails,
                         ::testing::Values(FailedSwitch{"launcher_name_not_inside", "/sbin/flashup", true,
                                                        "execv() failed!"},
                                           FailedSwitch{"var_not_a_mount_point", "/sbin/flashup.real", false,
                                                        "pivot_root() failed!"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UpdaterNamespace, PreInstallDamagingTheImageRebootsWithNothingWritten) {
  UpdaterRoot u;
  // Overwrites the one byte at offset 400; conv=notrunc keeps the rest of the file. The image
  // passes the check before the script runs and fails the one made by the -f run.
  const char *damage =
      "#!/bin/sh\nprintf X | dd of=\"$DEVICE_ROOT/tmp/flashup.bin\" bs=1 seek=400 conv=notrunc 2>/dev/null\n";
  u.root().write("/tmp/flashup.bin", image_with({{"pre-install", damage, 0755}}));
  harness::RunResult r = u.run_in_namespace({"-m"});
  EXPECT_EQ(r.signal, SIGHUP) << r.out << r.err;
  EXPECT_NE(r.out.find("Update file check failed (-1)\nRebooting system...\n"), std::string::npos) << r.out;
  EXPECT_TRUE(flash_untouched(u));
  EXPECT_EQ(u.log().messages(), (std::vector<std::string>{kCheckOk, kStandBy, kCheckFailed}));
}

}  // namespace
