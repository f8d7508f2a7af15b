// Length-framed datagrams over local sockets: the receiving side binds and
// drains a socket without blocking, the sending side keeps one connected,
// non-blocking socket per process.

#include "helm_msgsock.h"

#include "jotter.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t k_length_word = sizeof(uint32_t);

// Fills addr with the socket path; false when it does not fit sun_path.
bool make_address(const std::string &path, sockaddr_un &addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

int set_nonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    std::perror("set_nonblock: can't fcntl(F_GETFL) socket");
    return -1;
  }
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    std::perror("set_nonblock: can't fcntl(F_SETFL) socket");
    return -1;
  }
  return 0;
}

// The process's sender socket and the path it is connected to.
int g_sender = -1;
std::string g_sender_path;

void close_sender() {
  if (g_sender >= 0) ::close(g_sender);
  g_sender = -1;
  g_sender_path.clear();
}

// Opens the sender socket connected to path; false (perror'ed) on failure.
bool open_sender(const std::string &path) {
  sockaddr_un addr;
  if (!make_address(path, addr)) {
    std::perror("Socket write error");
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("Socket write error");
    return false;
  }
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
    std::perror("Socket write error");
    ::close(fd);
    return false;
  }
  (void)set_nonblock(fd);
  g_sender = fd;
  g_sender_path = path;
  return true;
}

// Waits up to 2 s until the sender can write; interrupted waits start over.
bool wait_writable(int fd) {
  for (;;) {
    fd_set wset;
    FD_ZERO(&wset);
    FD_SET(fd, &wset);
    timeval tv{2, 0};
    int rc = ::select(fd + 1, nullptr, &wset, nullptr, &tv);
    if (rc > 0) return true;
    if (rc < 0 && errno == EINTR) continue;
    return false;
  }
}

bool send_frame(const std::vector<unsigned char> &frame, const std::string &path) {
  // The destination is fixed when the socket is connected; a call naming
  // another path gets a socket of its own.
  if (g_sender >= 0 && g_sender_path != path) close_sender();
  if (g_sender < 0 && !open_sender(path)) return false;
  if (!wait_writable(g_sender)) return false;
  ssize_t n;
  do {
    n = ::send(g_sender, frame.data(), frame.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // The receiver is gone (or was restarted): the next call reconnects.
      ::shutdown(g_sender, SHUT_WR);
      close_sender();
    }
    return false;
  }
  return static_cast<size_t>(n) == frame.size();
}

}  // namespace

extern "C" int socket_input_init(const char *path) {
  if (path == nullptr) return -1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::string p = platform::path(path);
  sockaddr_un addr;
  bool ok = make_address(p, addr);
  if (ok) {
    ::unlink(p.c_str());
    // The socket file is its owner's alone from the moment it exists: any
    // local process could otherwise send records into it.
    mode_t old = ::umask(0177);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + p.size());
    ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0;
    ::umask(old);
    if (ok && ::chmod(p.c_str(), 0600) != 0) {
      int saved = errno;
      ::unlink(p.c_str());
      errno = saved;
      ok = false;
    }
  }
  if (!ok) {
    log_message_errno(1, "Cannot create '%s' UNIX socket.\n", path);
    ::close(fd);
    return -1;
  }
  return fd;
}

extern "C" int socket_input_read_single(int fd, void *buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) log_message_errno(4, "Failed recieving data from the socket\n");
    return 0;
  }
  return static_cast<int>(n);
}

extern "C" void *socket_input_extract(void *buffer, size_t count, uint32_t *length) {
  if (length != nullptr) *length = 0;
  // Fewer than 4 bytes hold no length word at all.
  if (buffer == nullptr || count < k_length_word) return nullptr;
  uint32_t word;
  std::memcpy(&word, buffer, k_length_word);
  if (word == 0 || word > count - k_length_word) return nullptr;
  if (length != nullptr) *length = word;
  return static_cast<unsigned char *>(buffer) + k_length_word;
}

extern "C" void socket_input_shutdown(int fd, const char *path) {
  if (fd < 0 || path == nullptr) return;
  ::unlink(platform::path(path).c_str());
  ::close(fd);
}

extern "C" int socket_read(int fd, fd_set *read_set, socket_input_handler handler) {
  if (fd < 0 || fd >= FD_SETSIZE || read_set == nullptr || !FD_ISSET(fd, read_set)) return 0;
  alignas(uint32_t) unsigned char buffer[SOCKET_INPUT_BUFFER_SIZE];
  for (;;) {
    int n = socket_input_read_single(fd, buffer, sizeof buffer);
    if (n < 1) break;
    uint32_t length = 0;
    void *payload = socket_input_extract(buffer, static_cast<size_t>(n), &length);
    if (payload == nullptr) {
      log_message(2, "Corrupted input from socket!!!\n");
      continue;
    }
    if (handler != nullptr) handler(payload, length);
  }
  return 0;
}

extern "C" int socket_write(const void *payload, size_t length, const char *path) {
  if (payload == nullptr || length == 0 || length > UINT32_MAX - k_length_word || path == nullptr) {
    log_message(1, "Wrong parameters\n");
    log_message(1, "Unable create data container for sending data to the socket\n");
    return -1;
  }
  std::vector<unsigned char> frame;
  try {
    frame.assign(length + k_length_word, 0);
  } catch (const std::bad_alloc &) {
    log_message(1, "Failed memory allocation\n");
    log_message(1, "Unable create data container for sending data to the socket\n");
    return -1;
  }
  uint32_t word = static_cast<uint32_t>(length);
  std::memcpy(frame.data(), &word, k_length_word);
  std::memcpy(frame.data() + k_length_word, payload, length);
  if (!send_frame(frame, platform::path(path))) {
    log_message(1, "Failed writing to socket\n");
    return -1;
  }
  return 0;
}
