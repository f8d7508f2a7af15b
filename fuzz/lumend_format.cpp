// Translated formats of the front-panel screens: an arbitrary catalogue
// entry that passes the conversion check is printed with the arguments of
// every screen format it could stand for, and must print safely.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "text.h"

namespace {

char g_out[256];

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <typename... Args>
void print_as(const char *original, const std::string &translation, Args... args) {
  if (!conversions_match(original, translation.c_str())) return;
  snprintf(g_out, sizeof g_out, translation.c_str(), args...);
}
#pragma GCC diagnostic pop

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string t(reinterpret_cast<const char *>(data), size);
  t = t.substr(0, t.find('\0'));
  print_as("Hold S for %ld seconds  ", t, 3L);
  print_as("%s: %c %c %c %c", t, "PIN", '1', '2', '-', '-');
  print_as("%s: %d (%d / %d ", t, "L", 30, -65, -95);
  print_as("%s)                  ", t, "dBm");
  print_as("%s:%s     ", t, "L", "(|||)");
  print_as("%s: %d", t, "Packet size", 64);
  print_as("%s:%4d%%", t, "Progress", 50);
  print_as("%3.1f %s, ", t, 10.0, "Mbps");
  print_as("%5d %s", t, 50, "pps");
  print_as("%s: %4.0f / %s ", t, "Channel", 5180.0, "20");
  print_as("%s: %d ", t, "Data rate", 54);
  print_as("%s   ", t, "M");
  print_as("%s: %d / %d    ", t, "TX power", 20, 19);
  print_as("%s: %ld / %ld   ", t, "Ack", 1150L, 1149L);
  print_as("No %s info", t, "eth0");
  print_as("%d %s ", t, 100, "FD");
  print_as("%s: %3.1f ", t, "RX", 4.8);
  print_as("%s: %3.0f", t, "TX", 12.0);
  print_as("%s: %3.2f %%", t, "CPU load", 42.0);
  print_as("%s: %s", t, "Product", "XS5");
  print_as("%s IP: %s", t, "L", "10.0.0.1");
  return 0;
}
