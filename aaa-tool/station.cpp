// Where a station sits: its row of the kernel's ARP table and, behind a
// bridge, the bridge port that learned its MAC address.
#include <linux/if_bridge.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "authctl.h"
#include "jotter.h"
#include "platform/paths.h"

namespace authctl {

namespace {

// Finds the interface that a station is on. station_lookup reads the ARP table until a row fits,
// then asks bridge_port whether the row's device is a bridge. If so, the forwarding table gives a
// port number for the MAC, the port list turns that into an interface index, and the index gives
// the name that replaces the bridge's. The kernel is asked through ioctl calls on short-lived
// sockets, and the sizes here bound the arrays that it fills.
constexpr int kMaxBridges = 256;
constexpr int kFdbBatch = 128;
constexpr int kMaxPorts = 1024;
constexpr size_t kFdbEntrySize = 16;

// A socket closed on every path.
struct Socket {
  int fd;
  explicit Socket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
};

bool fill_ifreq(ifreq *ifr, const std::string &name) {
  // The check must come before the copy into the fixed ifr_name; the zeroed record then supplies
  // the closing NUL.
  if (!valid_ifname(name)) return false;
  std::memset(ifr, 0, sizeof *ifr);
  std::memcpy(ifr->ifr_name, name.c_str(), name.size());
  return true;
}

unsigned if_index(const std::string &name) {
  int saved = errno;
  ifreq ifr;
  unsigned index = 0;
  Socket s(SOCK_DGRAM);
  if (s.fd >= 0 && fill_ifreq(&ifr, name) && ::ioctl(s.fd, SIOCGIFINDEX, &ifr) == 0) {
    index = static_cast<unsigned>(ifr.ifr_ifindex);
  }
  errno = saved;
  return index;
}

bool if_name(int index, std::string *name) {
  Socket s(SOCK_DGRAM);
  if (s.fd < 0) return false;
  ifreq ifr{};
  ifr.ifr_ifindex = index;
  if (::ioctl(s.fd, SIOCGIFNAME, &ifr) != 0) return false;
  name->assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return valid_ifname(*name);
}

bool is_bridge(unsigned index) {
  Socket s(SOCK_STREAM);
  if (s.fd < 0) {
    std::fputs("socket creation failed\n", stderr);
    return false;
  }
  int indices[kMaxBridges] = {};
  unsigned long args[3] = {BRCTL_GET_BRIDGES, reinterpret_cast<unsigned long>(indices), kMaxBridges};
  int n = ::ioctl(s.fd, SIOCGIFBR, args);
  // A failed ioctl gives -1, so the loop does not run and the answer is false. The second bound
  // keeps within the array whatever count comes back.
  for (int i = 0; i < n && i < kMaxBridges; ++i) {
    if (indices[i] == static_cast<int>(index)) return true;
  }
  return false;
}

// One batch of the forwarding table from offset: the number of entries (0 at
// the end), or -1.
int read_fdb(int fd, const std::string &bridge, uint8_t *buf, int offset) {
  ifreq ifr;
  if (!fill_ifreq(&ifr, bridge)) return -1;
  unsigned long args[4] = {BRCTL_GET_FDB_ENTRIES, reinterpret_cast<unsigned long>(buf), kFdbBatch,
                           static_cast<unsigned long>(offset)};
  // The request reaches the bridge through ifr_data, which points to the local args, so args must
  // live until the ioctl returns.
  ifr.ifr_data = reinterpret_cast<char *>(args);
  for (int attempt = 0; attempt < 10; ++attempt) {
    int n = ::ioctl(fd, SIOCDEVPRIVATE, &ifr);
    if (n >= 0) return n;
    // Only EAGAIN is worth another try, up to ten in all; other errors end the read at once.
    if (errno != EAGAIN) return -1;
    ::sleep(0);
  }
  return -1;
}

bool port_list(int fd, const std::string &bridge, int *indices) {
  ifreq ifr;
  if (!fill_ifreq(&ifr, bridge)) return false;
  // The kernel fills indices by port number, so the caller must provide kMaxPorts ints. An entry
  // left at 0 means that there is no such port.
  unsigned long args[4] = {BRCTL_GET_PORT_LIST, reinterpret_cast<unsigned long>(indices), kMaxPorts, 0};
  ifr.ifr_data = reinterpret_cast<char *>(args);
  return ::ioctl(fd, SIOCDEVPRIVATE, &ifr) >= 0;
}

// The port number that learned mac, or -1.
int find_port_number(const std::string &bridge, const uint8_t mac[6]) {
  Socket s(SOCK_DGRAM);
  if (s.fd < 0) return -1;
  std::vector<uint8_t> buf(kFdbBatch * kFdbEntrySize);
  int port = -1;
  // Reads on until a batch comes back empty: a table of 200 entries gives 128 from offset 0, 72
  // from offset 128 and none from offset 200.
  for (int offset = 0;;) {
    int n = read_fdb(s.fd, bridge, buf.data(), offset);
    if (n < 0) return -1;
    if (n == 0) break;
    for (int i = 0; i < n && i < kFdbBatch && port < 0; ++i) {
      const uint8_t *e = buf.data() + i * kFdbEntrySize;
      // An entry starts with the six MAC bytes, followed by the port number in byte 6. The first
      // match is kept.
      if (std::memcmp(e, mac, 6) == 0) port = e[6];
    }
    offset += n;
  }
  return port;
}

}  // namespace

PortLookup bridge_port(const std::string &bridge, const std::string &mac, std::string *port) {
  unsigned index = if_index(bridge);
  if (index == 0) {
    log_message(4, "'%s' doesn't exist ?\n", bridge.c_str());
    return PortLookup::kNoBridge;
  }
  if (!is_bridge(index)) return PortLookup::kNoBridge;
  unsigned v[6];
  if (std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) {
    log_message(1, "invalid mac address given: '%s'\n", mac.c_str());
    return PortLookup::kNoBridge;
  }
  uint8_t bytes[6];
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<uint8_t>(v[i]);
  port->clear();
  int number = find_port_number(bridge, bytes);
  bool found = false;
  // The number indexes a vector of kMaxPorts entries, so both bounds are needed; -1 means that no
  // port was found.
  if (number >= 0 && number < kMaxPorts) {
    std::vector<int> indices(kMaxPorts, 0);
    Socket s(SOCK_DGRAM);
    if (s.fd >= 0 && port_list(s.fd, bridge, indices.data()) && indices[number] != 0) {
      found = if_name(indices[number], port);
    }
  }
  if (!found) {
    // if_name may have stored a name before refusing it, so the port is emptied again for the
    // caller.
    port->clear();
    log_message(4, "cannot determine bridge port name for '%s' MAC.\n", mac.c_str());
    return PortLookup::kNotFound;
  }
  log_message(4, "'%s' is on '%s' bridge port.\n", mac.c_str(), port->c_str());
  return PortLookup::kFound;
}

int split_arp_line(char *line, char *fields[6]) {
  size_t len = std::strlen(line);
  // A line without its newline was cut by the buffer or by the end of the file, so its last field
  // may be incomplete.
  if (len == 0 || line[len - 1] != '\n') {
    log_message(4, "rsize: %u, nelem: %u\n", 6u, 0u);
    return -1;
  }
  line[len - 1] = '\0';
  unsigned found = 0;
  char *save = nullptr;
  for (char *tok = strtok_r(line, " \t", &save); tok != nullptr && found < 6; tok = strtok_r(nullptr, " \t", &save)) {
    // The fields point into line itself, so they are good only until the caller reads the next row
    // into it. Words after the sixth are ignored.
    fields[found++] = tok;
  }
  if (found < 6) {
    log_message(4, "rsize: %u, nelem: %u\n", 6u, found);
    return -1;
  }
  return 0;
}

bool station_lookup(const char *ip, const char *mac, const char *ifname, Station *out) {
  if (ip == nullptr && mac == nullptr) return false;
  std::FILE *arp = std::fopen(platform::path("/proc/net/arp").c_str(), "r");
  if (arp == nullptr) return false;
  char line[1024];
  bool ok = false;
  // The first line holds the column titles and is read only to be dropped.
  if (std::fgets(line, sizeof line, arp) != nullptr) {
    for (;;) {
      if (std::fgets(line, sizeof line, arp) == nullptr) {
        std::fputs("stderr: error #1\n", stderr);
        break;
      }
      char *f[6];
      if (split_arp_line(line, f) != 0) {
        std::fputs("stderr: error #2\n", stderr);
        break;
      }
      // Fields 0, 3 and 5 are the IP, the MAC and the device. When both IP and MAC are given, both
      // must match.
      if ((ip != nullptr && !same(ip, f[0])) || (mac != nullptr && !same(mac, f[3]))) continue;
      std::string device = f[5];
      if (!valid_ifname(device)) continue;
      std::string port;
      PortLookup found = bridge_port(device, f[3], &port);
      // A port found behind a bridge takes the place of the device and is not compared with
      // ifname; login_command can still fall back to the given interface.
      if (found == PortLookup::kFound) {
        device = port;
      } else if (ifname != nullptr) {
        const std::string &compared = found == PortLookup::kNotFound ? port : device;
        if (!same(ifname, compared)) continue;
      }
      out->ip = f[0];
      out->mac = f[3];
      out->ifname = device;
      log_message(4, "/proc/net/arp: '%s', '%s', '%s'\n", out->ip.c_str(), out->mac.c_str(), out->ifname.c_str());
      ok = true;
      break;
    }
  }
  std::fclose(arp);
  return ok;
}

}  // namespace authctl
