// Station records: the clients associated at start (route netlink link dump,
// then the driver's station list per wireless interface), adding a client
// with its network name and first counters, and reading a station's counters.
#include "tallyd.h"

#include "jotter.h"

// <net/if.h> first: the kernel's wireless header then leaves its own copy of
// the interface records out.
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
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr unsigned long kStaStats = SIOCDEVPRIVATE + 5;  // IEEE80211_IOCTL_STA_STATS
constexpr unsigned long kStaInfo = SIOCDEVPRIVATE + 6;   // IEEE80211_IOCTL_STA_INFO
unsigned g_sequence = 0;

// Copies at most IFNAMSIZ - 1 characters and may add no terminator, so the request must be zeroed
// beforehand, as the callers do.
void set_name(iwreq *req, const char *ifname) { std::strncpy(req->ifr_name, ifname, IFNAMSIZ - 1); }

}  // namespace

// Also frees a half-built record: add_client allocates it zeroed, so strings not yet set are null
// and free ignores them. A record already in the list must be unlinked first.
void free_record(station_record *r) {
  if (r == nullptr) return;
  std::free(r->essid);
  std::free(r->ifname);
  std::free(r);
}

// Asks the driver for one station's counters. The result points into a static buffer that the next
// call overwrites, so callers copy the fields out at once; null means the request failed.
const unsigned char *read_station_stats(int sock, const char *ifname, const uint8_t mac[6]) {
  static unsigned char buf[kStationStatsSize];
  std::memset(buf, 0, sizeof buf);
  // The buffer serves both ways: the MAC at its start names the station, and the driver's answer
  // comes back in the same memory.
  std::memcpy(buf, mac, 6);
  iwreq req{};
  set_name(&req, ifname);
  req.u.data.pointer = buf;
  req.u.data.length = kStationStatsSize;
  req.u.data.flags = 0;
  if (::ioctl(sock, kStaStats, &req) != 0) {
    log_message(1, "Failed to retrieve client's statistics.\n");
    return nullptr;
  }
  return buf;
}

// Builds a complete record and links it into the list as the very last step. Each failure before
// that frees the record and returns a negative code, leaving the list unchanged.
int add_client(stats_context *ctx, const char *ifname, const uint8_t mac[6]) {
  // Zeroed memory matters: a zero disassociated time marks the session as open, and null strings
  // let free_record work at any stage.
  auto *r = static_cast<station_record *>(std::calloc(1, sizeof(station_record)));
  if (r == nullptr) {
    log_message_errno(1, "Failed to allocate memory for stats record.\n");
    return -1;
  }
  std::memcpy(r->mac, mac, 6);
  gettimeofday(&r->associated, nullptr);

  log_message(4, "Starting get_essid() Socket: %d, interface: %s\n", ctx->ioctl_socket, ifname);
  // One byte more than the driver is told about, so there is room for a terminator after a network
  // name of full length.
  char essid[IW_ESSID_MAX_SIZE + 1] = {};
  iwreq req{};
  set_name(&req, ifname);
  req.u.essid.pointer = essid;
  req.u.essid.length = IW_ESSID_MAX_SIZE;
  if (::ioctl(ctx->ioctl_socket, SIOCGIWESSID, &req) != 0) {
    log_message_errno(2, "ESSID retrieval failed. No ESSID or some nasty problems?\n");
    log_message_errno(1, "Failed to retrieve ESSID.\n");
    free_record(r);
    return -3;
  }
  essid[IW_ESSID_MAX_SIZE] = '\0';
  log_message(4, "Successful SIOCGIWESSID: %s\n", essid);
  log_message(4, "ESSID lenght: %d\n", req.u.essid.length);
  r->essid = strdup(essid);
  if (r->essid == nullptr) {
    free_record(r);
    return -4;
  }
  // The record needs its own copy, since the caller's string belongs to a walk that ends before
  // the record does.
  r->ifname = strdup(ifname);
  if (r->ifname == nullptr) {
    free_record(r);
    return -5;
  }
  const unsigned char *stats = read_station_stats(ctx->ioctl_socket, ifname, mac);
  if (stats == nullptr) {
    log_message(2, "Failed to retrieve node stats for initial RX/TX.");
    log_message(2, " Not including node to statistics list.\n");
    free_record(r);
    return -6;
  }
  // memcpy is used because offsets 28 and 108 are not multiples of 8, so the 64-bit counters may
  // be misaligned in the buffer.
  std::memcpy(&r->rx_bytes, stats + 28, 8);
  std::memcpy(&r->tx_bytes, stats + 108, 8);
  // Baseline for this session: the file reports the difference, so a counter at 5000 now and 7500
  // later is written as 2500.
  r->rx_bytes_start = r->rx_bytes;
  r->tx_bytes_start = r->tx_bytes;
  list_add_tail(&r->link, &ctx->records);
  return 0;
}

// Walks the driver's variable-length station records, passing fn the MAC at offset 14 of each.
// Returns how many records were handed to fn, including one at which fn asked to stop.
int walk_station_list(const unsigned char *buf, size_t filled, size_t size,
                      bool (*fn)(const uint8_t mac[6], void *arg), void *arg) {
  // The driver's filled length is a 16-bit field: never more than the buffer.
  if (filled > size) filled = size;
  size_t off = 0;
  int count = 0;
  // At least 120 bytes must be left for a record. With 300 bytes filled and records of 130, those
  // at 0 and 130 are visited, and the last 40 bytes end the walk with a count of 2.
  while (filled - off > 119) {
    uint16_t len;
    std::memcpy(&len, buf + off, 2);
    // A zero length would repeat the same record forever. The upper bound keeps off within filled,
    // so the subtraction above cannot wrap.
    if (len == 0 || len > filled - off) break;
    ++count;
    if (!fn(buf + off + 14, arg)) break;
    off += len;
  }
  return count;
}

namespace {

struct client_walk {
  stats_context *ctx;
  const char *ifname;
  bool failed;
};

// Returning false ends the walk for this interface; clients added before it stay in the list, and
// read_current_clients goes on with the next interface.
bool add_listed(const uint8_t mac[6], void *arg) {
  auto *w = static_cast<client_walk *>(arg);
  if (add_client(w->ctx, w->ifname, mac) != 0) {
    log_message(1, "Failed to add client to stats list.\n");
    log_message(2, "Failed to get clients for interface: %s\n", w->ifname);
    w->failed = true;
    return false;
  }
  log_message(4, "\tFound client with MAC: %02X:%02X:%02X:%02X:%02X:%02X\n", mac[0], mac[1], mac[2], mac[3],
              mac[4], mac[5]);
  return true;
}

int send_link_dump(int sock) {
  // A 16-byte netlink header followed by a zeroed ifinfomsg of 16 bytes, which names no particular
  // link; NLM_F_ROOT asks for the whole table.
  unsigned char msg[32] = {};
  nlmsghdr h{};
  h.nlmsg_len = 32;
  h.nlmsg_type = RTM_GETLINK;
  h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ROOT;
  h.nlmsg_seq = g_sequence++;
  h.nlmsg_pid = static_cast<uint32_t>(::getpid());
  std::memcpy(msg, &h, sizeof h);
  // nl_pid stays 0, which addresses the kernel.
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(sock, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof msg) ? 0 : -1;
}

}  // namespace

// Works in two stages: the link dump collects the names of the wireless interfaces, then the
// driver is asked for the stations of each. Only a failure in the first stage returns an error.
int read_current_clients(stats_context *ctx) {
  int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) {
    log_message_errno(1, "Failed to open netlink socket.\n");
    log_message(1, "Failed to retrieve list of wireless interfaces");
    return -2;
  }
  auto *buf = static_cast<unsigned char *>(std::malloc(kNetlinkBuffer));
  if (buf == nullptr) {
    log_message(1, "Failed to allocate buffer for netlink.\n");
    log_message(1, "Failed to retrieve list of wireless interfaces");
    ::close(sock);
    return -2;
  }
  std::vector<std::string> wireless;
  // Starts as a failure so that a request that could not be sent takes the same cleanup and error
  // path as a bad answer.
  int rc = -1;
  if (send_link_dump(sock) != 0) {
    log_message(1, "Failed to send netlink message.\n");
  } else {
    rc = nl_read_response(sock, buf, kNetlinkBuffer, nl_parse_if, &wireless);
  }
  std::free(buf);
  ::close(sock);
  if (rc < 0) {
    log_message(1, "Failed to retrieve list of wireless interfaces");
    return -2;
  }
  static unsigned char list[kStationListSize];
  for (const std::string &name : wireless) {
    log_message(4, "IFNAME: %s\n", name.c_str());
    log_message(4, "Retrieving clients for interface: %s\n", name.c_str());
    iwreq req{};
    set_name(&req, name.c_str());
    // The buffer is shared by all interfaces, so it is cleared to keep one interface's stations
    // out of the next one's list.
    std::memset(list, 0, sizeof list);
    req.u.data.pointer = list;
    req.u.data.length = kStationListSize;
    if (::ioctl(ctx->ioctl_socket, kStaInfo, &req) != 0) {
      log_message(1, "Failed to retrieve station information for interface: %s\n", name.c_str());
      log_message(2, "Failed to get clients for interface: %s\n", name.c_str());
      continue;
    }
    client_walk w{ctx, name.c_str(), false};
    // The driver has replaced the length in the request with the number of bytes it filled, so it
    // is read only after the ioctl.
    walk_station_list(list, req.u.data.length, sizeof list, add_listed, &w);
  }
  return 0;
}
