// Socket helpers on loopback and UNIX sockets under the staged root, and the
// TCP wrapper hook with access tables in the staged root.
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "dovex.h"
#include "harness/harness.h"
#include "test_util.h"

// Runs the socket helpers against real kernel sockets and checks their return codes, the options
// that stick and the text they print. The TCP tests bind port 0 so that the kernel chooses, read
// the port back with bound_port and aim the next call at it, so no fixed port is needed. UNIX
// sockets and access tables live below the root that the harness stages. Negative codes tell
// failures apart, such as -3 for a port in use and -5 for a refused connect.
HARNESS_PROCESS_ROOT();

namespace {

dovex_sockaddr loopback(int port) {
  dovex_sockaddr a{};
  a.in.sin_family = AF_INET;
  a.in.sin_port = htons(static_cast<uint16_t>(port));
  a.in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int bound_port(int sd) {
  dovex_sockaddr a{};
  socklen_t len = sizeof a;
  getsockname(sd, &a.sa, &len);
  return dovex_sock_get_port(&a);
}

TEST(Sock, AddressTexts) {
  char buf[500];
  dovex_sockaddr a = loopback(80);
  dovex_sock_dump_addr(buf, sizeof buf, &a, 0);
  EXPECT_STREQ(buf, "?");
  dovex_sock_dump_addr(buf, sizeof buf, &a, sizeof a.in);
  EXPECT_STREQ(buf, "127.0.0.1");
  dovex_sockaddr u{};
  // The length counts the path and its ending zero, 4 + 1 = 5. A path of 108 characters leaves no
  // room for that zero in sun_path, so the builder gives 0.
  socklen_t ulen = dovex_sock_unix_addr(&u, "/x/y");
  EXPECT_EQ(ulen, offsetof(sockaddr_un, sun_path) + 5);
  dovex_sock_dump_addr(buf, sizeof buf, &u, ulen);
  EXPECT_STREQ(buf, "/x/y");
  EXPECT_EQ(dovex_sock_get_port(&u), -1);
  EXPECT_EQ(dovex_sock_unix_addr(&u, std::string(108, 'p').c_str()), 0u);
  EXPECT_STREQ(family_name(AF_INET6), "inet6");
  EXPECT_STREQ(family_name(AF_UNIX), "unknown_family");
  EXPECT_STREQ(socket_type_name(SOCK_DGRAM), "datagram");
  EXPECT_STREQ(protocol_name(IPPROTO_TCP), "tcp");
}

// The first socket holds the port while two more listeners try it. Both get -3; the stream passed
// as first argument decides only whether the bind message is printed.
TEST(Sock, PortInUseIsMinusThreeAndQuietWithoutVerbose) {
  dovex_sockaddr any = loopback(0);
  int first = dovex_create_listener_socket(nullptr, &any, sizeof any.in, AF_INET, SOCK_STREAM, IPPROTO_TCP, 5, -1,
                                           -1, -1, -1, -1, -1);
  ASSERT_GE(first, 0);
  dovex_sockaddr same = loopback(bound_port(first));
  int rc = 0;
  std::string err = test_util::stderr_of([&] {
    rc = dovex_create_listener_socket(nullptr, &same, sizeof same.in, AF_INET, SOCK_STREAM, IPPROTO_TCP, 5, -1, -1,
                                      -1, -1, -1, -1);
  });
  EXPECT_EQ(rc, -3);
  EXPECT_EQ(err, "");
  err = test_util::stderr_of([&] {
    rc = dovex_create_listener_socket(stderr, &same, sizeof same.in, AF_INET, SOCK_STREAM, IPPROTO_TCP, 5, -1, -1,
                                      -1, -1, -1, -1);
  });
  EXPECT_EQ(rc, -3);
  EXPECT_EQ(err.rfind("sock: dovex_create_socket: bind(", 0), 0u) << err;
  close(first);
}

TEST(Sock, RefusedConnectIsMinusFiveAndLeavesNothingOpen) {
  // A port that was just free: nothing listens there.
  dovex_sockaddr any = loopback(0);
  int probe = dovex_create_socket(nullptr, &any, sizeof any.in, AF_INET, SOCK_STREAM, IPPROTO_TCP, -1, -1, 0, -1,
                                  -1, -1, -1);
  ASSERT_GE(probe, 0);
  dovex_sockaddr target = loopback(bound_port(probe));
  close(probe);
  int rc = 0;
  std::string err = test_util::stderr_of([&] {
    rc = dovex_connect_client_socket(nullptr, nullptr, 0, &target, sizeof target.in, AF_INET, SOCK_STREAM,
                                     IPPROTO_TCP, -1, -1, -1, -1, -1, -1, 1);
  });
  EXPECT_EQ(rc, -5);
  EXPECT_EQ(err, "");
  // dup gives the lowest free descriptor. The probe had that number and gave it back, so getting
  // it again shows that the refused connect kept nothing; a leaked socket would still sit on it.
  int next = dup(0);
  EXPECT_EQ(next, probe);  // the failed socket was closed
  close(next);
}

// Listener and client get different TTL and TOS values, 33 and 0x10 against 44 and 0x20, so what
// is read back from csd can only be its own setting. The line prints TOS in decimal, hence tos=32.
TEST(Sock, ConnectedPairSettersAndOptionLine) {
  dovex_sockaddr any = loopback(0);
  int lsd = dovex_create_listener_socket(nullptr, &any, sizeof any.in, AF_INET, SOCK_STREAM, IPPROTO_TCP, 5, 2, 33,
                                         -1, -1, 1, 0x10);
  ASSERT_GE(lsd, 0);
  dovex_sockaddr target = loopback(bound_port(lsd));
  int csd = dovex_connect_client_socket(nullptr, nullptr, 0, &target, sizeof target.in, AF_INET, SOCK_STREAM,
                                        IPPROTO_TCP, 2, 44, -1, -1, 1, 0x20, 1);
  ASSERT_GE(csd, 0);
  EXPECT_EQ(dovex_socket_get_ttl(csd), 44);
  EXPECT_EQ(dovex_socket_get_tos(csd), 0x20);
  EXPECT_EQ(dovex_socket_pmtu_get_mode(csd), 2);
  EXPECT_EQ(dovex_socket_get_nodelay(nullptr, csd), 1);
  EXPECT_EQ(dovex_socket_get_keepalive(nullptr, csd), 1);
  EXPECT_NE(fcntl(csd, F_GETFL) & O_NONBLOCK, 0);
  std::string line = test_util::stderr_of([&] { dovex_socket_dump_options(nullptr, stderr, csd); });
  EXPECT_EQ(line.rfind(std::to_string(csd) + ": pmtud_mode=2 path_mtu=", 0), 0u) << line;
  EXPECT_NE(line.find(" tos=32 ttl=44 mcast_ttl=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" sock_ka=1 nodelay=1\n"), std::string::npos) << line;
  close(csd);
  close(lsd);
}

TEST(Sock, UdpOptionLineShowsTcpCodes) {
  int sd = create_socket(nullptr, AF_INET, SOCK_DGRAM, IPPROTO_UDP, -1, -1, -1, -1, -1, -1);
  ASSERT_GE(sd, 0);
  std::string line = test_util::stderr_of([&] { dovex_socket_dump_options(nullptr, stderr, sd); });
  // TCP options cannot be read from a UDP socket; the line then shows a negative code in place of
  // the value.
  EXPECT_NE(line.find(" mss=-19 "), std::string::npos) << line;
  EXPECT_NE(line.find(" nodelay=-10\n"), std::string::npos) << line;
  EXPECT_EQ(dovex_socket_mcast_ttl(sd, 7), 0);
  EXPECT_EQ(socket_mcast_get_ttl(sd), 7);
  // The multicast TTL ends at 255, so 256 is refused.
  EXPECT_EQ(dovex_socket_mcast_ttl(sd, 256), -1);
  close(sd);
}

TEST(Sock, UnixStreamAndDatagramWithTheBuildersLength) {
  const std::string dir = harness::process_root() / "/tmp";
  // The process id keeps parallel runs apart. A leftover file would make bind fail, and closing a
  // socket does not remove its file, hence the unlinks at both ends.
  const std::string spath = dir + "/dovex-s-" + std::to_string(getpid());
  const std::string dpath = dir + "/dovex-d-" + std::to_string(getpid());
  unlink(spath.c_str());
  unlink(dpath.c_str());

  dovex_sockaddr s{};
  socklen_t slen = dovex_sock_unix_addr(&s, spath.c_str());
  // TCP_NODELAY fails on a UNIX stream socket; it is still made.
  int lsd = dovex_create_listener_socket(nullptr, &s, slen, AF_UNIX, SOCK_STREAM, 0, 5, -1, -1, -1, -1, 1, -1);
  ASSERT_GE(lsd, 0);
  int csd = dovex_connect_client_socket(nullptr, nullptr, 0, &s, slen, AF_UNIX, SOCK_STREAM, 0, -1, -1, -1, -1, 1,
                                        -1, -1);
  ASSERT_GE(csd, 0);
  close(csd);
  close(lsd);

  dovex_sockaddr d{};
  socklen_t dlen = dovex_sock_unix_addr(&d, dpath.c_str());
  int srv = dovex_create_socket(nullptr, &d, dlen, AF_UNIX, SOCK_DGRAM, 0, -1, -1, 0, -1, -1, -1, -1);
  ASSERT_GE(srv, 0);
  int cli = dovex_connect_client_socket(nullptr, nullptr, 0, &d, dlen, AF_UNIX, SOCK_DGRAM, 0, -1, -1, -1, -1, -1,
                                        -1, -1);
  ASSERT_GE(cli, 0);
  ASSERT_EQ(write(cli, "ping", 4), 4);
  char buf[16];
  dovex_sockaddr from{};
  socklen_t flen = sizeof from;
  for (int i = 0; i < 200; ++i) {
    ssize_t n = recvfrom(srv, buf, sizeof buf, 0, &from.sa, &flen);
    if (n == 4) break;
    usleep(10000);
  }
  // The client autobound itself, so the server can answer it.
  EXPECT_GT(flen, sizeof(sa_family_t));
  // The answer needs the length from recvfrom: an autobound name starts with a zero byte, so only
  // the length tells where it ends.
  EXPECT_EQ(sendto(srv, "pong", 4, 0, &from.sa, flen), 4);
  // The kernel reports the server's name with the builder's length.
  dovex_sockaddr self{};
  socklen_t selflen = sizeof self;
  // client_datagram in the UDP client drops a datagram whose sender length differs from the stored
  // one, so the builder has to count the path exactly as the kernel does.
  getsockname(srv, &self.sa, &selflen);
  EXPECT_EQ(selflen, dlen);
  close(cli);
  close(srv);
  unlink(spath.c_str());
  unlink(dpath.c_str());
}

TEST(TcpWrap, TablesInTheStagedRoot) {
  const harness::StagedRoot &root = harness::process_root();
  root.write("/etc/hosts.allow", "dovex: 127.0.0.5\n");
  root.write("/etc/hosts.deny", "dovex: ALL\n");
  EXPECT_NE(dovex_hosts_ctl("libwrap.so.0", "dovex", "127.0.0.5"), 0);
  EXPECT_EQ(dovex_hosts_ctl("libwrap.so.0", "dovex", "127.0.0.6"), 0);
}

// A library that cannot be loaded means 0, no access. The message has to come once for each call,
// so the failure does not go quiet after the first.
TEST(TcpWrap, MissingLibraryDenies) {
  std::string err = test_util::stderr_in_child([] {
    EXPECT_EQ(dovex_hosts_ctl("libno-such-wrapper.so", "dovex", "127.0.0.1"), 0);
    EXPECT_EQ(dovex_hosts_ctl("libno-such-wrapper.so", "dovex", "127.0.0.1"), 0);
  });
  EXPECT_EQ(test_util::count(err, "tcpwrap.cpp: dovex_hosts_ctl: could not load TCP wrapper "
                                  "libno-such-wrapper.so/hosts_ctl(): "),
            2)
      << err;
}

}  // namespace
