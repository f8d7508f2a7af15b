/*
 * Tests the logger's level filter, its errno text and its two outputs. Until set_facility is
 * called, messages are expected on standard error, so the tests point descriptor 2 at a temporary
 * file and compare the bytes. The last test binds a datagram socket under a temporary DEVICE_ROOT
 * and reads what the logger sends there. The level outlives a call, so each test sets the one it
 * needs before logging.
 */
#include "jotter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {

// Captures what the library writes to standard error while it runs fn.
template <typename F>
std::string capture_stderr(F fn) {
  // Text still buffered in stderr is pushed out first, so it lands in the old output and not in
  // the capture.
  std::fflush(stderr);
  char path[] = "/tmp/jotter.XXXXXX";
  int fd = ::mkstemp(path);
  // A second descriptor for the old standard error is kept, because dup2 closes the original and
  // it has to be put back after fn.
  int saved = ::dup(2);
  ::dup2(fd, 2);
  fn();
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ::unlink(path);
  return out;
}

struct LevelCase {
  int set;
  int message;
  bool emitted;
};

class JotterLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(JotterLevels, EmitsExactlyUpToTheLevelSet) {
  auto c = GetParam();
  set_level(c.set);
  std::string out = capture_stderr([&] { log_message(c.message, "[tag] value %d\n", 42); });
  EXPECT_EQ(out, c.emitted ? "[tag] value 42\n" : "");
  EXPECT_EQ(is_level_enabled(c.message) != 0, c.emitted);
}

// A message passes when its number is not above the level set: with 2 set, 0 to 2 are written
// while 3 and 4 are dropped; with 0 set, 0 is still written.
INSTANTIATE_TEST_SUITE_P(Table, JotterLevels,
                         ::testing::Values(LevelCase{2, 0, true}, LevelCase{2, 1, true}, LevelCase{2, 2, true},
                                           LevelCase{2, 3, false}, LevelCase{2, 4, false}, LevelCase{3, 3, true},
                                           LevelCase{3, 4, false}, LevelCase{4, 4, true}, LevelCase{0, 1, false},
                                           LevelCase{0, 0, true}));

TEST(Jotter, ErrnoTextOfTheValueAtEntryGoesBeforeTheNewline) {
  set_level(4);
  std::string out = capture_stderr([] {
    errno = ENOENT;
    log_message_errno(1, "open(%s) failed\n", "/x");
  });
  EXPECT_EQ(out, std::string("open(/x) failed: ") + std::strerror(ENOENT) + "\n");
}

TEST(Jotter, ErrnoTextWithoutATrailingNewlineIsAppended) {
  set_level(4);
  std::string out = capture_stderr([] {
    errno = EACCES;
    log_message_errno(2, "no newline");
  });
  EXPECT_EQ(out, std::string("no newline: ") + std::strerror(EACCES));
}

TEST(Jotter, ErrnoIsKeptForTheCaller) {
  set_level(4);
  capture_stderr([] {
    errno = EPERM;
    log_message(3, "x\n");
    EXPECT_EQ(errno, EPERM);
    log_message_errno(3, "y\n");
    EXPECT_EQ(errno, EPERM);
  });
}

TEST(Jotter, FilteredErrnoMessageWritesNothing) {
  set_level(1);
  std::string out = capture_stderr([] {
    errno = EIO;
    log_message_errno(2, "dropped\n");
  });
  EXPECT_EQ(out, "");
}

TEST(Jotter, LongMessagesAreWrittenWhole) {
  set_level(4);
  // At 10000 characters the text takes several 4096-byte reads to collect, and a logger that cut
  // it to a smaller fixed buffer would lose its end.
  std::string big(10000, 'x');
  std::string out = capture_stderr([&] { log_message(0, "%s\n", big.c_str()); });
  EXPECT_EQ(out, big + "\n");
}

}  // namespace

#include <sys/socket.h>
#include <sys/un.h>

namespace {

TEST(Jotter, AfterSetFacilityMessagesReachTheSystemLog) {
  char dir[] = "/tmp/jr.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string devdir = std::string(dir) + "/dev";
  ASSERT_EQ(::mkdir(devdir.c_str(), 0755), 0);
  std::string sock = devdir + "/log";
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ::setenv("DEVICE_ROOT", dir, 1);

  set_facility(0);
  set_level(2);
  std::string err = capture_stderr([] {
    log_message(2, "[agent] detached %d\n", 7);
    log_message(3, "[agent] filtered\n");
  });
  EXPECT_EQ(err, "");
  char buf[512];
  // A local datagram is queued by the time its send returns, so there is no need to wait, and a
  // missing one fails here at once instead of hanging the test.
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  std::string msg(buf, static_cast<size_t>(n));
  // The number is facility plus severity, 24 + 4, so level 2 has to map to severity 4.
  EXPECT_EQ(msg.rfind("<28>", 0), 0u) << msg;  // daemon facility, warning
  EXPECT_NE(msg.find("]: [agent] detached 7"), std::string::npos) << msg;
  EXPECT_EQ(msg.back(), '7');  // the trailing newline is not sent
  EXPECT_LT(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);  // the filtered one never came
  ::close(fd);
  ::unlink(sock.c_str());
  ::rmdir(devdir.c_str());
  ::rmdir(dir);
}

}  // namespace
