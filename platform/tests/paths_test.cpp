/*
 * Runs the platform_probe program as a child process and checks how it resolves fixed paths under
 * DEVICE_ROOT. A child is used because the refusal cases end the whole program, which the test
 * sees as exit status 1 with nothing on standard output. The other cases give the child a staged
 * root and compare the paths it prints, or read the log datagram it sends.
 */
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using harness::RunOptions;
using harness::run;

TEST(HostProfile, ProgramRefusesToRunWithoutDeviceRoot) {
  RunOptions o;
  o.unset_env = {"DEVICE_ROOT"};
  auto r = run({harness::built("platform_probe"), "/tmp/system.cfg"}, o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("DEVICE_ROOT is not set"), std::string::npos) << r.err;
}

TEST(HostProfile, ProgramRefusesARelativeOrSlashRoot) {
  // Both "/" and "//" are absolute but name the real root, so they are refused along with the
  // relative path.
  for (const char *bad : {"relative/root", "/", "//"}) {
    RunOptions o;
    o.env["DEVICE_ROOT"] = bad;
    auto r = run({harness::built("platform_probe"), "/etc/product"}, o);
    ASSERT_TRUE(r.exited) << bad;
    EXPECT_EQ(r.status, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
  }
}

TEST(HostProfile, FixedPathsResolveUnderTheRootAndOthersStayAsGiven) {
  harness::StagedRoot root;
  RunOptions o;
  o.root = &root;
  auto r = run({harness::built("platform_probe"), "/tmp/system.cfg", "relative/file", "/dev/mtdblock3"}, o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, root.path() + "/tmp/system.cfg\nrelative/file\n" + root.path() + "/dev/mtdblock3\n");
}

// The kernel's ARP table is per network namespace and real here: it is read
// where the kernel shows it.
TEST(HostProfile, TheArpTableIsTheKernels) {
  harness::StagedRoot root;
  RunOptions o;
  o.root = &root;
  // The second path differs by one trailing letter, which shows that the exception is an exact
  // match and not a prefix match.
  auto r = run({harness::built("platform_probe"), "/proc/net/arp", "/proc/net/arpx"}, o);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.out, "/proc/net/arp\n" + root.path() + "/proc/net/arpx\n");
}

TEST(HostProfile, SyslogGoesToTheStagedRootsLogSocket) {
  harness::StagedRoot root;
  std::string sock = root / "/dev/log";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::strcpy(sa.sun_path, sock.c_str());
  // The socket must be bound before the probe starts, or its send would find no receiver.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  RunOptions o;
  o.root = &root;
  auto r = run({harness::built("platform_probe"), "-s", "hello from the probe"}, o);
  ASSERT_TRUE(r.exited);
  ASSERT_EQ(r.status, 0) << r.err;
  char buf[512];
  // The probe has already exited, so its datagram is either queued or was never sent, and the read
  // need not wait.
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
  ::close(fd);
  ASSERT_GT(n, 0);
  std::string msg(buf, static_cast<size_t>(n));
  EXPECT_EQ(msg.rfind("<28>", 0), 0u) << msg;  // daemon facility, warning
  EXPECT_NE(msg.find("probe["), std::string::npos) << msg;
  EXPECT_NE(msg.find("]: hello from the probe"), std::string::npos) << msg;
}
