// The responder around the protocol: start-up, the group sockets and their
// memberships, receiving with the arrival interface and answering through it,
// and the select loop.
#include "beacond.h"

#include "daemon.h"
#include "platform/paths.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

// Keeps the descriptor out of programs started later, such as the factory wipe. The existing flags
// are read first so that they survive.
void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Returns how many groups one socket may join, at least 1; 20 stands in when the setting cannot be
// read.
int read_igmp_max_memberships() {
  // The kernel's own setting of this network namespace (not a device file of
  // the staged root).
  FILE *f = std::fopen("/proc/sys/net/ipv4/igmp_max_memberships", "r");
  if (f == nullptr) return 20;
  char buf[5] = "";
  int limit = 20;
  if (std::fgets(buf, sizeof buf, f) != nullptr) limit = std::atoi(buf);
  std::fclose(f);
  // A limit below 1 would leave no room at all (and divide by zero).
  return limit < 1 ? 1 : limit;
}

// Returns a socket the caller owns, or -1 with nothing left open.
int open_group_socket() {
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) {
    syslog(LOG_ERR, "Failed to create socket: %s\n", std::strerror(errno));
    return -1;
  }
  set_cloexec(s);
  int on = 1;
  // Several sockets bind the same group address and port once one of them is full. Without this
  // option the second bind would fail.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    syslog(LOG_ERR, "Failed to setsockopt REUSEADDR: %s\n", std::strerror(errno));
    ::close(s);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kGroupPort);
  inet_pton(AF_INET, kGroupAddress, &sa.sin_addr);
  // Binding to the group address instead of the wildcard keeps out datagrams sent to the device's
  // own addresses.
  if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    syslog(LOG_ERR, "Failed to bind socket: %s\n", std::strerror(errno));
    ::close(s);
    return -1;
  }
  // Makes the kernel attach the arrival interface to each datagram; receive_request fails without
  // it.
  if (::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) {
    syslog(LOG_ERR, "Failed to setsockopt IP_PKTINFO: %s\n", std::strerror(errno));
    ::close(s);
    return -1;
  }
  return s;
}

// Adds one membership, filling the sockets in order. With a limit of 20, joins 1 to 20 use slot 0
// and the next one slot 1. membership_limit must be at least 1 because it divides here.
int join_group(responder_context *ctx, int ifindex) {
  int slot = ctx->membership_count / ctx->membership_limit;
  if (slot >= ctx->capacity) {
    // The result goes to a separate pointer, as a failed realloc leaves the old array valid and
    // still owned by ctx.
    void *grown = std::realloc(ctx->sockets, sizeof(int) * static_cast<size_t>(ctx->capacity + 10));
    if (grown == nullptr) {
      syslog(LOG_ERR, "Out of memory\n");
      return -1;
    }
    ctx->sockets = static_cast<int *>(grown);
    ctx->capacity += 10;
  }
  // The count grows by one at a time, so slot is at most socket_count and one new socket is
  // enough.
  if (slot >= ctx->socket_count) {
    int s = open_group_socket();
    if (s < 0) {
      syslog(LOG_ERR, "Failed to create new socket\n");
      return -1;
    }
    ctx->sockets[slot] = s;
    ctx->socket_count += 1;
  }
  ip_mreqn mreq{};
  inet_pton(AF_INET, kGroupAddress, &mreq.imr_multiaddr);
  mreq.imr_ifindex = ifindex;
  if (::setsockopt(ctx->sockets[slot], IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    syslog(LOG_ERR, "Failed to join interface %d to multicast group: %s\n", ifindex, std::strerror(errno));
    return -1;
  }
  // Counted only after success, so a refused link does not use up room and the next link tries the
  // same slot.
  ctx->membership_count += 1;
  return 0;
}

// Returns the datagram's length only when it arrived whole and its interface is known; otherwise
// -1. The interface is needed to send the answer back over the same link.
ssize_t receive_request(int sock, unsigned char *buf, size_t size, int *ifindex, sockaddr_in *from,
                        socklen_t *from_length) {
  iovec iov{buf, size};
  alignas(cmsghdr) unsigned char control[1024];
  msghdr msg{};
  msg.msg_name = from;
  msg.msg_namelen = *from_length;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(sock, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    syslog(LOG_ERR, "Failed to receive message: %s\n", std::strerror(errno));
    return -1;
  }
  *from_length = msg.msg_namelen;
  // recvmsg reports success for a datagram cut to the buffer's size; only this flag tells.
  if (msg.msg_flags & MSG_TRUNC) {
    syslog(LOG_ERR, "Failed to receive message: truncated message\n");
    return -1;
  }
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      // Copied out because the control data need not be aligned for in_pktinfo.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      *ifindex = info.ipi_ifindex;
      return n;
    }
  }
  syslog(LOG_ERR, "Failed to get interface index on which message received\n");
  return -1;
}

// Sends through the interface given by ifindex instead of leaving the choice to the routing table.
// This matters when links have overlapping networks.
ssize_t send_response(int sock, const void *data, size_t length, int ifindex, const sockaddr_in *to,
                      socklen_t to_length) {
  iovec iov{const_cast<void *>(data), length};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_in *>(to);
  msg.msg_namelen = to_length;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr *c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = ifindex;
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    syslog(LOG_ERR, "Failed to send message: %s\n", std::strerror(errno));
    return -1;
  }
  return n;
}

namespace {
// The callback that read_link_dump gets from responder_init.
int join_usable_link(responder_context *ctx, int ifindex) { return join_group(ctx, ifindex); }
}  // namespace

// Prepares ctx for run_loop, in reset or in normal mode. On failure main returns at once without
// its clean-up, so the later error paths release what was opened here.
int responder_init(responder_context *ctx, int argc, char **argv) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) install_signal_handler(sig, on_quit_signal);
  set_quit_log_level(-1);
  bool foreground = false, reset = false, verbose = false;
  int opt;
  while ((opt = getopt(argc, argv, "frv")) != -1) {
    switch (opt) {
      case 'f': foreground = true; break;
      case 'r': reset = true; break;
      case 'v': verbose = true; break;
      default:
        std::printf("Got unknown option: %c\n", optopt);
        break;
    }
  }
  // Must come before the PID file is written, since daemon() forks and the process continues under
  // a new PID. It also points standard output to /dev/null, so the reset mode's progress shows
  // only with -f.
  if (!foreground && ::daemon(0, 0) != 0) return -1;
  openlog("beacond", LOG_PID, LOG_DAEMON);
  if (try_write_pid_file(kPidFile) != 0) syslog(LOG_ERR, "Cannot create '%s' file.\n", kPidFile);

  *ctx = responder_context{};
  // 0 is a valid descriptor, so "none" has to be -1; main and run_loop test for >= 0.
  ctx->current_socket = -1;
  ctx->netlink_socket = -1;
  ctx->verbose = verbose;
  ctx->reset_mode = reset;
  ctx->argv = argv;
  ctx->sockets = static_cast<int *>(std::malloc(sizeof(int)));
  if (ctx->sockets == nullptr) {
    syslog(LOG_ERR, "Out of memory");
    return -1;
  }
  ctx->capacity = 1;

  if (reset) {
    ctx->reset_deadline = static_cast<int>(std::time(nullptr) + 3);
    int s = open_reset_socket();
    if (s < 0) {
      std::free(ctx->sockets);
      ctx->sockets = nullptr;
      return -1;
    }
    // Reset mode needs just this one socket. It returns before the netlink and membership set-up,
    // leaving netlink_socket at -1.
    ctx->sockets[0] = s;
    ctx->socket_count = 1;
    return 0;
  }

  ctx->commands = kCommandTable;
  ctx->membership_limit = read_igmp_max_memberships();
  int s = open_group_socket();
  if (s < 0) {
    std::free(ctx->sockets);
    ctx->sockets = nullptr;
    return -1;
  }
  ctx->sockets[0] = s;
  ctx->socket_count = 1;
  int nl = open_route_netlink();
  if (nl < 0) {
    ::close(s);
    std::free(ctx->sockets);
    ctx->sockets = nullptr;
    ctx->socket_count = 0;
    return -1;
  }
  // A failed dump is not fatal: the responder then starts without having joined a link.
  if (request_link_dump(nl) == 0) read_link_dump(nl, join_usable_link, ctx);
  ctx->netlink_socket = nl;
  return 0;
}

// Serves the sockets until a quit signal or, in reset mode, until the deadline, and returns 0
// either way.
int run_loop(responder_context *ctx) {
  if (ctx->reset_mode) {
    std::printf("Waiting for reset to factory defaults packet.");
    std::fflush(stdout);
  }
  for (;;) {
    fd_set read_set;
    int ready;
    do {
      // select overwrites both the set and, on Linux, the timeout, so each try builds them anew.
      FD_ZERO(&read_set);
      int top = -1;
      for (int i = 0; i < ctx->socket_count; ++i) {
        FD_SET(ctx->sockets[i], &read_set);
        if (ctx->sockets[i] > top) top = ctx->sockets[i];
      }
      if (ctx->netlink_socket >= 0) {
        FD_SET(ctx->netlink_socket, &read_set);
        if (ctx->netlink_socket > top) top = ctx->netlink_socket;
      }
      // A signal that lands just before select does not interrupt it; the one-second limit bounds
      // how late the quit request is noticed.
      timeval wait{1, 0};
      ready = ::select(top + 1, &read_set, nullptr, nullptr, &wait);
    } while (ready < 0 && errno == EINTR && !quit_requested());
    // Tested before read_set is used, because an interrupted select leaves its contents undefined.
    if (quit_requested()) break;
    if (ready > 0) {
      for (int i = 0; i < ctx->socket_count; ++i) {
        if (!FD_ISSET(ctx->sockets[i], &read_set)) continue;
        ctx->current_socket = ctx->sockets[i];
        if (ctx->reset_mode)
          check_reset_packet(ctx);
        else
          handle_request(ctx);
      }
      if (ctx->netlink_socket >= 0 && FD_ISSET(ctx->netlink_socket, &read_set)) watch_links(ctx);
    }
    if (ctx->reset_mode) {
      std::printf(".");
      std::fflush(stdout);
      // Compares whole seconds strictly: with a start at second 100 the deadline is 103 and the
      // loop ends once the clock reads 104.
      if (ctx->reset_deadline < std::time(nullptr)) break;
    }
  }
  if (ctx->reset_mode) {
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}
