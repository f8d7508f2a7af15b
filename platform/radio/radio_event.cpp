// radio-event: plays the radio driver's association events in a test.
//
//   radio-event IFNAME register MAC [RX TX]   the station associates
//   radio-event IFNAME expire MAC             the station's session expires
//   radio-event IFNAME counters MAC RX TX     new byte counters, no event
//
// It updates the simulated driver's station list and counters in the state
// file (/sim/radio/state under DEVICE_ROOT: "<if>.stations",
// "<if>.station.<MAC>.rx" and ".tx"), then, for register and expire, sends
// the driver's wireless event as the kernel reports it: an RTM_NEWLINK
// message for the interface (its kernel link of that name, in the caller's
// network namespace) with an IFLA_WIRELESS attribute holding one
// wireless-extension event (IWEVREGISTERED or IWEVEXPIRED with the MAC), to
// the namespace's route netlink link group. Sending to that group needs root.
#include "platform/paths.h"

#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireless.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "radio-event: %s%s%s\n", what.c_str(), errno ? ": " : "", errno ? std::strerror(errno) : "");
  std::exit(1);
}

std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Replaces (or adds) keys of the state file, under its lock.
void set_keys(const std::vector<std::pair<std::string, std::string>> &keys, std::string *stations_out,
              const std::string &ifname, const std::string &mac, int change) {
  std::string path = platform::path("/sim/radio/state");
  int lock = ::open(platform::path("/sim/radio/state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  std::vector<std::string> lines;
  if (FILE *f = std::fopen(path.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
      std::string l = buf;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      lines.push_back(l);
    }
    std::fclose(f);
  }
  auto key_of = [](const std::string &l) {
    size_t eq = l.find('=');
    if (eq == std::string::npos || l.empty() || l[0] == '#') return std::string();
    std::string k = l.substr(0, eq);
    while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
    size_t b = k.find_first_not_of(" \t");
    return b == std::string::npos ? std::string() : k.substr(b);
  };
  auto set = [&](const std::string &key, const std::string &value) {
    for (auto &l : lines)
      if (key_of(l) == key) {
        l = key + "=" + value;
        return;
      }
    lines.push_back(key + "=" + value);
  };
  // The station list.
  std::string list_key = ifname + ".stations", list;
  for (auto &l : lines)
    if (key_of(l) == list_key) list = l.substr(l.find('=') + 1);
  std::vector<std::string> macs;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t b = list.find_first_not_of(" \t", pos);
    if (b == std::string::npos) break;
    size_t e = list.find_first_of(" \t", b);
    std::string w = upper(list.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (w != mac) macs.push_back(w);
    pos = e == std::string::npos ? list.size() : e;
  }
  if (change > 0) macs.push_back(mac);
  if (change != 0) {
    std::string joined;
    for (const auto &m : macs) joined += (joined.empty() ? "" : " ") + m;
    set(list_key, joined);
    *stations_out = joined;
  }
  for (const auto &[k, v] : keys) set(k, v);
  std::string tmp = path + ".event";
  FILE *f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) die("cannot write " + tmp);
  for (const auto &l : lines) std::fprintf(f, "%s\n", l.c_str());
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) die("cannot write " + path);
  if (lock >= 0) ::close(lock);
}

void send_event(const std::string &ifname, uint16_t command, const unsigned char mac[6]) {
  unsigned index = if_nametoindex(ifname.c_str());
  if (index == 0) die("no link " + ifname);
  unsigned char event[IW_EV_ADDR_LEN] = {};
  uint16_t len = IW_EV_ADDR_LEN;
  std::memcpy(event, &len, 2);
  std::memcpy(event + 2, &command, 2);
  uint16_t family = 1;  // ARPHRD_ETHER, as the driver fills sa_family
  std::memcpy(event + 4, &family, 2);
  std::memcpy(event + 6, mac, 6);

  unsigned char msg[NLMSG_SPACE(sizeof(ifinfomsg)) + RTA_SPACE(IW_EV_ADDR_LEN)] = {};
  auto *h = reinterpret_cast<nlmsghdr *>(msg);
  h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_LENGTH(IW_EV_ADDR_LEN));
  h->nlmsg_type = RTM_NEWLINK;
  h->nlmsg_flags = 0;  // not a request: the kernel's own handler ignores it
  auto *info = static_cast<ifinfomsg *>(NLMSG_DATA(h));
  info->ifi_family = AF_UNSPEC;
  info->ifi_index = static_cast<int>(index);
  info->ifi_flags = IFF_UP | IFF_RUNNING;
  auto *attr = reinterpret_cast<rtattr *>(msg + NLMSG_SPACE(sizeof(ifinfomsg)));
  attr->rta_type = IFLA_WIRELESS;
  attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(IW_EV_ADDR_LEN));
  std::memcpy(RTA_DATA(attr), event, IW_EV_ADDR_LEN);

  int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (s < 0) die("netlink socket");
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_groups = RTMGRP_LINK;
  if (::sendto(s, msg, h->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) die("send event");
  ::close(s);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fputs("usage: radio-event IFNAME register|expire|counters MAC [RX TX]\n", stderr);
    return 2;
  }
  std::string ifname = argv[1], what = argv[2], mac = upper(argv[3]);
  unsigned v[6];
  if (std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
    std::fputs("radio-event: bad MAC address\n", stderr);
    return 2;
  }
  unsigned char bytes[6];
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(v[i]);
  std::vector<std::pair<std::string, std::string>> keys;
  if (argc >= 6) {
    keys.push_back({ifname + ".station." + mac + ".rx", argv[4]});
    keys.push_back({ifname + ".station." + mac + ".tx", argv[5]});
  }
  std::string stations;
  errno = 0;
  if (what == "register") {
    set_keys(keys, &stations, ifname, mac, 1);
    send_event(ifname, IWEVREGISTERED, bytes);
  } else if (what == "expire") {
    set_keys(keys, &stations, ifname, mac, -1);
    send_event(ifname, IWEVEXPIRED, bytes);
  } else if (what == "counters") {
    set_keys(keys, &stations, ifname, mac, 0);
  } else {
    std::fputs("radio-event: unknown event\n", stderr);
    return 2;
  }
  return 0;
}
