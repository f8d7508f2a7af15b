// The radio driver's side of a plan: its channel information, the country
// list, and programming the channel range list.
// <net/if.h> first: the kernel's wireless header then leaves its own copy of
// the interface records out.
#include <net/if.h>
#include <linux/sockios.h>
#include <linux/wireless.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "chanplan.h"

namespace chanplan {

namespace {

// Supplies the request names for the error text of madwifi_priv_ioctl; the channel list request
// does not pass through that function.
const char *request_name(unsigned long request) {
  switch (request) {
    case kSetMode:
      return "IEEE80211_IOCTL_SETMODE";
    case kGetChanInfo:
      return "IEEE80211_IOCTL_GETCHANINFO";
    default:
      return "unknown???";
  }
}

// The datagram socket of the driver requests, made once.
int request_socket() {
  // The socket stays open for the rest of the run. If it cannot be made the process exits, so
  // callers need not check the result.
  static int fd = -1;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
      perror("socket(SOCK_DGRAM)");
      exit(1);
    }
  }
  return fd;
}

void set_name(char (&field)[IFNAMSIZ], const char *name) {
  // The array reference accepts only fields of IFNAMSIZ characters; a longer name is cut to 15
  // characters and still terminated.
  snprintf(field, IFNAMSIZ, "%s", name);
}

}  // namespace

// Data under 16 bytes are copied into the request and, on success, back out, so buffer is both
// input and output. Longer data go by address: the 2048-byte channel buffer is handed over this
// way and receives its reply in place.
int madwifi_priv_ioctl(const char *ifname, unsigned long request, void *buffer, int length) {
  struct iwreq iwr;
  memset(&iwr, 0, sizeof iwr);
  set_name(iwr.ifr_name, ifname);
  // Short data travel inside the request, longer data by address.
  const bool inside = length >= 0 && length < IFNAMSIZ;
  if (inside) {
    memcpy(iwr.u.name, buffer, static_cast<size_t>(length));
  } else {
    iwr.u.data.pointer = buffer;
    iwr.u.data.length = static_cast<__u16>(length);
  }
  if (ioctl(request_socket(), request, &iwr) < 0) {
    int err = errno;
    char what[64];
    snprintf(what, sizeof what, "ioctl[%s]", request_name(request));
    // snprintf may change errno, so it is put back for perror to report the ioctl's own error.
    errno = err;
    perror(what);
    errno = err;  // for the caller's message
    return -1;
  }
  if (inside) memcpy(buffer, iwr.u.name, static_cast<size_t>(length));
  return 0;
}

// One buffer serves both ways: the country code goes out in bytes 0 to 3, the count comes back in
// bytes 4 to 7, and records of 8 bytes follow. Record 2 starts at 8 + 8 * 2 = 24. At the limit of
// 255 records the last one ends at byte 2048.
bool get_channel_info(int country, std::vector<driver_channel> &chans) {
  unsigned char buf[kChanInfoSize];
  memset(buf, 0, sizeof buf);
  uint32_t code = static_cast<uint32_t>(country);
  memcpy(buf, &code, 4);
  if (madwifi_priv_ioctl(kVirtualInterface, kGetChanInfo, buf, sizeof buf) < 0) return false;
  uint32_t n;
  memcpy(&n, buf + 4, 4);
  if (n > kChanInfoMax) n = kChanInfoMax;  // no more than the reply holds
  // Cleared only after the request has succeeded; a failure leaves the caller's vector as it was.
  chans.clear();
  for (uint32_t i = 0; i < n; ++i) {
    driver_channel c;
    memcpy(&c.freq, buf + 8 + 8 * i, 2);
    memcpy(&c.flags, buf + 8 + 8 * i + 2, 2);
    chans.push_back(c);
  }
  return true;
}

bool country_has_channels(int country, const plan_options &opts) {
  std::vector<driver_channel> chans;
  if (!get_channel_info(country, chans)) return false;
  uint32_t modulation = opts.modulation;
  // CCK is not used at 5 GHz, so that pair is checked as OFDM. The change is made in a local copy,
  // and opts stays untouched.
  if (opts.band == kFlag5Ghz && modulation == kFlagCck) modulation = kFlagOfdm;
  for (const driver_channel &c : chans)
    if ((c.flags & opts.band) && (c.flags & modulation)) return true;
  return false;
}

void list_regdomains(std::string &out, const plan_options &opts) {
  std::vector<std::string> lines;
  if (!read_regdomain_lines(lines)) return;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &line = lines[i];
    if (line.empty() || line == "\n") continue;
    int code = atoi(line.c_str());
    if (opts.country != -1 && code != opts.country) continue;
    if (country_has_channels(code, opts)) out += line;
  }
}

namespace {

bool set_flags(int fd, short flags) {
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  set_name(ifr.ifr_name, kVirtualInterface);
  // This replaces the whole flag word, so callers must pass flags read from the interface with
  // just the wanted bit changed.
  ifr.ifr_flags = flags;
  return ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
}

// Sets ath0's mode; the text travels inside the request.
int set_mode(const char *mode) {
  char text[IFNAMSIZ];
  memset(text, 0, sizeof text);
  snprintf(text, sizeof text, "%s", mode);
  // The length counts the terminator: "0" travels as 2 bytes, well under the 16 that switch to
  // passing by address.
  return madwifi_priv_ioctl(kVirtualInterface, kSetMode, text, static_cast<int>(strlen(text) + 1));
}

}  // namespace

int program_driver(const channel_range_list &list, const plan_options &opts) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    syslog(LOG_ERR, "can not open up socket.");
    return 255;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  set_name(ifr.ifr_name, kVirtualInterface);
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
    syslog(LOG_ERR, "%s: SIOCGIFFLAGS failed on %s, %s", "main", kVirtualInterface, strerror(errno));
    close(fd);
    return 255;
  }
  const short saved = ifr.ifr_flags;
  // Only IFF_UP is cleared; the other flags keep the values just read.
  if (!set_flags(fd, static_cast<short>(saved & ~IFF_UP))) {
    syslog(LOG_ERR, "%s: SIOCSIFFLAGS failed on %s, %s", "main", kVirtualInterface, strerror(errno));
    close(fd);
    return 255;
  }
  // From here on every way out brings ath0 back to the flags it had. A
  // failure to do so is the run's failure only when nothing failed before.
  auto finish = [&](int status) {
    if (!set_flags(fd, saved)) {
      syslog(LOG_ERR, "%s: SIOCSIFFLAGS failed on %s, %s", "main", kVirtualInterface, strerror(errno));
      if (status == 0) status = 255;
    }
    close(fd);
    return status;
  };

  // A failed reset is logged and the run goes on.
  if (set_mode("0") < 0)
    syslog(LOG_ERR, "%s:setting mode auto failed on %s, %s\n", "main", kVirtualInterface, strerror(errno));

  unsigned char record[kRangeListSize];
  encode_range_list(list, record);
  struct ifreq req;
  memset(&req, 0, sizeof req);
  // The list goes to the radio device from opts, wifi0 by default, while modes and flags are set
  // on ath0.
  set_name(req.ifr_name, opts.radio);
  req.ifr_data = reinterpret_cast<char *>(record);
  if (ioctl(fd, kSetChanList, &req) < 0) {
    perror(opts.radio);
    return finish(1);
  }

  const char *mode = mode_text(opts);
  // By now the driver has taken the list. This way out restores the flags of ath0 but does not
  // withdraw the list.
  if (mode == nullptr) return finish(253);
  if (set_mode(mode) < 0)
    syslog(LOG_ERR, "%s:(MODE) failed on %s, %s\n", "main", kVirtualInterface, strerror(errno));

  // ath0 is restored before the ranges are logged, so they are reported only when that worked too.
  int status = finish(0);
  if (status != 0) return status;
  for (uint32_t i = 0; i < list.count && i < static_cast<uint32_t>(kListCapacity); ++i) {
    const channel_range &e = list.entries[i];
    syslog(LOG_WARNING, "%s channels in range %u-%u with flag %4X", e.del ? "Deleted" : "Added", e.start, e.end,
           e.flags);
  }
  return 0;
}

}  // namespace chanplan
