// The simulated /dev/nas: the full count always, at most the capacity filled,
// every capacity recorded, other files left to the kernel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "harness/harness.h"
#include "nas_ctl.h"

HARNESS_PROCESS_ROOT();

namespace {

const harness::StagedRoot &root() { return harness::process_root(); }

TEST(NasSim, ListIsCountedFullyAndFilledUpToCapacity) {
  root().write("/dev/nas", "");
  root().write("/sim/nas/list",
               "# walled garden\n"
               "1 - 6 10.1.0.0 255.255.0.0 80 443\n"
               "1 br0 17 10.2.0.5 255.255.255.255 0 0\n"
               "0 - 0 0.0.0.0 0.0.0.0 0 0\n");
  ::unlink((root() / "/sim/nas/calls").c_str());
  int fd = ::open((root() / "/dev/nas").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  nas_ctl_entry entries[2] = {};
  nas_list_request req{2, entries};
  ASSERT_EQ(ioctl(fd, NAS_GET_LIST, &req), 0);
  EXPECT_EQ(req.count, 3u);
  EXPECT_EQ(entries[0].flags, 1);
  EXPECT_STREQ(entries[0].ifname, "");
  EXPECT_EQ(entries[0].protocol, 6);
  EXPECT_EQ(entries[0].address, inet_addr("10.1.0.0"));
  EXPECT_EQ(entries[0].mask, inet_addr("255.255.0.0"));
  EXPECT_EQ(ntohs(entries[0].first_port), 80);
  EXPECT_EQ(ntohs(entries[0].last_port), 443);
  EXPECT_STREQ(entries[1].ifname, "br0");
  nas_ctl_entry more[8] = {};
  req = {8, more};
  ASSERT_EQ(ioctl(fd, NAS_GET_LIST, &req), 0);
  EXPECT_EQ(req.count, 3u);
  EXPECT_EQ(more[2].flags, 0);
  ::close(fd);
  EXPECT_EQ(root().read("/sim/nas/calls"), "2\n8\n");
}

TEST(NasSim, OtherFilesAreLeftToTheKernel) {
  root().write("/dev/nas", "");
  root().write("/sim/other", "");
  int fd = ::open((root() / "/sim/other").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  nas_list_request req{0, nullptr};
  EXPECT_EQ(ioctl(fd, NAS_GET_LIST, &req), -1);
  // Under an emulator the request reaches its ioctl translation, which does
  // not know it (ENOSYS); the kernel itself answers ENOTTY.
  EXPECT_EQ(errno, harness::under_emulator() ? ENOSYS : ENOTTY);
  ::close(fd);
}

}  // namespace
