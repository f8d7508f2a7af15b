// Output: messages up to a severity, as alarm datagrams to the
// remote-management daemon's socket /tmp/.tolv-alarms.
#include "quilld.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sends syslog messages that pass a severity limit as datagrams over a Unix socket. tolv_init
// reads the settings and tries a first connection; tolv_write then encodes and sends each message,
// reconnecting when needed. Both share g_fd, which is -1 while there is no connection. Delivery is
// best effort: tolv_write returns 0 even when the message is dropped.
constexpr int k_default_level = 2;
constexpr uint32_t k_max_text = 1592;  // the datagram stays within 1600 bytes

bool g_enabled = true;
int g_level = k_default_level;
int g_fd = -1;

void close_socket() {
  if (g_fd >= 0) {
    ::shutdown(g_fd, SHUT_WR);
    ::close(g_fd);
  }
  g_fd = -1;
}

// Drops the old descriptor first and sets g_fd only at the end, so after any failure g_fd is -1.
int connect_socket() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::string p = platform::path("/tmp/.tolv-alarms");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A path of exactly sizeof sun_path is refused too, since the copy below includes the
  // terminating null.
  if (p.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    std::perror("connect");
    ::close(fd);
    return -1;
  }
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    ::close(fd);
    return -1;
  }
  // Non-blocking, so a full receiver queue gives EAGAIN instead of stalling the caller. If fcntl
  // fails, the socket is still used.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0)
    std::perror("set_nonblock: can't fcntl(F_GETFL) socket");
  else if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    std::perror("set_nonblock: can't fcntl(F_SETFL) socket");
  g_fd = fd;
  return 0;
}

int tolv_init(const config_entry *config) {
  g_enabled = true;
  g_level = k_default_level;
  for (const config_entry *e = config; e != nullptr; e = e->next) {
    if (strcasecmp(e->key, "tolv.alarm.enabled") == 0) {
      if (strcasecmp(e->value, "yes") == 0 || strcasecmp(e->value, "true") == 0) g_enabled = true;
      else if (strcasecmp(e->value, "no") == 0 || strcasecmp(e->value, "false") == 0) g_enabled = false;
    } else if (strcasecmp(e->key, "tolv.alarm.level") == 0) {
      int v = level_by_name(e->value, parse_number(e->value, -1));
      // Other values leave the level unchanged.
      if (v >= 0 && v < 8) g_level = v;
    }
  }
  // A failure here is not fatal, as tolv_write connects on demand.
  if (g_enabled) connect_socket();
  return 0;
}

void tolv_deinit() {
  if (g_enabled) close_socket();
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
}

}  // namespace

// The alarm datagram: the send time and the text length in host byte order,
// then the text. Its length.
extern "C" size_t tolv_encode(char *out, uint32_t when, const char *text, uint32_t text_len) {
  // A 2000-byte text is cut to 1592, giving 1600 bytes in all, exactly the buffer in tolv_write.
  uint32_t len = text_len < k_max_text ? text_len : k_max_text;
  std::memcpy(out, &when, 4);
  std::memcpy(out + 4, &len, 4);
  std::memcpy(out + 8, text, len);
  return 8 + static_cast<size_t>(len);
}

namespace {

int tolv_write(const syslog_message *m) {
  // Lower numbers are more severe: at level 2, severities 0 to 2 pass and 3 is dropped.
  if (!g_enabled || m->severity > g_level) return 0;
  if (g_fd < 0 && connect_socket() != 0) return 0;
  char datagram[8 + k_max_text];
  size_t n = tolv_encode(datagram, static_cast<uint32_t>(std::time(nullptr)), m->text, m->text_len);
  // No increment here because an EINTR retry is not counted; a full queue, a failed send or a
  // missing socket each use up one of three attempts.
  for (int attempt = 0; attempt < 3;) {
    if (g_fd < 0) {
      ++attempt;
      if (attempt < 3) connect_socket();
      continue;
    }
    ssize_t w = ::send(g_fd, datagram, n, MSG_NOSIGNAL);
    if (w > 0) return 0;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++attempt;
      continue;
    }
    ++attempt;
    connect_socket();
  }
  close_socket();  // the next message connects again
  return 0;
}

}  // namespace

output_driver tolv_output = {"tolv_output", tolv_init, tolv_deinit, tolv_write};
