// Wireless link information: the wireless-extension requests on the cached
// ioctl socket, the radio driver's /proc files and the product's radio limits.
#include "helm_wireless.h"
#include "link_deps.h"
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

extern "C" {
// Indexed by the mode number the driver reports, so the order must follow the kernel's IW_MODE_
// values, from 0 for Auto to 6 for Monitor.
const char *const IW_OPERATION_MODE[7] = {"Auto", "Ad-Hoc", "Managed", "Master", "Repeater", "Secondary", "Monitor"};
}

namespace {

// -1 means that no socket is open. ioctl_socket opens one on first use and ioctl_close puts -1
// back, so a later request simply opens another.
int g_socket = -1;

constexpr size_t kRangeBuffer = 4704;  // room for the range record of any driver

// A zeroed request naming the interface (at most 16 bytes of the name).
struct iwreq request_for(const char *ifname) {
  struct iwreq wrq;
  std::memset(&wrq, 0, sizeof wrq);
  if (ifname != nullptr) std::strncpy(wrq.ifr_name, ifname, sizeof wrq.ifr_name);
  return wrq;
}

// Folds each ioctl failure into -1. A null name is refused before ioctl_socket is called, so it
// never causes a socket to be opened; request_for accepts null, which lets callers build the
// request first and leave the check to this function.
int wireless_request(const char *ifname, unsigned long request, struct iwreq *wrq) {
  if (ifname == nullptr) return -1;
  return ::ioctl(ioctl_socket(), request, wrq) < 0 ? -1 : 0;
}

// Interface names never hold '/', so a name that does cannot lead a /proc
// path out of the interface's own directory.
bool usable_name(const char *ifname) {
  return ifname != nullptr && *ifname != '\0' && std::strchr(ifname, '/') == nullptr &&
         std::strcmp(ifname, ".") != 0 && std::strcmp(ifname, "..") != 0;
}

// The host path of the driver file /proc/net/madwifi/<if>/<file>, or "".
std::string driver_file(const char *ifname, const char *file) {
  if (!usable_name(ifname)) return {};
  char fixed[4096];
  int n = std::snprintf(fixed, sizeof fixed, "/proc/net/madwifi/%s/%s", ifname, file);
  // snprintf returns the length it wanted to write, so a value of sizeof fixed or more means the
  // path was cut. A cut path could name another file, hence the empty result, which callers turn
  // into -1.
  if (n < 0 || static_cast<size_t>(n) >= sizeof fixed) return {};
  return platform::path(fixed);
}

// The number after the label on the first line of vx_remote_stats that
// begins with the label. 0 when such a line was found (valid tells whether
// its number parsed), -1 when the file or the line is missing.
int remote_stat(const char *ifname, const char *label, uint32_t *value, bool *valid) {
  *valid = false;
  std::string path = driver_file(ifname, "vx_remote_stats");
  if (path.empty()) return -1;
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char line[1024];
  size_t label_len = std::strlen(label);
  int found = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (line[0] == '\0' || line[0] == '\n') continue;
    if (std::strncmp(line, label, label_len) != 0) continue;
    const char *start = line + label_len;
    char *end = nullptr;
    // strtoul reports overflow only through errno and does not clear it on success, so an old
    // value has to be removed first.
    errno = 0;
    unsigned long v = std::strtoul(start, &end, 10);
    // Where long has 64 bits, strtoul accepts more than the field can hold: 4294967295 is stored,
    // while 4294967296 leaves valid false.
    if (end != start && errno == 0 && v <= UINT32_MAX) {
      *value = static_cast<uint32_t>(v);
      *valid = true;
    }
    // Set even when the number did not parse. The first line with the label decides, and later
    // lines with the same label are not tried.
    found = 0;
    break;
  }
  std::fclose(f);
  return found;
}

// Merges the two failures of remote_stat, line missing and number unreadable, into -1. The field
// is written only on success, so it otherwise keeps the zero that iw_info put there.
int counter(const char *ifname, const char *label, uint32_t *field) {
  uint32_t v = 0;
  bool valid = false;
  if (remote_stat(ifname, label, &v, &valid) != 0 || !valid) return -1;
  *field = v;
  return 0;
}

// A decimal integer of the product description: valid when at least one
// digit was read and the value is in range.
void read_int(cfg_ctx *ctx, int n, const char *key, bool *valid, int *value) {
  // Builds keys such as radio.1.antenna-gain. A missing key leaves both value and valid flag
  // untouched, so an absent limit stays distinct from one that is really 0.
  const char *text = cfg_get(ctx, "radio.%d.%s", n, key);
  if (text == nullptr) return;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  // Text after the digits is accepted, so "12 dB" reads as 12, while "dB" fails because strtol did
  // not move end. The INT_MIN and INT_MAX tests matter where long is wider than int.
  if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX) return;
  *value = static_cast<int>(v);
  *valid = true;
}

// Finds the radio entry of the product description whose master equals the interface's parent
// device, and takes the limits from the first match. Any step that fails returns early and leaves
// the limits as they were.
void read_radio_limits(struct wireless_info *info) {
  char parent[17];
  if (iw_parent_name(info->ifname, parent, sizeof parent) != 0) return;
  cfg_ctx *ctx = prod_spec_get_ctx();
  if (ctx == nullptr) return;
  cfg_iterator *first = cfg_create_index_iterator(ctx, "radio", "master");
  for (cfg_iterator *it = first; it != nullptr; it = it->next(it)) {
    const char *master = it->value(it);
    // The bound covers all 17 bytes of parent, terminator included, so this tests for equality and
    // not for a prefix: "wifi1" does not match "wifi10".
    if (master == nullptr || std::strncmp(master, parent, sizeof parent) != 0) continue;
    int n = it->index(it);
    struct radio_limits *l = &info->limits;
    read_int(ctx, n, "antenna-gain", &l->antenna_gain_valid, &l->antenna_gain);
    read_int(ctx, n, "txpower-offset", &l->txpower_offset_valid, &l->txpower_offset);
    read_int(ctx, n, "frequency-offset", &l->frequency_offset_valid, &l->frequency_offset);
    l->ieee_band = cfg_get(ctx, "radio.%d.ieee-band", n);
    l->allowed_modulations = cfg_get(ctx, "radio.%d.allowed-modulations", n);
    break;
  }
  // The loop may have stopped in the middle of the list, so the head saved in first is what gets
  // freed.
  if (first != nullptr) cfg_free_iterator(first);
}

}  // namespace

extern "C" {

int ioctl_socket(void) {
  if (g_socket < 0) {
    g_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (g_socket < 0) die("cannot create socket, %s\n", std::strerror(errno));
  }
  return g_socket;
}

// Calling this with no socket open does nothing. Resetting to -1 keeps a later request from using
// a closed descriptor number.
void ioctl_close(void) {
  if (g_socket >= 0) ::close(g_socket);
  g_socket = -1;
}

// Asks for the protocol name, the request by which wireless extensions are recognised. Returns 1
// or 0 rather than the 0 or -1 of its neighbours, and 0 for a null name.
int iw_capable(const char *ifname) {
  struct iwreq wrq = request_for(ifname);
  return wireless_request(ifname, SIOCGIWNAME, &wrq) == 0 ? 1 : 0;
}

// The kernel's name field may be filled to its last byte without a terminator, so the whole field
// is copied and a terminator is added behind it.
int iw_ieee_name(struct wireless_info *info, const char *ifname) {
  struct iwreq wrq = request_for(ifname);
  if (wireless_request(ifname, SIOCGIWNAME, &wrq) != 0) return -1;
  static_assert(sizeof wrq.u.name <= sizeof info->protocol - 1, "protocol name fits");
  std::memcpy(info->protocol, wrq.u.name, sizeof wrq.u.name);
  info->protocol[sizeof wrq.u.name] = '\0';
  return 0;
}

int iw_essid(struct wireless_info *info, const char *ifname) {
  char essid[sizeof info->essid];
  std::memset(essid, 0, sizeof essid);
  struct iwreq wrq = request_for(ifname);
  wrq.u.essid.pointer = essid;
  // One byte less than the buffer is offered, which keeps room for the terminator.
  wrq.u.essid.length = sizeof essid - 1;
  wrq.u.essid.flags = 0;
  if (wireless_request(ifname, SIOCGIWESSID, &wrq) != 0) return -1;
  // The driver writes its own length back into the request, so it is limited again before it is
  // used as a copy size and an index. essid_length below still records the length as reported.
  size_t len = wrq.u.essid.length < sizeof essid - 1 ? wrq.u.essid.length : sizeof essid - 1;
  std::memcpy(info->essid, essid, len);
  info->essid[len] = '\0';
  info->essid_length = wrq.u.essid.length;
  info->essid_flags = wrq.u.essid.flags & 0xff;
  return 0;
}

int iw_operation_mode(struct wireless_info *info, const char *ifname) {
  struct iwreq wrq = request_for(ifname);
  if (wireless_request(ifname, SIOCGIWMODE, &wrq) != 0) return -1;
  info->mode = static_cast<int>(wrq.u.mode);
  return 0;
}

double iw_freq2double(const struct iw_freq *freq) { return static_cast<double>(freq->m) * std::pow(10.0, freq->e); }

// Fetches the range record into a larger scratch buffer, because a driver may write a longer
// record than the struct iw_range compiled in here. The caller's record is written only on
// success.
int get_range_info(const char *ifname, struct iw_range *range) {
  if (range == nullptr) return -1;
  char *buffer = static_cast<char *>(std::calloc(1, kRangeBuffer));
  if (buffer == nullptr) return -1;
  struct iwreq wrq = request_for(ifname);
  wrq.u.data.pointer = buffer;
  wrq.u.data.length = kRangeBuffer;
  wrq.u.data.flags = 0;
  int rc = wireless_request(ifname, SIOCGIWRANGE, &wrq);
  // The caller's record is exactly one range record: copy no more than that.
  if (rc == 0) std::memcpy(range, buffer, sizeof *range);
  std::free(buffer);
  return rc;
}

// Looks the current frequency up in the driver's own table to find its channel number. Both
// requests must succeed before info is changed; a frequency missing from the table still counts as
// success, with channel 0.
int iw_freq_channel(struct wireless_info *info, const char *ifname) {
  struct iwreq wrq = request_for(ifname);
  if (wireless_request(ifname, SIOCGIWFREQ, &wrq) != 0) return -1;
  double frequency = iw_freq2double(&wrq.u.freq);
  struct iw_range range;
  if (get_range_info(ifname, &range) != 0) return -1;
  int channel = 0;
  // num_frequency comes from the driver and may exceed the entries the record has room for, so the
  // smaller number limits the loop.
  int count = range.num_frequency < IW_MAX_FREQUENCIES ? range.num_frequency : IW_MAX_FREQUENCIES;
  for (int i = 0; i < count; ++i) {
    // Exact comparison of doubles works when both sides come from the same mantissa and exponent
    // through the same formula.
    if (iw_freq2double(&range.freq[i]) == frequency) {
      channel = range.freq[i].i;
      break;
    }
  }
  info->frequency = frequency;
  info->channel = channel;
  return 0;
}

int iw_ap_addr(struct wireless_info *info, const char *ifname) {
  struct iwreq wrq = request_for(ifname);
  if (wireless_request(ifname, SIOCGIWAP, &wrq) != 0) return -1;
  info->ap_addr = wrq.u.ap_addr;
  return 0;
}

int iw_current_bit_rate(struct wireless_info *info, const char *ifname) {
  struct iwreq wrq = request_for(ifname);
  if (wireless_request(ifname, SIOCGIWRATE, &wrq) != 0) return -1;
  info->bitrate = wrq.u.bitrate.value;
  return 0;
}

// Copies as many rates as the driver reports, up to the size of the table. Entries beyond that
// count are not touched, so they stay zero after the clearing in iw_info; iw_bandwidth2str later
// reads entry 0.
int iw_bitrates(struct wireless_info *info, const char *ifname) {
  struct iw_range range;
  if (get_range_info(ifname, &range) != 0) return -1;
  int count = range.num_bitrates < IW_MAX_BITRATES ? range.num_bitrates : IW_MAX_BITRATES;
  static_assert(IW_MAX_BITRATES <= sizeof info->bitrates / sizeof info->bitrates[0], "bit rates fit");
  for (int i = 0; i < count; ++i) info->bitrates[i] = range.bitrate[i];
  return 0;
}

int iw_rssi(struct wireless_info *info, const char *ifname) {
  struct iw_statistics stats;
  std::memset(&stats, 0, sizeof stats);
  struct iwreq wrq = request_for(ifname);
  wrq.u.data.pointer = &stats;
  wrq.u.data.length = sizeof stats;
  wrq.u.data.flags = 1;  // clear the driver's "updated" marks
  static_assert(sizeof(struct iw_statistics) == 32, "statistics record is 32 bytes");
  if (wireless_request(ifname, SIOCGIWSTATS, &wrq) != 0) return -1;
  info->level = stats.qual.level;
  info->noise = stats.qual.noise;
  return 0;
}

// The request can return the key along with its flags, so it is given a buffer for it, but only
// the flags are stored in info.
int iw_encoding_flags(struct wireless_info *info, const char *ifname) {
  unsigned char key[64];
  std::memset(key, 0, sizeof key);
  struct iwreq wrq = request_for(ifname);
  wrq.u.encoding.pointer = key;
  wrq.u.encoding.length = sizeof key;
  wrq.u.encoding.flags = 0;
  if (wireless_request(ifname, SIOCGIWENCODE, &wrq) != 0) return -1;
  info->encoding_flags = wrq.u.encoding.flags;
  return 0;
}

// Takes the name from info->ifname and not from a parameter, so that field must be set before the
// call. A disabled transmitter is recorded as 0.
int iw_txpower(struct wireless_info *info) {
  struct iwreq wrq = request_for(info->ifname);
  if (wireless_request(info->ifname, SIOCGIWTXPOW, &wrq) != 0) return -1;
  info->txpower = wrq.u.txpower.disabled ? 0 : wrq.u.txpower.value;
  return 0;
}

int iw_tx_retry(struct wireless_info *info, const char *ifname) { return counter(ifname, "tx try tot", &info->tx_retry); }
int iw_tx_total(struct wireless_info *info, const char *ifname) { return counter(ifname, "tx packets", &info->tx_total); }
int iw_rx_errors(struct wireless_info *info, const char *ifname) { return counter(ifname, "rx drop", &info->rx_errors); }
int iw_rx_total(struct wireless_info *info, const char *ifname) { return counter(ifname, "rx packets", &info->rx_total); }

int iw_read_states(struct wireless_info *info) {
  std::string path = driver_file(info->ifname, "state_cnt");
  if (path.empty()) return -1;
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  long long t[5];
  // Read in order; the first field that does not match ends the reading.
  bool all = std::fscanf(f, " INIT: %lld msecs ", &t[0]) == 1 && std::fscanf(f, " SCAN: %lld msecs ", &t[1]) == 1 &&
             std::fscanf(f, " AUTH: %lld msecs ", &t[2]) == 1 && std::fscanf(f, " ASSOC: %lld msecs ", &t[3]) == 1 &&
             std::fscanf(f, " RUN: %lld msecs ", &t[4]) == 1;
  std::fclose(f);
  // Entries of t after the failed field were never set, so nothing is copied unless all five were
  // read. The times in info are therefore updated together or not at all.
  if (!all) return -1;
  info->init_ms = t[0];
  info->scan_ms = t[1];
  info->auth_ms = t[2];
  info->assoc_ms = t[3];
  info->run_ms = t[4];
  return 0;
}

// The buffer works in both directions: value goes in through its first four bytes and the reply
// comes back in the same place. It must have room for IW_CHANINFO_SIZE bytes, the length announced
// to the driver.
int iw_get_channels(const char *ifname, uint32_t value, void *buffer) {
  if (buffer == nullptr) return -1;
  std::memcpy(buffer, &value, sizeof value);
  struct iwreq wrq = request_for(ifname);
  wrq.u.data.pointer = buffer;
  wrq.u.data.length = IW_CHANINFO_SIZE;
  wrq.u.data.flags = 0;
  return wireless_request(ifname, IEEE80211_IOCTL_GETCHANINFO, &wrq);
}

int iw_parent_name(const char *ifname, char *buffer, int size) {
  if (!usable_name(ifname) || buffer == nullptr || size <= 0) return -1;
  char fixed[128];
  // The doubled percent sign prints one, so for ath0 the path is /proc/sys/net/ath0/%parent.
  int n = std::snprintf(fixed, sizeof fixed, "/proc/sys/net/%s/%%parent", ifname);
  if (n < 0 || static_cast<size_t>(n) >= sizeof fixed) return -1;
  FILE *f = std::fopen(platform::path(fixed).c_str(), "r");
  if (f == nullptr) return -1;
  char *line = std::fgets(buffer, size, f);
  std::fclose(f);
  if (line == nullptr) return -1;
  // fgets keeps the newline, and read_radio_limits compares the whole name, so a newline left here
  // would prevent a match.
  trimr_string(buffer);
  return 0;
}

const char *iw_countrycode_limits(void) { return prod_spec_get("product.countrycode"); }

// The bounds match the seven names of the table; -1 or 7 gives null instead of a read outside it.
const char *iw_operation_mode2str(int mode) { return mode >= 0 && mode <= 6 ? IW_OPERATION_MODE[mode] : nullptr; }

// Several flags can be set at once, so the order decides: disabled wins over restricted, and
// restricted over open. Null means that none of the three is set.
const char *iw_security_mode2str(uint16_t flags) {
  if (flags & IW_ENCODE_DISABLED) return "off";
  if (flags & IW_ENCODE_RESTRICTED) return "restricted";
  if (flags & IW_ENCODE_OPEN) return "open";
  return nullptr;
}

// Needs protocol and bitrates from iw_ieee_name and iw_bitrates. The channel width is inferred
// from the lowest rate in first place: 1500000 is a quarter and 3000000 a half of the usual
// 6000000. A 'T' in the protocol name is tested first and overrides the rates.
const char *iw_bandwidth2str(const struct wireless_info *info) {
  if (std::strchr(info->protocol, 'T') != nullptr) return "turbo";
  if (info->bitrates[0] == 1500000) return "quarter";
  if (info->bitrates[0] == 3000000) return "half";
  return "full";
}

// Collects everything into info. The results of the single steps are ignored on purpose of the
// flow here: a step that fails leaves its fields at the zero set first, and the return value is 0
// in each case.
int iw_info(struct wireless_info *info, const char *ifname) {
  std::memset(info, 0, sizeof *info);
  // Only the pointer is kept, so the caller's string must live as long as info is used. It has to
  // be set before iw_txpower, iw_read_states and read_radio_limits, which read it from here.
  info->ifname = ifname;
  info->vendor = cpu_vendor();
  iw_ieee_name(info, ifname);
  iw_essid(info, ifname);
  iw_operation_mode(info, ifname);
  iw_freq_channel(info, ifname);
  iw_ap_addr(info, ifname);
  iw_current_bit_rate(info, ifname);
  iw_bitrates(info, ifname);
  iw_rssi(info, ifname);
  iw_encoding_flags(info, ifname);
  iw_txpower(info);
  iw_tx_retry(info, ifname);
  iw_tx_total(info, ifname);
  iw_rx_errors(info, ifname);
  iw_rx_total(info, ifname);
  iw_read_states(info);
  read_radio_limits(info);
  ioctl_close();
  return 0;
}

}  // extern "C"
