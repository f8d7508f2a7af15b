// The client side of UDP mode: one connected datagram socket per host with
// n slots on it; each slot greets the server until it answers, then runs
// its session.
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dovex.h"

namespace {

// Runs the client half of a UDP test from the event loop. dovex_udp_client_start opens a socket
// per list entry, puts slots on it and sets a greeting timer for each; the timer asks for a write
// event, in which on_udp_write greets, sends data or sends a keepalive. An answer seen by
// client_datagram, or the greeting limit, leads through greeting_done and a pause to
// udp_slot_start, which sets the session's timers. Slots share descriptors, so write events go
// round robin and datagrams are matched by the header's slot number. A slot ends in
// dovex_udp_slot_kill.
constexpr const char *SOURCE = "udp_client.cpp";
constexpr int UNIX_PATH_MAX_LEN = 107;
constexpr int GREET_BUFFER = 1024;
// Upper limit of datagrams read or written in one event, so that a busy socket lets other handlers
// have their turn.
constexpr int BATCH = 16;

oop_source *src() { return dovex_global.oop_src; }
const timeval zero_time{0, 0};
bool randomised() { return dovex_global.udp_dst_random_addr || dovex_global.udp_dst_random_port; }

void *on_udp_read_segment(oop_source *, int sd, oop_event, void *);
void *on_udp_write(oop_source *, int sd, oop_event, void *);
void *on_udp_time_greet(oop_source *, timeval, void *user);
void *on_udp_rate_delay(oop_source *, timeval, void *user);
void *on_udp_keepalive_time(oop_source *, timeval, void *user);
void *on_udp_keepalive_require(oop_source *, timeval, void *user);
void *on_udp_interval(oop_source *, timeval, void *user);
void *on_udp_duration(oop_source *, timeval, void *user);
void *on_udp_slot_start_time(oop_source *, timeval, void *user);
void *on_sigint(oop_source *, int, void *user);
void *on_sigterm(oop_source *, int, void *user);
void dovex_udp_slot_kill(dovex_slot *slot);

// A plain write goes to the address the socket is connected to; random destinations need sendto,
// as the address changes from send to send.
ssize_t send_data(dovex_slot *slot, unsigned char *buf, int size, int type) {
  return randomised() ? dovex_slot_buf_sendto(slot, buf, size, type) : dovex_slot_buf_write(slot, buf, size, type);
}

// Ends a slot before its time, with a report unless duration_done is set. Callers must not touch
// the slot afterwards.
void broken(dovex_slot *slot) {
  if (!slot->session.duration_done) report_broken_slot_stat(stdout, slot);
  dovex_udp_slot_kill(slot);
}

// Describes the client's own session in the structure also used for the greeting, where
// server_send then means that this side sends. With simplex_client_send alone set it is 1 here and
// 0 in slot_greet_write; with duplex_mode it is 1 in both.
dovex_greet_options own_options() {
  const dovex_global_t &g = dovex_global;
  dovex_greet_options o{};
  o.server_send = g.simplex_client_send || g.duplex_mode;
  o.bit_rate = g.bit_rate;
  o.pkt_rate = g.pkt_rate;
  o.stat_interval = g.stat_interval;
  o.test_duration = g.test_duration;
  o.write_delay = g.write_delay;
  o.seed = g.seed;
  o.verify_data = g.verify_data;
  o.random_fill = g.random_fill;
  o.fill_byte = g.fill_byte;
  o.pause_duration = g.pause_duration;
  o.sweep_random = g.sweep_random;
  o.sweep_step = g.sweep_step;
  o.partial_minmax = g.partial_minmax;
  o.overhead = g.udp_overhead;
  // The two keepalive flags are crossed compared with the greeting: what the server is told to
  // send, the client must require, and the other way round.
  o.server_ka_send = g.udp_keepalive_require;
  o.server_ka_req = g.udp_keepalive_send;
  o.server_ka_tmout = g.udp_keepalive_timeout;
  o.server_ka_delay = g.udp_keepalive_delay;
  o.write_floor = g.write_floor;
  o.write_ceil = g.write_ceil;
  return o;
}

// Writes one greeting, header first and option text right behind it. The result is 0 when it went
// out or met a passing error, so the caller counts it and tries again later; a negative value
// makes the caller kill the slot.
int slot_greet_write(dovex_slot *slot) {
  const dovex_global_t &g = dovex_global;
  dovex_greet_options o{};
  o.server_send = g.duplex_mode || !g.simplex_client_send;
  o.bit_rate = g.bit_rate;
  o.pkt_rate = g.pkt_rate;
  o.stat_interval = g.stat_interval;
  o.test_duration = g.test_duration;
  o.write_delay = g.write_delay;
  o.server_ka_send = g.udp_keepalive_send;
  o.server_ka_req = g.udp_keepalive_require;
  o.server_ka_tmout = g.udp_keepalive_timeout;
  o.server_ka_delay = g.udp_keepalive_delay;
  o.seed = g.seed;
  o.verify_data = g.verify_data;
  o.random_fill = g.random_fill;
  o.fill_byte = g.fill_byte;
  o.pause_duration = g.pause_duration;
  o.sock_ka = g.sock_ka;
  o.nagle = g.nagle;
  o.overhead = g.udp_overhead;
  o.sweep_random = g.sweep_random;
  o.sweep_step = g.sweep_step;
  o.write_floor = g.sweep_floor_asked;
  o.write_ceil = g.sweep_ceil_asked;
  o.partial_minmax = g.partial_minmax;
  std::string pw = g.password != nullptr ? g.password : "";
  // The buffer belongs to pw, which has to live until dovex_write_greetings returns. The size
  // includes the ending zero, so no password gives a size of 1.
  o.password_buf = pw.data();
  o.password_buf_size = static_cast<int>(pw.size()) + 1;
  unsigned char buf[GREET_BUFFER];
  int n = dovex_write_greetings(&o, reinterpret_cast<char *>(buf + UDP_HEADER_LEN), GREET_BUFFER - UDP_HEADER_LEN);
  if (n < 0) return n;
  int size = UDP_HEADER_LEN + n;
  // The greeting's header: type 1 towards the server's unknown slot.
  dovex_udp_hdr h{1, static_cast<uint16_t>(DOVEX_SLOT_UNKNOWN), static_cast<uint16_t>(slot->index_local),
                  DOVEX_UDP_TYPE_HELLO, 0, slot->session.write_seed};
  dovex_udp_hdr_write(&h, buf, sizeof buf);
  ssize_t w = randomised() ? ::sendto(slot->udp_sd, buf, static_cast<size_t>(size), 0, &slot->session.remote.sa,
                                      slot->session.remote_len)
                           : ::write(slot->udp_sd, buf, static_cast<size_t>(size));
  int sd = slot->udp_sd;
  if (w == size) {
    dovex_usock_write_good_full(sd);
    return 0;
  }
  if (w >= 0) {
    dovex_usock_write_good_partial(sd);
    return -4;
  }
  int e = errno;
  // On a connected UDP socket ECONNREFUSED tells of a datagram that found no listener. The server
  // may still come up, so this is only recorded, like a full buffer.
  if (e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == ECONNREFUSED) {
    dovex_usock_write_error(sd, slot->index_local, slot->index_remote, e, g.soft_error_verbose);
    return 0;
  }
  std::fprintf(stderr, "greet_write: error on UDP socket %d (%d-%d): %d: %s\n", sd, slot->index_local,
               slot->index_remote, e, std::strerror(e));
  return -3;
}

// The time is kept in tv_start because cancel_time finds a timer by its time, handler and slot,
// and dovex_udp_slot_kill has to name the very same time.
void schedule_udp_slot_start(dovex_slot *slot) {
  timeval at = dovex_now();
  at.tv_sec += slot->session.pause_duration;
  slot->session.tv_start = at;
  src()->on_time(src(), at, on_udp_slot_start_time, slot);
}

// The greeting ends: an answer came, or the limit was reached without one
// being required.
void greeting_done(dovex_slot *slot) {
  // A repeat may still be waiting. Left in place, it would ask for a write event, and in the new
  // state on_udp_write would start sending before the pause is over.
  src()->cancel_time(src(), slot->session.tv_greet_rate, on_udp_time_greet, slot);
  dovex_slot_drop_write(slot);
  slot->client_writer_status = DOVEX_SLOT_CLIENT_SEND;
  schedule_udp_slot_start(slot);
}

// Write interest is dropped first, or the socket, which is nearly always writable, would call
// straight back instead of waiting for the timer. With udp_greet_max at 3 the lines show 0/3, 1/3
// and 2/3, and the fourth run finds the limit, so the last greeting also gets its delay for an
// answer.
void udp_write_greet(dovex_slot *slot) {
  const dovex_global_t &g = dovex_global;
  dovex_slot_drop_write(slot);
  int sd = slot->udp_sd;
  if (slot->greetings_sent < g.udp_greet_max) {
    std::fprintf(stderr, "%d %d-%d: sending greetings (%d/%d)\n", sd, slot->index_local, slot->index_remote,
                 slot->greetings_sent, g.udp_greet_max);
    int rc = slot_greet_write(slot);
    if (rc == 0) {
      ++slot->greetings_sent;
      // on_udp_time_greet worked this time out before the wait for a writable socket, so that wait
      // does not add to the spacing.
      src()->on_time(src(), slot->session.tv_greet_rate, on_udp_time_greet, slot);
    } else {
      std::fprintf(stderr, "%d %d-%d: greet writing failed: %d\n", sd, slot->index_local, slot->index_remote, rc);
      dovex_udp_slot_kill(slot);
    }
    return;
  }
  if (g.udp_greet_reply_required) {
    std::fprintf(stderr, "%d %d-%d: max. greetings reached (%d/%d) - server not responding (see option -g)\n", sd,
                 slot->index_local, slot->index_remote, slot->greetings_sent, g.udp_greet_max);
    dovex_udp_slot_kill(slot);
    return;
  }
  greeting_done(slot);
}

void *on_udp_time_greet(oop_source *, timeval, void *user) {
  auto *slot = static_cast<dovex_slot *>(user);
  slot->session.tv_greet_rate = dovex_now();
  dovex_timer_usec_add(&slot->session.tv_greet_rate, dovex_global.udp_greet_delay);
  dovex_slot_want_write(slot, on_udp_write);
  return OOP_CONTINUE;
}

// Tells passing errors from final ones; true means the slot is gone. A full buffer is recorded
// only where nothing could be sent: at i = 0 EAGAIN is recorded, at i = 5 it just ends the batch.
// ECONNREFUSED is recorded at any place.
bool write_failed(dovex_slot *slot, int err, bool rate, bool first) {
  int sd = slot->udp_sd;
  const char *who = rate ? "rate_write" : "write";
  if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNREFUSED) {
    if (first || err == ECONNREFUSED)
      dovex_usock_write_error(sd, slot->index_local, slot->index_remote, err, dovex_global.soft_error_verbose);
    return false;
  }
  if (err == EPIPE) std::fprintf(stderr, "%s: EPIPE on UDP socket %d (%d-%d)\n", who, sd, slot->index_local,
                                 slot->index_remote);
  else std::fprintf(stderr, "%s: error on UDP socket %d (%d-%d): %d: %s\n", who, sd, slot->index_local,
                    slot->index_remote, err, std::strerror(err));
  std::fprintf(stderr, "%s: connection lost on UDP socket %d (%d-%d)\n", who, sd, slot->index_local,
               slot->index_remote);
  broken(slot);
  return true;
}

// Sends until the socket refuses or 16 datagrams are out. After a failure it returns at once,
// since write_failed may have removed the slot.
void udp_write_full(dovex_slot *slot) {
  unsigned char *buf = dovex_udp_write_buffer();
  for (int i = 0; i < BATCH; ++i) {
    int size = dovex_write_sweep(&slot->session);
    ssize_t n = send_data(slot, buf, size, DOVEX_UDP_TYPE_DATA);
    if (n < 0) {
      int e = errno;
      // Building the datagram already advanced seq_send, say from 7 to 8. Going back to 7 lets the
      // next one carry 8, so the server sees no false gap. After ECONNREFUSED the number stays
      // used up.
      if (e != ECONNREFUSED) --slot->seq_send;  // not sent: the number is used again
      write_failed(slot, e, false, i == 0);
      return;
    }
    dovex_slot_count_write(slot, n, size);
  }
}

void udp_write_rate(dovex_slot *slot) {
  int size = dovex_slot_rate_size(slot);
  ssize_t n = send_data(slot, dovex_udp_write_buffer(), size, DOVEX_UDP_TYPE_DATA);
  if (n < 0) {
    int e = errno;
    if (e != ECONNREFUSED) --slot->seq_send;
    write_failed(slot, e, true, true);
    return;
  }
  dovex_slot_rate_sent(slot, n, size, on_udp_rate_delay);
}

// The event names only the descriptor, so the turn goes to the next slot on it that wants to
// write. The result is used without a test, so write interest must not outlive the last such slot.
void *on_udp_write(oop_source *, int sd, oop_event, void *) {
  dovex_slot *slot = dovex_slot_find_next_writer(&dovex_slot_set, sd);
  dovex_session &s = slot->session;
  if (slot->client_writer_status == DOVEX_SLOT_CLIENT_GREET) udp_write_greet(slot);
  else if (s.must_send || !s.keepalive_must_send) {
    if (dovex_session_rate_limited(&s)) udp_write_rate(slot);
    else udp_write_full(slot);
  } else {
    dovex_udp_write_keepalive(slot, send_data, on_udp_keepalive_time, dovex_udp_slot_kill);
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
  if (!dovex_slot_keepalive_heard(slot, on_udp_keepalive_require)) broken(slot);
  return OOP_CONTINUE;
}

void *on_udp_interval(oop_source *, timeval now, void *user) {
  dovex_slot_interval_next(static_cast<dovex_slot *>(user), now, on_udp_interval);
  return OOP_CONTINUE;
}

// The regular end: the final report is printed here, so the slot goes straight to
// dovex_udp_slot_kill and not through broken, which could report a second time.
void *on_udp_duration(oop_source *, timeval now, void *user) {
  auto *slot = static_cast<dovex_slot *>(user);
  dovex_slot_duration_report(slot, now);
  dovex_udp_slot_kill(slot);
  return OOP_CONTINUE;
}

// Signal handlers are added with the slot as argument, so one interrupt is handled for every
// started slot in turn. A slot still greeting or pausing has none yet.
void udp_slot_start(dovex_slot *slot) {
  dovex_slot_start_writer(slot, on_udp_write, on_udp_rate_delay, on_udp_keepalive_time);
  dovex_slot_start_timers(slot, on_udp_duration, on_udp_interval, on_udp_keepalive_require);
  src()->on_signal(src(), SIGINT, on_sigint, slot);
  src()->on_signal(src(), SIGTERM, on_sigterm, slot);
}

void *on_udp_slot_start_time(oop_source *, timeval, void *user) {
  udp_slot_start(static_cast<dovex_slot *>(user));
  return OOP_CONTINUE;
}

void *interrupted(dovex_slot *slot, const char *name) {
  std::fprintf(stderr, "%d %d-%d: %s %s: interrupted by user\n", slot->udp_sd, slot->index_local,
               slot->index_remote, SOURCE, name);
  broken(slot);
  return OOP_CONTINUE;
}
void *on_sigint(oop_source *, int, void *user) { return interrupted(static_cast<dovex_slot *>(user), "on_sigint"); }
void *on_sigterm(oop_source *, int, void *user) { return interrupted(static_cast<dovex_slot *>(user), "on_sigterm"); }

// Can run at any stage from the first greeting on, so some timers named here may never have been
// set. Whatever carries the slot as argument has to go before dovex_slot_set_del, or a later event
// would be handed a removed slot.
void dovex_udp_slot_kill(dovex_slot *slot) {
  dovex_session &s = slot->session;
  int sd = slot->udp_sd;
  dovex_socket_dump_options(dovex_global.verbose_stderr, stderr, sd);
  src()->cancel_time(src(), s.tv_duration, on_udp_duration, slot);
  src()->cancel_time(src(), s.tv_interval, on_udp_interval, slot);
  src()->cancel_time(src(), s.tv_start, on_udp_slot_start_time, slot);
  src()->cancel_time(src(), s.tv_greet_rate, on_udp_time_greet, slot);
  dovex_slot_drop_write(slot);
  src()->cancel_time(src(), s.tv_send_rate, on_udp_rate_delay, slot);
  src()->cancel_time(src(), s.tv_keepalive_send_next, on_udp_keepalive_time, slot);
  if (s.keepalive_require) src()->cancel_time(src(), s.tv_keepalive_require, on_udp_keepalive_require, slot);
  dovex_udp_reader_del(sd);
  src()->cancel_signal(src(), SIGINT, on_sigint, slot);
  src()->cancel_signal(src(), SIGTERM, on_sigterm, slot);
  dovex_slot_set_del(&dovex_slot_set, slot->index_local);
}

// Checks run from the outside in: header, version, slot, sender, remote index. A datagram that
// fails one is dropped with a message before anything is counted.
void client_datagram(int sd, unsigned char *buf, int len, const dovex_sockaddr *from, socklen_t from_len) {
  dovex_udp_hdr h;
  if (dovex_udp_hdr_parse(&h, buf, static_cast<size_t>(len)) != 0) {
    std::fprintf(stderr, "%d: recvfrom: could not parse header from UDP segment: %d/%d bytes\n", sd, len,
                 dovex_global.udp_read_size);
    return;
  }
  if (h.version != 1) {
    std::fprintf(stderr, "%d %d-%d: recvfrom: ignoring unknown UDP header version: %d\n", sd, h.dst_slot, h.src_slot,
                 h.version);
    return;
  }
  dovex_slot *slot = dovex_slot_set_search(&dovex_slot_set, h.dst_slot);
  // The slot number comes off the wire and runs over all sockets, so a slot that exists but sits
  // on another socket is refused too.
  if (slot == nullptr || slot->udp_sd != sd) {
    std::fprintf(stderr, "%d: recvfrom: unknown local slot: %d\n", sd, h.dst_slot);
    return;
  }
  if (slot->session.remote_len != from_len) {
    std::fprintf(stderr, "%d %d-%d: recvfrom: bad address length: expected=%d got=%d\n", sd, slot->index_local,
                 slot->index_remote, static_cast<int>(slot->session.remote_len), static_cast<int>(from_len));
    return;
  }
  if (std::memcmp(&slot->session.remote, from, from_len) != 0) {
    std::fprintf(stderr, "%d %d-%d: recvfrom: address mismatch\n", sd, slot->index_local, slot->index_remote);
    return;
  }
  if (slot->client_writer_status == DOVEX_SLOT_CLIENT_GREET) {
    // A source slot of 0xFFFF names no server slot: it cannot end the greeting.
    if (h.src_slot == DOVEX_SLOT_UNKNOWN) {
      std::fprintf(stderr, "%d %d-%d: recvfrom: answer without a server slot ignored\n", sd, slot->index_local,
                   slot->index_remote);
      return;
    }
    // Any type of datagram ends the greeting and then goes on through the checks below, so data
    // that overtakes the greeting's answer is still counted.
    slot->index_remote = h.src_slot;
    greeting_done(slot);
  }
  if (h.src_slot != slot->index_remote) {
    std::fprintf(stderr, "%d %d-%d: recvfrom: remote index mismatch: expected=%d got=%d\n", sd, slot->index_local,
                 slot->index_remote, slot->index_remote, h.src_slot);
    return;
  }
  dovex_session &s = slot->session;
  if (h.type == DOVEX_UDP_TYPE_HELLO) return;
  // Data shows that the peer is alive as well as a keepalive does, so both count here. The
  // sequence number matters only for data, as keepalives carry 0.
  ++s.keepalives_recv;
  if (h.type == DOVEX_UDP_TYPE_DATA) dovex_slot_seq_update(slot, h.seq);
  dovex_session_read_add(&s, len + s.overhead);
  udp_check_packet_data(sd, &h, &s, buf, UDP_HEADER_LEN, len);
}

void *on_udp_read_segment(oop_source *, int sd, oop_event, void *) {
  const dovex_global_t &g = dovex_global;
  // One buffer serves all sockets, as the handlers run one after another. Nothing may rely on its
  // content past the next recvfrom.
  static std::string rbuf;
  if (rbuf.size() < static_cast<size_t>(g.udp_read_size)) rbuf.assign(static_cast<size_t>(g.udp_read_size), '\0');
  auto *buf = reinterpret_cast<unsigned char *>(rbuf.data());
  for (int i = 0; i < BATCH; ++i) {
    // Cleared for each datagram, because client_datagram compares raw address bytes, padding
    // included.
    dovex_sockaddr from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(sd, buf, static_cast<size_t>(g.udp_read_size), 0, &from.sa, &from_len);
    if (n < 0) {
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (i == 0) dovex_usock_read_error(sd, e, g.soft_error_verbose);
        return OOP_CONTINUE;
      }
      if (e == ECONNREFUSED || e == EINTR) {
        dovex_usock_read_error(sd, e, g.soft_error_verbose);
        return OOP_CONTINUE;
      }
      std::fprintf(stderr, "%d: recvfrom: unexpected failure: errno=%d: %s\n", sd, e, std::strerror(e));
      std::exit(1);
    }
    dovex_usock_read_good(sd);
    client_datagram(sd, buf, static_cast<int>(n), &from, from_len);
    // The datagram may have ended the socket's last slot.
    if (dovex_usock_set_get(sd)->readers == 0) return OOP_CONTINUE;
  }
  return OOP_CONTINUE;
}

// Opens one connected socket for a list entry and fills peer for its slots. An entry that exists
// as a path is taken as a UNIX socket, anything else is resolved as host and port. The result is
// the descriptor or the last failed candidate's negative code, and -1 when no candidate was tried.
int spawn_udp_connection(const char *word, const dovex_sockaddr *local, socklen_t local_len, const char *host,
                         const char *port, dovex_sockaddr *peer, socklen_t *peer_len) {
  const dovex_global_t &g = dovex_global;
  struct stat st;
  addrinfo *res = nullptr;
  addrinfo unix_candidate{};
  dovex_sockaddr unix_addr{};
  bool is_unix = ::stat(word, &st) == 0;
  if (!is_unix) {
    int e = errno;
    std::fprintf(stderr, "not a UNIX domain path: %s: errno=%d: %s\n", word, e, std::strerror(e));
    std::fprintf(stderr, "UDP socket solving %s,%s\n", host, port);
    res = dovex_resolve("spawn_udp_connection", host, port, AI_CANONNAME, SOCK_DGRAM, IPPROTO_UDP);
    if (res == nullptr) return -1;
  } else {
    int len = static_cast<int>(std::strlen(word));
    if (len > UNIX_PATH_MAX_LEN) {
      std::fprintf(stderr, "%s %s: unix socket path overly long: len=%d > max=%d\n", SOURCE, "spawn_udp_connection",
                   len, UNIX_PATH_MAX_LEN);
      return -1;
    }
    if (randomised()) {
      std::fprintf(stderr, "%s %s: a UNIX datagram path cannot take random destinations: %s\n", SOURCE,
                   "spawn_udp_connection", word);
      return -1;
    }
    unix_candidate.ai_family = AF_UNIX;
    unix_candidate.ai_socktype = SOCK_DGRAM;
    unix_candidate.ai_addrlen = dovex_sock_unix_addr(&unix_addr, word);
    unix_candidate.ai_addr = &unix_addr.sa;
  }
  int sd = -1;
  for (addrinfo *ai = is_unix ? &unix_candidate : res; ai != nullptr; ai = ai->ai_next) {
    dovex_sockaddr cand{};
    std::memcpy(&cand, ai->ai_addr, ai->ai_addrlen);
    char text[500];
    dovex_sock_dump_addr(text, sizeof text, &cand, ai->ai_addrlen);
    if (is_unix) std::fprintf(stderr, "UNIX datagram socket trying path=%s\n", word);
    else std::fprintf(stderr, "UDP socket trying %s,%d\n", text, dovex_sock_get_port(&cand));
    if (ai->ai_family == AF_INET6 && g.no_inet6) continue;
    if (ai->ai_family == AF_INET && g.no_inet) continue;
    sd = dovex_connect_client_socket(g.verbose_stderr, local, local_len, &cand, ai->ai_addrlen, ai->ai_family,
                                     ai->ai_socktype, ai->ai_protocol, g.pmtu_mode, g.ttl, g.win_recv, g.win_send, -1,
                                     g.tos, g.sock_ka);
    if (sd >= 0 && !dovex_fd_usable(sd)) {
      ::close(sd);
      sd = -2;
    }
    if (sd >= 0) {
      if (dovex_socket_mcast_ttl(sd, g.mcast_ttl) != 0)
        std::fprintf(stderr, "%d: failure setting mcast_ttl=%d: %d\n", sd, g.mcast_ttl, -13);
      std::memcpy(peer, &cand, ai->ai_addrlen);
      *peer_len = ai->ai_addrlen;
      if (is_unix) {
        std::fprintf(stderr, "%d: UNIX datagram socket connected to: path=%s\n", sd, word);
      } else {
        dovex_sockaddr self{};
        socklen_t self_len = sizeof self;
        ::getsockname(sd, &self.sa, &self_len);
        char self_text[500];
        dovex_sock_dump_addr(self_text, sizeof self_text, &self, self_len);
        std::fprintf(stderr, "%d: UDP socket (%s,%d) connected to %s,%d\n", sd, self_text, dovex_sock_get_port(&self),
                     text, dovex_sock_get_port(&cand));
      }
      break;
    }
    if (is_unix) std::fprintf(stderr, "could not connect UNIX datagram socket to path=%s: %d\n", word, sd);
    else std::fprintf(stderr, "could not connect UDP socket to %s,%d: %d\n", text, dovex_sock_get_port(&cand), sd);
  }
  if (res != nullptr) freeaddrinfo(res);
  return sd;
}

void dovex_spawn_udp_clients(const char *list) {
  const dovex_global_t &g = dovex_global;
  dovex_sockaddr local{};
  socklen_t local_len = 0;
  const dovex_sockaddr *local_ptr = nullptr;
  if (g.bind_list != nullptr) {
    local_ptr = dovex_addrlist_findfirst(SOCK_DGRAM, IPPROTO_UDP, g.bind_list, &local, &local_len);
    if (local_ptr == nullptr) return;
  }
  int n = addr_list_size(list);
  for (int i = 0; i < n; ++i) {
    char word[100];
    if (addr_list_get(list, i, word, sizeof word) != 0) {
      std::fprintf(stderr, "%s: failure parsing address %d/%d from list: %s\n", g.prog_name, i, n, list);
      continue;
    }
    char whole[100];
    // Splitting cuts word in place, so the uncut entry is kept for the path test.
    std::memcpy(whole, word, sizeof whole);
    char *port = nullptr;
    if (dovex_addr_split_port(word, sizeof word, &port) != 0) port = const_cast<char *>(g.portname);
    dovex_sockaddr peer{};
    socklen_t peer_len = 0;
    int sd = -1;
    // Here pipes limits the tries for one socket; below it is the number of slots put on it. With
    // 4 there are up to four tries, then four slots on a single descriptor.
    for (int t = 0; t < g.pipes && sd < 0; ++t)
      sd = spawn_udp_connection(whole, local_ptr, local_len, word, port, &peer, &peer_len);
    if (sd < 0) continue;
    dovex_usock_set_add(sd);
    dovex_greet_options o = own_options();
    for (int p = 0; p < g.pipes; ++p) {
      int index = dovex_slot_find_free(&dovex_slot_set);
      // DOVEX_SLOT_UNKNOWN marks a server slot not yet known, so it cannot serve as an index.
      // Slots made so far stay.
      if (index >= DOVEX_SLOT_UNKNOWN) break;
      dovex_slot_set_add(&dovex_slot_set, sd, index, DOVEX_SLOT_UNKNOWN, &peer, peer_len, &o);
    }
  }
}

}  // namespace

// The reader is added once for each slot, to match the removal each slot makes in
// dovex_udp_slot_kill.
void dovex_udp_client_start(const char *list) {
  dovex_spawn_udp_clients(list);
  for (int i = 0; i < dovex_slot_set.capacity; ++i) {
    dovex_slot *slot = dovex_slot_set_search(&dovex_slot_set, i);
    if (slot == nullptr) continue;
    // A time long past, so the first greetings go out as soon as the loop runs.
    slot->session.tv_greet_rate = zero_time;
    src()->on_time(src(), slot->session.tv_greet_rate, on_udp_time_greet, slot);
    dovex_udp_reader_add(slot->udp_sd, on_udp_read_segment);
  }
}
