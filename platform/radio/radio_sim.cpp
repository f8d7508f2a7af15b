// Host profile: the simulated radio driver. It answers the wireless-extension
// requests and the driver's private requests for the interfaces that the
// state file /sim/radio/state under the device root declares, from that
// file; every request it answers is appended to /sim/radio/requests, and
// requests that set something also write what they set into the state file.
// Interface flags (SIOCGIFFLAGS, SIOCSIFFLAGS) are answered only when the
// state gives them. Requests for other interfaces, and all other requests,
// go to the kernel.
// See docs/simulated-radio.md.
#include "platform/ioctl_seam.h"
#include "platform/paths.h"

// <net/if.h> first: the kernel's wireless header then leaves its own copy of
// the interface records out.
#include <net/if.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
#include <net/if_arp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kStateFile = "/sim/radio/state";
constexpr const char *kJournal = "/sim/radio/requests";

// --- state file --------------------------------------------------------------

struct state {
  std::map<std::string, std::string> keys;

  const std::string *find(const std::string &key) const {
    auto it = keys.find(key);
    return it == keys.end() ? nullptr : &it->second;
  }
  std::string text(const std::string &ifname, const char *field, const char *def = "") const {
    const std::string *v = find(ifname + "." + field);
    return v ? *v : std::string(def);
  }
  long number(const std::string &ifname, const char *field, long def = 0) const {
    const std::string *v = find(ifname + "." + field);
    if (v == nullptr || v->empty()) return def;
    char *end = nullptr;
    long n = std::strtol(v->c_str(), &end, 0);
    return end == v->c_str() ? def : n;
  }
  bool declared(const std::string &ifname) const {
    const std::string *list = find("interfaces");
    if (list == nullptr) return false;
    std::istringstream words(*list);
    for (std::string w; words >> w;)
      if (w == ifname) return true;
    return false;
  }
};

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> read_lines(const std::string &path) {
  std::vector<std::string> lines;
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return lines;
  char buf[4096];
  std::string line;
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  std::fclose(f);
  return lines;
}

bool load(state &st) {
  std::string path = platform::path(kStateFile);
  if (::access(path.c_str(), R_OK) != 0) return false;
  for (const std::string &raw : read_lines(path)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    st.keys[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  return true;
}

// Writes key=value into the state file: the line of the key is replaced, or
// the line is added at the end. Comments and order stay. Writers of several
// processes take turns on a lock file beside it.
void record(const std::string &key, const std::string &value) {
  std::string path = platform::path(kStateFile);
  int lock = ::open((path + ".lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  std::vector<std::string> lines = read_lines(path);
  bool done = false;
  for (std::string &raw : lines) {
    std::string line = trim(raw);
    size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    if (trim(line.substr(0, eq)) == key) {
      raw = key + "=" + value;
      done = true;
      break;
    }
  }
  if (!done) lines.push_back(key + "=" + value);
  std::string tmp = path + ".new";
  FILE *f = std::fopen(tmp.c_str(), "w");
  if (f != nullptr) {
    for (const std::string &l : lines) std::fprintf(f, "%s\n", l.c_str());
    if (std::fclose(f) == 0) std::rename(tmp.c_str(), path.c_str());
  }
  if (lock >= 0) ::close(lock);
}

void journal(const std::string &line) {
  std::string path = platform::path(kJournal);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t ignored = ::write(fd, l.data(), l.size());
  (void)ignored;
  ::close(fd);
}

std::vector<std::string> words(const std::string &s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool parse_mac(const std::string &text, unsigned char out[6]) {
  unsigned v[6];
  char tail;
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 0xff) return false;
    out[i] = static_cast<unsigned char>(v[i]);
  }
  return true;
}

// "36:5180" style pairs: the number before and after the colon.
bool parse_pair(const std::string &w, long *a, long *b) {
  size_t colon = w.find(':');
  if (colon == std::string::npos) return false;
  char *end = nullptr;
  *a = std::strtol(w.c_str(), &end, 0);
  if (end != w.c_str() + colon) return false;
  const char *second = w.c_str() + colon + 1;
  *b = std::strtol(second, &end, 0);
  return end != second && *end == '\0';
}

// --- requests ------------------------------------------------------------------

// One request as the driver sees it.
struct request {
  const state &st;
  std::string ifname;
  void *arg;
  std::string note;  // added to the journal line

  struct iwreq *iw() const { return static_cast<struct iwreq *>(arg); }
  struct ifreq *ifr() const { return static_cast<struct ifreq *>(arg); }
  std::string text(const char *field, const char *def = "") const { return st.text(ifname, field, def); }
  long number(const char *field, long def = 0) const { return st.number(ifname, field, def); }
};

// Copies a record into the caller's iw_point buffer, as the kernel does:
// E2BIG when the caller's buffer is smaller than the record.
int to_point(struct iw_point *p, const void *data, size_t size) {
  if (size > 0 && p->pointer == nullptr) return EFAULT;
  if (p->length < size) {
    p->length = static_cast<__u16>(size);
    return E2BIG;
  }
  if (size > 0) std::memcpy(p->pointer, data, size);
  p->length = static_cast<__u16>(size);
  return 0;
}

const char *const kModes[] = {"Auto", "Ad-Hoc", "Managed", "Master", "Repeater", "Secondary", "Monitor"};

// The driver reports a frequency of f MHz as f * 10^5 * 10^1.
void set_freq(struct iw_freq *out, long mhz, int channel) {
  out->m = static_cast<__s32>(mhz * 100000);
  out->e = 1;
  out->i = static_cast<__u8>(channel);
  out->flags = IW_FREQ_FIXED;
}

int giwname(request &r) {
  std::string name = r.text("protocol", "IEEE 802.11");
  std::memset(r.iw()->u.name, 0, sizeof r.iw()->u.name);
  std::strncpy(r.iw()->u.name, name.c_str(), sizeof r.iw()->u.name - 1);
  return 0;
}

int giwessid(request &r) {
  std::string essid = r.text("essid");
  if (essid.size() > IW_ESSID_MAX_SIZE) essid.resize(IW_ESSID_MAX_SIZE);
  struct iw_point *p = &r.iw()->u.essid;
  int rc = to_point(p, essid.data(), essid.size());
  p->flags = static_cast<__u16>(r.number("essid-flags", essid.empty() ? 0 : 1));
  return rc;
}

int giwmode(request &r) {
  std::string mode = r.text("mode", "2");
  long n = -1;
  for (int i = 0; i < 7; ++i)
    if (strcasecmp(mode.c_str(), kModes[i]) == 0) n = i;
  if (n < 0) n = r.number("mode", 2);
  r.iw()->u.mode = static_cast<__u32>(n);
  return 0;
}

int giwfreq(request &r) {
  long mhz = r.number("frequency", 0);
  if (mhz <= 0) return EINVAL;  // no channel set
  set_freq(&r.iw()->u.freq, mhz, 0);
  return 0;
}

int giwap(request &r) {
  struct sockaddr *sa = &r.iw()->u.ap_addr;
  std::memset(sa, 0, sizeof *sa);
  sa->sa_family = ARPHRD_ETHER;
  unsigned char mac[6] = {0, 0, 0, 0, 0, 0};
  std::string text = r.text("ap");
  if (!text.empty() && !parse_mac(text, mac)) return EINVAL;
  std::memcpy(sa->sa_data, mac, 6);
  return 0;
}

int giwrate(request &r) {
  r.iw()->u.bitrate.value = static_cast<__s32>(r.number("bitrate", 0));
  r.iw()->u.bitrate.fixed = 0;
  return 0;
}

int giwstats(request &r) {
  struct iw_statistics s;
  std::memset(&s, 0, sizeof s);
  s.qual.qual = static_cast<__u8>(r.number("quality", 0));
  s.qual.level = static_cast<__u8>(r.number("level", 0));
  s.qual.noise = static_cast<__u8>(r.number("noise", 0));
  s.qual.updated = IW_QUAL_ALL_UPDATED;
  return to_point(&r.iw()->u.data, &s, sizeof s);
}

int giwencode(request &r) {
  struct iw_point *p = &r.iw()->u.encoding;
  int rc = to_point(p, nullptr, 0);
  p->flags = static_cast<__u16>(r.number("encode-flags", IW_ENCODE_DISABLED));
  return rc;
}

int giwtxpow(request &r) {
  r.iw()->u.txpower.value = static_cast<__s32>(r.number("txpower", 0));
  r.iw()->u.txpower.disabled = r.number("txpower-disabled", 0) ? 1 : 0;
  r.iw()->u.txpower.fixed = 1;
  r.iw()->u.txpower.flags = IW_TXPOW_DBM;
  return 0;
}

int giwrange(request &r) {
  struct iw_range range;
  std::memset(&range, 0, sizeof range);
  range.we_version_compiled = WIRELESS_EXT;
  range.we_version_source = 13;
  int n = 0;
  for (const std::string &w : words(r.text("channels"))) {
    long channel, mhz;
    if (n >= IW_MAX_FREQUENCIES || !parse_pair(w, &channel, &mhz)) break;
    set_freq(&range.freq[n++], mhz, static_cast<int>(channel));
  }
  range.num_channels = static_cast<__u16>(n);
  range.num_frequency = static_cast<__u8>(n);
  n = 0;
  for (const std::string &w : words(r.text("bitrates"))) {
    if (n >= IW_MAX_BITRATES) break;
    range.bitrate[n++] = static_cast<__s32>(std::strtol(w.c_str(), nullptr, 10));
  }
  range.num_bitrates = static_cast<__u8>(n);
  n = 0;
  for (const std::string &w : words(r.text("txpower-levels"))) {
    if (n >= IW_MAX_TXPOWER) break;
    range.txpower[n++] = static_cast<__s32>(std::strtol(w.c_str(), nullptr, 10));
  }
  range.num_txpower = static_cast<__u8>(n);
  range.txpower_capa = r.text("txpower-unit", "dbm") == "mwatt" ? IW_TXPOW_MWATT : IW_TXPOW_DBM;
  range.max_qual.qual = static_cast<__u8>(r.number("max-quality", 94));
  range.max_qual.level = 0;
  range.max_qual.noise = 0;
  range.max_qual.updated = IW_QUAL_ALL_UPDATED;
  range.max_encoding_tokens = 4;
  range.encoding_size[0] = 5;
  range.encoding_size[1] = 13;
  range.num_encoding_sizes = 2;
  return to_point(&r.iw()->u.data, &range, sizeof range);
}

// Private: the channels of the country in word 0 of the caller's buffer.
int getchaninfo(request &r) {
  struct iw_point *p = &r.iw()->u.data;
  if (p->pointer == nullptr || p->length < 8) return EINVAL;
  unsigned char *buf = static_cast<unsigned char *>(p->pointer);
  uint32_t country;
  std::memcpy(&country, buf, 4);
  r.note = std::to_string(country);
  const std::string *list = r.st.find(r.ifname + ".chaninfo." + std::to_string(country));
  if (list == nullptr) list = r.st.find(r.ifname + ".chaninfo");
  if (list == nullptr) return EINVAL;
  uint32_t capacity = (p->length - 8u) / 8u, count = 0;
  for (const std::string &w : words(*list)) {
    long mhz, flags;
    if (count >= capacity || !parse_pair(w, &mhz, &flags)) break;
    unsigned char *rec = buf + 8 + 8 * count;
    uint16_t f = static_cast<uint16_t>(mhz), fl = static_cast<uint16_t>(flags);
    std::memcpy(rec, &f, 2);
    std::memcpy(rec + 2, &fl, 2);
    std::memset(rec + 4, 0, 4);
    ++count;
  }
  std::memcpy(buf + 4, &count, 4);
  return 0;
}

// Private: the driver's operation mode, set as a text ("11a", "11g", "0").
// Texts shorter than the interface-name field travel inside the request.
int setmode(request &r) {
  char text[IFNAMSIZ + 1];
  std::memcpy(text, r.iw()->u.name, IFNAMSIZ);
  text[IFNAMSIZ] = '\0';
  r.note = text;
  record(r.ifname + ".setmode", text);
  return 0;
}

// Private, on the radio device: the channel range list {u32 count, 16 x
// {u32 flags, u8 delete, u8 separation, u16 start, u16 end, u16 unused}}.
int set_chanlist(request &r) {
  const unsigned char *list = reinterpret_cast<const unsigned char *>(r.ifr()->ifr_data);
  if (list == nullptr) return EFAULT;
  uint32_t count;
  std::memcpy(&count, list, 4);
  if (count > 16) return EINVAL;
  record(r.ifname + ".chanlist", std::to_string(count));
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char *e = list + 4 + 12 * i;
    uint32_t flags;
    uint16_t start, end;
    std::memcpy(&flags, e, 4);
    std::memcpy(&start, e + 6, 2);
    std::memcpy(&end, e + 8, 2);
    char value[96];
    std::snprintf(value, sizeof value, "0x%X %u %u %u-%u", flags, e[4], e[5], start, end);
    record(r.ifname + ".chanlist." + std::to_string(i), value);
  }
  r.note = std::to_string(count);
  return 0;
}

// SIOCGIFFLAGS and SIOCSIFFLAGS, for an interface whose state gives its
// flags (ifflags): programs run without a kernel link of that name.
int gifflags(request &r) {
  r.ifr()->ifr_flags = static_cast<short>(r.number("ifflags", 0));
  return 0;
}

int sifflags(request &r) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(static_cast<unsigned short>(r.ifr()->ifr_flags)));
  r.note = text;
  record(r.ifname + ".ifflags", text);
  return 0;
}

// The associated stations of an interface: "<if>.stations", MAC addresses
// separated by blanks, in upper case as the keys of their counters.
std::vector<std::string> stations(request &r) {
  std::vector<std::string> out;
  for (std::string w : words(r.text("stations"))) {
    for (char &c : w) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(w);
  }
  return out;
}

std::string mac_text(const unsigned char mac[6]) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

// Private (IEEE80211_IOCTL_STA_INFO): the station list, one record per
// station {u16 length, ..., MAC at 14}, records of "<if>.sta-record-length"
// bytes (120); the filled length comes back in u.data.length, or
// "<if>.sta-info-filled" when the state gives it (a driver fault to test).
int sta_info(request &r) {
  struct iw_point *p = &r.iw()->u.data;
  if (p->pointer == nullptr) return EFAULT;
  unsigned char *buf = static_cast<unsigned char *>(p->pointer);
  long record_length = r.number("sta-record-length", 120);
  size_t step = record_length < 16 ? 120 : static_cast<size_t>(record_length);
  size_t filled = 0;
  for (const std::string &m : stations(r)) {
    unsigned char mac[6];
    if (!parse_mac(m, mac) || filled + step > p->length) break;
    std::memset(buf + filled, 0, step);
    uint16_t len = static_cast<uint16_t>(record_length);
    std::memcpy(buf + filled, &len, 2);
    std::memcpy(buf + filled + 14, mac, 6);
    filled += step;
  }
  p->length = static_cast<__u16>(r.number("sta-info-filled", static_cast<long>(filled)));
  r.note = std::to_string(filled / step);
  return 0;
}

// Private (IEEE80211_IOCTL_STA_STATS): the counters of the station whose MAC
// opens the 184-byte buffer: received bytes (u64 at 28) from
// "<if>.station.<MAC>.rx", sent bytes (u64 at 108) from ".tx". A station
// that is not associated fails with EINVAL.
int sta_stats(request &r) {
  struct iw_point *p = &r.iw()->u.data;
  if (p->pointer == nullptr || p->length < 116) return EINVAL;
  unsigned char *buf = static_cast<unsigned char *>(p->pointer);
  std::string mac = mac_text(buf);
  r.note = mac;
  bool listed = false;
  for (const std::string &m : stations(r))
    if (m == mac) listed = true;
  if (!listed) return EINVAL;
  uint64_t rx = static_cast<uint64_t>(std::strtoull(r.text(("station." + mac + ".rx").c_str(), "0").c_str(), nullptr, 0));
  uint64_t tx = static_cast<uint64_t>(std::strtoull(r.text(("station." + mac + ".tx").c_str(), "0").c_str(), nullptr, 0));
  std::memcpy(buf + 28, &rx, 8);
  std::memcpy(buf + 108, &tx, 8);
  return 0;
}

struct request_kind {
  unsigned long number;
  const char *name;
  int (*answer)(request &);
};

// The requests the driver answers. A request of the wireless-extension or
// device-private ranges that is not listed fails with EOPNOTSUPP.
const request_kind kRequests[] = {
    {SIOCGIWNAME, "SIOCGIWNAME", giwname},
    {SIOCGIWESSID, "SIOCGIWESSID", giwessid},
    {SIOCGIWMODE, "SIOCGIWMODE", giwmode},
    {SIOCGIWFREQ, "SIOCGIWFREQ", giwfreq},
    {SIOCGIWAP, "SIOCGIWAP", giwap},
    {SIOCGIWRATE, "SIOCGIWRATE", giwrate},
    {SIOCGIWSTATS, "SIOCGIWSTATS", giwstats},
    {SIOCGIWENCODE, "SIOCGIWENCODE", giwencode},
    {SIOCGIWTXPOW, "SIOCGIWTXPOW", giwtxpow},
    {SIOCGIWRANGE, "SIOCGIWRANGE", giwrange},
    {SIOCIWFIRSTPRIV + 2, "IEEE80211_IOCTL_SETMODE", setmode},
    {SIOCIWFIRSTPRIV + 13, "IEEE80211_IOCTL_GETCHANINFO", getchaninfo},
    {SIOCDEVPRIVATE + 3, "SIOCDEVPRIVATE+3", set_chanlist},
    {SIOCDEVPRIVATE + 5, "IEEE80211_IOCTL_STA_STATS", sta_stats},
    {SIOCDEVPRIVATE + 6, "IEEE80211_IOCTL_STA_INFO", sta_info},
    {SIOCGIFFLAGS, "SIOCGIFFLAGS", gifflags},
    {SIOCSIFFLAGS, "SIOCSIFFLAGS", sifflags},
};

bool wireless_range(unsigned long n) { return n >= SIOCIWFIRST && n <= SIOCIWLASTPRIV; }
bool private_range(unsigned long n) { return n >= SIOCDEVPRIVATE && n <= SIOCDEVPRIVATE + 15; }
bool flags_request(unsigned long n) { return n == SIOCGIFFLAGS || n == SIOCSIFFLAGS; }

std::string request_name(unsigned long n) {
  for (const request_kind &k : kRequests)
    if (k.number == n) return k.name;
  if (n == SIOCETHTOOL) return "SIOCETHTOOL";
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%04lX", n);
  return buf;
}

bool answer(int fd, unsigned long number, void *arg, int *result) {
  if (!wireless_range(number) && !private_range(number) && number != SIOCETHTOOL && !flags_request(number))
    return false;
  const char *root = std::getenv("DEVICE_ROOT");
  if (root == nullptr || *root != '/' || arg == nullptr || fd < 0) return false;
  char name[IFNAMSIZ + 1];
  std::memcpy(name, arg, IFNAMSIZ);
  name[IFNAMSIZ] = '\0';
  state st;
  if (!load(st) || !st.declared(name)) return false;
  // Interface flags are the kernel's unless the state gives them.
  if (flags_request(number) && st.find(std::string(name) + ".ifflags") == nullptr) return false;

  request r{st, name, arg, {}};
  std::string rname = request_name(number);
  int err = EOPNOTSUPP;
  bool refused = false;
  for (const std::string &w : words(r.text("fail")))
    if (w == rname) refused = true;
  if (number == SIOCETHTOOL) {
    err = EOPNOTSUPP;  // radio interfaces have no Ethernet link settings
  } else if (refused) {
    err = EOPNOTSUPP;
  } else if (number >= SIOCIWFIRST && number < SIOCIWFIRSTPRIV && r.text("wireless", "yes") == "no") {
    err = EOPNOTSUPP;  // a radio device without wireless extensions
  } else {
    for (const request_kind &k : kRequests)
      if (k.number == number) err = k.answer(r);
  }
  std::string line = r.ifname + " " + rname;
  if (!r.note.empty()) line += " " + r.note;
  if (err != 0) line += std::string(" -> ") + std::strerror(err);
  journal(line);
  if (err != 0) {
    errno = err;
    *result = -1;
  } else {
    *result = 0;
  }
  return true;
}

__attribute__((constructor)) void install() { platform::register_ioctl_handler(answer); }

}  // namespace
