// Socket helpers: the address record shared by IPv4, IPv6 and UNIX
// addresses, option setters and getters, creation, joins, listen and the
// client connect. Failures come back as small negative codes; details go
// to the verbose stream (-V) only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dovex.h"

namespace {

constexpr const char *MODULE = "sock";

int fail_close(int sd, int code) {
  int saved = errno;
  ::close(sd);
  errno = saved;
  return code;
}

int setopt_int(int sd, int level, int name, int value) {
  return setsockopt(sd, level, name, &value, sizeof value);
}

int getopt_int(int sd, int level, int name, int *value) {
  socklen_t len = sizeof *value;
  *value = 0;
  return getsockopt(sd, level, name, value, &len);
}

}  // namespace

socklen_t dovex_sock_unix_addr(dovex_sockaddr *addr, const char *path) {
  std::memset(addr, 0, sizeof *addr);
  size_t len = std::strlen(path);
  if (len >= sizeof addr->un.sun_path) return 0;
  addr->un.sun_family = AF_UNIX;
  std::memcpy(addr->un.sun_path, path, len + 1);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + 1);
}

int dovex_sock_family(const dovex_sockaddr *addr) { return addr->sa.sa_family; }

int dovex_sock_get_port(const dovex_sockaddr *addr) {
  switch (addr->sa.sa_family) {
    case AF_INET: return ntohs(addr->in.sin_port);
    case AF_INET6: return ntohs(addr->in6.sin6_port);
    default: return -1;
  }
}

void dovex_sock_set_port(dovex_sockaddr *addr, int port) {
  if (addr->sa.sa_family == AF_INET) addr->in.sin_port = htons(static_cast<uint16_t>(port));
  else if (addr->sa.sa_family == AF_INET6) addr->in6.sin6_port = htons(static_cast<uint16_t>(port));
}

void dovex_sock_dump_addr(char *buf, size_t size, const dovex_sockaddr *addr, socklen_t len) {
  if (size == 0) return;
  buf[0] = '\0';
  if (len <= 2) {
    std::snprintf(buf, size, "?");
    return;
  }
  const void *src = nullptr;
  switch (addr->sa.sa_family) {
    case AF_INET: src = &addr->in.sin_addr; break;
    case AF_INET6: src = &addr->in6.sin6_addr; break;
    case AF_UNIX: {
      size_t max = len - offsetof(sockaddr_un, sun_path);
      if (max > sizeof addr->un.sun_path) max = sizeof addr->un.sun_path;
      std::snprintf(buf, size, "%.*s", static_cast<int>(strnlen(addr->un.sun_path, max)), addr->un.sun_path);
      return;
    }
    default: std::snprintf(buf, size, "?"); return;
  }
  if (inet_ntop(addr->sa.sa_family, src, buf, static_cast<socklen_t>(size)) == nullptr) {
    int e = errno;
    std::fprintf(stderr, "%s %s: inet_ntop() failure: errno=%d %s\n", MODULE, "dovex_sock_dump_addr", e,
                 std::strerror(e));
    std::snprintf(buf, size, "?");
  }
}

const char *family_name(int family) {
  switch (family) {
    case AF_INET: return "inet";
    case AF_INET6: return "inet6";
    default: return "unknown_family";
  }
}

const char *socket_type_name(int type) {
  switch (type) {
    case SOCK_STREAM: return "stream";
    case SOCK_DGRAM: return "datagram";
    default: return "unknown_socket_type";
  }
}

const char *protocol_name(int protocol) {
  protoent *pe = getprotobynumber(protocol);
  return pe != nullptr ? pe->p_name : "unknown_protocol";
}

int dovex_socket_block(int sd) {
  int flags = fcntl(sd, F_GETFL);
  if (flags < 0 || fcntl(sd, F_SETFL, flags & ~O_NONBLOCK) < 0) return -6;
  return 0;
}

int dovex_socket_nonblock(int sd) {
  int flags = fcntl(sd, F_GETFL);
  if (flags < 0 || fcntl(sd, F_SETFL, flags | O_NONBLOCK) < 0) return -7;
  return 0;
}

int socket_set_pmtu_mode(int sd, int mode) {
  if (mode < 0) return 0;
  return setopt_int(sd, IPPROTO_IP, IP_MTU_DISCOVER, mode) < 0 ? -11 : 0;
}

int socket_set_ttl(int sd, int ttl) {
  if (ttl < 0) return 0;
  return setopt_int(sd, IPPROTO_IP, IP_TTL, ttl) < 0 ? -12 : 0;
}

int dovex_socket_mcast_ttl(int sd, int ttl) {
  if (ttl < 0) return 0;
  if (ttl > 255) {
    errno = EINVAL;
    return -1;
  }
  return setopt_int(sd, IPPROTO_IP, IP_MULTICAST_TTL, ttl);
}

int socket_set_rcvbuf(int sd, int size) {
  if (size < 0) return 0;
  return setopt_int(sd, SOL_SOCKET, SO_RCVBUF, size) < 0 ? -15 : 0;
}

int socket_set_sndbuf(int sd, int size) {
  if (size < 0) return 0;
  return setopt_int(sd, SOL_SOCKET, SO_SNDBUF, size) < 0 ? -16 : 0;
}

int dovex_socket_tos(FILE *verbose, int sd, int tos) {
  if (tos < 0) return 0;
  if (setopt_int(sd, IPPROTO_IP, IP_TOS, tos) < 0) {
    int e = errno;
    if (verbose != nullptr)
      std::fprintf(verbose, "%s: %s: setsockopt: tos=%d (0x%02x): sd=%d: errno=%d: %s\n", MODULE,
                   "dovex_socket_tos", tos, tos, sd, e, std::strerror(e));
    return -17;
  }
  return 0;
}

int socket_set_linger(int sd) {
  linger l{};
  l.l_onoff = 0;
  l.l_linger = 0;
  return setsockopt(sd, SOL_SOCKET, SO_LINGER, &l, sizeof l) < 0 ? -8 : 0;
}

int socket_set_reuseaddr(int sd) { return setopt_int(sd, SOL_SOCKET, SO_REUSEADDR, 1) < 0 ? -9 : 0; }

int set_tcp_nodelay(FILE *verbose, int sd, int nodelay) {
  if (nodelay == -1) return 0;
  if (setopt_int(sd, IPPROTO_TCP, TCP_NODELAY, nodelay) < 0) {
    int e = errno;
    if (verbose != nullptr)
      std::fprintf(verbose, "%s: %s: setsockopt: TCP_NODELAY: sd=%d: errno=%d: %s\n", MODULE, "set_tcp_nodelay", sd,
                   e, std::strerror(e));
    return -10;
  }
  return 0;
}

int dovex_socket_keepalive(FILE *verbose, int sd, int ka) {
  if (ka == -1) return 0;
  if (setopt_int(sd, SOL_SOCKET, SO_KEEPALIVE, ka) < 0) {
    int e = errno;
    if (verbose != nullptr)
      std::fprintf(verbose, "%s: %s: setsockopt: SO_KEEPALIVE: sd=%d: errno=%d: %s\n", MODULE,
                   "dovex_socket_keepalive", sd, e, std::strerror(e));
    return -18;
  }
  return 0;
}

int socket_set_common_options(FILE *verbose, int sd, int pmtu_mode, int ttl, int tos) {
  int rc;
  if ((rc = socket_set_linger(sd)) != 0) return rc;
  if ((rc = socket_set_reuseaddr(sd)) != 0) return rc;
  if ((rc = socket_set_pmtu_mode(sd, pmtu_mode)) != 0) return rc;
  if ((rc = socket_set_ttl(sd, ttl)) != 0) return rc;
  return dovex_socket_tos(verbose, sd, tos);
}

int socket_set_nodelay_unless_unix(FILE *verbose, int family, int sd, int nodelay) {
  int rc = set_tcp_nodelay(verbose, sd, nodelay);
  return family == AF_UNIX ? 0 : rc;
}

int create_socket(FILE *verbose, int family, int type, int protocol, int pmtu_mode, int ttl, int win_recv,
                  int win_send, int nodelay, int tos) {
  int sd = socket(family, type, protocol);
  if (sd < 0) {
    int e = errno;
    if (verbose != nullptr)
      std::fprintf(verbose, "%s: %s: socket(%s,%s,%s): errno=%d: %s\n", MODULE, "create_socket", family_name(family),
                   socket_type_name(type), protocol_name(protocol), e, std::strerror(e));
    return -2;
  }
  int rc = 0;
  if (type == SOCK_STREAM) rc = socket_set_nodelay_unless_unix(verbose, family, sd, nodelay);
  // PMTU, TTL and TOS are IP options: a UNIX socket keeps only the rest.
  if (rc == 0) {
    if (family == AF_UNIX) {
      if ((rc = socket_set_linger(sd)) == 0) rc = socket_set_reuseaddr(sd);
    } else {
      rc = socket_set_common_options(verbose, sd, pmtu_mode, ttl, tos);
    }
  }
  if (rc == 0) rc = socket_set_rcvbuf(sd, win_recv);
  if (rc == 0) rc = socket_set_sndbuf(sd, win_send);
  if (rc != 0) return fail_close(sd, rc);
  return sd;
}

int socket_mcast_join(int sd, int family, const dovex_sockaddr *group, socklen_t) {
  if (family == AF_INET) {
    ip_mreqn req{};
    req.imr_multiaddr = group->in.sin_addr;
    req.imr_address.s_addr = htonl(INADDR_ANY);
    req.imr_ifindex = 0;
    return setsockopt(sd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
  }
  if (family == AF_INET6) {
    ipv6_mreq req{};
    req.ipv6mr_multiaddr = group->in6.sin6_addr;
    req.ipv6mr_interface = 0;
    return setsockopt(sd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &req, sizeof req);
  }
  errno = EAFNOSUPPORT;
  return -1;
}

int dovex_create_socket(FILE *verbose, const dovex_sockaddr *addr, socklen_t addr_len, int family, int type,
                        int protocol, int pmtu_mode, int ttl, int join, int win_recv, int win_send, int nodelay,
                        int tos, bool v6only) {
  int sd = create_socket(verbose, family, type, protocol, pmtu_mode, ttl, win_recv, win_send, nodelay, tos);
  if (sd < 0) return sd;
  char text[500];
  // A "::" listener would also take IPv4 and keep the "0.0.0.0" one of the
  // same port from binding: the default listeners keep the families apart.
  if (v6only && family == AF_INET6 && setopt_int(sd, IPPROTO_IPV6, IPV6_V6ONLY, 1) < 0) return fail_close(sd, -3);
  if (join) {
    if (type != SOCK_DGRAM || addr == nullptr || socket_mcast_join(sd, family, addr, addr_len) < 0) {
      int e = errno;
      if (verbose != nullptr) {
        if (addr != nullptr) dovex_sock_dump_addr(text, sizeof text, addr, addr_len);
        else std::snprintf(text, sizeof text, "?");
        std::fprintf(verbose, "%s: %s: mcast_join(%d,%s,%d): errno=%d: %s\n", MODULE, "dovex_create_socket", sd,
                     text, addr != nullptr ? dovex_sock_get_port(addr) : -1, e, std::strerror(e));
      }
      return fail_close(sd, -14);
    }
  }
  if (dovex_socket_nonblock(sd) != 0) return fail_close(sd, -7);
  if (addr == nullptr) return sd;
  if (bind(sd, &addr->sa, addr_len) < 0) {
    int e = errno;
    if (verbose != nullptr) {
      dovex_sock_dump_addr(text, sizeof text, addr, addr_len);
      if (family == AF_UNIX)
        std::fprintf(verbose, "%s: %s: UNIX-socket bind(%d,%s): errno=%d: %s\n", MODULE, "dovex_create_socket", sd,
                     text, e, std::strerror(e));
      else
        std::fprintf(verbose, "%s: %s: bind(%d,%s,%d): errno=%d: %s\n", MODULE, "dovex_create_socket", sd, text,
                     dovex_sock_get_port(addr), e, std::strerror(e));
    }
    return fail_close(sd, -3);
  }
  return sd;
}

int dovex_create_listener_socket(FILE *verbose, const dovex_sockaddr *addr, socklen_t addr_len, int family,
                                 int type, int protocol, int backlog, int pmtu_mode, int ttl, int win_recv,
                                 int win_send, int nodelay, int tos, bool v6only) {
  int sd = dovex_create_socket(verbose, addr, addr_len, family, type, protocol, pmtu_mode, ttl, 0, win_recv,
                               win_send, nodelay, tos, v6only);
  if (sd < 0) return sd;
  if (listen(sd, backlog) < 0) {
    int e = errno;
    if (verbose != nullptr)
      std::fprintf(verbose, "%s: %s: listen: sd=%d: errno=%d: %s\n", MODULE, "dovex_create_listener_socket", sd, e,
                   std::strerror(e));
    return fail_close(sd, -4);
  }
  return sd;
}

int dovex_connect_client_socket(FILE *verbose, const dovex_sockaddr *bind_addr, socklen_t bind_len,
                                const dovex_sockaddr *remote, socklen_t remote_len, int family, int type,
                                int protocol, int pmtu_mode, int ttl, int win_recv, int win_send, int nodelay,
                                int tos, int sock_ka) {
  int sd = dovex_create_socket(verbose, bind_addr, bind_len, family, type, protocol, pmtu_mode, ttl, 0, win_recv,
                               win_send, nodelay, tos);
  if (sd < 0) return sd;
  // SO_BSDCOMPAT is gone from Linux: the connect that follows is all the
  // caller relies on, so it is not attempted (code -1 stays unused here).
  int rc = dovex_socket_keepalive(verbose, sd, sock_ka);
  if (rc != 0) return fail_close(sd, rc);
  // A UNIX datagram client needs a name of its own, or the server's answers
  // would go to the server itself: autobind (the family alone).
  if (family == AF_UNIX && type == SOCK_DGRAM && bind_addr == nullptr) {
    sa_family_t fam = AF_UNIX;
    if (bind(sd, reinterpret_cast<const sockaddr *>(&fam), sizeof fam) < 0) return fail_close(sd, -3);
  }
  if (dovex_socket_block(sd) != 0) return fail_close(sd, -6);
  int c;
  do {
    c = connect(sd, &remote->sa, remote_len);
  } while (c < 0 && errno == EINTR);
  if (c < 0) {
    int e = errno;
    if (verbose != nullptr) {
      char text[500];
      dovex_sock_dump_addr(text, sizeof text, remote, remote_len);
      if (family == AF_UNIX)
        std::fprintf(verbose, "%s: %s: UNIX-socket connect(%d,%s): errno=%d: %s\n", MODULE,
                     "dovex_connect_client_socket", sd, text, e, std::strerror(e));
      else
        std::fprintf(verbose, "%s: %s: connect(%d,%s,%d): errno=%d: %s\n", MODULE, "dovex_connect_client_socket",
                     sd, text, dovex_sock_get_port(remote), e, std::strerror(e));
    }
    return fail_close(sd, -5);
  }
  if (dovex_socket_nonblock(sd) != 0) return fail_close(sd, -7);
  return sd;
}

int dovex_socket_pmtu_get_mode(int sd) {
  int v;
  return getopt_int(sd, IPPROTO_IP, IP_MTU_DISCOVER, &v) < 0 ? -11 : v;
}

int dovex_socket_pmtu_get_mtu(int sd) {
  int v;
  return getopt_int(sd, IPPROTO_IP, IP_MTU, &v) < 0 ? -11 : v;
}

int dovex_socket_get_ttl(int sd) {
  int v;
  return getopt_int(sd, IPPROTO_IP, IP_TTL, &v) < 0 ? -12 : v;
}

int socket_mcast_get_ttl(int sd) {
  unsigned char v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(sd, IPPROTO_IP, IP_MULTICAST_TTL, &v, &len) < 0) return -13;
  return v;
}

int socket_get_win_recv(int sd) {
  int v;
  return getopt_int(sd, SOL_SOCKET, SO_RCVBUF, &v) < 0 ? -15 : v;
}

int socket_get_win_send(int sd) {
  int v;
  return getopt_int(sd, SOL_SOCKET, SO_SNDBUF, &v) < 0 ? -16 : v;
}

int dovex_socket_get_tos(int sd) {
  unsigned char v = 0;
  socklen_t len = sizeof v;
  if (getsockopt(sd, IPPROTO_IP, IP_TOS, &v, &len) < 0) return -17;
  return v;
}

namespace {
int get_reported(FILE *verbose, int sd, int level, int name, const char *opt, const char *fn, int code) {
  int v;
  if (getopt_int(sd, level, name, &v) < 0) {
    int e = errno;
    if (verbose != nullptr)
      std::fprintf(verbose, "%s: %s: getsockopt: %s: sd=%d: errno=%d: %s\n", MODULE, fn, opt, sd, e,
                   std::strerror(e));
    return code;
  }
  return v;
}
}  // namespace

int dovex_socket_get_keepalive(FILE *verbose, int sd) {
  return get_reported(verbose, sd, SOL_SOCKET, SO_KEEPALIVE, "SO_KEEPALIVE", "dovex_socket_get_keepalive", -18);
}

int dovex_socket_get_nodelay(FILE *verbose, int sd) {
  return get_reported(verbose, sd, IPPROTO_TCP, TCP_NODELAY, "TCP_NODELAY", "dovex_socket_get_nodelay", -10);
}

int socket_get_mss(FILE *verbose, int sd) {
  return get_reported(verbose, sd, IPPROTO_TCP, TCP_MAXSEG, "TCP_MAXSEG", "socket_get_mss", -19);
}

void dovex_socket_dump_options(FILE *verbose, FILE *out, int sd) {
  std::fprintf(out,
               "%d: pmtud_mode=%d path_mtu=%d mss=%d tos=%d ttl=%d mcast_ttl=%d win_recv=%d win_send=%d sock_ka=%d "
               "nodelay=%d\n",
               sd, dovex_socket_pmtu_get_mode(sd), dovex_socket_pmtu_get_mtu(sd), socket_get_mss(verbose, sd),
               dovex_socket_get_tos(sd), dovex_socket_get_ttl(sd), socket_mcast_get_ttl(sd), socket_get_win_recv(sd),
               socket_get_win_send(sd), dovex_socket_get_keepalive(verbose, sd), dovex_socket_get_nodelay(verbose, sd));
}

addrinfo *dovex_resolve(const char *who, const char *host, const char *port, int flags, int socktype,
                        int protocol) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_protocol = protocol;
  addrinfo *res = nullptr;
  int rc = getaddrinfo(host, port, &hints, &res);
  if (rc != 0) {
    std::fprintf(stderr, "%s: getaddrinfo(%s,%s): %s\n", who, host, port, gai_strerror(rc));
    return nullptr;
  }
  return res;
}
