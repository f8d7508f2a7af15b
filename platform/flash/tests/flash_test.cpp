/*
 * Exercises the simulated flash through the calls programs use, then checks the outcome in the
 * staged root's files. The tests share one root, so partition contents written by one test remain
 * for those after it; between tests only the power cut and the locks of mtd4 are reset. Child
 * processes serve where state must cross a process boundary or where the writer has to die.
 */
#include "platform/flash.h"

#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <cstring>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace flash = platform::flash;

namespace {

// One staged root for the process: the path resolver reads DEVICE_ROOT once.
harness::StagedRoot *g_root = nullptr;

class SimulatedFlash : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (g_root == nullptr) {
      // Made once and kept for the whole process. DEVICE_ROOT has to be set before the first flash
      // call, because the resolved device directory is cached on first use.
      g_root = new harness::StagedRoot();
      ::setenv("DEVICE_ROOT", g_root->path().c_str(), 1);
    }
  }
  void SetUp() override {
    // Both pieces of state are files in the shared root, so leftovers from an earlier test would
    // refuse or cut this one's writes. A test that locks another partition must clear that itself.
    flash::sim::arm_power_cut(-1);
    ::unlink((*g_root / "/var/flash/mtd4.locks").c_str());
  }
  void TearDown() override { flash::sim::arm_power_cut(-1); }
  const harness::StagedRoot &root() { return *g_root; }
};

TEST_F(SimulatedFlash, StagedPartitionsAreFilesOfTheirSize) {
  EXPECT_EQ(harness::read_file(root() / "/dev/mtd3").size(), 0x60000u);
  EXPECT_EQ(harness::read_file(root() / "/dev/mtd4").size(), 0x20000u);
  EXPECT_NE(root().read("/proc/mtd").find("mtd4: 00020000 00010000 \"FIS and config\"\n"), std::string::npos);
  // /dev/mtdblockN is the same storage as /dev/mtdN.
  int fd = flash::open("/dev/mtdblock4", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flash::pwrite_all(fd, "abc", 3, 10), 0);
  ::close(fd);
  EXPECT_EQ(harness::read_file(root() / "/dev/mtd4").substr(10, 3), "abc");
}

TEST_F(SimulatedFlash, MemGetInfoAnswersFromProcMtd) {
  int fd = flash::open("/dev/mtd3", O_RDWR);
  ASSERT_GE(fd, 0);
  mtd_info_user info{};
  ASSERT_EQ(flash::ioctl(fd, MEMGETINFO, &info), 0);
  EXPECT_EQ(info.type, MTD_NORFLASH);
  EXPECT_EQ(info.size, 0x60000u);
  EXPECT_EQ(info.erasesize, 0x10000u);
  ::close(fd);

  // The block device answers no MTD requests.
  fd = flash::open("/dev/mtdblock3", O_RDWR);
  ASSERT_GE(fd, 0);
  // Refused for the device name alone, before the partition table is read.
  EXPECT_EQ(flash::ioctl(fd, MEMGETINFO, &info), -1);
  EXPECT_EQ(errno, ENOTTY);
  ::close(fd);

  // A device node the partition table does not list.
  root().write("/dev/mtd9", std::string(16, '\0'));
  // The file exists and its name parses as partition 9, so the open succeeds and the failure comes
  // from the missing table line.
  fd = flash::open("/dev/mtd9", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flash::ioctl(fd, MEMGETINFO, &info), -1);
  EXPECT_EQ(errno, ENODEV);
  ::close(fd);

  EXPECT_EQ(flash::open("/dev/mtd7", O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SimulatedFlash, LockedRangesRefuseWrites) {
  // Remembered to show later that the refused write at file position 5 changed nothing.
  const char staged = harness::read_file(root() / "/dev/mtd4")[5];
  int fd = flash::open("/dev/mtd4", O_RDWR);
  ASSERT_GE(fd, 0);
  // Start and length, here exactly the first erase block.
  erase_info_user first{0, 0x10000};
  ASSERT_EQ(flash::ioctl(fd, MEMLOCK, &first), 0);
  EXPECT_NE(root().read("/var/flash/mtd4.locks").find("0x00000000 0x00010000"), std::string::npos);

  // Locked through either device name, in this or another process.
  int blk = flash::open("/dev/mtdblock4", O_RDWR);
  ASSERT_GE(blk, 0);
  // The last locked byte; the write at 0x10000 below is the first one past the lock.
  EXPECT_EQ(flash::pwrite(blk, "x", 1, 0xffff), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(flash::pwrite(blk, "xy", 2, 0xffff), -1);  // straddles the end of the range
  EXPECT_EQ(flash::pwrite(blk, "x", 1, 0x10000), 1);
  // Sets the position that write uses, covering the path without an explicit offset.
  ASSERT_EQ(::lseek(blk, 5, SEEK_SET), 5);
  EXPECT_EQ(flash::write(blk, "x", 1), -1);
  // The child opens the partition anew and learns of the lock from its file alone. It leaves
  // through _exit so that it does not carry on with the parent's test run.
  pid_t pid = ::fork();
  if (pid == 0) {
    int f = flash::open("/dev/mtdblock4", O_RDWR);
    ::_exit(flash::pwrite(f, "x", 1, 0) == -1 && errno == EROFS ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(harness::read_file(root() / "/dev/mtd4")[5], staged);

  // Erasing a locked block fails; misaligned ranges are refused.
  EXPECT_EQ(flash::ioctl(fd, MEMERASE, &first), -1);
  // The start, 0x100, is not a multiple of the 0x10000 erase size.
  erase_info_user odd{0x100, 0x10000};
  EXPECT_EQ(flash::ioctl(fd, MEMLOCK, &odd), -1);
  EXPECT_EQ(errno, EINVAL);
  // Aligned at both ends, so it is refused for its size: it would end at 0x30000 in a partition of
  // 0x20000.
  erase_info_user beyond{0x10000, 0x20000};
  EXPECT_EQ(flash::ioctl(fd, MEMUNLOCK, &beyond), -1);

  ASSERT_EQ(flash::ioctl(fd, MEMUNLOCK, &first), 0);
  // Shows the lock is gone, and leaves a byte other than 0xff for the erase to clear.
  EXPECT_EQ(flash::pwrite(blk, "x", 1, 0), 1);
  ASSERT_EQ(flash::ioctl(fd, MEMERASE, &first), 0);
  EXPECT_EQ(harness::read_file(root() / "/dev/mtd4").substr(0, 0x10000), std::string(0x10000, '\xff'));
  ::close(blk);
  ::close(fd);
}

TEST_F(SimulatedFlash, PowerCutKillsTheWriterWithTheBytesBeforeTheCut) {
  root().write("/dev/mtd5", std::string(0x10000, '.'));  // fresh content, same inode as mtdblock5
  pid_t pid = ::fork();
  if (pid == 0) {
    // Armed in the child but stored in the root, which lets the parent ask below whether it is
    // still armed.
    flash::sim::arm_power_cut(10);
    int fd = flash::open("/dev/mtdblock5", O_RDWR);
    // Writes elsewhere do not count.
    int other = ::open((g_root->path() + "/tmp/plain").c_str(), O_CREAT | O_WRONLY, 0644);
    // These 16 bytes exceed the budget of 10, so the child would die here if plain files were
    // charged.
    if (flash::write(other, "0123456789abcdef", 16) != 16) ::_exit(2);
    if (flash::pwrite(fd, "ABCD", 4, 0) != 4) ::_exit(3);
    // Six bytes of budget remain after "ABCD", so "EFGHIJ" lands and the other six bytes do not.
    flash::pwrite(fd, "EFGHIJKLMNOP", 12, 4);
    ::_exit(4);  // not reached
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit with 2, 3 or 4 instead would tell which step of the child went wrong.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(harness::read_file(root() / "/dev/mtd5").substr(0, 14), "ABCDEFGHIJ....");
  EXPECT_FALSE(flash::sim::power_cut_armed());  // power is back for the next start

  // With the budget file removed, ordinary writes work again without any reset.
  int fd = flash::open("/dev/mtdblock5", O_RDWR);
  EXPECT_EQ(flash::pwrite(fd, "xyz", 3, 0), 3);
  ::close(fd);
}

}  // namespace

namespace {

// A writable shared mapping reaches the partition at msync, and a locked
// erase block refuses it whole.
TEST_F(SimulatedFlash, WritableMappingIsWrittenAtMsyncUnlessLocked) {
  // The start of the second erase block, the one mapped and locked below.
  std::string before = harness::read_file(root() / "/dev/mtd4").substr(0x10000, 16);
  int fd = flash::open("/dev/mtdblock4", O_RDWR);
  ASSERT_GE(fd, 0);
  void *map = flash::mmap(nullptr, 0x10000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x10000);
  ASSERT_NE(map, MAP_FAILED);
  ::close(fd);
  // Changes only the private copy. The descriptor is already closed, so the later msync relies on
  // the duplicate held by the mapping.
  std::memcpy(map, "mapped bytes", 12);

  int mtd = flash::open("/dev/mtd4", O_RDWR);
  ASSERT_GE(mtd, 0);
  erase_info_user second{0x10000, 0x10000};
  ASSERT_EQ(flash::ioctl(mtd, MEMLOCK, &second), 0);
  // Cleared so that the EROFS checked below can only come from this msync.
  errno = 0;
  EXPECT_EQ(flash::msync(map, 0x10000, MS_SYNC), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(harness::read_file(root() / "/dev/mtd4").substr(0x10000, 16), before);

  ASSERT_EQ(flash::ioctl(mtd, MEMUNLOCK, &second), 0);
  ::close(mtd);
  // The refused attempt left the copy intact, so the same bytes go out once the lock is gone.
  EXPECT_EQ(flash::msync(map, 0x10000, MS_SYNC), 0);
  EXPECT_EQ(harness::read_file(root() / "/dev/mtd4").substr(0x10000, 12), "mapped bytes");
  EXPECT_EQ(flash::munmap(map, 0x10000), 0);
}

}  // namespace
