/*
 * Sends a log line as one datagram to the local log socket, whose path is resolved through path().
 * One descriptor is shared by the calls: it is opened on first use, kept open, and replaced after
 * a failed send. Delivery is best effort: the caller gets no error back and finds errno as it was.
 */
#include "platform/syslog_client.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace platform {

namespace {
int g_fd = -1;

bool connect_log() {
  if (g_fd >= 0) return true;
  std::string p = path("/dev/log");
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The length must stay below the array size because the copy that follows includes the
  // terminating null.
  if (p.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, p.c_str(), p.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return false;
  }
  g_fd = fd;
  return true;
}
}  // namespace

void syslog_send(int pri, const char *ident, int option, const char *msg) {
  int saved = errno;
  if (ident == nullptr) ident = program_invocation_short_name;
  // With no facility bits set, the user facility is added: priority 4 becomes 4 + 8 = 12, and the
  // line starts with "<12>".
  if ((pri & LOG_FACMASK) == 0) pri |= LOG_USER;

  char stamp[32] = "";
  time_t now = time(nullptr);
  struct tm tmv;
  if (localtime_r(&now, &tmv) != nullptr) strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tmv);

  char head[160];
  if (option & LOG_PID)
    std::snprintf(head, sizeof head, "%s[%d]: ", ident, static_cast<int>(getpid()));
  else
    std::snprintf(head, sizeof head, "%s: ", ident);

  std::string line = "<" + std::to_string(pri) + ">" + stamp + " " + head + msg;
  while (!line.empty() && line.back() == '\n') line.pop_back();

  if (option & LOG_PERROR) {
    std::string e = std::string(head) + msg;
    if (e.empty() || e.back() != '\n') e.push_back('\n');
    ssize_t ignored = ::write(2, e.data(), e.size());
    (void)ignored;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!connect_log()) break;
    if (::send(g_fd, line.data(), line.size(), MSG_NOSIGNAL) >= 0) break;
    ::close(g_fd);  // the log daemon may have been restarted: reconnect once
    g_fd = -1;
  }
  errno = saved;
}

}  // namespace platform
