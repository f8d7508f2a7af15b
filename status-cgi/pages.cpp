// The status pages. Every item text the program does not format itself is
// passed through escape_xml; request text reaches no XML document.
#include "pages.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "helm_netlink.h"
#include "helm_readers.h"
#include "helm_wireless.h"
#include "helm_xml.h"
#include "platform/paths.h"
#include "radio.h"
#include "radio_link.h"
#include "stdio_file.h"

namespace {

// Prints the status pages on standard output, some as XML and others as the plain output of a
// command or the text of a file. Each handler gathers its facts while it prints, from the
// interface list, /proc, settings and the radio readers, and a fact that cannot be read leaves its
// item without a value instead of ending the page. The global interface list is shared: a page
// fills it, walks it and drops it through release_list, except under page_allstats, which keeps it
// for the pages it calls. The empty options below select every interface.
const query_options kAll{};

// Within allstats the interface list is filled once (with addresses) and
// kept for every page of it, instead of a netlink dump per page.
constexpr int kKeepList = 1;
// Pages call this after their last use of an interface record, since the records go away with the
// list. With kKeepList set, page_allstats does the freeing once at its end.
void release_list(int flags) {
  if ((flags & kKeepList) == 0) ifi_free_all();
}

// An item whose text comes from outside the program: escaped ("N/A" when
// missing).
void text_item(const char *tag, const char *text) {
  if (text == nullptr) {
    xml_str_item(tag, nullptr);
    return;
  }
  // The escaped copy is on the heap and owned here, so it is freed once the item has been written.
  char *escaped = escape_xml(text, nullptr);
  xml_str_item(tag, escaped);
  std::free(escaped);
}
void text_item(const char *tag, const std::string &text) { text_item(tag, text.c_str()); }

// Gives the escaped text as a string for use inside attributes, where there is no "N/A" form: null
// becomes "".
std::string escaped(const char *text) {
  char *e = escape_xml(text != nullptr ? text : "", nullptr);
  std::string out = e != nullptr ? e : "";
  std::free(e);
  return out;
}

// The casts matter because isspace is undefined for negative char values. For text made only of
// blanks, b reaches the end, e stops there too, and the result is empty.
std::string trim(std::string s) {
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  size_t e = s.size();
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string rtrim(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// A run of separators counts as one, and leading or trailing ones add nothing, so no field is ever
// empty: " 12.5  3" gives "12.5" and "3".
std::vector<std::string> fields(const std::string &line, const char *separators) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t start = line.find_first_not_of(separators, pos);
    if (start == std::string::npos) break;
    size_t end = line.find_first_of(separators, start);
    if (end == std::string::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    pos = end;
  }
  return out;
}

// An unreadable file and an empty one both give "". At most 4095 characters are returned, and the
// newline is cut if there is one.
std::string first_line(const char *fixed) {
  read_file_owner f(platform::path(fixed));
  char line[4096];
  if (f.fp == nullptr || std::fgets(line, sizeof line, f.fp) == nullptr) return "";
  line[std::strcspn(line, "\n")] = '\0';
  return line;
}

bool local_time(char *buffer, size_t size) {
  time_t now = std::time(nullptr);
  struct tm tm {};
  // strftime returns 0 when the text does not fit, and the buffer must not be used then, so
  // callers look at the result first. The format needs 16 characters and the terminating null.
  return ::localtime_r(&now, &tm) != nullptr && std::strftime(buffer, size, "%Y/%m/%d %H:%M", &tm) > 0;
}

// Runs a command from its argument vector, without a shell, and copies its
// standard output. Its standard input is empty; its exit status is not
// looked at. A command that cannot be started prints nothing.
void copy_command(const std::vector<std::string> &argv) {
  // Sends what the page has printed so far before waiting on a command that may be slow.
  std::fflush(stdout);
  int out[2], in[2];
  // Close-on-exec drops the pipe descriptors when the command starts, while the copies that dup2
  // puts on 0 and 1 do not inherit the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  ::close(in[1]);
  std::vector<char *> args;
  // The pointers refer to the strings inside argv, which has to outlive the fork. execv takes
  // non-const pointers but does not change the text.
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent has closed its own write end by now. If it were still open, fgets would never see
  // the end of the output.
  if (pid > 0) {
    FILE *fp = ::fdopen(out[0], "r");
    if (fp != nullptr) {
      char piece[2048];
      while (std::fgets(piece, sizeof piece, fp) != nullptr) std::fputs(piece, stdout);
      std::fclose(fp);
    } else {
      ::close(out[0]);
    }
    // The child is waited for only after its output has been read to the end; waiting first could
    // block forever once the output filled the pipe. A signal during the wait just repeats it.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    ::close(out[0]);
  }
  std::fflush(stdout);
}

// The interface list must be filled when this runs, because the master's name is looked up in it
// by index. A master that is not in the list is simply left out.
void interface_detail(const interface_record *record) {
  text_item("name", record->name);
  xml_str_item("status", (record->flags & IFF_UP) ? "up" : "down");
  if (record->link_index != 0) {
    const interface_record *master = ifi_find_by_index(record->link_index);
    if (master != nullptr) text_item("master", master->name);
  }
  // One buffer serves the hardware address and every IP address in turn, as each is written out
  // before the next overwrites it. It is sized for IPv6, the longest of them.
  char text[INET6_ADDRSTRLEN + 1];
  xml_str_item("hwaddr", ifi_mac_ntop(text, sizeof text, record->hwaddr));
  // The list is circular with its head inside the record, so the walk ends on returning to the
  // head, and an empty list gives no round at all.
  for (const list_node *n = record->addresses.next; n != &record->addresses; n = n->next) {
    const auto *a = list_entry(n, const address_record, link);
    if (a->address == nullptr) continue;
    const char *tag = a->family == AF_INET ? "ipv4" : a->family == AF_INET6 ? "ipv6" : nullptr;
    if (tag == nullptr) continue;
    xml_str_item(tag, ifi_ip_ntop(text, sizeof text, a));
  }
  if (record->stats != nullptr) {
    // Position alone ties a name to its counter: kNames[2], rx_bytes, labels counters[2]. The
    // order here has to follow the layout of the statistics block.
    static const char *const kNames[IFI_STATS_COUNT] = {
        "rx_packets",       "tx_packets",        "rx_bytes",          "tx_bytes",       "rx_errors",
        "tx_errors",        "rx_dropped",        "tx_dropped",        "multicast",      "collisions",
        "rx_length_errors", "rx_over_errors",    "rx_crc_errors",     "rx_frame_errors", "rx_fifo_errors",
        "rx_missed_errors", "tx_aborted_errors", "tx_carrier_errors", "tx_fifo_errors", "tx_heartbeat_errors",
        "tx_window_errors", "rx_compressed",     "tx_compressed"};
    uint32_t counters[IFI_STATS_COUNT];
    // Copied out because the block's alignment is not relied upon.
    std::memcpy(counters, record->stats, sizeof counters);
    for (int i = 0; i < IFI_STATS_COUNT; ++i) ifi_xml_int_item(kNames[i], counters[i]);
  }
}

bool selected(const query_options *options, const char *name) {
  // Without a devname every interface matches, even one that has no name; with one, a nameless
  // interface never does.
  return options->devname == nullptr || (name != nullptr && std::strcmp(options->devname, name) == 0);
}

void print_remote_line(const remote_stat_line *line, void *) {
  std::printf(" <item>\n");
  std::printf("  <local name=\"%s\" value=\"%lld\" />\n", escaped(line->local_name).c_str(), line->local_value);
  std::printf("  <remote name=\"%s\" value=\"%lld\" />\n", escaped(line->remote_name).c_str(), line->remote_value);
  std::printf(" </item>\n");
}

int print_remote_stats() {
  // The probe only decides whether the element appears, so a missing file does not leave an empty
  // remotestats behind.
  FILE *probe = std::fopen(platform::path("/proc/net/madwifi/ath0/vx_remote_stats").c_str(), "r");
  if (probe == nullptr) return -1;
  std::fclose(probe);
  std::printf(" <remotestats>\n");
  read_remote_stat_lines(print_remote_line, nullptr);
  std::printf(" </remotestats>\n");
  return 0;
}

const char *first_address(interface_record *record, char *text, size_t size) {
  // Takes the first address whatever its family. The result is null when there is no record or no
  // address; otherwise the text is in the caller's buffer, which must stay alive while it is used.
  if (record == nullptr || list_empty(&record->addresses)) return nullptr;
  return ifi_ip_ntop(text, size, list_entry(record->addresses.next, address_record, link));
}

}  // namespace

void page_default(const query_options *options, int) {
  // Unknown page names end up here as well, through find_page, and so does a query without a page.
  std::printf("'%s' not implemented yet.\n", options->page != nullptr ? options->page : "");
}

void page_netstats(const query_options *options, int flags) {
  // This page shows addresses, so it needs the filling that includes them; page_radiostats and
  // page_ethstats get by with ifi_get_all.
  ifi_get_all_ip();
  std::printf("<netstats>\n");
  for (list_node *n = interfaces.next; n != &interfaces; n = n->next) {
    auto *r = list_entry(n, interface_record, link);
    if (options->devname != nullptr && (r->name == nullptr || std::strcmp(r->name, options->devname) != 0)) continue;
    std::printf(" <interface>\n");
    interface_detail(r);
    std::printf(" </interface>\n");
  }
  std::printf("</netstats>\n");
  release_list(flags);
}

void page_radiostats(const query_options *options, int flags) {
  ifi_get_all();
  std::printf("<radiostats>\n");
  for (list_node *n = interfaces.next; n != &interfaces; n = n->next) {
    auto *r = list_entry(n, interface_record, link);
    // The name is tested before iw_capable sees it, so nameless entries and interfaces that were
    // not asked for are never probed.
    if (r->name == nullptr || !selected(options, r->name) || !iw_capable(r->name)) continue;
    radio_info radio;
    read_radio_info(&radio, r->name);
    const wireless_info &w = radio.wireless;
    const radio_cgi_limits &l = radio.limits;
    // A hardware address takes 17 characters as text, and one more for the null.
    char mac[18];
    std::printf(" <interface>\n");
    text_item("name", r->name);
    text_item("ieeeMode", w.protocol);
    xml_str_item("operationMode", iw_operation_mode2str(w.mode));
    text_item("essid", w.essid);
    xml_str_item("apAddr", ifi_mac_ntop(mac, sizeof mac, reinterpret_cast<const uint8_t *>(w.ap_addr.sa_data)));
    xml_int_item("bitrate", w.bitrate);
    // The driver's level is an unsigned byte that stands for a negative number, so 200 is shown as
    // -56. The noise is treated the same way.
    xml_int_item("signalLevel", w.level - 256);
    xml_int_item("noiseLevel", w.noise - 256);
    xml_str_item("securityMode", iw_security_mode2str(w.encoding_flags));
    xml_str_item("channelBandwidth", iw_bandwidth2str(&w));
    xml_int_item("channel", w.channel);
    char freq[64];
    std::snprintf(freq, sizeof freq, "%f", w.frequency);
    xml_str_item("channelFreq", freq);
    xml_int_item("txpower", w.txpower);
    std::printf("  <limits>\n");
    xml_int_item_opt("antennaGain", l.antenna_gain, l.antenna_gain_valid);
    xml_int_item_opt("freqOffset", l.frequency_offset, l.frequency_offset_valid);
    xml_int_item_opt("txPowerOffset", l.txpower_offset, l.txpower_offset_valid);
    xml_int_item_opt("minTxPower", l.min_txpower, l.min_txpower_valid);
    text_item("modulations", l.allowed_modulations);
    text_item("ieeeBand", l.ieee_band);
    std::printf("  </limits>\n");
    std::printf("  <state>\n");
    xml_int64_item("init", w.init_ms);
    xml_int64_item("scan", w.scan_ms);
    xml_int64_item("auth", w.auth_ms);
    xml_int64_item("assoc", w.assoc_ms);
    xml_int64_item("run", w.run_ms);
    std::printf("  </state>\n");
    std::printf(" </interface>\n");
  }
  std::printf("</radiostats>\n");
  release_list(flags);
}

// A record has 16 bytes of hardware address, then the IP address at offset 16 and the remaining
// time at 20, both in network byte order. The bytes 0, 0, 14, 16 decode to 3600. memcpy is used
// because the buffer need not be aligned for a uint32_t.
void decode_lease(const unsigned char bytes[kLeaseRecordSize], lease_record *out) {
  std::memcpy(out->chaddr, bytes, 16);
  uint32_t v;
  std::memcpy(&v, bytes + 16, 4);
  out->yiaddr = ntohl(v);
  std::memcpy(&v, bytes + 20, 4);
  out->remaining = ntohl(v);
}

void print_leases(int fd, const char *path) {
  unsigned char bytes[kLeaseRecordSize];
  for (;;) {
    size_t got = 0;
    // A read may return less than a whole record, so the pieces are joined until it is full. An
    // incomplete record at the end of the file is dropped without printing.
    while (got < sizeof bytes) {
      ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < sizeof bytes) return;
    lease_record lease;
    decode_lease(bytes, &lease);
    char mac[18], ip[INET_ADDRSTRLEN], remaining[32];
    // decode_lease left the address in host order, and inet_ntop wants network order, so it is
    // turned back here.
    in_addr addr{htonl(lease.yiaddr)};
    std::printf(" <lease>\n");
    xml_str_item("hwaddr", ifi_mac_ntop(mac, sizeof mac, lease.chaddr));
    xml_str_item("ip", ::inet_ntop(AF_INET, &addr, ip, sizeof ip));
    std::snprintf(remaining, sizeof remaining, "%ld", static_cast<long>(lease.remaining));
    xml_str_item("remainingTime", remaining);
    text_item("file", path);
    std::printf(" </lease>\n");
  }
}

void page_dhcpleases(const query_options *, int) {
  DIR *dir = ::opendir(platform::path("/etc/persistent/").c_str());
  // Without the directory nothing is printed, not even an empty dhcpLeases element.
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (dirent *e = ::readdir(dir)) {
    // The text may stand anywhere in the name, not only at its start.
    if (std::strstr(e->d_name, "leases.") != nullptr) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // readdir returns names in no fixed order; sorting keeps the output the same from one request to
  // the next.
  std::sort(names.begin(), names.end());
  std::printf("<dhcpLeases>\n");
  for (const auto &name : names) {
    // The page reports this fixed path, while the file is opened through platform::path, so the
    // root in use does not show in the output.
    std::string fixed = "/etc/persistent/" + name;
    int fd = ::open(platform::path(fixed).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    print_leases(fd, fixed.c_str());
    ::close(fd);
  }
  std::printf("</dhcpLeases>\n");
}

// The first title and the first version win, and reading stops once both are found. The key may
// stand anywhere in the line, but the value starts after the first '='. From "skin.title=Blue "
// comes the title "Blue", and lines that are empty or start with '#' are passed over.
skin_info parse_skin_version(const std::string &text) {
  skin_info skin;
  size_t pos = 0;
  while (pos < text.size() && !(skin.have_title && skin.have_version)) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = rtrim(line.substr(eq + 1).substr(0, 4095));
    if (!skin.have_title && line.find("title=") != std::string::npos) {
      skin.title = value;
      skin.have_title = true;
    } else if (!skin.have_version && line.find("version=") != std::string::npos) {
      skin.version = value;
      skin.have_version = true;
    }
  }
  return skin;
}

void page_status(const query_options *, int) {
  std::printf("<status>\n");
  const char *product = prod_spec_get("product.name");
  // The temporary string lives until the end of this whole statement, so the pointer taken from it
  // is still good inside text_item.
  text_item("productName", product != nullptr ? std::string(product).substr(0, 4095).c_str() : nullptr);
  char version[4096];
  text_item("firmwareVersion", read_firmware_version(version, sizeof version));

  std::string cpu;
  bool have_cpu = false;
  {
    read_file_owner f(platform::path("/proc/cpuinfo"));
    char line[4096];
    while (f.fp != nullptr && std::fgets(line, sizeof line, f.fp) != nullptr) {
      // Only the first line that begins with "Processor" is used, with a capital P; a first match
      // without a colon leaves the revision missing.
      if (std::strncmp(line, "Processor", 9) != 0) continue;
      const char *colon = std::strchr(line, ':');
      cpu = trim(colon != nullptr ? colon + 1 : "");
      have_cpu = colon != nullptr;
      break;
    }
  }
  text_item("hwRevision", have_cpu ? cpu.c_str() : nullptr);

  // The first field of /proc/uptime is the number of seconds since boot, printed as it stands with
  // its fraction.
  std::vector<std::string> up = fields(first_line("/proc/uptime"), " \t");
  text_item("uptime", up.empty() ? nullptr : up[0].c_str());
  char clock[64];
  xml_str_item("systemClock", local_time(clock, sizeof clock) ? clock : nullptr);

  std::string version_text;
  {
    read_file_owner f(platform::path("/tmp/www/active/version.txt"));
    char chunk[4096];
    size_t n;
    // Reading stops once 65536 bytes have been collected, so an oversized file cannot fill the
    // memory.
    while (f.fp != nullptr && (n = std::fread(chunk, 1, sizeof chunk, f.fp)) > 0 && version_text.size() < (1u << 16))
      version_text.append(chunk, n);
  }
  skin_info skin = parse_skin_version(version_text);
  text_item("activeSkin", skin.have_title ? skin.title.c_str() : nullptr);
  text_item("activeSkinVersion", skin.have_version ? skin.version.c_str() : nullptr);

  std::vector<std::string> load = fields(first_line("/proc/loadavg"), " ");
  // The first three fields are the averages; what follows them in /proc/loadavg is ignored. The
  // item's text runs over three lines.
  if (load.size() >= 3) {
    std::string text = "1 min:  " + load[0] + "\n5 min:  " + load[1] + "\n15 min: " + load[2];
    text_item("loadAverage", text);
  } else {
    xml_str_item("loadAverage", nullptr);
  }

  std::string total, free_mem;
  bool have_total = false, have_free = false;
  {
    read_file_owner f(platform::path("/proc/meminfo"));
    char line[4096];
    while (f.fp != nullptr && !(have_total && have_free) && std::fgets(line, sizeof line, f.fp) != nullptr) {
      if (line[0] == '\n' || line[0] == '#') continue;
      char *colon = std::strchr(line, ':');
      if (colon == nullptr) continue;
      *colon = '\0';
      std::string value(colon + 1);
      // The value ends at the first 'k' or 'B', which removes the unit: "   61440 kB" becomes
      // "61440". Without either letter the whole rest of the line is kept.
      value = trim(value.substr(0, value.find_first_of("kB")));
      if (std::strcmp(line, "MemTotal") == 0 && !have_total) {
        total = value;
        have_total = true;
      } else if (std::strcmp(line, "MemFree") == 0 && !have_free) {
        free_mem = value;
        have_free = true;
      }
    }
  }
  text_item("totalMemory", have_total ? total.c_str() : nullptr);
  text_item("freeMemory", have_free ? free_mem.c_str() : nullptr);
  xml_str_item("lumendPresent", ::access(platform::path("/var/run/lumend_present").c_str(), R_OK) == 0 ? "true" : "false");
  std::printf("</status>\n");
}

void page_allstats(const query_options *, int flags) {
  // The flag keeps each page from releasing the list, so the single filling with addresses serves
  // them all, and it is freed here after the last one. kAll is passed on so that a devname in the
  // request does not narrow the parts.
  flags |= kKeepList;
  ifi_get_all_ip();
  std::printf("<allstats>\n");
  page_netstats(&kAll, flags);
  page_status(&kAll, flags);
  page_dhcpleases(&kAll, flags);
  page_radiostats(&kAll, flags);
  page_ethstats(&kAll, flags);
  page_vexlink(&kAll, flags);
  page_ptp(&kAll, flags);
  std::printf("</allstats>\n");
  ifi_free_all();
}

void page_ethstats(const query_options *options, int flags) {
  ifi_get_all();
  std::printf("<ethstats>\n");
  for (list_node *n = interfaces.next; n != &interfaces; n = n->next) {
    auto *r = list_entry(n, interface_record, link);
    if (r->name == nullptr || !selected(options, r->name) || !eth_capable(r->name)) continue;
    eth_link_info link{};
    link.ifname = r->name;
    // An interface whose link state cannot be read is left out entirely, before its element is
    // opened.
    if (eth_info(&link) != 0) continue;
    std::printf(" <interface>\n");
    text_item("name", r->name);
    xml_int_item("speed", link.speed);
    // Values other than 0 and 1 count as unknown and are passed on as null, and the same holds for
    // the link below.
    xml_str_item("duplex", link.duplex == 1 ? "full" : link.duplex == 0 ? "half" : nullptr);
    xml_str_item("link", link.link == 1 ? "yes" : link.link == 0 ? "no" : nullptr);
    std::printf(" </interface>\n");
  }
  ioctl_close();
  std::printf("</ethstats>\n");
  release_list(flags);
}

void page_vexlink(const query_options *, int) {
  vx_settings vx;
  read_vx_settings(&vx);
  std::printf("<vexlink>\n");
  std::printf(" <state>\n");
  xml_int_item("datarate", vx.datarate);
  xml_int_item("ackrate", vx.ackrate);
  xml_int_item("txqlenmax", vx.txqlenmax);
  xml_int_item("ffmaxlen", vx.ffmaxlen);
  xml_int_item("maxaggregation", vx.maxaggregation);
  std::printf(" </state>\n");
  // The result can be ignored, since a missing file only means that the remotestats element is
  // absent.
  print_remote_stats();
  std::printf("</vexlink>\n");
}

// The peer's part comes from the remote statistics file and the local part from the interface list
// and the radio. The list is filled only for the local part, so nothing above it may look up an
// interface.
void page_ptp(const query_options *, int flags) {
  std::printf("<ptp>\n");
  text_item("name", tessera_get("snmpd.name"));
  text_item("location", tessera_get("snmpd.location"));
  text_item("longitude", tessera_get("device.coords.longitude"));
  text_item("latitude", tessera_get("device.coords.latitude"));

  std::printf(" <peer>\n");
  char ip[16];
  text_item("ip", read_peer_ip(ip, sizeof ip) == 0 ? ip : nullptr);
  std::string mac;
  bool have_mac = false;
  int rssi = 0, noise = 0;
  {
    read_file_owner f(platform::path("/proc/net/madwifi/ath0/vx_remote_stats"));
    char line[4096];
    if (f.fp != nullptr && std::fgets(line, sizeof line, f.fp) != nullptr) {
      // The address begins two characters after the first colon, past the blank, and the length
      // test makes sure that this position is still inside the line.
      if (const char *colon = std::strchr(line, ':'); colon != nullptr && std::strlen(colon) >= 2) {
        mac = rtrim(std::string(colon + 2 <= line + std::strlen(line) ? colon + 2 : "")).substr(0, 17);
        mac = rtrim(mac);
        have_mac = true;
      }
      signed char peer_rssi = 0;
      int peer_noise = 0;
      // The first of these two reads skips the second line and the next one fetches the third,
      // which holds rssi. The pattern drops the first number and keeps the second, the peer's.
      if (std::fgets(line, sizeof line, f.fp) != nullptr && std::fgets(line, sizeof line, f.fp) != nullptr &&
          std::sscanf(line, " rssi %*d %hhd ", &peer_rssi) == 1) {
        rssi = peer_rssi;
        // Noise is read only when rssi was found, as it stands on the line after it. If either is
        // missing, its value stays 0.
        if (std::fgets(line, sizeof line, f.fp) != nullptr && std::sscanf(line, " noise %*d %d ", &peer_noise) == 1)
          noise = peer_noise;
      }
    }
  }
  text_item("mac", have_mac ? mac.c_str() : nullptr);
  // The rssi is a distance above the noise floor, so the signal is their sum: noise -95 with rssi
  // 30 gives -65.
  xml_int_item("signalLevel", noise + rssi);
  xml_int_item("noiseLevel", noise);
  std::printf(" </peer>\n");

  // Flushed first so that the peer's part is already on its way while the refresh runs. The peer
  // address above was read before it.
  std::fflush(stdout);
  refresh_peer_ifconfig();  // for the next request

  std::printf(" <local>\n");
  ifi_get_all_ip();
  char text[INET6_ADDRSTRLEN + 1];
  // br1 is preferred and br0 is the fallback; with neither bridge the address item has no value.
  interface_record *bridge = ifi_find_by_name("br1");
  if (bridge == nullptr) bridge = ifi_find_by_name("br0");
  xml_str_item("ip", first_address(bridge, text, sizeof text));
  interface_record *ath0 = ifi_find_by_name("ath0");
  char mac_text[18];
  xml_str_item("mac", ath0 != nullptr ? ifi_mac_ntop(mac_text, sizeof mac_text, ath0->hwaddr) : nullptr);
  radio_info radio;
  read_radio_info(&radio, "ath0");
  // The cast reads the low byte as a signed number, so 200 becomes -56 and 0 stays 0.
  xml_int_item("signalLevel", static_cast<int8_t>(radio.wireless.level));
  xml_int_item("noiseLevel", static_cast<int8_t>(radio.wireless.noise));
  std::printf(" </local>\n");
  // Only here is the list no longer needed, as bridge and ath0 point into it until this line.
  release_list(flags);
  std::printf("</ptp>\n");
}

void page_graphs(const query_options *, int) {
  char clock[64];
  if (local_time(clock, sizeof clock)) std::printf("# systemClock: %s\n", clock);
  const std::string rrdtool = platform::path("/sbin/rrdtool");
  const struct {
    const char *file;
    const char *cf;
  } sets[] = {{"/var/run/rrd/stats_average.rrd", "AVERAGE"}, {"/var/run/rrd/stats_last.rrd", "LAST"}};
  for (const auto &set : sets) {
    // Two files with five periods each make ten fetches, run one after another, so their outputs
    // follow in this order without mixing. A missing tool leaves only the clock line.
    for (const char *period : {"-1h", "-1d", "-1w", "-1m", "-1y"})
      copy_command({rrdtool, "fetch", platform::path(set.file), set.cf, "-s", period});
  }
}

// The command's arguments are fixed, and nothing from the request reaches it.
void page_countries(const query_options *, int) { copy_command({platform::path("/sbin/chanplan"), "-l"}); }

void page_channels(const query_options *options, int) {
  // Each option left out gets a default: ath0, country "0", OFDM and 5G.
  const char *devname = options->devname != nullptr ? options->devname : "ath0";
  if (std::strchr(devname, '/') != nullptr) return;
  char parent[17];
  // The command is given the parent's name and not the one asked for; if the parent cannot be
  // found, the page stays empty.
  if (iw_parent_name(devname, parent, sizeof parent) != 0) return;
  std::string cc = options->cc != nullptr ? std::string(options->cc).substr(0, 254) : "0";
  // Each request value is one element of the argument vector, so blanks or quotes in it do not
  // split it into further arguments.
  copy_command({platform::path("/sbin/chanplan"), "-x", "-i", parent, "-c", cc, "-m",
                options->modulation != nullptr ? options->modulation : "OFDM", "-b",
                options->band != nullptr ? options->band : "5G"});
}

void page_product(const query_options *, int) {
  // The file is copied as it is, without escaping, because this page is plain text. Lines longer
  // than the buffer are passed on in pieces and lose nothing.
  read_file_owner f(platform::path("/etc/product"));
  if (f.fp == nullptr) return;
  char line[2048];
  while (std::fgets(line, sizeof line, f.fp) != nullptr) std::fputs(line, stdout);
}
