// The server side of UDP mode: listeners on UDP and UNIX datagram sockets,
// the receive path (greetings make slots, other datagrams are counted for
// their slot), and the slots' writers, timers and kill.
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dovex.h"

namespace {

// Runs UDP tests as event-loop callbacks, with slots sharing the socket of the listener they
// arrived on. A listener function opens a socket and registers on_udp_segment, which passes
// datagrams to dovex_udp_server_datagram. A greeting that passes the checks becomes a slot in
// dovex_slot_set, is answered, and gets a start timer; another datagram counts only if it matches
// an existing slot by index and address. The start timer arms the session timers, while the data
// writer also needs the peer to have been heard. A slot ends in dovex_udp_server_slot_kill, which
// must withdraw its callbacks before removing it.
constexpr const char *SOURCE = "udp_server.cpp";
// On Linux sun_path holds 108 bytes, so 107 characters leave room for the terminating NUL.
constexpr int UNIX_PATH_MAX_LEN = 107;
// Slot indexes travel in 16-bit header fields. Local indexes 0 to 65534 are handed out; 65535
// would still fit the field but is refused.
constexpr int SLOT_INDEX_LIMIT = 0xFFFF;
// A greeting is answered at once, and its repeats at most this often.
constexpr long long GREET_ANSWER_USEC = 500000;
// Upper bound on datagrams received or sent in one callback, so that a busy socket returns to the
// event loop and other sockets and timers get their turn.
constexpr int BATCH = 16;

oop_source *src() { return dovex_global.oop_src; }

// Declared ahead because the helpers below register these callbacks, and the callbacks in turn
// call the helpers.
void *on_udp_segment(oop_source *, int sd, oop_event, void *);
void *on_udp_write(oop_source *, int sd, oop_event, void *);
void *on_udp_rate_delay(oop_source *, timeval, void *user);
void *on_udp_keepalive_time(oop_source *, timeval, void *user);
void *on_udp_keepalive_require(oop_source *, timeval, void *user);
void *on_udp_interval(oop_source *, timeval, void *user);
void *on_udp_duration(oop_source *, timeval, void *user);
void *on_udp_slot_start_time(oop_source *, timeval, void *user);

// Signed distance from a to b. The microsecond part may be negative and is made up by the seconds:
// from 10.9 s to 11.3 s gives 1000000 + (300000 - 900000) = 400000. Widening before the
// multiplication keeps long spans from overflowing an int.
long long usec_between(const timeval &a, const timeval &b) {
  return (static_cast<long long>(b.tv_sec) - a.tv_sec) * 1000000 + (b.tv_usec - a.tv_usec);
}

// Ends a slot after a failure, with a broken-slot report unless its duration is already marked
// done. The slot is gone on return, so callers must not touch it again.
void broken(dovex_slot *slot) {
  if (!slot->session.duration_done) report_broken_slot_stat(stdout, slot);
  dovex_udp_server_slot_kill(slot);
}

// One bare header to the slot's peer: it tells a client this slot's index.
void answer_greeting(dovex_slot *slot) {
  unsigned char buf[UDP_HEADER_LEN];
  // Stamped before the send, so a failed answer also counts against the repeat limit in
  // greeting().
  slot->tv_greet_answer = dovex_now();
  ssize_t n = dovex_slot_buf_sendto(slot, buf, UDP_HEADER_LEN, DOVEX_UDP_TYPE_KEEPALIVE);
  if (n == UDP_HEADER_LEN) dovex_usock_write_good_full(slot->udp_sd);
  else if (n > 0) dovex_usock_write_good_partial(slot->udp_sd);
  else
    dovex_usock_write_error(slot->udp_sd, slot->index_local, slot->index_remote, errno,
                            dovex_global.soft_error_verbose);
}

void start_writer(dovex_slot *slot) {
  dovex_slot_start_writer(slot, on_udp_write, on_udp_rate_delay, on_udp_keepalive_time);
}

// Start and first peer datagram may come in either order. If the peer was heard during the pause,
// the writer starts here; otherwise writer_deferred is set and dovex_udp_server_datagram starts it
// later. Exactly one of the two places does so.
void udp_slot_start(dovex_slot *slot) {
  // The writer waits until the peer has sent something other than a
  // greeting: a forged greeting never makes this server send data.
  if (slot->peer_heard) start_writer(slot);
  else slot->writer_deferred = 1;
  // The timers start even when the writer is deferred, so the duration also runs out for a peer
  // that stays silent.
  dovex_slot_start_timers(slot, on_udp_duration, on_udp_interval, on_udp_keepalive_require);
}

// The slot already exists and can receive during the pause. A pause of 0 still goes through the
// event loop, so the start never runs inside greeting().
void schedule_udp_slot_start(dovex_slot *slot) {
  timeval at = dovex_now();
  at.tv_sec += slot->session.pause_duration;
  slot->session.tv_start = at;  // the key of the start timer until it fires
  src()->on_time(src(), at, on_udp_slot_start_time, slot);
}

void *on_udp_slot_start_time(oop_source *, timeval, void *user) {
  udp_slot_start(static_cast<dovex_slot *>(user));
  return OOP_CONTINUE;
}

// Returns 0 when the greeting is accepted, 1 when it is refused here, or the nonzero code of the
// option parser or final check. The caller's password buffer must hold at least 100 bytes, the
// size passed to the parser, and must outlive the use of o's pointer to it.
int parse_greetings(int sd, const dovex_udp_hdr &h, const unsigned char *text, int text_len,
                    const dovex_sockaddr *from, socklen_t from_len, dovex_greet_options *o, char *password) {
  const dovex_global_t &g = dovex_global;
  // The caller's header check guarantees text_len >= 0. A bare 18-byte greeting gives text_len 0,
  // so no newline is found and the message reports 0 + 18 bytes.
  const void *nl = std::memchr(text, '\n', static_cast<size_t>(text_len));
  if (nl == nullptr) {
    std::fprintf(stderr, "%d: %d-%d: %s: %s: UDP read size (%d) too small for greeting.\n", sd, h.dst_slot,
                 h.src_slot, SOURCE, "parse_greetings", text_len + UDP_HEADER_LEN);
    return 1;
  }
  // The receive buffer is not NUL-terminated and is reused, so the parser works on a private copy
  // that ends before the newline. Bytes after the newline are ignored.
  std::string line(reinterpret_cast<const char *>(text),
                   static_cast<size_t>(static_cast<const unsigned char *>(nl) - text));
  *o = dovex_greet_options{};
  // Must follow the reset of *o above, which would otherwise wipe these two fields.
  o->password_buf = password;
  o->password_buf_size = 100;
  int rc = dovex_parse_greetings(o, 0, line.data(), line.data() + line.size());
  if (rc != 0) return rc;
  char addr_text[500];
  dovex_sock_dump_addr(addr_text, sizeof addr_text, from, from_len);
  std::fprintf(stderr,
               "%d %d-%d: UDP from (%s,%d): send=%d bps=%lld pps=%d interval=%d duration=%d delay=%ld ka_send=%d "
               "ka_req=%d ka_tmout=%d ka_delay=%d seed=0x%08x verify_data=%d random_fill=%d fill_byte=0x%02x "
               "pause_duration=%d sock_ka=%d overhead=%d sweep_random=%d sweep_step=%d write_floor=%d write_ceil=%d "
               "p_minmax=%d\n",
               sd, h.dst_slot, h.src_slot, addr_text, dovex_sock_get_port(from), o->server_send,
               static_cast<long long>(o->bit_rate), o->pkt_rate, o->stat_interval, o->test_duration, o->write_delay,
               o->server_ka_send, o->server_ka_req, o->server_ka_tmout, o->server_ka_delay, o->seed, o->verify_data,
               o->random_fill, static_cast<unsigned>(o->fill_byte), o->pause_duration, o->sock_ka, o->overhead,
               o->sweep_random, o->sweep_step, o->write_floor, o->write_ceil, o->partial_minmax);
  // The log line above shows the floor and ceiling as parsed; these two calls may change them, and
  // the line below logs the values the slot will use.
  dovex_conf_write_sweep_auto(1, &o->write_floor, &o->write_ceil);
  dovex_conf_write_sweep_fit(1, &o->write_floor, &o->write_ceil);
  std::fprintf(stderr, "%d %d-%d: sweep write: floor=%d ceil=%d\n", sd, h.dst_slot, h.src_slot, o->write_floor,
               o->write_ceil);
  // Applies only when a wrapper library is loaded; a result of 0 means denied. It matches on the
  // numeric text in addr_text, which is why the address is formatted first.
  if (g.tcpwrap_lib != nullptr && dovex_hosts_ctl(g.tcpwrap_lib, g.prog_name, addr_text) == 0) {
    std::fprintf(stderr, "%d: %d-%d: %s: %s: TCP wrapper denied access from client=[%s] to service=[%s]\n", sd,
                 h.dst_slot, h.src_slot, SOURCE, "parse_greetings", addr_text, g.prog_name);
    return 1;
  }
  if (g.password != nullptr && std::strcmp(g.password, password) != 0) {
    std::fprintf(stderr, "%d: client password does not match: refused\n", sd);
    return 1;
  }
  // Label for the messages of the final check, such as "5 0-3" for socket 5, destination slot 0
  // and source slot 3.
  char who[64];
  std::snprintf(who, sizeof who, "%d %d-%d", sd, h.dst_slot, h.src_slot);
  return dovex_greet_check(o, who);
}

// Handles repeats before parsing, so a repeated greeting cannot change the options of a running
// slot or claim a second one. A slot is added only after the checks have passed, so a refused
// greeting leaves no state behind.
void greeting(int sd, const dovex_udp_hdr &h, const unsigned char *buf, int len, const dovex_sockaddr *from,
              socklen_t from_len) {
  if (h.seq != 0) {
    std::fprintf(stderr, "%d %d-%d: warn: ignoring invalid UDP hello header sequence: %llu\n", sd, h.dst_slot,
                 h.src_slot, static_cast<unsigned long long>(h.seq));
    return;
  }
  if (dovex_slot_remote_exists(&dovex_slot_set, h.src_slot, from, from_len)) {
    std::fprintf(stderr, "%d %d-%d: normal behavior: ignoring existing remote src_slot/addr pair\n", sd, h.dst_slot,
                 h.src_slot);
    dovex_slot *slot = dovex_slot_find_by_addr(&dovex_slot_set, from, from_len);
    // With a last answer at 10.0 s, a repeat at 10.3 s stays unanswered and one at 10.5 s is
    // answered again. This lets a client whose answer was lost recover without each repeat causing
    // a datagram.
    if (slot != nullptr && usec_between(slot->tv_greet_answer, dovex_now()) >= GREET_ANSWER_USEC)
      answer_greeting(slot);
    return;
  }
  dovex_greet_options o;
  char password[100];
  int rc = parse_greetings(sd, h, buf + UDP_HEADER_LEN, len - UDP_HEADER_LEN, from, from_len, &o, password);
  if (rc != 0) {
    std::fprintf(stderr, "%d %d-%d: recvfrom: bad greetings: %d\n", sd, h.dst_slot, h.src_slot, rc);
    return;
  }
  int local = dovex_slot_find_free(&dovex_slot_set);
  if (local >= SLOT_INDEX_LIMIT) {
    std::fprintf(stderr, "%d %d-%d: recvfrom: no free slot (%d in use): greeting refused\n", sd, h.dst_slot,
                 h.src_slot, SLOT_INDEX_LIMIT);
    return;
  }
  dovex_socket_keepalive(dovex_global.verbose_stderr, sd, o.sock_ka);
  // The slot must exist before the answer, which carries its index, and before the timer, which
  // holds a pointer to it.
  dovex_slot *slot = dovex_slot_set_add(&dovex_slot_set, sd, local, h.src_slot, from, from_len, &o);
  answer_greeting(slot);
  schedule_udp_slot_start(slot);
}

// Gives the shared keepalive writer the send function it takes as an argument.
ssize_t send_to_peer(dovex_slot *slot, unsigned char *buf, int size, int type) {
  return dovex_slot_buf_sendto(slot, buf, size, type);
}

// The errors of both data writers; true when the slot has ended.
bool write_failed(dovex_slot *slot, int err, bool rate, bool first) {
  int sd = slot->udp_sd;
  // Temporary errors leave the slot and its writer in place for a later try. They are logged only
  // when the first send of a callback fails: if three datagrams went out and the fourth gives
  // EAGAIN, the socket buffer is merely full.
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
    if (first) dovex_usock_write_error(sd, slot->index_local, slot->index_remote, err, dovex_global.soft_error_verbose);
    return false;
  }
  if (err == EPIPE) std::fprintf(stderr, "%s: EPIPE on UDP socket %d\n", rate ? "rate_write" : "write", sd);
  else if (rate) std::fprintf(stderr, "rate_write: UDP socket: sd=%d: errno=%d: %s\n", sd, err, std::strerror(err));
  else std::fprintf(stderr, "write: UDP socket: sd=%d errno=%d: %s\n", sd, err, std::strerror(err));
  std::fprintf(stderr, "%s: connection lost on UDP socket %d\n", rate ? "rate_write" : "write", sd);
  // Frees the caller from cleanup, but the slot must not be read after a true result.
  broken(slot);
  return true;
}

// Sends until the batch is used up or a send fails, taking a new size from the sweep for each
// datagram.
void udp_write_full(dovex_slot *slot) {
  unsigned char *buf = dovex_udp_write_buffer();
  for (int i = 0; i < BATCH; ++i) {
    int size = dovex_write_sweep(&slot->session);
    ssize_t n = dovex_slot_buf_sendto(slot, buf, size, DOVEX_UDP_TYPE_DATA);
    if (n < 0) {
      --slot->seq_send;  // not sent: the next datagram carries this number
      // Comes after the sequence number is put back, because this call may remove the slot. The
      // return that follows is needed for the same reason.
      write_failed(slot, errno, false, i == 0);
      return;
    }
    dovex_slot_count_write(slot, n, size);
  }
}

// Sends one datagram per call, so the rate accounting runs after each one. It gets
// on_udp_rate_delay as the timer callback for pausing the writer.
void udp_write_rate(dovex_slot *slot) {
  int size = dovex_slot_rate_size(slot);
  ssize_t n = dovex_slot_buf_sendto(slot, dovex_udp_write_buffer(), size, DOVEX_UDP_TYPE_DATA);
  if (n < 0) {
    --slot->seq_send;
    write_failed(slot, errno, true, true);
    return;
  }
  dovex_slot_rate_sent(slot, n, size, on_udp_rate_delay);
}

void *on_udp_write(oop_source *, int sd, oop_event, void *) {
  // The event names only the socket, which many slots may share, so the slot whose turn it is gets
  // picked here. The code relies on the socket having a waiting writer whenever this callback
  // runs.
  dovex_slot *slot = dovex_slot_find_next_writer(&dovex_slot_set, sd);
  dovex_session &s = slot->session;
  // Data wins when both flags are set. A keepalive goes out only with must_send 0 and
  // keepalive_must_send set; with neither flag set the data path is taken.
  if (s.must_send || !s.keepalive_must_send) {
    if (dovex_session_rate_limited(&s)) udp_write_rate(slot);
    else udp_write_full(slot);
  } else {
    dovex_udp_write_keepalive(slot, send_to_peer, on_udp_keepalive_time, dovex_udp_server_slot_kill);
  }
  return OOP_CONTINUE;
}

void *on_udp_rate_delay(oop_source *, timeval, void *user) {
  dovex_slot_rate_refill(static_cast<dovex_slot *>(user), on_udp_write);
  return OOP_CONTINUE;
}

void *on_udp_keepalive_time(oop_source *, timeval, void *user) {
  dovex_slot_keepalive_next(static_cast<dovex_slot *>(user), on_udp_write);
  return OOP_CONTINUE;
}

void *on_udp_keepalive_require(oop_source *, timeval, void *user) {
  auto *slot = static_cast<dovex_slot *>(user);
  // While the peer has been heard, the helper is handed this same callback so the check can go on;
  // otherwise the slot is reported and removed.
  if (!dovex_slot_keepalive_heard(slot, on_udp_keepalive_require)) broken(slot);
  return OOP_CONTINUE;
}

void *on_udp_interval(oop_source *, timeval now, void *user) {
  dovex_slot_interval_next(static_cast<dovex_slot *>(user), now, on_udp_interval);
  return OOP_CONTINUE;
}

void *on_udp_duration(oop_source *, timeval now, void *user) {
  auto *slot = static_cast<dovex_slot *>(user);
  // The report reads the slot, so it has to come before the kill.
  dovex_slot_duration_report(slot, now);
  dovex_udp_server_slot_kill(slot);
  return OOP_CONTINUE;
}

void *on_udp_segment(oop_source *, int sd, oop_event, void *) {
  const dovex_global_t &g = dovex_global;
  // Exactly udp_read_size bytes: a greeting's text is sought only in what
  // was received.
  static std::string rbuf;
  // Resized only when too small, and shared by the listeners. The pointer below must be taken
  // after this, since assign may move the storage, and the contents last only until the next
  // receive.
  if (rbuf.size() < static_cast<size_t>(g.udp_read_size)) rbuf.assign(static_cast<size_t>(g.udp_read_size), '\0');
  auto *buf = reinterpret_cast<unsigned char *>(rbuf.data());
  for (int i = 0; i < BATCH; ++i) {
    // Address and length are reset for each datagram: recvfrom overwrites the length, and the
    // zeroed bytes matter because peer addresses are later compared with memcmp.
    dovex_sockaddr from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(sd, buf, static_cast<size_t>(g.udp_read_size), 0, &from.sa, &from_len);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        // On a later pass this error only means that the queue has been drained, so it is logged
        // just for the first.
        if (i == 0) dovex_usock_read_error(sd, e, g.soft_error_verbose);
        return OOP_CONTINUE;
      }
      // These end the batch but keep the listener; other errors below end the whole process with
      // status 1.
      if (e == ECONNREFUSED || e == EINTR) {
        dovex_usock_read_error(sd, e, g.soft_error_verbose);
        return OOP_CONTINUE;
      }
      std::fprintf(stderr, "%d: recvfrom: unexpected failure: errno=%d: %s\n", sd, e, std::strerror(e));
      std::exit(1);
    }
    if (from_len <= sizeof(sa_family_t) || from.sa.sa_family == AF_UNSPEC) {
      // An unbound UNIX datagram sender has no address, so the socket's own address is used in its
      // place. The length is set back first because getsockname reads it as the buffer size.
      from_len = sizeof from;
      if (::getsockname(sd, &from.sa, &from_len) != 0) {
        int e = errno;
        std::fprintf(stderr, "%d: getsockname: errno=%d: %s\n", sd, e, std::strerror(e));
        continue;
      }
    }
    dovex_usock_read_good(sd);
    dovex_udp_server_datagram(sd, buf, static_cast<int>(n), &from, from_len);
  }
  return OOP_CONTINUE;
}

}  // namespace

// Drops a datagram at the first check it fails, without changing any slot. Greetings branch off
// before the lookup because they have no slot yet.
void dovex_udp_server_datagram(int sd, unsigned char *buf, int len, const dovex_sockaddr *from,
                               socklen_t from_len) {
  const dovex_global_t &g = dovex_global;
  dovex_udp_hdr h;
  if (dovex_udp_hdr_parse(&h, buf, static_cast<size_t>(len)) != 0) {
    std::fprintf(stderr, "%d: recvfrom: could not parse header from UDP segment: %d/%d bytes\n", sd, len,
                 g.udp_read_size);
    return;
  }
  if (h.version != 1) {
    std::fprintf(stderr, "%d: recvfrom: ignoring unknown UDP header version: %d\n", sd, h.version);
    return;
  }
  if (h.type == DOVEX_UDP_TYPE_HELLO) {
    greeting(sd, h, buf, len, from, from_len);
    return;
  }
  dovex_slot *slot = dovex_slot_set_search(&dovex_slot_set, h.dst_slot);
  // Falls back to the address when no slot has the given index. A slot found this way must still
  // pass the remote index and address checks below.
  if (slot == nullptr) slot = dovex_slot_find_by_addr(&dovex_slot_set, from, from_len);
  if (slot == nullptr) {
    if (g.debug_error_verbose) std::fprintf(stderr, "%d: recvfrom: unknown local slot: %d\n", sd, h.dst_slot);
    return;
  }
  if (slot->index_remote != h.src_slot) {
    if (g.debug_error_verbose)
      std::fprintf(stderr, "%d %d: recvfrom: remote index mismatch: expected=%d got=%d\n", sd, h.dst_slot,
                   slot->index_remote, h.src_slot);
    return;
  }
  // Checked before memcmp, so that both addresses have from_len meaningful bytes.
  if (slot->session.remote_len != from_len) {
    std::fprintf(stderr, "%d %d-%d: recvfrom: bad address length: expected=%d got=%d\n", sd, slot->index_local,
                 slot->index_remote, static_cast<int>(slot->session.remote_len), static_cast<int>(from_len));
    return;
  }
  if (std::memcmp(&slot->session.remote, from, from_len) != 0) {
    std::fprintf(stderr, "%d %d-%d: recvfrom: address mismatch\n", sd, slot->index_local, slot->index_remote);
    return;
  }
  dovex_session &s = slot->session;
  // Each accepted datagram counts as a sign of life, data included, so a peer that streams data
  // needs no separate keepalives for this count.
  ++s.keepalives_recv;
  if (h.type == DOVEX_UDP_TYPE_DATA) dovex_slot_seq_update(slot, h.seq);
  // Counts header and configured overhead too: 1000 received bytes with an overhead of 28 add
  // 1028.
  dovex_session_read_add(&s, len + s.overhead);
  udp_check_packet_data(sd, &h, &s, buf, UDP_HEADER_LEN, len);
  // Runs for the first accepted datagram only. If the start timer has not fired yet,
  // writer_deferred is still 0 and udp_slot_start will start the writer itself.
  if (!slot->peer_heard) {
    slot->peer_heard = 1;
    if (slot->writer_deferred) {
      slot->writer_deferred = 0;
      start_writer(slot);
    }
  }
}

// The event loop finds a timer by its time, callback and slot pointer, so the times stored in the
// session must still be those used at registration. Cancelling covers the start timer as well,
// since a slot can be killed during its pause.
void dovex_udp_server_slot_kill(dovex_slot *slot) {
  dovex_session &s = slot->session;
  src()->cancel_time(src(), s.tv_start, on_udp_slot_start_time, slot);
  src()->cancel_time(src(), s.tv_duration, on_udp_duration, slot);
  src()->cancel_time(src(), s.tv_interval, on_udp_interval, slot);
  dovex_slot_drop_write(slot);
  src()->cancel_time(src(), s.tv_send_rate, on_udp_rate_delay, slot);
  src()->cancel_time(src(), s.tv_keepalive_send_next, on_udp_keepalive_time, slot);
  if (s.keepalive_require) src()->cancel_time(src(), s.tv_keepalive_require, on_udp_keepalive_require, slot);
  dovex_socket_dump_options(dovex_global.verbose_stderr, stderr, slot->udp_sd);
  // Comes last, as the steps above read the slot. The socket stays open because it belongs to the
  // listener and may serve other slots.
  dovex_slot_set_del(&dovex_slot_set, slot->index_local);
}

void dovex_udp_slot_stop(dovex_slot *slot) { dovex_udp_server_slot_kill(slot); }

// Returns the number of sockets opened, 0 if the name does not resolve. The first socket failure
// stops the loop but keeps earlier listeners: if the second of three addresses fails, the result
// is 1.
int dovex_udp_listener(const char *host, const char *service, int join, bool v6only) {
  const dovex_global_t &g = dovex_global;
  addrinfo *res =
      dovex_resolve("dovex_udp_listener", host, service, AI_PASSIVE | AI_CANONNAME, SOCK_DGRAM, IPPROTO_UDP);
  if (res == nullptr) return 0;
  int count = 0;
  for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6 && g.no_inet6) continue;
    if (ai->ai_family == AF_INET && g.no_inet) continue;
    dovex_sockaddr a{};
    std::memcpy(&a, ai->ai_addr, ai->ai_addrlen);
    char text[500];
    dovex_sock_dump_addr(text, sizeof text, &a, ai->ai_addrlen);
    int sd = dovex_create_socket(g.verbose_stderr, &a, ai->ai_addrlen, ai->ai_family, ai->ai_socktype,
                                 ai->ai_protocol, g.pmtu_mode, g.ttl, join, g.win_recv, g.win_send, -1, g.tos, v6only);
    // A descriptor the program cannot use is closed and turned into a negative value, so one
    // branch below handles both kinds of failure.
    if (sd >= 0 && !dovex_fd_usable(sd)) {
      ::close(sd);
      sd = -2;
    }
    if (sd < 0) {
      std::fprintf(stderr, "%s %s: UDP listener socket failed for %s,%d: %d\n", SOURCE, "dovex_udp_listener", text,
                   dovex_sock_get_port(&a), sd);
      // Leaves the loop instead of returning, so the address list is still freed.
      break;
    }
    dovex_usock_set_add(sd);
    dovex_udp_reader_add(sd, on_udp_segment);
    ++count;
    std::fprintf(stderr, "%d: UDP socket listening on %s,%d\n", sd, text, dovex_sock_get_port(&a));
    dovex_socket_dump_options(g.verbose_stderr, stderr, sd);
  }
  freeaddrinfo(res);
  return count;
}

// Returns 1 when listening and 0 on failure, so its result can be added to the count from
// dovex_udp_listener. It uses the same read callback, and its peers become slots in the same way.
int dovex_unix_dgram_listener(const char *path) {
  const dovex_global_t &g = dovex_global;
  int len = static_cast<int>(std::strlen(path));
  if (len > UNIX_PATH_MAX_LEN) {
    std::fprintf(stderr, "%s %s: unix socket path overly long: len=%d > max=%d\n", SOURCE, "dovex_unix_dgram_listener",
                 len, UNIX_PATH_MAX_LEN);
    return 0;
  }
  dovex_sockaddr a{};
  socklen_t alen = dovex_sock_unix_addr(&a, path);
  int sd = dovex_create_socket(g.verbose_stderr, &a, alen, AF_UNIX, SOCK_DGRAM, 0, g.pmtu_mode, g.ttl, 0, g.win_recv,
                               g.win_send, -1, g.tos);
  if (sd >= 0 && !dovex_fd_usable(sd)) {
    ::close(sd);
    sd = -2;
  }
  if (sd < 0) {
    std::fprintf(stderr, "%s %s: UNIX datagram listener socket failed for path=%s\n", SOURCE,
                 "dovex_unix_dgram_listener", path);
    return 0;
  }
  dovex_usock_set_add(sd);
  dovex_udp_reader_add(sd, on_udp_segment);
  std::fprintf(stderr, "%d: UNIX datagram socket listening on path=%s\n", sd, path);
  dovex_socket_dump_options(g.verbose_stderr, stderr, sd);
  return 1;
}
