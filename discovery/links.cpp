// The route netlink socket: the link dump at start (which links to join) and
// the link watch afterwards (a link that comes up restarts the daemon).
#include "beacond.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace {

unsigned g_sequence = 0;
// The size receive passes to recv, so each buffer given to it must be at least this long.
constexpr size_t kBuffer = 8192;

// Netlink messages start on 4-byte boundaries: a length of 33 advances by 36, a length of 32 by
// 32.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

}  // namespace

int open_route_netlink() {
  int s = ::socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
  if (s < 0) {
    syslog(LOG_ERR, "Failed to create netlink socket: %s\n", std::strerror(errno));
    return -1;
  }
  // watch_links restarts the daemon with execvp, and a descriptor without close-on-exec would stay
  // open in the new process image.
  set_cloexec(s);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_pid = 0;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
  if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    syslog(LOG_ERR, "Failed to bind netlink socket: %s\n", std::strerror(errno));
    ::close(s);
    return -1;
  }
  return s;
}

int request_link_dump(int sock) {
  // The 16-byte netlink header followed by a 16-byte ifinfomsg left at zero, so the request does
  // not narrow the dump to one link.
  unsigned char msg[32] = {};
  nlmsghdr h{};
  h.nlmsg_len = 32;
  h.nlmsg_type = RTM_GETLINK;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
  h.nlmsg_seq = g_sequence++;
  h.nlmsg_pid = static_cast<uint32_t>(::getpid());
  std::memcpy(msg, &h, sizeof h);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(sock, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    syslog(LOG_ERR, "Failed to send netlink message: %s.\n", std::strerror(errno));
    return static_cast<int>(n);
  }
  return 0;
}

int walk_link_datagram(const unsigned char *buf, size_t length, void (*fn)(const link_event &, void *),
                       void *arg) {
  size_t left = length;
  const unsigned char *p = buf;
  while (left >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    // Copied out because buf is a plain byte array with no promised alignment for the struct.
    std::memcpy(&h, p, sizeof h);
    // A length shorter than the header could stop the walk from advancing, and one beyond left
    // would read past the datagram. Breaking here leaves left above zero, so the end of the
    // function reports a remnant.
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left) break;
    if (h.nlmsg_type == NLMSG_DONE) return 1;
    if (h.nlmsg_type == NLMSG_ERROR) {
      // A complete error message takes 16 bytes of header and 20 of nlmsgerr, 36 in all. An error
      // code of 0 is an acknowledgement, and the walk goes on.
      if (h.nlmsg_len <= 35) {
        syslog(LOG_ERR, "Netlink error message truncated\n");
        return -1;
      }
      nlmsgerr e;
      std::memcpy(&e, p + sizeof(nlmsghdr), sizeof e);
      if (e.error != 0) {
        // The code comes from outside: negated wide, so any value prints.
        long long code = -static_cast<long long>(e.error);
        syslog(LOG_ERR, "Netlink error: (%lld) %s", code,
               code > 0 && code < 4096 ? std::strerror(static_cast<int>(code)) : "unknown error");
        return -1;
      }
    } else if ((h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK) &&
               h.nlmsg_len >= sizeof(nlmsghdr) + sizeof(ifinfomsg)) {
      ifinfomsg info;
      std::memcpy(&info, p + sizeof(nlmsghdr), sizeof info);
      fn(link_event{h.nlmsg_type, info.ifi_index, info.ifi_type, info.ifi_flags}, arg);
    } else {
      // Other messages, such as address changes, and link messages too short for an ifinfomsg are
      // passed with zero fields. Zero flags mean not up, so neither callback acts on them.
      fn(link_event{h.nlmsg_type, 0, 0, 0}, arg);
    }
    size_t step = align4(h.nlmsg_len);
    // The last message may lack its padding: with 33 bytes left and a length of 33, step is 36.
    // Subtracting that would wrap the unsigned left, so the walk ends cleanly here instead.
    if (step >= left) {
      left = 0;
      break;
    }
    p += step;
    left -= step;
  }
  if (left > 0) {
    syslog(LOG_ERR, "Netlink packet parsing error. Remnant of size %d\n", static_cast<int>(left));
    return -1;
  }
  return 0;
}

namespace {

struct dump_state {
  link_callback callback;
  responder_context *ctx;
};

// Passes on links that are Ethernet, not loopback, and both up and running. The callback's result
// is not looked at, so one failed link does not end the dump.
void on_dump_link(const link_event &e, void *arg) {
  auto *st = static_cast<dump_state *>(arg);
  if (e.type != RTM_NEWLINK) return;
  if (e.device_type == ARPHRD_ETHER && (e.flags & IFF_LOOPBACK) == 0 && (e.flags & IFF_UP) &&
      (e.flags & IFF_RUNNING))
    st->callback(st->ctx, e.ifindex);
}

ssize_t receive(int sock, unsigned char *buf) {
  ssize_t n;
  do {
    n = ::recv(sock, buf, kBuffer, 0);
  } while (n < 0 && (errno == EINTR || errno == EAGAIN));
  return n;
}

struct watch_state {
  responder_context *ctx;
  bool restart = false;
};

void on_watch_link(const link_event &e, void *arg) {
  auto *st = static_cast<watch_state *>(arg);
  if (st->ctx->verbose) {
    syslog(LOG_DEBUG, "Netlink message received.\tType: %d\n", e.type);
    syslog(LOG_DEBUG, "\tDevice type: %d\n", e.device_type);
    syslog(LOG_DEBUG, "\tInterface index: %d\n", e.ifindex);
    syslog(LOG_DEBUG, "\tDevice flags: 0x%0X\n", e.flags);
  }
  // Only marks the restart; watch_links acts on it after the whole datagram has been walked.
  if (e.type == RTM_NEWLINK && (e.flags & IFF_UP) && (e.flags & IFF_RUNNING)) st->restart = true;
}

}  // namespace

// A dump may span several datagrams, so a walk result of 0 means read on, and only NLMSG_DONE
// gives success. On -1 the callback may already have run for some links.
int read_link_dump(int sock, link_callback callback, responder_context *ctx) {
  unsigned char *buf = static_cast<unsigned char *>(std::malloc(kBuffer));
  if (buf == nullptr) return -1;
  dump_state st{callback, ctx};
  int rc = -1;
  for (;;) {
    ssize_t n = receive(sock, buf);
    if (n < 0) {
      syslog(LOG_ERR, "Failed to receive response from netlink.\n");
      break;
    }
    if (n == 0) {
      syslog(LOG_ERR, "EOF on netlink\n");
      break;
    }
    int w = walk_link_datagram(buf, static_cast<size_t>(n), on_dump_link, &st);
    if (w == 1) {
      rc = 0;
      break;
    }
    if (w < 0) break;
  }
  std::free(buf);
  return rc;
}

// Handles one datagram per call and waits for it if none is there.
int watch_links(responder_context *ctx) {
  unsigned char buf[kBuffer];
  ssize_t n = receive(ctx->netlink_socket, buf);
  if (n < 0) {
    syslog(LOG_ERR, "Failed to receive from netlink socket.\n");
    return -1;
  }
  if (n == 0) {
    syslog(LOG_ERR, "EOF on netlink\n");
    return -1;
  }
  watch_state st{ctx};
  int w = walk_link_datagram(buf, static_cast<size_t>(n), on_watch_link, &st);
  // Tested before w, so a link that came up ahead of a malformed message still causes the restart.
  if (st.restart) {
    syslog(LOG_DEBUG, "Detected new operating interface. RESTARTING!\n");
    closelog();
    ::execvp(ctx->argv[0], ctx->argv);
    // Reached only when execvp fails, since on success it does not return.
    std::exit(255);
  }
  return w < 0 ? -1 : 0;
}
