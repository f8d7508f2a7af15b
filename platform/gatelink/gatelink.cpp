// libgatelink: requests to the AAA daemon over its control socket, one
// sequenced-packet connection per client object.
#include "gatelink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "gatelink_frame.h"
#include "jotter.h"
#include "platform/export.h"
#include "platform/paths.h"

// Talks to the AAA daemon over one connected Unix socket per client. aaa_ext_client_create
// connects and then fills the function table the caller works through. Each send builds a frame
// with header(), passes it on as one packet in send_frame and notes its id here; op_receive then
// waits for one packet and accepts it only if check_response finds that id in it. A receive
// therefore needs an earlier successful send, and after a second send an answer to the first is
// dropped.
struct aaa_ext_client_state {
  int fd = -1;
  uint8_t next_id = 0;
  uint8_t last_id = 0;
  bool sent = false;
};

namespace {

const char *const T = "[gatelink]";

uint8_t *send_frame(aaa_ext_client *c, const std::string &frame) {
  aaa_ext_client_state *s = c->state;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a connection the daemon has closed into an EPIPE error; without it
    // SIGPIPE could end the calling program.
    n = ::send(s->fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(frame.size())) {
    log_message_errno(1, "%s cannot send request to the AAA daemon\n", T);
    return nullptr;
  }
  // Byte 1 is the id header() wrote. It is noted after the send succeeded, so a failed request
  // leaves the previous last_id in place.
  s->last_id = static_cast<uint8_t>(frame[1]);
  s->sent = true;
  auto *copy = static_cast<uint8_t *>(std::malloc(frame.size()));
  if (copy != nullptr) std::memcpy(copy, frame.data(), frame.size());
  return copy;
}

// Builds the 10 bytes both requests start with: kind, id, two flag bytes and six MAC bytes. The id
// is used up even if the send then fails, and it wraps from 255 to 0.
std::string header(aaa_ext_client *c, uint8_t kind, int flags, const uint8_t mac[6]) {
  std::string f;
  f.push_back(static_cast<char>(kind));
  f.push_back(static_cast<char>(c->state->next_id++));
  gatelink::put16(f, static_cast<unsigned>(flags) & 0xffff);
  f.append(reinterpret_cast<const char *>(mac), 6);
  return f;
}

uint8_t *op_send_login(aaa_ext_client *c, int flags, const uint8_t mac[6], const char *user, int user_len,
                       const char *password, int password_len) {
  if (c == nullptr || c->state == nullptr || mac == nullptr) return nullptr;
  if (user == nullptr) user_len = 0;
  if (password == nullptr) password_len = 0;
  // Refused before header() runs, so no id is used up. 1024 bytes still pass, 1025 do not.
  if (user_len < 0 || password_len < 0 || static_cast<size_t>(user_len) > gatelink::kMaxText ||
      static_cast<size_t>(password_len) > gatelink::kMaxText) {
    log_message(1, "%s user name or password too long\n", T);
    return nullptr;
  }
  // For "alice" and "secret" the frame is 10 + 2 + 5 + 2 + 6 = 25 bytes; the lengths, not NULs,
  // mark where the texts end.
  std::string f = header(c, gatelink::kLogin, flags, mac);
  gatelink::put16(f, static_cast<unsigned>(user_len));
  f.append(user != nullptr ? user : "", static_cast<size_t>(user_len));
  gatelink::put16(f, static_cast<unsigned>(password_len));
  f.append(password != nullptr ? password : "", static_cast<size_t>(password_len));
  uint8_t *sent = send_frame(c, f);
  // Must follow send_frame, which reads f both to send it and to make the caller's copy.
  std::memset(f.data(), 0, f.size());  // the password
  return sent;
}

uint8_t *op_send_logout(aaa_ext_client *c, int flags, const uint8_t mac[6]) {
  if (c == nullptr || c->state == nullptr || mac == nullptr) return nullptr;
  return send_frame(c, header(c, gatelink::kLogout, flags, mac));
}

uint8_t *op_receive(aaa_ext_client *c, int timeout_ms) {
  if (c == nullptr || c->state == nullptr || !c->state->sent) return nullptr;
  aaa_ext_client_state *s = c->state;
  // poll takes a negative timeout as no limit, so it is raised to 0 here.
  if (timeout_ms < 0) timeout_ms = 0;
  pollfd p{s->fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    log_message(2, "%s no response from the AAA daemon within %d ms\n", T, timeout_ms);
    return nullptr;
  }
  if (r < 0) {
    log_message_errno(1, "%s waiting for the AAA daemon failed\n", T);
    return nullptr;
  }
  // Room for the largest response a 16-bit length can announce, 6 + 65535 bytes; recv cuts off
  // whatever exceeds its buffer.
  auto *buf = static_cast<uint8_t *>(std::malloc(gatelink::kMaxMessage));
  if (buf == nullptr) return nullptr;
  ssize_t n;
  do {
    n = ::recv(s->fd, buf, gatelink::kMaxMessage, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n < 0) log_message_errno(1, "%s cannot receive the response of the AAA daemon\n", T);
    else log_message(1, "%s the AAA daemon closed the connection\n", T);
    std::free(buf);
    return nullptr;
  }
  const char *reason = "";
  if (gatelink::check_response(buf, static_cast<size_t>(n), s->last_id, &reason) < 0) {
    log_message(1, "%s dropping a response of %d bytes: %s\n", T, static_cast<int>(n), reason);
    std::free(buf);
    return nullptr;
  }
  // Gives back the unused part of the buffer. A failed realloc leaves buf valid, so that is
  // returned instead.
  auto *exact = static_cast<uint8_t *>(std::realloc(buf, static_cast<size_t>(n)));
  return exact != nullptr ? exact : buf;
}

}  // namespace

extern "C" {

DEVICE_EXPORT struct aaa_ext_client *aaa_ext_client_create(const char *ifname) {
  if (ifname == nullptr || *ifname == '\0' || std::strlen(ifname) > 15 || std::strchr(ifname, '/') != nullptr) {
    log_message(1, "%s refusing interface name '%.32s'\n", T, ifname != nullptr ? ifname : "");
    return nullptr;
  }
  std::string path = platform::path(std::string("/tmp/admitd/nas.") + ifname + ".ctrl");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte of sun_path for the NUL that the memcpy below takes along.
  if (path.size() >= sizeof addr.sun_path) {
    log_message(1, "%s control socket path too long: %s\n", T, path.c_str());
    return nullptr;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_message_errno(1, "%s cannot create a socket\n", T);
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    log_message_errno(1, "%s cannot connect to %s\n", T, path.c_str());
    ::close(fd);
    return nullptr;
  }
  // calloc pairs with std::free in destroy; the state uses new because its member initialisers
  // must run.
  auto *c = static_cast<aaa_ext_client *>(std::calloc(1, sizeof(aaa_ext_client)));
  auto *s = new (std::nothrow) aaa_ext_client_state;
  if (c == nullptr || s == nullptr) {
    std::free(c);
    delete s;
    ::close(fd);
    return nullptr;
  }
  s->fd = fd;
  // Starts from the low byte of the process id (1234 gives 210), so different processes tend to
  // start with different ids.
  s->next_id = static_cast<uint8_t>(::getpid());
  c->state = s;
  c->receive = op_receive;
  c->send_login = op_send_login;
  c->send_logout = op_send_logout;
  return c;
}

DEVICE_EXPORT void aaa_ext_client_destroy(struct aaa_ext_client *c) {
  if (c == nullptr) return;
  if (c->state != nullptr) {
    if (c->state->fd >= 0) ::close(c->state->fd);
    delete c->state;
  }
  std::free(c);
}

}  // extern "C"
