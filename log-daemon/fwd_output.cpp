// Output: forwarding of the raw lines over UDP to a main host and up to four
// further hosts, each of which receives every line.
#include "quilld.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sends each message's raw bytes, priority prefix included, over UDP to as many as five numeric
// addresses. fwd_init fills g_table from the configuration, slot 0 for the main host and 1 to 4
// for the backups, and tries to open the main host only. fwd_write opens the other slots when a
// message first needs them, and tries again on later messages after a failure. Within a slot, fd
// and address are set and released together, so an open fd implies an address to send to.
constexpr int k_hosts = 5;
constexpr int k_default_level = 6;

struct ForwardHost {
  int fd = -1;
  char host[128] = "";
  char port[8] = "";
  addrinfo *address = nullptr;
};

bool g_on = false;
int g_level = k_default_level;
ForwardHost g_table[k_hosts];

// A numeric IPv4 or IPv6 address that fits its field; host names are not taken.
bool numeric_host(const char *v) {
  // Leaves room for the NUL: at most 127 characters pass.
  if (std::strlen(v) >= sizeof ForwardHost{}.host) return false;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  if (::getaddrinfo(v, nullptr, &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

void set_host(ForwardHost &h, const char *v) {
  // A refused address leaves the slot as it was; a slot that is still empty is skipped by
  // fwd_write.
  if (numeric_host(v)) std::snprintf(h.host, sizeof h.host, "%s", v);
}

void set_port(ForwardHost &h, const char *v) {
  // A value too long for its field is ignored, like an overlong address.
  if (std::strlen(v) < sizeof h.port) std::snprintf(h.port, sizeof h.port, "%s", v);
}

void apply(const config_entry *e) {
  const char *k = e->key;
  if (std::strcmp(k, "fwd") == 0) {
    if (std::strcmp(e->value, "yes") == 0 || std::strcmp(e->value, "true") == 0) g_on = true;
  } else if (std::strcmp(k, "fwd.host.addr") == 0) {
    set_host(g_table[0], e->value);
  } else if (std::strcmp(k, "fwd.host.port") == 0) {
    set_port(g_table[0], e->value);
  } else if (std::strcmp(k, "fwd.msg.level") == 0) {
    g_level = level_by_name(e->value, parse_number(e->value, k_default_level)) & 7;
  } else {
    unsigned n = 0;
    char rest[10] = "";
    // "host.addr" is exactly the 9 characters that rest can hold, and n stops at 4, the last index
    // of g_table.
    if (std::sscanf(k, "fwd.backup.%u.%9s", &n, rest) != 2 || n < 1 || n > 4) return;
    // The whole key must be exactly the pattern with one of the two names.
    char expect[64];
    // Rebuilding the key catches what sscanf lets through: "fwd.backup.01.host.addr" reads as n =
    // 1 and comes back without the 0, and anything after the ninth character of rest is missing
    // from expect.
    std::snprintf(expect, sizeof expect, "fwd.backup.%u.%s", n, rest);
    if (std::strcmp(expect, k) != 0) return;
    if (std::strcmp(rest, "host.addr") == 0)
      set_host(g_table[n], e->value);
    else if (std::strcmp(rest, "host.port") == 0)
      set_port(g_table[n], e->value);
  }
}

void close_host(ForwardHost &h) {
  if (h.fd >= 0) ::close(h.fd);
  h.fd = -1;
  if (h.address != nullptr) ::freeaddrinfo(h.address);
  h.address = nullptr;
}

int open_host(ForwardHost &h) {
  if (!g_on || h.host[0] == '\0') return -1;
  if (h.port[0] == '\0') std::snprintf(h.port, sizeof h.port, "514");
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *res = nullptr;
  int rc = EAI_AGAIN;
  // Only a temporary failure is repeated, at most five times; any other result ends the loop at
  // once.
  for (int attempt = 0; attempt < 5 && rc == EAI_AGAIN; ++attempt) rc = ::getaddrinfo(h.host, h.port, &hints, &res);
  if (rc != 0) return -1;
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    warn_print("fwd_output", "failed creating socket: %s\n", std::strerror(errno));
    ::freeaddrinfo(res);
    return -1;
  }
  // The old socket and address go only now that their replacements exist; a failure above leaves
  // both as they were.
  close_host(h);
  h.address = res;
  h.fd = fd;
  return 0;
}

void fwd_deinit() {
  for (ForwardHost &h : g_table) close_host(h);
}

int fwd_init(const config_entry *config) {
  // Must run before the slots are overwritten below, which would lose their open sockets and
  // address lists.
  fwd_deinit();
  g_on = false;
  g_level = k_default_level;
  for (ForwardHost &h : g_table) h = ForwardHost{};
  for (const config_entry *e = config; e != nullptr; e = e->next) apply(e);
  if (!g_on || g_table[0].host[0] == '\0') return -1;
  // The result can be ignored because fwd_write retries a slot whose fd is negative.
  open_host(g_table[0]);
  return 0;
}

void send_all(const ForwardHost &h, const char *data, size_t len) {
  size_t sent = 0;
  while (sent < len) {
    ssize_t n = ::sendto(h.fd, data + sent, len - sent, MSG_NOSIGNAL, h.address->ai_addr, h.address->ai_addrlen);
    if (n < 0) {
      // The signal handlers do not restart calls, so an interrupted send is repeated; another
      // error drops the message for this host only.
      if (errno == EINTR) continue;
      return;
    }
    sent += static_cast<size_t>(n);
  }
}

int fwd_write(const syslog_message *m) {
  if (!g_on || m->raw_len == 0 || m->severity > g_level) return 0;
  for (ForwardHost &h : g_table) {
    if (h.host[0] == '\0') continue;
    if (h.fd < 0 && open_host(h) != 0) continue;
    send_all(h, m->raw, m->raw_len);
  }
  return 0;
}

}  // namespace

output_driver fwd_output = {"fwd_output", fwd_init, fwd_deinit, fwd_write};
