// libhostmap over rtnetlink: a route lookup gives the interface towards the
// client, the neighbour table its MAC address, and the bridge forwarding
// database the port behind a bridge that has learnt that MAC.
#include "hostmap.h"

#include <arpa/inet.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/export.h"

namespace {

// One netlink socket for the process, kept open between calls (a caller
// short of descriptors still gets its answers) and made anew when the caller
// has moved to another network namespace.
class netlink {
 public:
  // Makes the socket usable for the caller's current network namespace and must succeed before
  // talk(), which uses fd_ unchecked. A namespace is recognised by the inode and device of its
  // /proc entry.
  bool ok() {
    struct stat ns {};
    if (::stat("/proc/self/ns/net", &ns) != 0) return false;
    if (fd_ >= 0 && ns.st_ino == ns_ino_ && ns.st_dev == ns_dev_) return true;
    // A netlink socket stays tied to the namespace it was created in, so the old one would go on
    // answering for the namespace the caller has left.
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
      ::close(fd_);
      // Reset so that the next call does not close this number again, which by then may belong to
      // another open file.
      fd_ = -1;
      return false;
    }
    ns_ino_ = ns.st_ino;
    ns_dev_ = ns.st_dev;
    return true;
  }

  // Sends one request and hands every answering message to fn until the
  // answer is complete. False on a failure or an error answer.
  bool talk(nlmsghdr *req, const std::function<void(const nlmsghdr *)> &fn) {
    // A fresh number per request lets the loop below tell its own answers from leftovers.
    req->nlmsg_seq = ++seq_;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, req, req->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
      return false;
    // NLM_F_DUMP consists of two bits, so both must be set; a plain non-zero test would also match
    // one of them alone.
    bool dump = (req->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    std::vector<char> buf(32768);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;
      size_t total = static_cast<size_t>(n);
      for (size_t off = 0; off + sizeof(nlmsghdr) <= total;) {
        auto *h = reinterpret_cast<nlmsghdr *>(buf.data() + off);
        // A length below the header size would stall or misalign the walk, and one beyond the
        // received bytes would read past them. Either ends this packet, and the next recv goes on.
        if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > total - off) break;
        off += NLMSG_ALIGN(h->nlmsg_len);
        // Messages of an earlier request may still be queued, for example when talk() returned
        // before reading its answer to the end.
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
          // An error code of 0 is an acknowledgement and counts as success, though fn has not seen
          // a message. Callers therefore keep a found flag of their own.
          return e->error == 0;
        }
        fn(h);
        // A request without the dump flag has one answer message and no closing NLMSG_DONE;
        // waiting for more would block.
        if (!dump) return true;
      }
    }
  }

 private:
  int fd_ = -1;
  ino_t ns_ino_ = 0;
  dev_t ns_dev_ = 0;
  uint32_t seq_ = 0;
};

netlink g_netlink;

// Indexes a message's attributes by type, with null for those absent. The pointers lead into
// talk()'s receive buffer, so they must not be kept beyond the callback. Types of 64 and above are
// skipped, and of a repeated type the last one stays.
struct attrs {
  const rtattr *tb[64] = {};
  attrs(const rtattr *rta, int len) {
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
      if (rta->rta_type < sizeof tb / sizeof tb[0]) tb[rta->rta_type] = rta;
  }
};

// Appends one attribute at the aligned end of the message and grows nlmsg_len. For an IPv4 route
// request the end is 28 and the attribute takes 4 + 4 bytes, giving 36. If it would exceed room,
// the message stays as it is.
void add_attr(nlmsghdr *h, size_t room, int type, const void *data, size_t len) {
  size_t at = NLMSG_ALIGN(h->nlmsg_len);
  if (at + RTA_SPACE(len) > room) return;
  auto *rta = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(h) + at);
  rta->rta_type = static_cast<unsigned short>(type);
  // The attribute's own length leaves out the padding, while nlmsg_len below includes it so that a
  // next attribute would start aligned.
  rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
  std::memcpy(RTA_DATA(rta), data, len);
  h->nlmsg_len = static_cast<uint32_t>(at + RTA_SPACE(len));
}

// The interface the kernel would send to the address on, and whether the
// address is one of the host's own.
bool route_to(netlink &nl, int family, const void *addr, size_t alen, int *ifindex, bool *local) {
  struct {
    nlmsghdr h;
    rtmsg r;
    char attrs[64];
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.h.nlmsg_type = RTM_GETROUTE;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.rtm_family = static_cast<unsigned char>(family);
  // The prefix length is in bits: 4 bytes give 32 and 16 give 128, which asks for the route to
  // exactly this address.
  req.r.rtm_dst_len = static_cast<unsigned char>(alen * 8);
  add_attr(&req.h, sizeof req, RTA_DST, addr, alen);
  bool found = false;
  bool ok = nl.talk(&req.h, [&](const nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto *r = static_cast<const rtmsg *>(NLMSG_DATA(h));
    attrs a(RTM_RTA(r), static_cast<int>(RTM_PAYLOAD(h)));
    if (a.tb[RTA_OIF] == nullptr) return;
    *ifindex = *static_cast<const int *>(RTA_DATA(a.tb[RTA_OIF]));
    *local = r->rtm_type == RTN_LOCAL;
    found = true;
  });
  return ok && found;
}

// Dumps the neighbour table of the family and picks the entry in the callback. The first match is
// kept, but the dump is still read to its end, which leaves the socket empty for the next request.
bool neighbour_mac(netlink &nl, int family, const void *addr, size_t alen, int ifindex, uint8_t mac[6]) {
  struct {
    nlmsghdr h;
    ndmsg n;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  req.h.nlmsg_type = RTM_GETNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.n.ndm_family = static_cast<unsigned char>(family);
  bool found = false;
  bool ok = nl.talk(&req.h, [&](const nlmsghdr *h) {
    if (found || h->nlmsg_type != RTM_NEWNEIGH) return;
    auto *n = static_cast<const ndmsg *>(NLMSG_DATA(h));
    // The interface must match because the same address, such as an IPv6 link-local one, can exist
    // on several links. Failed and incomplete entries hold no resolved MAC.
    if (n->ndm_ifindex != ifindex || (n->ndm_state & (NUD_FAILED | NUD_INCOMPLETE)) != 0) return;
    attrs a(reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(n) + NLMSG_ALIGN(sizeof(ndmsg))),
            static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg))));
    const rtattr *dst = a.tb[NDA_DST], *ll = a.tb[NDA_LLADDR];
    // The lengths are checked before the compare and the copy, which read alen and 6 bytes from
    // the attributes.
    if (dst == nullptr || ll == nullptr || RTA_PAYLOAD(dst) != alen || RTA_PAYLOAD(ll) != 6) return;
    if (std::memcmp(RTA_DATA(dst), addr, alen) != 0) return;
    std::memcpy(mac, RTA_DATA(ll), 6);
    found = true;
  });
  return ok && found;
}

// The port of the bridge `bridge` whose forwarding entry holds mac, or 0.
int bridge_port(netlink &nl, int bridge, const uint8_t mac[6]) {
  struct {
    nlmsghdr h;
    ndmsg n;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  req.h.nlmsg_type = RTM_GETNEIGH;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.n.ndm_family = AF_BRIDGE;
  // 0 can stand for no port because interface indexes start at 1.
  int port = 0;
  nl.talk(&req.h, [&](const nlmsghdr *h) {
    if (port != 0 || h->nlmsg_type != RTM_NEWNEIGH) return;
    auto *n = static_cast<const ndmsg *>(NLMSG_DATA(h));
    attrs a(reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(n) + NLMSG_ALIGN(sizeof(ndmsg))),
            static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg))));
    const rtattr *ll = a.tb[NDA_LLADDR], *master = a.tb[NDA_MASTER];
    if (ll == nullptr || master == nullptr || RTA_PAYLOAD(ll) != 6) return;
    // The bridge's own entries carry its index as the interface and name no port, so they are
    // passed over.
    if (*static_cast<const int *>(RTA_DATA(master)) != bridge || n->ndm_ifindex == bridge) return;
    if (std::memcmp(RTA_DATA(ll), mac, 6) == 0) port = n->ndm_ifindex;
  });
  return port;
}

// The name of interface index (over the same socket: no further descriptor).
bool link_name(netlink &nl, int index, char name[IF_NAMESIZE]) {
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
  req.h.nlmsg_type = RTM_GETLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.i.ifi_family = AF_UNSPEC;
  req.i.ifi_index = index;
  bool found = false;
  bool ok = nl.talk(&req.h, [&](const nlmsghdr *h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto *i = static_cast<const ifinfomsg *>(NLMSG_DATA(h));
    attrs a(IFLA_RTA(i), static_cast<int>(IFLA_PAYLOAD(h)));
    const rtattr *n = a.tb[IFLA_IFNAME];
    if (n == nullptr) return;
    // The length is bounded by the attribute, so a missing NUL cannot run the scan past it. A name
    // needs 1 to 15 characters to fit IF_NAMESIZE with its NUL.
    size_t len = strnlen(static_cast<const char *>(RTA_DATA(n)), RTA_PAYLOAD(n));
    if (len == 0 || len >= IF_NAMESIZE) return;
    std::memcpy(name, RTA_DATA(n), len);
    name[len] = '\0';
    found = true;
  });
  return ok && found;
}

}  // namespace

// Fills in interface, MAC and bridge port for the address in info. The steps build on each other:
// the route gives the interface index, which narrows the neighbour search, whose MAC is then
// looked up in the bridge. The result is 0, -1 for a null or unsuitable address, -2 without a
// socket, -3 without a route, -4 without an interface name and -5 without a neighbour entry.
extern "C" DEVICE_EXPORT int retrieve_client_info(client_info *info) {
  if (info == nullptr) return -1;
  sa_family_t family;
  std::memcpy(&family, info->addr, sizeof family);
  const void *addr;
  size_t alen;
  if (family == AF_INET && info->addr_len >= sizeof(sockaddr_in)) {
    addr = info->addr + offsetof(sockaddr_in, sin_addr);
    alen = 4;
  } else if (family == AF_INET6 && info->addr_len >= sizeof(sockaddr_in6)) {
    addr = info->addr + offsetof(sockaddr_in6, sin6_addr);
    alen = 16;
  } else {
    return -1;
  }
  netlink &nl = g_netlink;
  if (!nl.ok()) return -2;
  int ifindex = 0;
  bool local = false;
  if (!route_to(nl, family, addr, alen, &ifindex, &local)) return -3;
  char name[IF_NAMESIZE] = {};
  // One of the host's own addresses has no neighbour to look up, so the answer ends here with mac
  // and brport untouched.
  if (local) {
    std::strcpy(info->ifname, "lo");
    return 0;
  }
  if (!link_name(nl, ifindex, name)) return -4;
  if (!neighbour_mac(nl, family, addr, alen, ifindex, info->mac)) return -5;
  std::memcpy(info->ifname, name, sizeof info->ifname - 1);
  // If the interface is no bridge, no entry names it as master and the result is 0. A missing port
  // or port name is not an error: brport is left alone and the call still succeeds.
  int port = bridge_port(nl, ifindex, info->mac);
  if (port != 0 && link_name(nl, port, name))
    std::memcpy(info->brport, name, sizeof info->brport - 1);
  return 0;
}
