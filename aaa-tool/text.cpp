// Status texts, MAC addresses, interface names, the timeout and the
// human-readable sizes, times and rates.
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "authctl.h"

namespace authctl {

// Turns words of the tool's command line into checked values, and numeric results into text for
// people. The word readers hand out the next argument or end the process, so running out of words
// gives the caller nothing to test. The parsers report bad input through their return value, while
// the formatters choose a unit by size and share one small printf helper. Apart from the position
// in the argument list, no state is kept between calls.
const char *Words::value() { return value_to_blank(); }

char *Words::value_to_blank() {
  if (done()) {
    // stdout is flushed first so that output already produced appears ahead of the error when both
    // go to the same place.
    std::fflush(stdout);
    std::fputs("Command line is not complete. Try option \"help\"\n", stderr);
    std::exit(255);
  }
  return argv_[i_++];
}

const char *status_text(int status) {
  switch (status) {
    case 0: return "Invalid AAA request";
    case 1: return "Station does not exist";
    case 2: return "Station is already authenticated";
    case 10: return "Operation success";
    case 11: return "Operation failure";
    case 102: return "Timeout occured during operation execution";
    case 105: return "Authentication is not enabled";
    case 201: return "Requested operation is in progress";
    case 255: return "Internal error";
    default: return "unknown";
  }
}

std::string normalise_mac(std::string_view mac) {
  std::string out(mac);
  for (char &c : out) {
    if (c == '-') c = ':';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

bool parse_mac(std::string_view mac, uint8_t out[6]) {
  std::string m = normalise_mac(mac);
  if (m.size() != 17) return false;
  // The bytes are gathered here and copied out after the whole address has passed, so a rejected
  // address leaves out untouched.
  uint8_t bytes[6];
  for (int i = 0; i < 6; ++i) {
    const char *p = m.c_str() + 3 * i;
    if (!std::isxdigit(static_cast<unsigned char>(p[0])) || !std::isxdigit(static_cast<unsigned char>(p[1]))) return false;
    if (i < 5 && p[2] != ':') return false;
    bytes[i] = static_cast<uint8_t>(std::strtoul(std::string(p, 2).c_str(), nullptr, 16));
  }
  for (int i = 0; i < 6; ++i) out[i] = bytes[i];
  return true;
}

bool valid_ifname(std::string_view name) {
  return !name.empty() && name.size() <= 15 && name.find('/') == std::string_view::npos;
}

std::optional<int> parse_timeout(const char *text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  long long seconds = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    seconds = seconds * 10 + (*p - '0');
    // Checked at each digit, so seconds cannot overflow on a long string. The limit is 2147483:
    // times 1000 it still fits an int, while 2147484 is refused.
    if (seconds > INT_MAX / 1000) return std::nullopt;
  }
  return static_cast<int>(seconds * 1000);
}

namespace {
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  char buf[64];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}
constexpr double kKilo = 1024.0, kMega = 1048576.0, kGiga = 1073741824.0;
}  // namespace

std::string human_size(uint32_t v) {
  if (v >= kGiga) return format("%.2f GB", v / kGiga);
  if (v >= kMega) return format("%.2f MB", v / kMega);
  if (v >= kKilo) return format("%.2f KB", v / kKilo);
  return format("%u B", v);
}

std::string human_time(uint32_t v) {
  if (v < 86400) return format("%.2u:%.2u:%.2u", v / 3600, v / 60 % 60, v % 60);
  // The singular gets a blank in place of the s, so both forms are equally wide: 90061 gives "1
  // day  01:01:01".
  return format("%u day%s %.2u:%.2u:%.2u", v / 86400, v >= 172800 ? "s" : " ", v / 3600 % 24, v / 60 % 60, v % 60);
}

std::string human_rate(uint32_t v) {
  if (v >= kGiga) return format("%.0f Gbps", v / kGiga);
  if (v >= kMega) return format("%.0f Mbps", v / kMega);
  if (v >= kKilo) return format("%.0f Kbps", v / kKilo);
  return format("%u bps", v);
}

}  // namespace authctl
