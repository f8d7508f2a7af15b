// Route netlink for the statistics: reading responses and events, the link
// dump's wireless interfaces, and the driver's association events.
#include "tallyd.h"

#include "jotter.h"

#include <net/if.h>
#include <linux/sockios.h>
#include <linux/wireless.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Rounds up to the next multiple of 4, the padding netlink puts between messages and between
// attributes: 13 becomes 16, and 16 stays 16.
size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

constexpr size_t kLinkHeader = sizeof(nlmsghdr) + sizeof(ifinfomsg);

// Calls fn(type, data, length) for each attribute of a link message, each
// read only when wholly inside it; fn returns false to stop.
template <typename F>
void walk_attributes(const unsigned char *msg, size_t length, F &&fn) {
  // Also keeps the unsigned subtraction below from wrapping: off starts at the header size and
  // must not exceed length.
  if (length < kLinkHeader) return;
  size_t off = kLinkHeader;
  while (length - off >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, msg + off, sizeof a);
    // rta_len counts its own header, so a smaller value would make the data length wrap, and a
    // larger one than what is left would reach past the message.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > length - off) return;
    if (!fn(a.rta_type, msg + off + sizeof(rtattr), a.rta_len - sizeof(rtattr))) return;
    // The length excludes padding: an attribute of 7 bytes is followed by the next one 8 bytes on.
    // The last one may lack its padding, so a step that reaches or passes the end finishes the
    // walk, and off stays below length.
    size_t step = align4(a.rta_len);
    if (step >= length - off) return;
    off += step;
  }
}

// Ends a session by stamping it with the current time; a zero disassociated time marks a session
// that is still open. Returns 0 on success, as gettimeofday does.
int closed_now(station_record *r) { return gettimeofday(&r->disassociated, nullptr); }

// What on_event needs beyond the event itself, passed through the walker's untyped argument. It
// lives on the stack of parse_wireless for one walk.
struct event_walk {
  stats_context *ctx;
  std::string ifname;
};

// Applies one driver event to the session list. A nonzero result stops walk_wireless_events and
// travels back through parse_wireless to the netlink reader, so events left in the same attribute
// are not handled.
int on_event(uint16_t command, const uint8_t mac[6], void *arg) {
  auto *w = static_cast<event_walk *>(arg);
  stats_context *ctx = w->ctx;
  const char *ifname = w->ifname.c_str();
  if (command == IWEVREGISTERED) {
    for (list_node *n = ctx->records.next; n != &ctx->records; n = n->next) {
      auto *r = list_entry(n, station_record, link);
      // A client that registers again on the same interface while its session is open gets that
      // session closed first. The new association then has a record of its own, with its own start
      // time and starting counters.
      if (!record_open(r) || std::memcmp(r->mac, mac, 6) != 0 || std::strcmp(r->ifname, ifname) != 0) continue;
      log_message(4, "IWEVREGISTERED event for old session. IF: %s MAC: %02X:%02X:%02X:%02X:%02X:%02X\n", ifname,
                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
      if (closed_now(r) != 0) {
        log_message(1, "Failed to set time of the 'manual' disassociation.\n");
        log_message(1, "Failed to handle IWEVREGISTERED event.\n");
        return -1;
      }
      break;
    }
    log_message(3, "Discovered new node. IF: %s MAC: %02X:%02X:%02X:%02X:%02X:%02X\n", ifname, mac[0], mac[1],
                mac[2], mac[3], mac[4], mac[5]);
    int rc = add_client(ctx, ifname, mac);
    if (rc != 0) {
      log_message(1, "Failed to add client to stats list.\n");
      log_message(1, "Failed to handle IWEVREGISTERED event.\n");
      return rc;
    }
  } else if (command == IWEVEXPIRED) {
    log_message(3, "Node expired\n");
    for (list_node *n = ctx->records.next; n != &ctx->records; n = n->next) {
      auto *r = list_entry(n, station_record, link);
      // Sessions that already have an end time are passed over, so an earlier closed record of the
      // same client keeps its original time.
      if (std::memcmp(r->mac, mac, 6) != 0 || r->disassociated.tv_sec != 0) continue;
      closed_now(r);
      break;
    }
  } else {
    log_message(4, "Unknown wireless event: cmd=0x%X\n", command);
  }
  return 0;
}

}  // namespace

// Steps through the packed event records of one wireless attribute: a 16-bit length, a 16-bit
// command, then the MAC at offset 6. A malformed record ends the walk quietly with 0; only a
// nonzero result from fn is passed on.
int walk_wireless_events(const unsigned char *data, size_t length,
                         int (*fn)(uint16_t command, const uint8_t mac[6], void *arg), void *arg) {
  size_t off = 0;
  while (length - off >= 4) {
    uint16_t len, command;
    std::memcpy(&len, data + off, 2);
    std::memcpy(&command, data + off + 2, 2);
    if (len == 0) break;
    // The MAC sits at 6..11: a record must hold it and lie inside the attribute.
    if (len < 12 || len > length - off) break;
    int rc = fn(command, data + off + 6, arg);
    if (rc != 0) return rc;
    // len was checked against the bytes left, so off can reach length but not pass it, and the
    // unsigned subtraction in the loop condition cannot wrap.
    off += len;
  }
  return 0;
}

// Handles the messages of one datagram and tells the reader what to do next: 1 means receive
// another datagram, 0 means the answer is complete, and a negative value is an error. For a
// message outside a multipart answer, the callback's own result is returned at once.
int nl_walk_datagram(const unsigned char *buf, size_t n, nl_callback callback, void *arg) {
  size_t off = 0;
  while (n - off > 15) {
    nlmsghdr h;
    std::memcpy(&h, buf + off, sizeof h);
    // The length includes the 16-byte header. A smaller value, or one beyond the bytes received,
    // ends this datagram before the callback can see it.
    if (h.nlmsg_len < 16 || h.nlmsg_len > n - off) break;
    log_message(4, "NL msg type: [%d] flags: [%d]\n", h.nlmsg_type, h.nlmsg_flags);
    if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr e{};
      // An error message too short to hold its code leaves e.error at 0. Zero is also how netlink
      // acknowledges a request, so both cases go on to the next message.
      if (h.nlmsg_len >= sizeof(nlmsghdr) + sizeof(int)) std::memcpy(&e.error, buf + off + sizeof(nlmsghdr), sizeof(int));
      if (e.error != 0) {
        log_message(1, "Received error message from netlink.\n");
        return -1;
      }
    } else if (h.nlmsg_type == NLMSG_DONE) {
      // Ends a multipart dump. Without it the reader would go back to recv on the blocking dump
      // socket and wait for data that does not come.
      return 0;
    } else if ((h.nlmsg_flags & NLM_F_MULTI) == 0) {
      return callback(buf + off, h.nlmsg_len, arg);
    } else {
      int rc = callback(buf + off, h.nlmsg_len, arg);
      // Within a multipart answer only a negative result stops the walk; otherwise the remaining
      // parts still have to be read.
      if (rc < 0) return rc;
    }
    size_t step = align4(h.nlmsg_len);
    if (step >= n - off) break;
    off += step;
  }
  return 1;
}

// Receives datagrams until nl_walk_datagram returns something other than 1. It serves both the
// blocking socket of the link dump and the non-blocking event socket, with buf reused for each
// datagram, so a callback must copy what it wants to keep.
int nl_read_response(int sock, unsigned char *buf, size_t size, nl_callback callback, void *arg) {
  bool read_one = false;
  for (;;) {
    ssize_t n = ::recv(sock, buf, size, 0);
    log_message(4, "nl_read_response(): recv() returned: [%d]\n", static_cast<int>(n));
    // The event socket does not block: once its datagrams are read, the loop
    // goes back to its wait instead of spinning or blocking here.
    if (n < 0 && errno == EAGAIN && read_one) return 0;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    read_one = true;
    if (n < 0) {
      log_message_errno(1, "Failed to receive response from netlink.\n");
      return static_cast<int>(n);
    }
    if (n == 0) return -1;  // the socket ended: nothing more will come
    int rc = nl_walk_datagram(buf, static_cast<size_t>(n), callback, arg);
    if (rc != 1) return rc;
  }
}

// Callback for the link dump: appends the link's name to the vector in arg if the interface is
// wireless. It returns 0 even when the check could not be made, so one link does not end the dump.
int nl_parse_if(const unsigned char *msg, size_t length, void *arg) {
  auto *wireless = static_cast<std::vector<std::string> *>(arg);
  walk_attributes(msg, length, [&](unsigned short type, const unsigned char *data, size_t n) {
    if (type != IFLA_IFNAME) return true;
    // strnlen bounds the name by the attribute's data, so a name without a terminating zero is not
    // read past its end.
    std::string name(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), n));
    log_message(4, "[%s] Found interface: %s \n", "nl_parse_if", name.c_str());
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      log_message(1, "Failed to open AF_INET socket");
      return false;
    }
    iwreq req{};
    std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
    // SIOCGIWNAME is answered only by wireless interfaces. The length test comes first because
    // strncpy has cut a name of IFNAMSIZ or more characters, and the cut name could belong to
    // another interface.
    bool is_wireless = name.size() < IFNAMSIZ && ::ioctl(s, SIOCGIWNAME, &req) == 0;
    ::close(s);
    if (is_wireless) {
      log_message(4, "Is wireless\n");
      wireless->push_back(name);
    }
    return false;  // the first name only
  });
  return 0;
}

// Callback for the event socket: picks the wireless attribute out of a link message and runs its
// events through on_event. The header can be copied before any length check here because
// nl_walk_datagram passes on only messages of at least 16 bytes.
int parse_wireless(const unsigned char *msg, size_t length, void *arg) {
  auto *ctx = static_cast<stats_context *>(arg);
  nlmsghdr h;
  std::memcpy(&h, msg, sizeof h);
  log_message(4, "[%s] NL msg type: [%d] flags: [%d]\n", "parse_wireless", h.nlmsg_type, h.nlmsg_flags);
  if (h.nlmsg_type != RTM_NEWLINK || length < kLinkHeader) return 0;
  ifinfomsg info;
  std::memcpy(&info, msg + sizeof(nlmsghdr), sizeof info);
  int rc = 0;
  walk_attributes(msg, length, [&](unsigned short type, const unsigned char *data, size_t n) {
    log_message(4, "RTA type: %d\n", type);
    if (type != IFLA_WIRELESS) return true;
    // The message identifies the link by index, while the records are keyed by interface name, so
    // the name is looked up first.
    ifreq ifr{};
    ifr.ifr_ifindex = info.ifi_index;
    if (::ioctl(ctx->ioctl_socket, SIOCGIFNAME, &ifr) != 0) {
      log_message_errno(1, "failed ioctl(SIOCGIFNAME) (get interface name)\n");
      log_message_errno(1, "Failed to get interface name by index\n");
      rc = -1;
      return false;
    }
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    log_message(4, "Interface index: %d, interface name: [%s]\n", info.ifi_index, ifr.ifr_name);
    log_message(4, "starting parse_wevent()\n");
    event_walk w{ctx, ifr.ifr_name};
    // rc is captured by reference: the lambda's own result only stops the attribute walk, and the
    // outcome of the events leaves through rc.
    rc = walk_wireless_events(data, n, on_event, &w);
    return false;
  });
  return rc;
}

// Subscribes to link notifications, which is where the kernel delivers wireless events. Returns
// the descriptor, which the caller must close, or a negative value.
int open_event_socket() {
  // Non-blocking mode is what lets nl_read_response see EAGAIN and return once the queued
  // datagrams are read.
  int s = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (s < 0) {
    log_message_errno(1, "Failed to open netlink socket.\n");
    return -1;
  }
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  if (::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    log_message(1, "Failed to bind to netlink\n");
    ::close(s);
    return -2;
  }
  return s;
}

// Waits at most timeout_ms for a link notification and handles it. A timeout returns 0 like a
// handled event, so the main loop works out afresh whether a gather is due.
int nl_handle_events(stats_context *ctx, long long timeout_ms) {
  log_message(4, "Starting nl_handle_events()\n");
  fd_set rs;
  FD_ZERO(&rs);
  FD_SET(ctx->event_socket, &rs);
  // Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500000 us.
  timeval tv{static_cast<time_t>(timeout_ms / 1000), static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
  int r = ::select(ctx->event_socket + 1, &rs, nullptr, nullptr, &tv);
  // A signal that interrupts the wait counts as a normal return, so the main loop gets to check
  // for a quit request without delay.
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (r < 0) {
    log_message(1, "select() failure");
    return -1;
  }
  if (r == 0 || !FD_ISSET(ctx->event_socket, &rs)) return 0;
  log_message(4, "starting handle_netlink_events()\n");
  auto *buf = static_cast<unsigned char *>(std::malloc(kNetlinkBuffer));
  if (buf == nullptr) {
    log_message_errno(1, "Failed to allocate buffer for netlink response\n");
    return -1;
  }
  int rc = nl_read_response(ctx->event_socket, buf, kNetlinkBuffer, parse_wireless, ctx);
  std::free(buf);
  if (rc < 0) {
    log_message(1, "Failed netlink event handling\n");
    return rc;
  }
  log_message(4, "netlink read successfully. Length: %d\n", rc);
  return 0;
}
