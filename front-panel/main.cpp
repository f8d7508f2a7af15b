// lumend: the front-panel display's probe (-d), daemon (-s) and client (-c).
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "client.h"
#include "display.h"
#include "helm_catalogue.h"
#include "menu.h"
#include "platform/paths.h"
#include "server.h"

namespace {

// Reads the options, then runs one role. When several of -d, -s and -c are given, the last one
// wins; with none the program ends quietly with 0. The PIN goes into g_pin and g_pin_set, and the
// message catalogue path is set, before the role starts.
constexpr const char *kDevice = "/dev/ttyS0";
constexpr speed_t kSpeed = B19200;

void usage() {
  std::printf("Usage: lumend [-d] [-s] [-c MODE] [-h]\n");
  std::printf("\t-d : Run in detect mode\n");
  std::printf("\t-s : Run in server mode\n");
  std::printf("\t-c : Run in client mode, set mode to MODE\n");
  std::printf("\t-h : Display this help and exit\n");
}

enum class role { none, detect, server, client };

}  // namespace

int main(int argc, char **argv) {
  role chosen = role::none;
  const char *mode = nullptr;
  int opt;
  while ((opt = ::getopt(argc, argv, "hdsc:p:")) != -1) {
    switch (opt) {
      case 'd': chosen = role::detect; break;
      case 's': chosen = role::server; break;
      case 'c':
        chosen = role::client;
        mode = optarg;
        break;
      case 'p': {
        // The boot scripts pass the PIN on the command line; once copied, the
        // argument is blanked so that a process listing does not show it.
        bool digits = std::strlen(optarg) >= 4;
        // The length test comes first, so four characters are there to read. Only these are
        // checked and copied: 12345 gives the PIN 1234, while 12a4 leaves g_pin alone and sets
        // g_pin_set to 0.
        for (int i = 0; digits && i < 4; ++i) digits = std::isdigit(static_cast<unsigned char>(optarg[i])) != 0;
        if (digits) {
          std::memcpy(g_pin, optarg, 4);
          g_pin[4] = '\0';
        }
        g_pin_set = digits ? 1 : 0;
        std::memset(optarg, 'x', std::strlen(optarg));
        break;
      }
      default:
        usage();
        return 0;
    }
  }
  set_po_access_path("lumend", "/usr/share/locales/");
  const std::string device = platform::path(kDevice);
  switch (chosen) {
    // The exit status is 1 when a display answered and 0 when none did, the reverse of the usual
    // shell sense.
    case role::detect: return detect_display(device.c_str(), kSpeed);
    case role::server: run_server(device.c_str(), kSpeed, "eth0", "ath0"); return 0;
    case role::client: send_client_state(mode); return 0;
    case role::none: break;
  }
  return 0;
}
