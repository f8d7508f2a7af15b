// The management server's multicast announcements: the agent joins the
// group on its default-route interface and reports each datagram on its
// standard error stream. An announcement changes nothing else.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent.h"
#include "jotter.h"

namespace {
// Compared with the first four bytes of each datagram in read_multicast_socket.
const unsigned char kMagic[4] = {0x33, 0xC6, 0xD8, 0x89};
}

// Returns 0 with the bound socket in multicast_fd, or -1 with that field still -1, which the other
// functions here take as "no socket". The descriptor stays in a local until bind succeeds, so each
// failing step after socket() must close it itself.
int open_multicast_socket(agent_context *ctx) {
  ctx->multicast_fd = -1;
  // The defaults are heap copies because close_multicast_socket and free_settings pass these
  // fields to free().
  if (ctx->multicast_group == nullptr) ctx->multicast_group = strdup("224.0.6.128");
  if (ctx->multicast_port == nullptr) ctx->multicast_port = strdup("45144");
  get_default_route_interface(ctx->multicast_ifname, sizeof ctx->multicast_ifname);
  log_message(4, "Multicast socket is bound on '%s' interface.\n", ctx->multicast_ifname);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_message_errno(1, "Cannot not create multicast socket for server discovery\n");
    return -1;
  }
  struct in_addr group;
  if (ctx->multicast_group == nullptr || inet_pton(AF_INET, ctx->multicast_group, &group) != 1) {
    log_message(1, "Invalid multicast group %s address.\n", ctx->multicast_group != nullptr ? ctx->multicast_group : "");
    close(fd);
    return -1;
  }
  char address[INET_ADDRSTRLEN];
  if (get_interface_ipv4(address, sizeof address, ctx->multicast_ifname) != 0) {
    log_message(1, "Cannot get an IP address for '%s' interface.\n", ctx->multicast_ifname);
    close(fd);
    return -1;
  }
  struct ip_mreq membership;
  std::memset(&membership, 0, sizeof membership);
  membership.imr_multiaddr = group;
  // The membership names its interface by address; INADDR_ANY leaves the choice to the kernel.
  if (inet_pton(AF_INET, address, &membership.imr_interface) != 1) membership.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
    log_message_errno(1, "Cannot not add socket to multicast group\n");
    close(fd);
    return -1;
  }
  struct sockaddr_in bound;
  std::memset(&bound, 0, sizeof bound);
  bound.sin_family = AF_INET;
  // Binding to the group address instead of INADDR_ANY keeps unicast datagrams for the same port
  // out of this socket.
  bound.sin_addr = group;
  bound.sin_port = htons(static_cast<uint16_t>(std::strtoul(ctx->multicast_port, nullptr, 10)));
  if (bind(fd, reinterpret_cast<sockaddr *>(&bound), sizeof bound) != 0) {
    log_message_errno(1, "Cannot bind to multicast address.\n");
    close(fd);
    return -1;
  }
  ctx->multicast_fd = fd;
  return 0;
}

// Raises *nfds to the highest descriptor plus one, as select() expects: with descriptor 7, an
// *nfds of 5 becomes 8. FD_SET on a descriptor of FD_SETSIZE or above would write outside the set.
void add_multicast_socket(const agent_context *ctx, fd_set *read_set, int *nfds) {
  if (ctx->multicast_fd < 0 || ctx->multicast_fd >= FD_SETSIZE) return;
  FD_SET(ctx->multicast_fd, read_set);
  if (ctx->multicast_fd + 1 > *nfds) *nfds = ctx->multicast_fd + 1;
}

int read_multicast_socket(agent_context *ctx, fd_set *read_set) {
  if (ctx->multicast_fd < 0 || ctx->multicast_fd >= FD_SETSIZE || !FD_ISSET(ctx->multicast_fd, read_set)) return 0;
  unsigned char buffer[256];
  // MSG_DONTWAIT keeps the caller from blocking if the datagram is gone by the time it is read.
  ssize_t n = recv(ctx->multicast_fd, buffer, sizeof buffer, MSG_DONTWAIT);
  // At least one byte must follow the magic, so a datagram of exactly four bytes counts as
  // invalid.
  if (n > 4 && std::memcmp(buffer, kMagic, 4) == 0) {
    std::fputs("Got qrux is multicasting URL.\n", stderr);
  } else {
    std::fputs("Got an invalid qrux multicast message.\n", stderr);
  }
  std::fflush(stderr);
  return 0;
}

// Clearing the pointers after the release lets free_settings run later on the same record without
// freeing them twice.
void close_multicast_socket(agent_context *ctx) {
  if (ctx->multicast_fd >= 0) close(ctx->multicast_fd);
  ctx->multicast_fd = -1;
  std::free(ctx->multicast_group);
  std::free(ctx->multicast_port);
  ctx->multicast_group = nullptr;
  ctx->multicast_port = nullptr;
  ctx->multicast_ifname[0] = '\0';
}
