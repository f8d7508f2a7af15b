// The client run, and the TCP client: pipes per destination, the hello line
// on each, then the pipes after the pause.
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "dovex.h"

namespace {

constexpr const char *MODULE = "client";
// Leaves room for the terminating null in Linux's 108-byte sun_path.
constexpr int UNIX_PATH_MAX_LEN = 107;

// Turns the Nagle setting into a no-delay setting, which has the opposite sense: 0 becomes 1,
// other values become 0, and -1 passes through unchanged.
int nodelay_of(int nagle) { return nagle == -1 ? -1 : (nagle == 0 ? 1 : 0); }

// Fills the same structure for two readers: the hello line sent to the server (for_hello) and the
// client's own pipe. Apart from the direction and the write limits, both get the same values.
void fill_options(dovex_greet_options *o, bool for_hello) {
  const dovex_global_t &g = dovex_global;
  *o = dovex_greet_options{};
  // The direction is seen from the end that uses the options. With simplex_client_send set and
  // duplex off, the hello gets 0 and the local pipe 1; in duplex mode both get 1.
  o->server_send = for_hello ? (g.duplex_mode || !g.simplex_client_send) : (g.duplex_mode || g.simplex_client_send);
  o->bit_rate = g.bit_rate;
  o->pkt_rate = g.pkt_rate;
  o->stat_interval = g.stat_interval;
  o->test_duration = g.test_duration;
  o->write_delay = g.write_delay;
  o->server_ka_send = g.tcp_ka_send;
  o->server_ka_req = g.tcp_ka_require;
  o->server_ka_tmout = g.tcp_ka_timeout;
  o->server_ka_delay = g.tcp_ka_delay;
  o->seed = g.seed;
  o->verify_data = g.verify_data;
  o->random_fill = g.random_fill;
  o->fill_byte = g.fill_byte;
  o->pause_duration = g.pause_duration;
  o->overhead = g.tcp_overhead;
  o->sweep_random = g.sweep_random;
  o->sweep_step = g.sweep_step;
  o->write_floor = for_hello ? g.sweep_floor_asked : g.write_floor;
  o->write_ceil = for_hello ? g.sweep_ceil_asked : g.write_ceil;
  o->partial_minmax = g.partial_minmax;
  o->sock_ka = g.sock_ka;
  o->nagle = g.nagle;
}

// Opens one connection and adds it to the pipe set. A path that exists in the file system is taken
// as a UNIX socket; otherwise host and port are resolved for TCP. Failures are only printed, so
// the caller goes on with the next pipe.
void spawn_one_tcp_client(const char *path, const dovex_sockaddr *bind_addr, socklen_t bind_len, const char *host,
                          const char *port) {
  const dovex_global_t &g = dovex_global;
  struct stat st;
  bool is_unix = ::stat(path, &st) == 0;
  addrinfo *res = nullptr;
  addrinfo unix_candidate{};
  dovex_sockaddr unix_addr{};
  if (!is_unix) {
    int e = errno;
    std::fprintf(stderr, "not a UNIX domain path: %s: errno=%d: %s\n", path, e, std::strerror(e));
    std::fprintf(stderr, "TCP socket solving %s,%s\n", host, port);
    res = dovex_resolve("spawn_one_tcp_client", host, port, AI_CANONNAME, SOCK_STREAM, IPPROTO_TCP);
    if (res == nullptr) return;
  } else {
    int len = static_cast<int>(std::strlen(path));
    if (len > UNIX_PATH_MAX_LEN) {
      std::fprintf(stderr, "%s %s: unix socket path overly long: len=%d > max=%d\n", MODULE, "spawn_one_tcp_client",
                   len, UNIX_PATH_MAX_LEN);
      return;
    }
    // The UNIX address is dressed up as a one-element resolver result so that both kinds share the
    // loop below. Its ai_next is null from the initialisation, which ends the loop after one try.
    unix_candidate.ai_family = AF_UNIX;
    unix_candidate.ai_socktype = SOCK_STREAM;
    unix_candidate.ai_protocol = 0;
    unix_candidate.ai_addrlen = dovex_sock_unix_addr(&unix_addr, path);
    unix_candidate.ai_addr = &unix_addr.sa;
  }
  // Candidates are tried in the resolver's order and the first one that connects ends the search.
  for (addrinfo *ai = is_unix ? &unix_candidate : res; ai != nullptr; ai = ai->ai_next) {
    dovex_sockaddr cand{};
    std::memcpy(&cand, ai->ai_addr, ai->ai_addrlen);
    char text[500];
    dovex_sock_dump_addr(text, sizeof text, &cand, ai->ai_addrlen);
    int cport = dovex_sock_get_port(&cand);
    if (is_unix) std::fprintf(stderr, "UNIX stream socket trying path=%s\n", path);
    else std::fprintf(stderr, "TCP socket trying %s,%d\n", text, cport);
    if (ai->ai_family == AF_INET6 && g.no_inet6) continue;
    if (ai->ai_family == AF_INET && g.no_inet) continue;
    int sd = dovex_connect_client_socket(g.verbose_stderr, bind_addr, bind_len, &cand, ai->ai_addrlen, ai->ai_family,
                                         ai->ai_socktype, ai->ai_protocol, g.pmtu_mode, g.ttl, g.win_recv,
                                         g.win_send, nodelay_of(g.nagle), g.tos, g.sock_ka);
    if (sd >= 0 && !dovex_fd_usable(sd)) {
      ::close(sd);
      // A negative value sends the closed descriptor down the failure path below, and the next
      // candidate is tried.
      sd = -2;
    }
    if (sd >= 0) {
      if (is_unix) std::fprintf(stderr, "%d: UNIX stream socket connected to path=%s\n", sd, path);
      else std::fprintf(stderr, "%d: TCP socket connected to %s,%d\n", sd, text, cport);
      dovex_greet_options o;
      fill_options(&o, false);
      // The descriptor is the index in the pipe set; dovex_tcp_client_start relies on this when it
      // uses the index as a socket.
      dovex_pipe_set_add(&dovex_pipe_set, sd, &cand, ai->ai_addrlen, &o);
      break;
    }
    if (is_unix) std::fprintf(stderr, "could not connect UNIX stream socket to path=%s: %d\n", path, sd);
    else std::fprintf(stderr, "could not connect TCP socket to %s,%d: %d\n", text, cport, sd);
  }
  // Only the resolver's list is freed; the UNIX candidate lives on the stack.
  if (res != nullptr) freeaddrinfo(res);
}

void dovex_spawn_tcp_clients(const char *list) {
  const dovex_global_t &g = dovex_global;
  int n = addr_list_size(list);
  dovex_sockaddr bind_addr{};
  socklen_t bind_len = 0;
  const dovex_sockaddr *bind_ptr = nullptr;
  if (g.bind_list != nullptr) {
    bind_ptr = dovex_addrlist_findfirst(SOCK_STREAM, IPPROTO_TCP, g.bind_list, &bind_addr, &bind_len);
    // If a bind list was given but yields no usable address, no connection is made, rather than
    // one from an address the kernel picks.
    if (bind_ptr == nullptr) return;
  }
  for (int i = 0; i < n; ++i) {
    char word[100];
    if (addr_list_get(list, i, word, sizeof word) != 0) {
      std::fprintf(stderr, "%s: failure parsing address %d/%d from list: %s\n", g.prog_name, i, n, list);
      continue;
    }
    char path[100];
    // Keeps the whole word for the UNIX path test, because the port split below works on word in
    // place.
    std::memcpy(path, word, sizeof path);
    char *port = nullptr;
    // A word without a port of its own uses the global one.
    if (dovex_addr_split_port(word, sizeof word, &port) != 0) port = const_cast<char *>(g.portname);
    for (int p = 0; p < g.pipes; ++p) spawn_one_tcp_client(path, bind_ptr, bind_len, word, port);
  }
}

// Sends the hello line on a connected socket: 0 when all of it was written, -1 otherwise.
int greet(int sd) {
  dovex_greet_options o;
  fill_options(&o, true);
  char empty[1] = "";
  const char *pw = dovex_global.password != nullptr ? dovex_global.password : "";
  // The options take a writable pointer, hence the copy, which must live until the line is
  // written. The size counts the terminating null: a password of 6 characters gives 7, an empty
  // one 1.
  std::string pwbuf = pw;
  o.password_buf = pw[0] != '\0' ? pwbuf.data() : empty;
  o.password_buf_size = static_cast<int>(pwbuf.size()) + 1;
  char line[1024];
  int n = dovex_write_greetings(&o, line, sizeof line);
  if (n < 0) return -1;
  char shown[1024];
  // The log gets this copy with the password hidden; the socket gets the real line.
  dovex_greet_hide_password(line, shown, sizeof shown);
  std::fprintf(stderr, "%d: sending: %s", sd, shown);
  // The socket is non-blocking: the line is small, but wait for room rather
  // than cut it.
  int off = 0;
  // A short write moves off forward and a full socket costs a sleep of 1 ms, so 1000 tries allow
  // about a second before giving up.
  for (int tries = 0; off < n && tries < 1000; ++tries) {
    ssize_t w = ::write(sd, line + off, static_cast<size_t>(n - off));
    if (w > 0) off += static_cast<int>(w);
    else if (w < 0 && errno != EAGAIN && errno != EINTR) return -1;
    else ::usleep(1000);
  }
  return off == n ? 0 : -1;
}

// Connects all pipes first and greets them afterwards, so no hello goes out while connections are
// still being opened. Each greeted pipe is then scheduled to start; one that cannot be greeted is
// dropped and the others go on.
void dovex_tcp_client_start(const char *list) {
  dovex_spawn_tcp_clients(list);
  for (int sd = 0; sd < dovex_pipe_set.capacity; ++sd) {
    dovex_pipe *pipe = static_cast<dovex_pipe *>(dovex_array_get(&dovex_pipe_set, sd));
    if (pipe == nullptr) continue;
    char text[500];
    dovex_sock_dump_addr(text, sizeof text, &pipe->session.remote, pipe->session.remote_len);
    int port = dovex_sock_get_port(&pipe->session.remote);
    if (greet(sd) != 0) {
      std::fprintf(stderr, "%d: could not greet %s,%d\n", sd, text, port);
      // The entry leaves the set before the close, because the kernel may hand the same number to
      // the next descriptor opened.
      dovex_pipe_set_del(&dovex_pipe_set, sd);
      ::close(sd);
      continue;
    }
    std::fprintf(stderr, "%d: greetings sent to %s,%d\n", sd, text, port);
    schedule_tcp_pipe_start(sd);
  }
}

}  // namespace

// The sets must be initialised before the start functions add to them, and the pipes or slots must
// be in place before the loop runs. The slot and socket sets are needed for UDP only.
void dovex_client_run() {
  dovex_pipe_set_init(&dovex_pipe_set);
  if (dovex_global.udp_mode) {
    dovex_slot_set_init(&dovex_slot_set);
    dovex_usock_set_init();
    dovex_udp_client_start(dovex_global.hostname_list);
  } else {
    dovex_tcp_client_start(dovex_global.hostname_list);
  }
  dovex_run_loop();
}
