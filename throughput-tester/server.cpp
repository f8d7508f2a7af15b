// The server: TCP, UDP and UNIX listeners, accepted connections filtered
// through the TCP wrapper, the client's hello read through the loop within a
// deadline, pipes built from it, and the stop of everything on a signal.
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dovex.h"

namespace {

// Opens the listeners, then lets the event loop drive everything through callbacks. An accepted
// stream connection becomes a pending_hello, held in pending_set until its newline arrives, its
// deadline passes or the server is stopped. A good hello turns into an entry in dovex_pipe_set
// under the same descriptor number, and the pipe is then scheduled to start; a bad one is closed.
// The state here is plain globals with no locking, so the callbacks rely on running one at a time
// in the loop. The sets must be initialised before the loop runs, which dovex_server_run takes
// care of.
constexpr const char *MODULE = "server";
// On Linux sun_path holds 108 bytes, so 107 leaves room for the terminating NUL.
constexpr int UNIX_PATH_MAX_LEN = 107;
// The limit includes the newline: a hello whose newline is byte 1024 still fits, a longer one is
// refused.
constexpr int HELLO_BUFFER = 1024;
// Counted from the accept and not renewed by arriving bytes, so a client that trickles its hello
// is dropped too.
constexpr int HELLO_DEADLINE_SEC = 5;

oop_source *src() { return dovex_global.oop_src; }

// The sense is inverted because TCP_NODELAY switches Nagle off: nagle 0 gives 1, nagle 1 gives 0,
// and -1 passes through unchanged.
int nodelay_of(int nagle) { return nagle == -1 ? -1 : (nagle == 0 ? 1 : 0); }

// A connection whose hello is being read.
struct pending_hello {
  // Also the index of this record in pending_set.
  int sd;
  int family;
  dovex_sockaddr addr;
  socklen_t addr_len;
  char line[HELLO_BUFFER];
  // Bytes stored in line so far, kept between callbacks so that a hello may arrive in pieces.
  int len;
  // The exact time given to on_time. drop_pending passes it again to cancel the timer, so it must
  // not change in between.
  timeval deadline;
};
// Indexed by descriptor. Each record is allocated in on_tcp_connect and freed in drop_pending;
// break_all walks the set to close what is left at shutdown.
dovex_array pending_set{nullptr, 0};
// TCP and UNIX stream listeners alike, since both accept through on_tcp_connect and both have to
// pause when descriptors run out. Datagram sockets are not in it.
std::vector<int> stream_listeners;
bool listeners_paused = false;
timeval listeners_resume{0, 0};

void *on_tcp_connect(oop_source *, int sd, oop_event, void *);
void *on_hello_read(oop_source *, int sd, oop_event, void *user);
void *on_hello_deadline(oop_source *, timeval, void *user);

// Options that only IP sockets take are left out for UNIX peers.
int accepted_options(int sd, int family) {
  const dovex_global_t &g = dovex_global;
  if (family == AF_UNIX) {
    int rc = socket_set_linger(sd);
    return rc != 0 ? rc : socket_set_reuseaddr(sd);
  }
  return socket_set_common_options(g.verbose_stderr, sd, g.pmtu_mode, g.ttl, g.tos);
}

// Undoes pause_listeners. The flag is cleared so that another failed accept can pause again.
void *on_listeners_resume(oop_source *, timeval, void *) {
  listeners_paused = false;
  for (int lsd : stream_listeners) src()->on_fd(src(), lsd, OOP_READ, on_tcp_connect, nullptr);
  return OOP_CONTINUE;
}

// Out of descriptors: stop accepting for a second instead of spinning.
void pause_listeners() {
  // Several listeners may fail in the same round of the loop; without this test each failure would
  // add another resume timer.
  if (listeners_paused) return;
  listeners_paused = true;
  for (int lsd : stream_listeners) src()->cancel_fd(src(), lsd, OOP_READ);
  listeners_resume = dovex_now();
  listeners_resume.tv_sec += 1;
  src()->on_time(src(), listeners_resume, on_listeners_resume, nullptr);
}

// The one way out for a pending hello: it removes both callbacks, the set entry and the memory, so
// p is invalid afterwards. With close_it false the descriptor stays open and passes to the pipe.
void drop_pending(pending_hello *p, bool close_it) {
  // Cancelled before the close, because the system may hand the same descriptor number to the next
  // connection.
  src()->cancel_fd(src(), p->sd, OOP_READ);
  src()->cancel_time(src(), p->deadline, on_hello_deadline, p);
  dovex_array_del(&pending_set, p->sd);
  if (close_it) ::close(p->sd);
  std::free(p);
}

// Returns 0 once the pipe is in dovex_pipe_set, nonzero on refusal. It never closes sd; the caller
// does that on failure. The pipe is added as the last step, so no refusal has a pipe to undo.
int parse_greetings(int sd, int family, const dovex_sockaddr *addr, socklen_t addr_len, char *line, char *line_end) {
  const dovex_global_t &g = dovex_global;
  char password[100];
  dovex_greet_options o{};
  o.password_buf = password;
  o.password_buf_size = sizeof password;
  int rc = dovex_parse_greetings(&o, 1, line, line_end);
  if (rc != 0) return rc;
  // Shows the options as the client sent them, before the sweep limits are adjusted below; the
  // password is left out.
  std::fprintf(stderr,
               "%d: send=%d bit_rate=%lld pkt_rate=%d interval=%d duration=%d delay=%ld ka_send=%d ka_req=%d "
               "ka_tmout=%d ka_delay=%d seed=0x%08x verify_data=%d random_fill=%d fill_byte=0x%02x pause_duration=%d "
               "sock_ka=%d nagle=%d overhead=%d sweep_random=%d sweep_step=%d write_floor=%d write_ceil=%d "
               "p_minmax=%d\n",
               sd, o.server_send, static_cast<long long>(o.bit_rate), o.pkt_rate, o.stat_interval, o.test_duration,
               o.write_delay, o.server_ka_send, o.server_ka_req, o.server_ka_tmout, o.server_ka_delay, o.seed,
               o.verify_data, o.random_fill, static_cast<unsigned>(o.fill_byte), o.pause_duration, o.sock_ka, o.nagle,
               o.overhead, o.sweep_random, o.sweep_step, o.write_floor, o.write_ceil, o.partial_minmax);
  // Both calls may rewrite the floor and ceiling, so they run before the values are logged and
  // handed to the pipe.
  dovex_conf_write_sweep_auto(0, &o.write_floor, &o.write_ceil);
  dovex_conf_write_sweep_fit(0, &o.write_floor, &o.write_ceil);
  std::fprintf(stderr, "%d: sweep write: floor=%d ceil=%d\n", sd, o.write_floor, o.write_ceil);
  // Without a configured password this check is skipped. With one, a mismatch refuses the client
  // before its socket options are touched.
  if (g.password != nullptr && std::strcmp(g.password, password) != 0) {
    std::fprintf(stderr, "%d: client password does not match: refused\n", sd);
    return 1;
  }
  char who[32];
  std::snprintf(who, sizeof who, "%d", sd);
  if (dovex_greet_check(&o, who) != 0) return 1;
  if (dovex_socket_keepalive(g.verbose_stderr, sd, o.sock_ka) != 0) return 1;
  // The listener was set up with the server's own nagle setting; this applies the one the client
  // asked for to its connection.
  int trc = socket_set_nodelay_unless_unix(g.verbose_stderr, family, sd, nodelay_of(o.nagle));
  if (trc != 0) {
    std::fprintf(stderr, "%d: %s: %s: could not set tcp options: %d\n", sd, MODULE, "parse_greetings", trc);
    return 1;
  }
  dovex_pipe_set_add(&dovex_pipe_set, sd, addr, addr_len, &o);
  return 0;
}

// The hello has arrived whole: parse it and schedule the pipe.
void hello_complete(pending_hello *p) {
  // Copied because drop_pending frees p while the descriptor number is still needed.
  int sd = p->sd;
  // The caller has just stored a newline, so len is at least 1 and this is that byte. For "abc"
  // plus newline len is 4 and nl points at line[3]; overwriting it ends the string.
  char *nl = p->line + p->len - 1;
  *nl = '\0';
  int rc = parse_greetings(sd, p->family, &p->addr, p->addr_len, p->line, nl);
  if (rc != 0) {
    // The rejected line goes to the log, so it is first copied with the password hidden.
    char shown[HELLO_BUFFER];
    dovex_greet_hide_password(p->line, shown, sizeof shown);
    std::fprintf(stderr, "%d: bad client greetings: %d [%s]\n", sd, rc, shown);
    std::fprintf(stderr, "%d: %s: %s: could not parse client greetings\n", sd, MODULE, "on_tcp_connect");
    drop_pending(p, true);
    return;
  }
  // Must come before the pipe is scheduled: the cancel works on the descriptor number and would
  // otherwise also hit read interest registered for the pipe.
  drop_pending(p, false);
  schedule_tcp_pipe_start(sd);
}

// Reads until the newline, an empty socket or a failure. Once hello_complete or drop_pending has
// run, p is freed, so each of those paths returns at once.
void *on_hello_read(oop_source *, int sd, oop_event, void *user) {
  auto *p = static_cast<pending_hello *>(user);
  // One byte at a time: what follows the newline is the pipe's data.
  for (;;) {
    // Checked before the read, so the store below stays within line: at len 1023 one more byte
    // fits, at 1024 the client is dropped.
    if (p->len >= HELLO_BUFFER) {
      std::fprintf(stderr, "%d: %s: %s: could not parse client greetings\n", sd, MODULE, "on_tcp_connect");
      drop_pending(p, true);
      return OOP_CONTINUE;
    }
    char c;
    ssize_t n = ::read(sd, &c, 1);
    if (n == 1) {
      p->line[p->len++] = c;
      if (c == '\n') {
        hello_complete(p);
        return OOP_CONTINUE;
      }
      continue;
    }
    // Not a failure: the bytes so far stay in p, and the next read event continues at p->len.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return OOP_CONTINUE;
    // End of file gets this extra message, then shares the cleanup with real read errors.
    if (n == 0) std::fprintf(stderr, "%s: incoming connection lost\n", "read_greetings");
    std::fprintf(stderr, "%d: %s: %s: could not parse client greetings\n", sd, MODULE, "on_tcp_connect");
    drop_pending(p, true);
    return OOP_CONTINUE;
  }
}

void *on_hello_deadline(oop_source *, timeval, void *user) {
  auto *p = static_cast<pending_hello *>(user);
  std::fprintf(stderr, "%d: %s: %s: no client greetings within %d s\n", p->sd, MODULE, "read_greetings",
               HELLO_DEADLINE_SEC);
  drop_pending(p, true);
  return OOP_CONTINUE;
}

// Accepts one connection per event, for TCP and UNIX stream listeners. The pending record is made
// after all checks, so an early exit only has to close sd. Refusing one client returns
// OOP_CONTINUE and leaves the server running.
void *on_tcp_connect(oop_source *, int lsd, oop_event, void *) {
  const dovex_global_t &g = dovex_global;
  dovex_sockaddr addr{};
  socklen_t len = sizeof addr;
  int sd = ::accept(lsd, &addr.sa, &len);
  if (sd < 0) {
    // Saved at once, since the logging below may change errno.
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return OOP_CONTINUE;
    std::fprintf(stderr, "%s: %s: could not accept connection: errno=%d: %s\n", MODULE, "on_tcp_connect", e,
                 std::strerror(e));
    // These errors mean a shortage that an immediate retry would meet again; other errors are just
    // logged.
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) pause_listeners();
    return OOP_CONTINUE;
  }
  char text[500];
  dovex_sock_dump_addr(text, sizeof text, &addr, len);
  int family = addr.sa.sa_family;
  // An unbound UNIX client may come back with an address no longer than the family field, so a
  // short length counts as UNIX as well.
  if (family == AF_UNIX || len <= sizeof(sa_family_t)) {
    family = AF_UNIX;
    // The name need not end in a NUL, so the search is bounded by the returned length. With a
    // 2-byte offset, "/tmp/a" and its NUL give len 9, a bound of 7 and path_len 6; an unnamed peer
    // with len 2 gives 0.
    int path_len = len > offsetof(sockaddr_un, sun_path) ? static_cast<int>(strnlen(addr.un.sun_path, len - offsetof(sockaddr_un, sun_path))) : 0;
    std::fprintf(stderr, "%d: UNIX incoming: path=%s (sockaddr_len=%d path_len=%d)\n", sd, path_len > 0 ? text : "",
                 static_cast<int>(len), path_len);
  } else {
    std::fprintf(stderr, "%d: TCP incoming: %s,%d\n", sd, text, dovex_sock_get_port(&addr));
  }
  // An fd_set has no room for descriptors from FD_SETSIZE up, so this must precede any
  // registration with the loop.
  if (!dovex_fd_usable(sd)) {
    std::fprintf(stderr, "%d: %s: %s: descriptor beyond the event loop's limit (%d): closed\n", sd, MODULE,
                 "on_tcp_connect", FD_SETSIZE);
    ::close(sd);
    return OOP_CONTINUE;
  }
  // A result of 0 means denied; with no wrapper library configured the check is skipped.
  if (g.tcpwrap_lib != nullptr && dovex_hosts_ctl(g.tcpwrap_lib, g.prog_name, text) == 0) {
    std::fprintf(stderr, "%d: %s: %s: TCP wrapper denied access from client=[%s] to service=[%s]\n", sd, MODULE,
                 "on_tcp_connect", text, g.prog_name);
    ::close(sd);
    return OOP_CONTINUE;
  }
  int rc = accepted_options(sd, family);
  if (rc != 0) {
    std::fprintf(stderr, "%d: %s: %s: could not set socket options: %d\n", sd, MODULE, "on_tcp_connect", rc);
    ::close(sd);
    return OOP_CONTINUE;
  }
  // on_hello_read loops until read reports EAGAIN; on a blocking socket it would stall the whole
  // server waiting for one client.
  if (dovex_socket_nonblock(sd) != 0) {
    std::fprintf(stderr, "%d: %s: %s: could not set non-blocking socket mode\n", sd, MODULE, "on_tcp_connect");
    ::close(sd);
    return OOP_CONTINUE;
  }
  // Zeroed memory starts len at 0. It comes from calloc, so drop_pending releases it with free.
  auto *p = static_cast<pending_hello *>(std::calloc(1, sizeof(pending_hello)));
  if (p == nullptr) {
    ::close(sd);
    return OOP_CONTINUE;
  }
  p->sd = sd;
  p->family = family;
  p->addr = addr;
  p->addr_len = len;
  p->deadline = dovex_now();
  p->deadline.tv_sec += HELLO_DEADLINE_SEC;
  dovex_array_add(&pending_set, sd, p);
  src()->on_fd(src(), sd, OOP_READ, on_hello_read, p);
  src()->on_time(src(), p->deadline, on_hello_deadline, p);
  return OOP_CONTINUE;
}

// Opens a listener for each resolved address of an enabled family and returns how many it opened,
// 0 if the name does not resolve.
int spawn_tcp_listener(const char *host, const char *port, bool v6only) {
  const dovex_global_t &g = dovex_global;
  addrinfo *res =
      dovex_resolve("spawn_tcp_listener", host, port, AI_PASSIVE | AI_CANONNAME, SOCK_STREAM, IPPROTO_TCP);
  if (res == nullptr) return 0;
  int count = 0;
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6 && g.no_inet6) continue;
    if (ai->ai_family == AF_INET && g.no_inet) continue;
    dovex_sockaddr a{};
    std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
    char text[500];
    dovex_sock_dump_addr(text, sizeof text, &a, ai->ai_addrlen);
    int sd = dovex_create_listener_socket(g.verbose_stderr, &a, ai->ai_addrlen, ai->ai_family, ai->ai_socktype,
                                          ai->ai_protocol, g.listen_backlog, g.pmtu_mode, g.ttl, g.win_recv,
                                          g.win_send, nodelay_of(g.nagle), g.tos, v6only);
    if (sd >= 0 && !dovex_fd_usable(sd)) {
      ::close(sd);
      // Sends an unusable descriptor down the same failure path as a socket that could not be
      // created.
      sd = -2;
    }
    if (sd < 0) {
      std::fprintf(stderr, "%s %s: TCP listener socket failed for %s,%d: %d\n", MODULE, "spawn_tcp_listener", text,
                   dovex_sock_get_port(&a), sd);
      // The first failure ends the walk, but listeners already opened stay registered and counted,
      // and the address list is still freed.
      break;
    }
    src()->on_fd(src(), sd, OOP_READ, on_tcp_connect, nullptr);
    stream_listeners.push_back(sd);
    ++count;
    std::fprintf(stderr, "%d: TCP socket listening on %s,%d\n", sd, text, dovex_sock_get_port(&a));
  }
  freeaddrinfo(res);
  return count;
}

// Returns 1 or 0 so that spawn_path_listeners can add up the results. Its connections go through
// the same on_tcp_connect as TCP ones.
int spawn_unix_listener(const char *path) {
  const dovex_global_t &g = dovex_global;
  int len = static_cast<int>(std::strlen(path));
  if (len > UNIX_PATH_MAX_LEN) {
    std::fprintf(stderr, "%s %s: unix socket path overly long: len=%d > max=%d\n", MODULE, "spawn_unix_listener", len,
                 UNIX_PATH_MAX_LEN);
    return 0;
  }
  dovex_sockaddr a{};
  socklen_t alen = dovex_sock_unix_addr(&a, path);
  int sd = dovex_create_listener_socket(g.verbose_stderr, &a, alen, AF_UNIX, SOCK_STREAM, 0, g.listen_backlog,
                                        g.pmtu_mode, g.ttl, g.win_recv, g.win_send, nodelay_of(g.nagle), g.tos);
  if (sd >= 0 && !dovex_fd_usable(sd)) {
    ::close(sd);
    sd = -2;
  }
  if (sd < 0) {
    std::fprintf(stderr, "%s %s: UNIX stream listener socket failed for path=%s\n", MODULE, "spawn_unix_listener",
                 path);
    return 0;
  }
  src()->on_fd(src(), sd, OOP_READ, on_tcp_connect, nullptr);
  stream_listeners.push_back(sd);
  std::fprintf(stderr, "%d: UNIX stream socket listening on path=%s\n", sd, path);
  return 1;
}

// Each address gets both a TCP and a UDP listener, added to the caller's counters; join matters to
// the UDP side alone. An entry that cannot be parsed is logged and skipped.
void dovex_spawn_listeners_from_list(const char *list, int *udp_count, int *tcp_count, int join) {
  const dovex_global_t &g = dovex_global;
  int n = addr_list_size(list);
  for (int i = 0; i < n; ++i) {
    char word[100];
    if (addr_list_get(list, i, word, sizeof word) != 0) {
      std::fprintf(stderr, "%s: failure parsing address %d/%d from list: %s\n", g.prog_name, i, n, list);
      continue;
    }
    char *port = nullptr;
    // An entry without a usable port falls back to the server's default port.
    if (dovex_addr_split_port(word, sizeof word, &port) != 0) port = const_cast<char *>(g.portname);
    *tcp_count += spawn_tcp_listener(word, port, false);
    *udp_count += dovex_udp_listener(word, port, join);
  }
}

// Shared by stream and datagram paths; spawn returns the number of listeners it opened for one
// path.
int spawn_path_listeners(const char *list, int (*spawn)(const char *)) {
  int n = addr_list_size(list), count = 0;
  for (int i = 0; i < n; ++i) {
    char word[500];
    if (addr_list_get(list, i, word, sizeof word) != 0) {
      std::fprintf(stderr, "%s: failure parsing address %d/%d from list: %s\n", dovex_global.prog_name, i, n, list);
      continue;
    }
    count += spawn(word);
  }
  return count;
}

// Stops pipes, then UDP slots, then clients still sending their hello. One timestamp serves all
// the final reports.
void break_all() {
  timeval now = dovex_now();
  for (int sd = 0; sd < dovex_pipe_set.capacity; ++sd) {
    auto *pipe = static_cast<dovex_pipe *>(dovex_array_get(&dovex_pipe_set, sd));
    if (pipe == nullptr) continue;
    // A session that has run its full duration gets no broken report. The report comes before the
    // kill because it reads the pipe.
    if (!pipe->session.duration_done) report_broken_pipe_stat_at(stdout, pipe, now);
    tcp_pipe_kill(sd);
  }
  for (int i = 0; i < dovex_slot_set.capacity; ++i) {
    dovex_slot *slot = dovex_slot_set_search(&dovex_slot_set, i);
    if (slot == nullptr) continue;
    if (!slot->session.duration_done) report_broken_slot_stat_at(stdout, slot, now);
    dovex_udp_slot_stop(slot);
  }
  for (int sd = 0; sd < pending_set.capacity; ++sd) {
    auto *p = static_cast<pending_hello *>(dovex_array_search(&pending_set, sd));
    if (p != nullptr) drop_pending(p, true);
  }
}

// OOP_HALT makes dovex_run_loop return, so dovex_server_run can finish; on_sigterm differs only in
// its log text.
void *on_sigint(oop_source *, int, void *) {
  std::fprintf(stderr, "%s %s: interrupted by user\n", MODULE, "on_sigint");
  break_all();
  return OOP_HALT;
}

void *on_sigterm(oop_source *, int, void *) {
  std::fprintf(stderr, "%s %s: interrupted by user\n", MODULE, "on_sigterm");
  break_all();
  return OOP_HALT;
}

}  // namespace

void dovex_server_run() {
  const dovex_global_t &g = dovex_global;
  dovex_pipe_set_init(&dovex_pipe_set);
  dovex_slot_set_init(&dovex_slot_set);
  dovex_usock_set_init();
  dovex_array_init(&pending_set);
  int tcp = 0, udp = 0, unix_count = 0;
  if (g.bind_list != nullptr) dovex_spawn_listeners_from_list(g.bind_list, &udp, &tcp, 0);
  if (g.join_list != nullptr) dovex_spawn_listeners_from_list(g.join_list, &udp, &tcp, 1);
  if (g.unix_stream_path_list != nullptr) unix_count += spawn_path_listeners(g.unix_stream_path_list, spawn_unix_listener);
  if (g.unix_dgram_path_list != nullptr)
    unix_count += spawn_path_listeners(g.unix_dgram_path_list, dovex_unix_dgram_listener);
  // The wildcard listeners are a default, used when no address or path list at all was given.
  if (g.bind_list == nullptr && g.join_list == nullptr && g.unix_stream_path_list == nullptr &&
      g.unix_dgram_path_list == nullptr) {
    if (!g.no_inet6) tcp += spawn_tcp_listener("::", g.portname, true);
    tcp += spawn_tcp_listener("0.0.0.0", g.portname, false);
    if (!g.no_inet6) udp += dovex_udp_listener("::", g.portname, 0, true);
    udp += dovex_udp_listener("0.0.0.0", g.portname, 0);
  }
  // Signal handlers are installed only if something is listening; the same flag guards their
  // removal after the loop.
  bool any = tcp + udp + unix_count > 0;
  if (any) {
    src()->on_signal(src(), SIGINT, on_sigint, nullptr);
    src()->on_signal(src(), SIGTERM, on_sigterm, nullptr);
    std::fprintf(stderr, "%s: server ready\n", g.prog_name);
  }
  dovex_run_loop();
  if (any) {
    src()->cancel_signal(src(), SIGINT, on_sigint, nullptr);
    src()->cancel_signal(src(), SIGTERM, on_sigterm, nullptr);
  }
}
