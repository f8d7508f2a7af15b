// Ethernet link information through the ethtool request.
#include "helm_wireless.h"

#include <cstring>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace {

// Queries a network interface through the kernel's SIOCETHTOOL request: the caller's command
// struct hangs behind ifr_data, its cmd field selects the query, and the kernel writes the answer
// into the same struct. eth_info fills its record only when both the settings and the link query
// succeed, so after -1 the speed, duplex and link fields are unchanged.
int ethtool(const char *ifname, void *data) {
  if (ifname == nullptr) return -1;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strncpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name);
  ifr.ifr_data = static_cast<char *>(data);
  return ::ioctl(ioctl_socket(), SIOCETHTOOL, &ifr) < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int eth_capable(const char *ifname) {
  struct ethtool_cmd cmd;
  std::memset(&cmd, 0, sizeof cmd);
  cmd.cmd = ETHTOOL_GSET;
  return ethtool(ifname, &cmd) == 0 ? 1 : 0;
}

int eth_info(struct eth_link_info *record) {
  struct ethtool_cmd cmd;
  std::memset(&cmd, 0, sizeof cmd);
  cmd.cmd = ETHTOOL_GSET;
  struct ethtool_value link;
  std::memset(&link, 0, sizeof link);
  link.cmd = ETHTOOL_GLINK;
  int rc = -1;
  if (ethtool(record->ifname, &cmd) == 0 && ethtool(record->ifname, &link) == 0) {
    record->speed = cmd.speed;
    record->duplex = cmd.duplex;
    record->link = link.data ? 1 : 0;
    rc = 0;
  }
  ioctl_close();
  return rc;
}

}  // extern "C"
