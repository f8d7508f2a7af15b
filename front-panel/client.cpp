// The short-lived client of the control socket.
#include "client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "control.h"
#include "helm_readers.h"
#include "menu.h"
#include "platform/paths.h"

namespace {

// Sends one state message to the running daemon and leaves. The state word becomes a number here,
// 0 standing for an unknown word, which ends the process after connecting but before a message
// goes out.
int mode_of(const char *word) {
  static const struct {
    const char *word;
    int mode;
  } kModes[] = {{"ready", 4}, {"boot", 1}, {"reboot", 2}, {"reset", 3}, {"exit", 6}};
  for (const auto &m : kModes) {
    if (std::strcmp(word, m.word) == 0) return m.mode;
  }
  return 0;
}

}  // namespace

void send_client_state(const char *mode) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("Error creating socket (%s)\n", std::strerror(errno));
  const std::string path = platform::path("/var/run/lumend.sock");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused as well, since the copy below adds the closing zero.
  if (path.size() >= sizeof addr.sun_path) die("Error Connecting (%s)\n", std::strerror(ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  for (int attempt = 1;; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) break;
    if (attempt == 3) die("Error Connecting (%s)\n", std::strerror(errno));
    ::usleep(10000);
  }
  int m = mode_of(mode);
  if (m == 0) die("Undefinned client state message\n");
  uint8_t message[kRequestPinSize];
  // A PIN goes along with ready (4) alone; in other modes a held PIN still makes the message 17
  // bytes, with pin_len 0.
  size_t size = build_control_request(message, m, g_pin_set != 0, m == 4, g_pin);
  ssize_t written = ::write(fd, message, size);
  (void)written;  // no reply is read; the daemon logs what it could not take
  ::close(fd);
}
