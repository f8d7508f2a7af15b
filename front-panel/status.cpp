// Status sources read by the front-panel screens.
#include "status.h"

#include <dirent.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "paramdb.h"
#include "platform/paths.h"
#include "stdio_file.h"

namespace {

// Cuts trailing white space in place by moving the terminator left; a text of blanks alone becomes
// empty. The cast keeps isspace defined for bytes above 127.
void trim_right(char *text) {
  size_t n = std::strlen(text);
  while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  text[n] = '\0';
}

// One SIOCETHTOOL request. The data must begin with the ethtool command number, which tells the
// kernel what kind of record it was given; the answer is written back into the same record.
// Returns 0 or -1.
int ethtool(int fd, const char *ifname, void *data) {
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // One byte less than the field, over zeroed memory, keeps the name terminated even when it is
  // cut.
  std::strncpy(ifr.ifr_name, ifname, sizeof ifr.ifr_name - 1);
  ifr.ifr_data = static_cast<char *>(data);
  return ::ioctl(fd, SIOCETHTOOL, &ifr) < 0 ? -1 : 0;
}

// The product's offsets, kept once /etc/product was read.
struct cached_offset {
  const char *key;
  int value;
  bool known;
};
cached_offset g_frequency_offset{"radio.1.frequency-offset", 0, false};
cached_offset g_txpower_offset{"radio.1.txpower-offset", 0, false};

// Reads the key from /etc/product once and keeps it. When the file can't be read, known stays
// false, so the next call tries again and this one returns the value held so far, 0 at the start.
int product_offset(cached_offset &offset) {
  if (offset.known) return offset.value;
  cfg_ctx *ctx = cfg_create();
  if (ctx == nullptr) return offset.value;
  if (cfg_read_file(ctx, platform::path("/etc/product").c_str()) >= 0) {
    offset.value = static_cast<int>(cfg_get_long_value(ctx, offset.value, "%s", offset.key));
    offset.known = true;
  }
  cfg_destroy(ctx);
  return offset.value;
}

}  // namespace

extern "C" int eth_info(struct panel_eth_link_info *record) {
  if (record == nullptr || record->ifname == nullptr) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ethtool_cmd cmd;
  std::memset(&cmd, 0, sizeof cmd);
  cmd.cmd = ETHTOOL_GSET;
  struct ethtool_value link;
  std::memset(&link, 0, sizeof link);
  link.cmd = ETHTOOL_GLINK;
  int rc = -1;
  // Both requests must succeed before the record is written, so on -1 the caller's fields are as
  // they were.
  if (ethtool(fd, record->ifname, &cmd) == 0 && ethtool(fd, record->ifname, &link) == 0) {
    // ethtool_cmd_speed joins two 16-bit halves; an unknown speed, reported as -1, is stored as
    // 65535.
    record->speed = static_cast<uint16_t>(ethtool_cmd_speed(&cmd));
    record->duplex = cmd.duplex;
    record->link = link.data ? 1 : 0;
    record->autoneg = cmd.autoneg ? 1 : 0;
    rc = 0;
  }
  ::close(fd);
  return rc;
}

extern "C" char *read_firmware_version(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return nullptr;
  read_file_owner f(platform::path("/usr/lib/version"));
  if (f.fp == nullptr) return nullptr;
  char line[256];
  if (std::fgets(line, sizeof line, f.fp) == nullptr) return nullptr;
  std::string_view text(line);
  size_t start = text.find(".v");
  if (start != std::string_view::npos) {
    // The search for the closing dot starts five places on, past the dot after a short major
    // number: in "XS5.v1.2.3" the ".v" is at 3, the search from 8 finds the dot there, and the
    // four characters from 4 give "v1.2". Without a closing dot the rest of the line is taken.
    size_t end = text.find('.', start + 5);
    std::string_view version = text.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
    size_t n = std::min(version.size(), size - 1);
    std::memcpy(buffer, version.data(), n);
    buffer[n] = '\0';
  }
  trim_right(buffer);
  return buffer;
}

// The value of "product.name". The product description is configuration text
// ("product.name=XS5"), so blanks around the '=' are allowed, not required.
char *read_product_name(char *buffer, size_t size) {
  if (buffer == nullptr || size == 0) return nullptr;
  read_file_owner product(platform::path("/etc/product"));
  read_file_owner fallback(product.fp == nullptr ? platform::path("/usr/lib/product") : std::string());
  // /etc/product wins; /usr/lib/product is read when the first can't be opened, not when it lacks
  // the key.
  FILE *fp = product.fp != nullptr ? product.fp : fallback.fp;
  if (fp == nullptr) return nullptr;
  char line[4096];
  while (std::fgets(line, sizeof line, fp) != nullptr) {
    char *key = std::strstr(line, "product.name");
    if (key == nullptr) continue;
    char *p = key + std::strlen("product.name");
    while (*p == ' ' || *p == '\t') ++p;
    // A longer key such as "product.name2=" also matches strstr and is passed over here.
    if (*p != '=') continue;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    p[std::strcspn(p, "\r\n")] = '\0';
    std::snprintf(buffer, size, "%s", p);
    break;
  }
  trim_right(buffer);
  return buffer;
}

float read_load_average() {
  read_file_owner f(platform::path("/proc/loadavg"));
  float load = 0;
  if (f.fp == nullptr || std::fscanf(f.fp, "%f", &load) != 1) return 0;
  return load;
}

void read_meminfo(meminfo_record *record) {
  // Emptied first, so a missing file or key reads as an empty text.
  record->total[0] = record->free[0] = '\0';
  read_file_owner f(platform::path("/proc/meminfo"));
  if (f.fp == nullptr) return;
  bool have_total = false, have_free = false;
  char line[4096];
  while (!(have_total && have_free) && std::fgets(line, sizeof line, f.fp) != nullptr) {
    if (line[0] == '\n' || line[0] == '\0' || line[0] == '#') continue;
    char *colon = std::strchr(line, ':');
    if (colon == nullptr) continue;
    *colon = '\0';
    char *value = colon + 1;
    // Stops at the unit: "  123456 kB" loses "kB" here and the blanks on both sides next, leaving
    // "123456".
    value[std::strcspn(value, "kB\n")] = '\0';
    while (std::isspace(static_cast<unsigned char>(*value))) ++value;
    trim_right(value);
    if (std::strcmp(line, "MemTotal") == 0) {
      std::snprintf(record->total, sizeof record->total, "%s", value);
      have_total = true;
    } else if (std::strcmp(line, "MemFree") == 0) {
      std::snprintf(record->free, sizeof record->free, "%s", value);
      have_free = true;
    }
  }
}

int frequency_offset() { return product_offset(g_frequency_offset); }
int txpower_offset() { return product_offset(g_txpower_offset); }
void reset_product_offsets() {
  // The values go back to 0 too, since product_offset returns them when the file can't be read.
  g_frequency_offset.value = g_txpower_offset.value = 0;
  g_frequency_offset.known = g_txpower_offset.known = false;
}

int read_vlan_id() {
  DIR *dir = ::opendir(platform::path("/sys/class/net/br1/brif").c_str());
  if (dir == nullptr) return 0;
  std::vector<std::string> ports;
  while (dirent *entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ports.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  // readdir has no fixed order; sorting makes the choice repeatable. The order is by text, so
  // "eth0.12" comes before "eth0.5" and 12 is returned.
  std::sort(ports.begin(), ports.end());
  for (const std::string &port : ports) {
    size_t dot = port.find('.');
    if (dot == std::string::npos) continue;
    int id = std::atoi(port.c_str() + dot + 1);
    if (id != 0) return id;
  }
  return 0;
}

bool dhcp_client_running(const char *bridge) {
  std::string file = platform::path("/var/run/udhcpc." + std::string(bridge) + ".pid");
  read_file_owner f(file);
  if (f.fp == nullptr) return false;
  long pid = 0;
  if (std::fscanf(f.fp, "%ld", &pid) != 1) return false;
  // Only a positive id names one process: 0 and negative ids name groups.
  if (pid <= 0 || pid > 0x7fffffffL) return false;
  // Signal 0 delivers nothing and just checks the process, so a pid file left by a process now
  // gone gives false.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}
