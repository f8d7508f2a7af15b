// The interface list behind the serial number: every interface of
// /proc/net/dev that has a hardware address, then the two MAC addresses in
// the board's EEPROM (ixp0, ixp1).
#include "product.h"

#include "jotter.h"
#include "platform/paths.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <new>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

static_assert(sizeof(iface_record) == 32, "an interface record is 32 bytes");

namespace {

constexpr const char *kEeprom = "/sys/bus/i2c/devices/0-0051/eeprom";
constexpr size_t kGrowth = 30;  // records added whenever the array is full

std::vector<iface_record> *g_records = nullptr;
iface_list g_list{};
bool g_cached = false;

struct fd_owner {
  int fd = -1;
  ~fd_owner() {
    if (fd >= 0) ::close(fd);
  }
};

// The kernel's interface table. A staged device root may provide its own
// (to choose the interfaces); otherwise the kernel's table of the current
// network namespace is read.
std::string proc_net_dev_path() {
  std::string staged = platform::path("/proc/net/dev");
  if (staged != "/proc/net/dev" && ::access(staged.c_str(), F_OK) != 0) return "/proc/net/dev";
  return staged;
}

void push(std::vector<iface_record> &v, const iface_record &r) {
  if (v.size() == v.capacity()) v.reserve(v.capacity() + kGrowth);
  v.push_back(r);
}

bool zero_address(const iface_record &r) {
  for (char c : r.hwaddr.sa_data)
    if (c != 0) return false;
  return true;
}

// The interface name of a /proc/net/dev line ("  eth0: 123 ..."), or empty.
std::string_view name_of_line(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view name = line.substr(0, colon);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
  return name;
}

void read_proc_net_dev(FILE *fp, int sock, std::vector<iface_record> &v) {
  char *buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  unsigned lineno = 0;
  while ((n = ::getline(&buf, &cap, fp)) >= 0) {
    if (++lineno <= 2) continue;  // the two title lines
    std::string_view name = name_of_line(std::string_view(buf, static_cast<size_t>(n)));
    // A name that does not fit the record (with its terminator) names no
    // interface the kernel can have.
    if (name.empty() || name.size() >= IFNAMSIZ) continue;
    iface_record rec{};
    std::memcpy(rec.name, name.data(), name.size());
    struct ifreq ifr {};
    std::memcpy(ifr.ifr_name, rec.name, sizeof ifr.ifr_name);
    if (::ioctl(sock, SIOCGIFHWADDR, &ifr) != 0)
      log_message_errno(4, "Failed ioctl(SIOCGIFHWADDR).\n");
    else
      rec.hwaddr = ifr.ifr_hwaddr;
    if (zero_address(rec)) continue;
    try {
      push(v, rec);
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      log_message_errno(1, "Can't allocate memory for SIOCGIFCONF ioctl request buffer.\n");
      v.clear();
      break;
    }
  }
  std::free(buf);
}

// Reads 6 bytes, retrying interrupted reads; the count read, or -1.
ssize_t read_mac(int fd, unsigned char *mac) {
  ssize_t n;
  do {
    n = ::read(fd, mac, 6);
  } while (n < 0 && errno == EINTR);
  return n;
}

void read_eeprom(std::vector<iface_record> &v) {
  const std::string path = platform::path(kEeprom);
  fd_owner f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    log_message_errno(4, "Error: could not open %s (%d)\n", path.c_str(), errno);
    return;
  }
  unsigned char mac[2][6];
  ssize_t n = read_mac(f.fd, mac[0]);
  if (n != 6) {
    log_message_errno(4, "cannot read mac0 address (%d).\n%d\n", static_cast<int>(n), errno);
    return;
  }
  n = read_mac(f.fd, mac[1]);
  if (n != 6) {
    log_message_errno(4, "cannot read mac1 address (%d).\n%d\n", static_cast<int>(n), errno);
    return;
  }
  const char *names[2] = {"ixp0", "ixp1"};
  for (int i = 0; i < 2; ++i) {
    iface_record rec{};
    std::strcpy(rec.name, names[i]);
    rec.hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(rec.hwaddr.sa_data, mac[i], 6);
    try {
      push(v, rec);
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      log_message_errno(1, "Can't allocate memory for SIOCGIFCONF ioctl request buffer.\n");
      return;
    }
    const unsigned char *m = mac[i];
    log_message(4, "Interface: %s, MAC address: %02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX\n", rec.name, m[0],
                m[1], m[2], m[3], m[4], m[5]);
  }
}

}  // namespace

extern "C" const iface_list *get_iface_list(void) {
  if (g_cached) return &g_list;

  fd_owner sock;
  sock.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) {
    log_message_errno(1, "Failed creating socket for interface configuration retrieval.\n");
    return nullptr;
  }
  const std::string path = proc_net_dev_path();
  FILE *fp = std::fopen(path.c_str(), "re");
  if (fp == nullptr) {
    log_message_errno(1, "Failed opening /proc/net/dev.\n");
    return nullptr;
  }
  auto *records = new (std::nothrow) std::vector<iface_record>();
  if (records == nullptr) {
    std::fclose(fp);
    errno = ENOMEM;
    log_message_errno(1, "Can't allocate memory for SIOCGIFCONF ioctl request buffer.\n");
    return nullptr;
  }
  read_proc_net_dev(fp, sock.fd, *records);
  std::fclose(fp);
  read_eeprom(*records);

  g_records = records;
  g_list.records = records->data();
  g_list.count = static_cast<uint32_t>(records->size());
  g_cached = true;
  return &g_list;
}

extern "C" void iface_list_release(void) {
  delete g_records;
  g_records = nullptr;
  g_list = iface_list{};
  g_cached = false;
}
