// Listening sockets inherited across a restart, in a namespace of the test's
// own (port 38080 is the namespace's).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "harness/harness.h"
#include "portald.h"

// Checks whether open_listener takes over the descriptor named in LISTENlo or opens a socket of
// its own. Each case enters a fresh namespace, sets or clears the variable, calls open_listener
// once and clears the variable again, so that nothing carries over to the next case.
HARNESS_PROCESS_ROOT();

namespace {

struct InheritCase;
void PrintTo(const InheritCase &c, std::ostream *os);
struct InheritCase {
  const char *name;
  const char *value;  // null: unset; "FD": a socket of the test
  bool adopted;
};
void PrintTo(const InheritCase &c, std::ostream *os) { *os << c.name; }

const InheritCase kInherit[] = {
    {"absent_opens_new", nullptr, false},
    {"zero_opens_new", "0", false},
    {"no_digits_opens_new", "abc", false},
    {"valid_fd_adopted", "FD", true},
};

class Inherit : public ::testing::TestWithParam<InheritCase> {};

TEST_P(Inherit, ListenVariableDecides) {
  REQUIRE_NETNS();
  harness::NetNamespace ns;  // port 38080 is this namespace's own
  harness::NetNamespace::Entered in(ns);
  int mine = socket(AF_INET, SOCK_STREAM, 0);
  // Descriptor 0 would not do here, since a value of "0" counts as no listener.
  ASSERT_GT(mine, 0);
  const InheritCase &c = GetParam();
  if (c.value == nullptr) {
    unsetenv("LISTENlo");
  } else {
    // The temporary strings live until the end of this statement, and setenv copies the value.
    setenv("LISTENlo", std::string(c.value) == "FD" ? std::to_string(mine).c_str() : c.value, 1);
  }
  int fd = open_listener("lo");
  unsetenv("LISTENlo");
  if (c.adopted) {
    EXPECT_EQ(fd, mine);
  } else {
    ASSERT_GT(fd, 0);
    // mine is still open, so a new socket must have another number.
    EXPECT_NE(fd, mine);
    // SO_ACCEPTCONN reads 1 only once listen() has succeeded on the socket.
    int accepting = 0;
    socklen_t len = sizeof accepting;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len), 0);
    EXPECT_EQ(accepting, 1);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);  // survives the restart
    close(fd);
  }
  close(mine);
}

INSTANTIATE_TEST_SUITE_P(Portald, Inherit, ::testing::ValuesIn(kInherit),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
