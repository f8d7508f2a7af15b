// The walled garden and its relay: proxy-form requests (an absolute http://
// target or CONNECT) for destinations an unauthenticated client may reach
// are relayed to them; every other one falls back to the redirect.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "jotter.h"
#include "nas_ctl.h"
#include "platform/paths.h"
#include "portald.h"
#include "proxy.h"
#include "sift.h"

// Reads the current flags first and adds O_NONBLOCK to them, because F_SETFL replaces the whole
// set and would otherwise drop flags already in force. Returns -1 with the descriptor unchanged
// when either call fails.
int set_nonblock(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    log_message_errno(1, "%s set_nonblock: can't fcntl(F_GETFL) socket.\n", PROXY_TAG);
    return -1;
  }
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    log_message_errno(1, "%s set_nonblock: can't fcntl(F_SETFL) socket.\n", PROXY_TAG);
    return -1;
  }
  return 0;
}

// Keeps the descriptor from being inherited when the daemon executes its new image at a restart;
// an inherited relay socket would stay open there with nobody serving it.
void set_cloexec(int fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// ---------------------------------------------------------------- decision

request_tokens split_request(const char *text) {
  // Line ends count as separators like blanks, so the three tokens are the first three words of
  // the text. The text must end in a null: both span calls stop there, so a request cut short
  // simply leaves the remaining tokens empty. "GET" alone gives method "GET" with an empty target
  // and version.
  static const char kSeps[] = "\r\n\t ";
  request_tokens t;
  const char *p = text;
  for (std::string *out : {&t.method, &t.target, &t.version}) {
    p += std::strspn(p, kSeps);
    size_t n = std::strcspn(p, kSeps);
    out->assign(p, n);
    p += n;
  }
  return t;
}

int proxy_mode_of(const request_tokens &t) {
  if (t.method == "CONNECT") return 2;
  if (t.method != "POST" && t.method != "GET" && t.method != "HEAD") return -1;
  return strncasecmp(t.target.c_str(), "http://", 7) == 0 ? 1 : 0;
}

// On success the caller owns the list and releases it with freeaddrinfo. The hints limit it to
// IPv4 over TCP, the family is_accessible insists on, and the port is already filled into each
// address, so it can be matched and connected to as it stands.
int resolve_url(const url *u, struct addrinfo **result) {
  struct addrinfo hints {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  std::string port = std::to_string(u->port);
  // Starting from EAI_AGAIN lets the loop condition pass the first time. Only that temporary
  // failure is tried again, for at most five lookups; any other result ends the loop at once.
  int rc = EAI_AGAIN;
  for (int tries = 0; tries < 5 && rc == EAI_AGAIN; ++tries) rc = getaddrinfo(u->host, port.c_str(), &hints, result);
  if (rc != 0) {
    log_message(2, "[%s] getaddrinfo() error: %s\n", "resolve_url", gai_strerror(rc));
    *result = nullptr;
    return -1;
  }
  return 0;
}

namespace {

// Compares host and port only, so one configured URL admits every path on that server. An unset or
// empty placeholder matches nothing, and neither does one that cannot be parsed.
bool same_destination(const url *u, const char *value) {
  if (value == nullptr || *value == '\0') return false;
  url *other = create_url(value, value + std::strlen(value));
  if (other == nullptr) return false;
  bool same = strcasecmp(other->host, u->host) == 0 && other->port == u->port;
  free_url(other);
  return same;
}

}  // namespace

// Nonzero when the client may be relayed to u. The configured destinations are compared by the
// host text of the request, not by its resolved address; only when none of them matches is the NAS
// control list consulted for the address.
int is_allowed_destination(const url *u, const struct addrinfo *addr, const client_info *client,
                           const placeholder_table *table) {
  // The NAS itself only on its web ports: the relay connects from the device,
  // past the firewall, so any other port would open the device's own
  // services to clients that have not logged in.
  const char *nasip = lookup_placeholder("%nasip", table);
  if (nasip != nullptr && std::strcmp(u->host, nasip) == 0 && (u->port == 80 || u->port == 443)) return 1;
  // The iPass login and abort URLs open their hosts only while the status placeholder reads
  // "enabled", in any case.
  const char *status = lookup_placeholder("%ipassstatus", table);
  if (status != nullptr && strcasecmp(status, "enabled") == 0 &&
      (same_destination(u, lookup_placeholder("%ipasslogin", table)) ||
       same_destination(u, lookup_placeholder("%ipassabort", table))))
    return 1;
  for (const char *name : {"%uamredir", "%uamlogin", "%uamstatus", "%uamlogoff"})
    if (same_destination(u, lookup_placeholder(name, table))) return 1;
  return is_accessible(addr, client);
}

// Matches the first address of the list against the NAS control entries and returns 1 at the first
// entry that fits. Every failure to obtain the list's first batch leaves count at 0 and so refuses
// the destination. connect_upstream dials this same first address, so what is checked is what is
// connected to.
int is_accessible(const struct addrinfo *addr, const client_info *client) {
  if (addr == nullptr || addr->ai_family != AF_INET) {
    log_message(4, "%s Host has no IPv4 address.\n", PORTALD_TAG);
    return 0;
  }
  sockaddr_in dest;
  // Copied out rather than cast, which avoids reading a sockaddr_in through a pointer of another
  // type.
  std::memcpy(&dest, addr->ai_addr, sizeof dest);
  const std::string device = platform::path("/dev/nas");
  int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log_message_errno(4, "%s Can't open NAS control device: '%s'.\n", PORTALD_TAG, "/dev/nas");
    return 0;
  }
  std::vector<nas_ctl_entry> list;
  uint32_t count = 0;
  // The needed size is unknown beforehand, so the list is fetched again with four times the room
  // until the reported count fits: 100, 400, 1600 and so on up to 409600. The next step, 1638400,
  // passes the limit and ends the attempt.
  uint32_t capacity = 100;
  for (;;) {
    try {
      list.resize(capacity);
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      log_message_errno(2, "%s Failed allocating memory for NAS control list.\n", PORTALD_TAG);
      break;
    }
    nas_list_request req{capacity, list.data()};
    if (::ioctl(fd, NAS_GET_LIST, &req) != 0) {
      log_message_errno(2, "%s Failed NAS control ioctl(NAS_GET_LIST).\n", PORTALD_TAG);
      break;
    }
    if (req.count <= capacity) {
      count = req.count;
      break;
    }
    // Remembers the size of the pass just made, so that if the larger one cannot be allocated or
    // fetched, the matching below still looks at that many entries instead of none.
    count = capacity;
    capacity *= 4;
    if (capacity >= 1000000) {
      log_message_errno(2, "%s Maximum entry count exceeded.\n", PORTALD_TAG);
      break;
    }
  }
  log_message(4, "%s NAS_LIST entry count: %u.\n", PORTALD_TAG, count);
  int match = 0;
  const uint16_t port = ntohs(dest.sin_port);
  const uint32_t address = dest.sin_addr.s_addr;
  for (uint32_t i = 0; i < count && !match; ++i) {
    const nas_ctl_entry &e = list[i];
    if (e.flags != 1) {
      log_message(4, "%s is_accessible: flags - %hhu\n", PORTALD_TAG, e.flags);
      continue;
    }
    // The name is a fixed-size field that may fill its array without a terminator, hence the
    // bounded length. An empty name makes the entry apply to clients of every interface.
    std::string ifname(e.ifname, strnlen(e.ifname, sizeof e.ifname));
    if (!ifname.empty() && ifname != client->ifname) {
      log_message(4, "%s is_accessible: ifname: '%s' - '%s'\n", PORTALD_TAG, ifname.c_str(), client->ifname);
      continue;
    }
    if ((address & e.mask) != e.address) {
      log_message(4, "%s is_accessible: address: %u - %u\n", PORTALD_TAG, e.address, address & e.mask);
      continue;
    }
    // Protocol 0 stands for any protocol and matches without a look at the ports.
    if (e.protocol == 0) {
      log_message(4, "%s is_accessible: protocol is 0 - match.\n", PORTALD_TAG);
      match = 1;
      break;
    }
    if (e.protocol != IPPROTO_TCP) {
      log_message(4, "%s is_accessible: protocol: %hhu - %d\n", PORTALD_TAG, e.protocol, IPPROTO_TCP);
      continue;
    }
    // Ports need host order because they are compared by size. The range includes both ends, and 0
    // to 0 means every port: 8000 to 8010 admits 8010 but not 8011.
    uint16_t first = ntohs(e.first_port), last = ntohs(e.last_port);
    if (first == 0 && last == 0) {
      log_message(4, "%s is_accessible: port_range is 0 - match.\n", PORTALD_TAG);
      match = 1;
    } else if (first <= port && port <= last) {
      log_message(4, "%s is_accessible: port_range - match.\n", PORTALD_TAG);
      match = 1;
    } else {
      log_message(4, "%s is_accessible: port_range: %hu:%hu - %hu.\n", PORTALD_TAG, first, last, port);
    }
  }
  ::close(fd);
  log_message(4, "%s is_accessible: result: %d\n", PORTALD_TAG, match);
  return match;
}

// Returns 1 when the connection has been taken over, 0 when it stays with the caller for the
// redirect, and -1 for an unhandled method. After 1 the descriptor belongs to the relay or is
// already closed, so the caller must neither use nor close it. The client record must be set,
// since the access check reads its interface name.
int proxy_decision(evloop *loop, int fd, client_conn *conn, const char *peeked) {
  request_tokens t = split_request(peeked);
  int mode = proxy_mode_of(t);
  if (mode < 0) return -1;
  if (mode == 2) log_message(4, "%s HTTPS Proxy Request\n", PORTALD_TAG);
  if (mode == 1) log_message(4, "%s HTTP Proxy Request\n", PORTALD_TAG);
  if (mode != 0 && !t.target.empty()) {
    url *u = create_url(t.target.data(), t.target.data() + t.target.size());
    struct addrinfo *addr = nullptr;
    if (u == nullptr) {
      log_message(2, "%s Can't parse URL: '%s'.\n", PORTALD_TAG, t.target.c_str());
    } else if (resolve_url(u, &addr) != 0) {
      log_message(2, "%s Can't resolve URL: '%s'.\n", PORTALD_TAG, t.target.c_str());
    } else if (addr == nullptr) {
      log_message(2, "%s URL '%s' has no suitable address.\n", PORTALD_TAG, t.target.c_str());
    } else if (is_allowed_destination(u, addr, conn->client, conn->table)) {
      // The old registration has to go first, because proxy_start registers the same descriptor
      // with the relay's own handler.
      loop->del_fd(loop, fd);
      log_message(3, "%s Proxying %s\n", PORTALD_TAG, t.target.c_str());
      // proxy_start fails only before a relay owns the descriptor, so closing it here cannot close
      // it twice.
      if (proxy_start(loop, fd, addr, t.method.c_str(), u, t.version.c_str()) != 0) ::close(fd);
      freeaddrinfo(addr);
      free_url(u);
      return 1;
    }
    if (addr != nullptr) freeaddrinfo(addr);
    free_url(u);
  }
  // A refused or unresolvable proxy request ends up here like an ordinary one; the mode is kept on
  // the connection so that later handling can tell them apart.
  conn->proxy_mode = mode;
  return 0;
}

// ---------------------------------------------------------------- relay

namespace {

// Ends a relay from any stage: upstream is -1 until a socket exists, and strings not yet set are
// null from calloc. Descriptors leave the loop before they are closed, since a closed number can
// be reused at once by a new connection. p is invalid afterwards, so callers return without
// touching it.
void relay_free(proxy_conn *p, evloop *loop) {
  if (p->upstream >= 0) loop->del_fd(loop, p->upstream);
  loop->del_fd(loop, p->client);
  std::free(p->method);
  std::free(p->path);
  std::free(p->version);
  if (p->upstream >= 0) ::close(p->upstream);
  ::close(p->client);
  list_unlink_clear(&p->link);
  std::free(p);
}

// Declared ahead because error_page and flush_to call each other. The recursion ends there:
// error_page sets close_after, and with it set flush_to skips the connect check that could raise
// another error.
void flush_to(proxy_conn *p, evloop *loop, int fd);

// Replaces whatever the buffer held with an error response and marks the relay to end once it is
// sent. The first send is tried right away, so p may already be freed on return.
void error_page(proxy_conn *p, evloop *loop, int code, const char *message, const char *detail) {
  char date[64];
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  int n = std::snprintf(p->buf, sizeof p->buf,
                        "%s %d %s\r\nServer: %s\r\nDate: %s\r\n"
                        "Content-Type: %s\r\nConnection: close\r\n\r\n"
                        "<HTML><HEAD><TITLE>%d %s</TITLE></HEAD>\n<BODY BGCOLOR=\"#cc9999\"><H4>%d %s</H4>%s\n"
                        "</BODY></HTML>\n",
                        "HTTP/1.0", code, message, PROXY_TAG, date, "text/html", code, message, code, message,
                        detail);
  // snprintf reports the length the full text would have had, so a page that was cut is limited to
  // the bytes really in the buffer, without the terminator.
  p->held = n < 0 ? 0 : std::min(n, static_cast<int>(sizeof p->buf) - 1);
  p->close_after = 1;
  loop->set_events(loop, p->client, EVLOOP_WRITE);
  // Silences the server side, whose data would otherwise be read over the page still waiting in
  // the buffer.
  if (p->upstream >= 0) loop->set_events(loop, p->upstream, EVLOOP_NONE);
  flush_to(p, loop, p->client);
}

// Sends the buffered bytes to fd and, once they are gone, either ends the relay or lets both sides
// be read again. The first call for a relay not yet connected also settles the outcome of the
// connection attempt. p may be freed on return.
void flush_to(proxy_conn *p, evloop *loop, int fd) {
  if (!p->close_after && !p->connected) {
    p->connected = 1;
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect reports its result through SO_ERROR once the socket becomes writable;
    // writability alone does not mean success.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      if (err != 0) errno = err;
      log_message_errno(1, "%s Service Unavailable.\n", PROXY_TAG);
      error_page(p, loop, 503, "Service Unavailable", "Connection refused.");
      return;
    }
    // For CONNECT the buffer holds the answer for the client, not data for the server, so it must
    // not be sent to fd here. The client's next write event delivers it.
    if (p->is_connect) {
      loop->set_events(loop, p->client, EVLOOP_WRITE);
      loop->set_events(loop, p->upstream, EVLOOP_NONE);
      return;
    }
  }
  while (p->held > 0) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE, which
    // by default would end the whole daemon.
    ssize_t n = ::send(fd, p->buf, static_cast<size_t>(p->held), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      relay_free(p, loop);
      return;
    }
    // The unsent rest moves to the front because sending starts at the beginning of the buffer:
    // with 1000 bytes held and 600 taken, 400 remain at offset 0 for the next event.
    std::memmove(p->buf, p->buf + n, static_cast<size_t>(p->held - n));
    p->held -= static_cast<int>(n);
    if (p->held > 0) return;  // the rest on the next write event
  }
  if (p->close_after) {
    relay_free(p, loop);
    return;
  }
  loop->set_events(loop, p->client, EVLOOP_READ);
  if (p->upstream >= 0) loop->set_events(loop, p->upstream, EVLOOP_READ);
}

// Moves one buffer from fd to the other side. The relay has a single buffer for both directions,
// so reading stops until flush_to has emptied it. End of stream or an error on either side closes
// both.
void read_from(proxy_conn *p, evloop *loop, int fd) {
  int other = fd == p->upstream ? p->client : p->upstream;
  ssize_t n = ::recv(fd, p->buf, sizeof p->buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    relay_free(p, loop);
    return;
  }
  p->held = static_cast<int>(n);
  loop->set_events(loop, other, EVLOOP_WRITE);
  loop->set_events(loop, fd, EVLOOP_NONE);
  flush_to(p, loop, other);
}

void connect_upstream(proxy_conn *p, evloop *loop, const struct addrinfo *addr) {
  int s = ::socket(addr->ai_family, addr->ai_socktype, addr->ai_protocol);
  if (s < 0) {
    log_message_errno(1, "%s Internal Error\n", PROXY_TAG);
    error_page(p, loop, 500, "Internal Error", "Couldn't create socket.");
    return;
  }
  // Stored before anything else can fail, so that relay_free closes the socket on every later
  // path.
  p->upstream = s;
  set_nonblock(s);
  set_cloexec(s);
  int rc = ::connect(s, addr->ai_addr, addr->ai_addrlen);
  // EINPROGRESS is the normal answer of a non-blocking connect; the outcome arrives with the first
  // write event on the socket.
  if (rc != 0 && errno != EINPROGRESS) {
    log_message_errno(1, "%s Service Unavailable\n", PROXY_TAG);
    error_page(p, loop, 503, "Service Unavailable", "Connection refused.");
    return;
  }
  if (rc == 0) p->connected = 1;
  // Already connected for CONNECT, only the client has something to receive. In the other cases
  // the server side waits to become writable, either to finish connecting or to take the rewritten
  // request, while the client is left unread so the buffered bytes survive.
  if (p->connected && p->is_connect) {
    loop->set_events(loop, p->client, EVLOOP_WRITE);
    loop->add_fd(loop, s, EVLOOP_NONE, proxy_event_handler, p);
  } else {
    loop->set_events(loop, p->client, EVLOOP_NONE);
    loop->add_fd(loop, s, EVLOOP_WRITE, proxy_event_handler, p);
  }
}

}  // namespace

int rewrite_request_line(char *buf, int *held, int size, const char *method, const char *path) {
  char *cr = static_cast<char *>(std::memchr(buf, '\r', static_cast<size_t>(*held)));
  char *end = cr != nullptr ? cr : static_cast<char *>(std::memchr(buf, '\n', static_cast<size_t>(*held)));
  // The 10 covers the blank after the method and the nine characters of " HTTP/1.0". For GET and
  // /x that makes 15, the exact length of the new line, so the old line must be at least as long.
  size_t need = std::strlen(method) + std::strlen(path) + 10;
  if (end == nullptr || static_cast<size_t>(end - buf) < need) return -1;
  std::string line = std::string(method) + " " + path + " HTTP/1.0";
  std::string rest(end, static_cast<size_t>(buf + *held - end));
  std::string out = line + rest;
  if (static_cast<int>(out.size()) >= size) return -1;
  std::memcpy(buf, out.data(), out.size());
  buf[out.size()] = '\0';
  *held = static_cast<int>(out.size());
  return 0;
}

// Returns -1 only when no relay could be allocated, leaving client to the caller. From then on the
// relay owns it and the result is 0, even if the client was answered with an error page. addr and
// u are needed only during the call; what outlives it is copied.
int proxy_start(evloop *loop, int client, const struct addrinfo *addr, const char *method, const url *u,
                const char *version) {
  auto *p = static_cast<proxy_conn *>(std::calloc(1, sizeof(proxy_conn)));
  if (p == nullptr) {
    log_message_errno(1, "%s Can not allocate space for proxy context\n", PROXY_TAG);
    return -1;
  }
  // calloc leaves 0 here, which is a valid descriptor, so "no socket yet" has to be set
  // explicitly.
  p->upstream = -1;
  p->client = client;
  list_add(&p->link, &g.relays);
  loop->add_fd(loop, client, EVLOOP_READ, proxy_event_handler, p);
  ssize_t n;
  do {
    // Takes the request out of the socket, where the earlier peek left it. One byte is held back
    // for the terminator.
    n = ::recv(client, p->buf, sizeof p->buf - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    log_message_errno(1, "%s Can't receive initial request\n", PROXY_TAG);
    error_page(p, loop, 500, "Internal Error", "Couldn't receive initial request.");
    return 0;
  }
  p->buf[n] = '\0';
  p->held = static_cast<int>(n);
  if (method == nullptr || *method == '\0' || u == nullptr || version == nullptr || *version == '\0') {
    error_page(p, loop, 400, "Bad Request", "Can't parse request.");
    return 0;
  }
  p->method = strdup(method);
  p->version = strdup(version);
  p->path = strdup(u->path);
  if (std::strcmp(method, "CONNECT") == 0) {
    p->is_connect = 1;
    log_message(4, "%s Proxy SSL Init...\n", PROXY_TAG);
    static const char kEstablished[] = "HTTP/1.0 200 Connection established\r\n\r\n";
    static_assert(sizeof kEstablished - 1 == 39, "the CONNECT answer is 39 bytes");
    // Overwrites the CONNECT request, which the server must not see. The answer waits in the
    // buffer until the connection stands; if that fails, the error page replaces it.
    std::memcpy(p->buf, kEstablished, sizeof kEstablished);
    p->held = 39;
  } else if (u->scheme == nullptr || strcasecmp(u->scheme, "http") == 0) {
    log_message(4, "%s Proxy HTTP Init...\n", PROXY_TAG);
    if (p->path == nullptr ||
        rewrite_request_line(p->buf, &p->held, static_cast<int>(sizeof p->buf), method, p->path) != 0) {
      error_page(p, loop, 500, "Internal error", "Unable to modify HTTP headers.");
      return 0;
    }
  } else {
    error_page(p, loop, 400, "Bad Request", "Unknown URL type.");
    return 0;
  }
  // The relay may already have failed and been freed inside this call, so p must not be used
  // below.
  connect_upstream(p, loop, addr);
  log_message(4, "%s Init Client Done.\n", PROXY_TAG);
  return 0;
}

// Handles one condition per call, since each branch may free the relay and a second one would then
// work on released memory.
void proxy_event_handler(evloop *loop, int fd, int revents, void *, void *arg) {
  auto *p = static_cast<proxy_conn *>(arg);
  if (fd == p->upstream && !p->connected && !p->close_after && (revents & POLLNVAL) == 0) {
    // A connection attempt that fails reports POLLERR and POLLHUP with its
    // write event: the connect check answers the client with the 503 page
    // instead of dropping it.
    flush_to(p, loop, fd);
  } else if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    relay_free(p, loop);
  } else if (revents & POLLOUT) {
    flush_to(p, loop, fd);
  } else if (revents & (POLLIN | POLLPRI)) {
    read_from(p, loop, fd);
  }
}

// Takes the head anew each round because relay_free unlinks and frees it. The loop object must
// still exist, as each relay removes its descriptors from it.
void free_relays(evloop *loop) {
  while (!list_empty(&g.relays)) relay_free(list_entry(g.relays.next, proxy_conn, link), loop);
}
