// Input: the syslog(3) datagrams of every local program, on /dev/log (or
// /var/run/log when that cannot be bound).
#include "quilld.h"

#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr size_t k_datagram = 1600;  // a longer datagram is cut
// Datagrams taken in one read while more follow: a flood costs one wait in
// the loop per batch instead of one per line. After the first datagram the
// socket is read with a short time limit, so that the next line of a flood
// (whose sender may block on the short datagram queue meanwhile) is taken
// with one call, and an idle socket hands back to the loop at once.
constexpr int k_batch = 64;
constexpr long k_follow_us = 2000;

int g_socket = -1;
std::string g_bound;
int g_fds[2] = {-1, -1};

int bind_path(const std::string &path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    warn_print("unix_input", "Failed creating unix socket: %s\n", std::strerror(errno));
    return -1;
  }
  mode_t old = ::umask(0111);  // the socket file gets mode 0666: everyone may log
  int rc = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
  int e = errno;
  ::umask(old);
  if (rc != 0) {
    ::close(fd);
    errno = e;
    return -1;
  }
  timeval follow{0, k_follow_us};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &follow, sizeof follow);
  return fd;
}

int unix_init(const config_entry *) {
  for (const char *fixed : {"/dev/log", "/var/run/log"}) {
    std::string p = platform::path(fixed);
    int fd = bind_path(p);
    if (fd >= 0) {
      g_socket = fd;
      g_bound = p;
      return 0;
    }
    if (std::strcmp(fixed, "/var/run/log") == 0)
      warn_print("unix_input", "Failed binding to '%s' on socket (%d): %s\n", fixed, -1, std::strerror(errno));
  }
  return -1;
}

void unix_deinit() {
  if (g_socket >= 0) {
    ::close(g_socket);
    ::unlink(g_bound.c_str());
  }
  g_socket = -1;
  g_bound.clear();
}

const int *unix_get_fds() {
  g_fds[0] = g_socket;
  g_fds[1] = -1;
  return g_socket >= 0 ? g_fds : g_fds + 1;
}

int unix_read(int fd, emit_function emit) {
  if (fd != g_socket || fd < 0) {
    warn_print("unix_input", "Not our socket!\n");
    return 0;
  }
  char buf[k_datagram];
  for (int taken = 0; taken < k_batch; ++taken) {
    ssize_t n;
    if (taken == 0) {
      do {
        n = ::recv(fd, buf, sizeof buf, 0);  // readable: returns at once
      } while (n < 0 && errno == EINTR);
    } else {
      n = ::recv(fd, buf, sizeof buf, 0);  // the next line, if it follows soon
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;  // back to the loop
    }
    if (n <= 0) {
      warn_print("unix_input", "Error on recv(%d): %s\n", fd, n == 0 ? "empty datagram" : std::strerror(errno));
      if (n < 0) break;
      continue;
    }
    syslog_message msg{};
    msg.raw = buf;
    msg.raw_len = static_cast<uint32_t>(n);
    parse_priority(&msg);
    emit(&msg);
  }
  return 0;
}

}  // namespace

input_driver unix_input = {"unix_input", unix_init, unix_deinit, unix_get_fds, unix_read};
