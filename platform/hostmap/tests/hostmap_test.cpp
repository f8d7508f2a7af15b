// A client placed from the kernel's tables: behind a bridge port, on a plain
// link, and on one of the host's own addresses.
#include "hostmap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "harness/harness.h"

namespace {

using harness::NetNamespace;

// Closes its descriptor at the end of the scope; a negative one, such as a failed accept's -1, is
// left alone.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Accepts one connection from `client_ns` to `addr` in `server_ns` and places
// its peer.
client_info place(const NetNamespace &server_ns, const NetNamespace &client_ns, const char *addr) {
  client_info info{};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 lets the kernel pick a free port; getsockname below stores the chosen one in sa for
  // connect.
  sa.sin_port = 0;
  inet_pton(AF_INET, addr, &sa.sin_addr);
  int lfd;
  {
    NetNamespace::Entered in(server_ns);
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&sa), &len);
  }
  Fd listener(lfd);
  int cfd;
  {
    NetNamespace::Entered in(client_ns);
    cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the handshake into the listen backlog, so connect returns before accept
    // runs and one thread can play both ends.
    EXPECT_EQ(connect(cfd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0) << strerror(errno);
  }
  Fd client(cfd);
  // The lookup reads the tables of the current namespace, so the server's must be entered before
  // it. By now the handshake has carried frames both ways, which is what fills the neighbour and
  // forwarding entries for the client.
  NetNamespace::Entered in(server_ns);
  socklen_t alen = sizeof info.addr;
  Fd conn(accept(listener.fd, reinterpret_cast<sockaddr *>(info.addr), &alen));
  EXPECT_GE(conn.fd, 0);
  // For IPv4, accept sets the length to 16; the other 112 bytes of addr stay zero from the
  // initialiser.
  info.addr_len = alen;
  EXPECT_EQ(retrieve_client_info(&info), 0);
  return info;
}

std::string mac_of(const client_info &info) {
  // Twelve digits, five colons and the terminator: 18 bytes.
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", info.mac[0], info.mac[1], info.mac[2], info.mac[3],
           info.mac[4], info.mac[5]);
  return text;
}

TEST(Hostmap, ClientBehindABridgePortHasPortAndMac) {
  REQUIRE_NETNS();
  NetNamespace device, client;
  device.bridge("br0");
  device.veth("ath0", "cl0", &client);
  device.enslave("ath0", "br0");
  // The address sits on the bridge, so the route leads to br0 and only the forwarding database can
  // tell that the client is behind ath0.
  device.address("br0", "10.7.0.1/24");
  client.mac("cl0", "02:00:00:aa:bb:cc");
  client.address("cl0", "10.7.0.2/24");
  client_info info = place(device, client, "10.7.0.1");
  EXPECT_STREQ(info.ifname, "br0");
  EXPECT_STREQ(info.brport, "ath0");
  EXPECT_EQ(mac_of(info), "02:00:00:aa:bb:cc");
}

TEST(Hostmap, ClientOnAPlainLinkHasNoPort) {
  REQUIRE_NETNS();
  NetNamespace device, client;
  device.veth("eth1", "cl0", &client);
  device.address("eth1", "10.8.0.1/24");
  client.mac("cl0", "02:00:00:11:22:33");
  client.address("cl0", "10.8.0.2/24");
  client_info info = place(device, client, "10.8.0.1");
  EXPECT_STREQ(info.ifname, "eth1");
  EXPECT_STREQ(info.brport, "");
  EXPECT_EQ(mac_of(info), "02:00:00:11:22:33");
}

TEST(Hostmap, LoopbackPeerIsOnLoWithZeroMac) {
  REQUIRE_NETNS();
  NetNamespace device;
  // With one namespace at both ends, the peer's address is the host's own 127.0.0.1.
  client_info info = place(device, device, "127.0.0.1");
  EXPECT_STREQ(info.ifname, "lo");
  EXPECT_STREQ(info.brport, "");
  EXPECT_EQ(mac_of(info), "00:00:00:00:00:00");
}

TEST(Hostmap, RecordsThatCannotBePlacedAreRefused) {
  client_info info{};
  EXPECT_LT(retrieve_client_info(&info), 0);  // no address family
  EXPECT_LT(retrieve_client_info(nullptr), 0);
}

}  // namespace
