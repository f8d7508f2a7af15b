// UDP slots: one test stream each on a shared datagram socket, with its
// session, its sequence and loss accounting, the datagrams it builds and
// sends, and the keepalive writer and watchdog both sides share.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dovex.h"

dovex_array dovex_slot_set{nullptr, 0};

namespace {

oop_source *src() { return dovex_global.oop_src; }
int cursor = 0;
std::vector<unsigned char> udp_buffer;

[[noreturn]] void violated(const char *condition) {
  std::fprintf(stderr, "%s: assertion failed: %s\n", dovex_global.prog_name, condition);
  std::abort();
}

struct addr_key {
  const dovex_sockaddr *addr;
  socklen_t len;
};

bool match_remote_addr(void *user, void *entry) {
  if (entry == nullptr) return false;
  auto *key = static_cast<addr_key *>(user);
  auto *slot = static_cast<dovex_slot *>(entry);
  return std::memcmp(&slot->session.remote, key->addr, key->len) == 0;
}

}  // namespace

void dovex_slot_set_init(dovex_array *set) {
  dovex_array_init(set);
  cursor = 0;
}

dovex_slot *dovex_slot_set_get(dovex_array *set, int index) {
  return static_cast<dovex_slot *>(dovex_array_get(set, index));
}

dovex_slot *dovex_slot_set_search(dovex_array *set, int index) {
  return static_cast<dovex_slot *>(dovex_array_search(set, index));
}

dovex_slot *dovex_slot_find_by_addr(dovex_array *set, const dovex_sockaddr *addr, socklen_t len) {
  addr_key key{addr, len > sizeof(dovex_sockaddr) ? static_cast<socklen_t>(sizeof(dovex_sockaddr)) : len};
  return static_cast<dovex_slot *>(dovex_array_find(set, match_remote_addr, &key));
}

bool dovex_slot_remote_exists(dovex_array *set, int remote_index, const dovex_sockaddr *addr, socklen_t len) {
  for (int i = 0; i < set->capacity; ++i) {
    auto *slot = static_cast<dovex_slot *>(set->head[i]);
    if (slot != nullptr && slot->index_remote == remote_index && slot->session.remote_len == len &&
        std::memcmp(&slot->session.remote, addr, len) == 0)
      return true;
  }
  return false;
}

int dovex_slot_find_free(dovex_array *set) { return dovex_array_find_free(set); }

dovex_slot *dovex_slot_set_add(dovex_array *set, int sd, int local, int remote, const dovex_sockaddr *addr,
                               socklen_t len, const dovex_greet_options *opt) {
  auto *slot = static_cast<dovex_slot *>(std::calloc(1, sizeof(dovex_slot)));
  if (slot == nullptr) violated("out of memory for a slot");
  slot->index_local = local;
  slot->index_remote = remote;
  slot->udp_sd = sd;
  dovex_session_init(&slot->session, opt, addr, len, 1, local);
  dovex_array_add(set, local, slot);
  return slot;
}

void dovex_slot_set_del(dovex_array *set, int local) {
  dovex_slot *slot = dovex_slot_set_get(set, local);
  dovex_array_del(set, local);
  std::free(slot);
}

dovex_slot *dovex_slot_find_next_writer(dovex_array *set, int sd) {
  int cap = set->capacity;
  if (cursor >= cap) cursor = 0;
  for (int n = 0; n < cap; ++n) {
    int i = (cursor + n) % cap;
    auto *slot = static_cast<dovex_slot *>(set->head[i]);
    if (slot != nullptr && slot->want_write && slot->udp_sd == sd) {
      cursor = (i + 1) % cap;
      return slot;
    }
  }
  violated("a slot wants to write on the socket");
}

unsigned char *dovex_udp_write_buffer() {
  size_t need = static_cast<size_t>(dovex_global.udp_write_size > dovex_global.udp_read_size
                                        ? dovex_global.udp_write_size
                                        : dovex_global.udp_read_size);
  if (need < 1024) need = 1024;
  if (udp_buffer.size() < need) udp_buffer.assign(need, 0);
  return udp_buffer.data();
}

void slot_buf_write(dovex_slot *slot, unsigned char *buf, int size, int type) {
  if (size < UDP_HEADER_LEN) violated("size >= UDP_HEADER_LEN");
  dovex_udp_hdr h{};
  h.version = 1;
  h.dst_slot = static_cast<uint16_t>(slot->index_remote);
  h.src_slot = static_cast<uint16_t>(slot->index_local);
  h.type = static_cast<uint8_t>(type);
  h.seed = slot->session.write_seed;
  h.seq = 0;
  if (type == DOVEX_UDP_TYPE_DATA) {
    dovex_fill_data(&slot->session, buf, UDP_HEADER_LEN, size);
    h.seq = ++slot->seq_send;
  }
  dovex_udp_hdr_write(&h, buf, static_cast<size_t>(size));
}

ssize_t dovex_slot_buf_sendto(dovex_slot *slot, unsigned char *buf, int size, int type) {
  slot_buf_write(slot, buf, size, type);
  dovex_session &s = slot->session;
  if (dovex_global.udp_dst_random_addr) {
    if (s.remote.sa.sa_family == AF_INET) {
      uint32_t r = static_cast<uint32_t>(dovex_rand_step(&s.dst_seed));
      unsigned char *o = reinterpret_cast<unsigned char *>(&s.remote.in.sin_addr);
      o[0] = static_cast<unsigned char>(((r >> 24) & 0x1F) | 1);
      o[1] = static_cast<unsigned char>((r >> 16) & 0xFF);
      o[2] = static_cast<unsigned char>((r >> 8) & 0xFF);
      o[3] = static_cast<unsigned char>((r & 0x1F) | 1);
    } else if (s.remote.sa.sa_family == AF_INET6) {
      unsigned char *o = s.remote.in6.sin6_addr.s6_addr;
      for (int q = 0; q < 4; ++q) dovex_uint32_write(o + 4 * q, static_cast<uint32_t>(dovex_rand_step(&s.dst_seed)));
    } else {
      violated("a randomised destination is an inet or inet6 address");
    }
  }
  if (dovex_global.udp_dst_random_port) dovex_sock_set_port(&s.remote, dovex_rand_next(&s.dst_seed, 0, 65535));
  ssize_t n = ::sendto(slot->udp_sd, buf, static_cast<size_t>(size), 0, &s.remote.sa, s.remote_len);
  if (n <= 0 && dovex_global.verbose_stderr != nullptr) {
    int e = errno;
    char text[500];
    dovex_sock_dump_addr(text, sizeof text, &s.remote, s.remote_len);
    std::fprintf(dovex_global.verbose_stderr, "%s %s: sendto(dst=%s,%d len=%d): sd=%d: errno=%d: %s\n", "slot.cpp",
                 "dovex_slot_buf_sendto", text, dovex_sock_get_port(&s.remote), static_cast<int>(s.remote_len),
                 slot->udp_sd, e, std::strerror(e));
    errno = e;
  }
  return n;
}

ssize_t dovex_slot_buf_write(dovex_slot *slot, unsigned char *buf, int size, int type) {
  if (dovex_global.udp_dst_random_addr || dovex_global.udp_dst_random_port)
    violated("no connected write while destinations are randomised");
  slot_buf_write(slot, buf, size, type);
  return ::write(slot->udp_sd, buf, static_cast<size_t>(size));
}

void dovex_slot_want_write(dovex_slot *slot, oop_call_fd *cb) {
  if (slot->want_write) return;
  slot->want_write = 1;
  if (dovex_usock_writer_add(slot->udp_sd) == 0) src()->on_fd(src(), slot->udp_sd, OOP_WRITE, cb, nullptr);
}

void dovex_slot_drop_write(dovex_slot *slot) {
  if (!slot->want_write) return;
  slot->want_write = 0;
  if (dovex_usock_writer_del(slot->udp_sd) == 0) src()->cancel_fd(src(), slot->udp_sd, OOP_WRITE);
}

void dovex_will_slot_keepalive(dovex_slot *slot, oop_call_fd *cb) {
  if (slot->session.must_send || !slot->session.keepalive_must_send || slot->want_write) return;
  dovex_slot_want_write(slot, cb);
}

void dovex_cancel_slot_keepalive(dovex_slot *slot) { dovex_slot_drop_write(slot); }

void dovex_udp_write_keepalive(dovex_slot *slot, dovex_slot_send_fn send, oop_call_time *ka_time,
                               dovex_slot_kill_fn kill) {
  dovex_cancel_slot_keepalive(slot);
  unsigned char buf[UDP_HEADER_LEN];
  if (UDP_HEADER_LEN > dovex_global.udp_write_size) violated("UDP_HEADER_LEN <= udp_write_size");
  ssize_t n = send(slot, buf, UDP_HEADER_LEN, DOVEX_UDP_TYPE_KEEPALIVE);
  int sd = slot->udp_sd;
  if (n > 0) {
    if (n == UDP_HEADER_LEN) dovex_usock_write_good_full(sd);
    else dovex_usock_write_good_partial(sd);
    dovex_session_write_add(&slot->session, static_cast<int>(n));
    src()->on_time(src(), slot->session.tv_keepalive_send_next, ka_time, slot);
    return;
  }
  int e = errno;
  if (n < 0 && (e == EINTR || e == EAGAIN || e == EWOULDBLOCK)) {
    dovex_usock_write_error(sd, slot->index_local, slot->index_remote, e, dovex_global.soft_error_verbose);
    // Tried again at once: the keepalive-time callback registers the write
    // interest anew, and the socket is written when it is next writable.
    slot->session.tv_keepalive_send_next = dovex_now();
    src()->on_time(src(), slot->session.tv_keepalive_send_next, ka_time, slot);
    return;
  }
  if (e == EPIPE) std::fprintf(stderr, "keepalive_write: EPIPE on UDP socket %d\n", sd);
  std::fprintf(stderr, "%d: keepalive_write: unexpected failure: errno=%d: %s\n", sd, e, std::strerror(e));
  if (!slot->session.duration_done) report_broken_slot_stat(stdout, slot);
  kill(slot);
}

void dovex_schedule_keepalive_timer(dovex_slot *slot, oop_call_time *cb) {
  if (!slot->session.keepalive_require) return;
  slot->session.tv_keepalive_require = dovex_now();
  dovex_timer_usec_add(&slot->session.tv_keepalive_require, slot->session.keepalive_timeout);
  src()->on_time(src(), slot->session.tv_keepalive_require, cb, slot);
}

void dovex_slot_count_write(dovex_slot *slot, ssize_t n, int size) {
  if (n == size) dovex_usock_write_good_full(slot->udp_sd);
  else dovex_usock_write_good_partial(slot->udp_sd);
  dovex_session_write_add(&slot->session, static_cast<int>(n) + slot->session.overhead);
}

int dovex_slot_rate_size(dovex_slot *slot) {
  dovex_session &s = slot->session;
  int size = dovex_write_sweep(&s);
  if (s.rate_remaining >= 1) {
    long long room = static_cast<long long>(s.rate_remaining) - s.overhead;
    if (room < UDP_HEADER_LEN) room = UDP_HEADER_LEN;
    if (room < size) size = static_cast<int>(room);
  }
  return size;
}

void dovex_slot_rate_sent(dovex_slot *slot, ssize_t n, int size, oop_call_time *rate_delay) {
  dovex_session &s = slot->session;
  long long left = static_cast<long long>(s.rate_remaining) - n - s.overhead;
  s.rate_remaining = left < INT32_MIN ? INT32_MIN : static_cast<int>(left);
  if (s.pkt_remaining > INT32_MIN) --s.pkt_remaining;
  dovex_slot_count_write(slot, n, size);
  if ((s.max_bit_rate > 0 && s.rate_remaining < 1) || (s.max_pkt_rate > 0 && s.pkt_remaining < 1)) {
    dovex_slot_drop_write(slot);
    src()->on_time(src(), s.tv_send_rate, rate_delay, slot);
  }
}

void dovex_slot_rate_refill(dovex_slot *slot, oop_call_fd *write_cb) {
  dovex_session &s = slot->session;
  s.tv_send_rate = dovex_now();
  dovex_timer_usec_add(&s.tv_send_rate, s.write_delay);
  s.rate_remaining = static_cast<int>(dovex_bps2bytes(s.max_bit_rate, s.write_delay));
  s.pkt_remaining = dovex_pps2packets(s.max_pkt_rate, s.write_delay);
  dovex_slot_want_write(slot, write_cb);
}

void dovex_slot_keepalive_next(dovex_slot *slot, oop_call_fd *write_cb) {
  slot->session.tv_keepalive_send_next = dovex_now();
  dovex_timer_usec_add(&slot->session.tv_keepalive_send_next, slot->session.keepalive_delay);
  dovex_will_slot_keepalive(slot, write_cb);
}

bool dovex_slot_keepalive_heard(dovex_slot *slot, oop_call_time *require_cb) {
  if (slot->session.keepalives_recv > 0) {
    slot->session.keepalives_recv = 0;
    dovex_schedule_keepalive_timer(slot, require_cb);
    return true;
  }
  std::fprintf(stderr, "%d %d-%d: broken slot: %s\n", slot->udp_sd, slot->index_local, slot->index_remote,
               "peer not sending keepalives? (see option -K)");
  return false;
}

void dovex_slot_interval_next(dovex_slot *slot, timeval now, oop_call_time *interval_cb) {
  dovex_slot_interval_report(slot, now);
  slot->session.tv_interval = dovex_now();
  slot->session.tv_interval.tv_sec += slot->session.stat_interval;
  src()->on_time(src(), slot->session.tv_interval, interval_cb, slot);
}

void dovex_slot_start_writer(dovex_slot *slot, oop_call_fd *write_cb, oop_call_time *rate_delay,
                             oop_call_time *keepalive_time) {
  dovex_session &s = slot->session;
  if (s.must_send) {
    if (dovex_session_rate_limited(&s)) {
      s.tv_send_rate = timeval{0, 0};
      src()->on_time(src(), s.tv_send_rate, rate_delay, slot);
    } else {
      dovex_slot_want_write(slot, write_cb);
    }
  } else if (s.keepalive_must_send) {
    s.tv_keepalive_send_next = timeval{0, 0};
    src()->on_time(src(), s.tv_keepalive_send_next, keepalive_time, slot);
  }
}

void dovex_slot_start_timers(dovex_slot *slot, oop_call_time *duration_cb, oop_call_time *interval_cb,
                             oop_call_time *require_cb) {
  dovex_session &s = slot->session;
  s.tv_start = dovex_now();
  s.tv_duration = s.tv_start;
  s.tv_duration.tv_sec += s.test_duration;
  src()->on_time(src(), s.tv_duration, duration_cb, slot);
  dovex_socket_dump_options(dovex_global.verbose_stderr, stderr, slot->udp_sd);
  s.tv_interval = dovex_now();
  s.tv_interval.tv_sec += s.stat_interval;
  src()->on_time(src(), s.tv_interval, interval_cb, slot);
  dovex_schedule_keepalive_timer(slot, require_cb);
}

void dovex_slot_seq_update(dovex_slot *slot, uint64_t seq) {
  ++slot->recv_interval;
  ++slot->recv_total;
  uint64_t expected = slot->seq_recv_highest + 1;
  if (seq == expected) {
    slot->seq_recv_highest = seq;
    return;
  }
  if (seq > expected) slot->seq_recv_highest = seq;
  ++slot->ooo_interval;
  ++slot->ooo_total;
}

void dovex_slot_loss_update(dovex_slot *slot) {
  // A duplicate makes the received count pass the highest sequence: no
  // datagram is lost then, rather than 2^64 - 1 of them.
  slot->lost_total = slot->seq_recv_highest >= slot->recv_total ? slot->seq_recv_highest - slot->recv_total : 0;
  slot->lost_interval = static_cast<int32_t>(static_cast<uint32_t>(slot->lost_total - slot->lost_prev));
  slot->lost_prev = slot->lost_total;
}

void dovex_udp_reader_add(int sd, oop_call_fd *cb) {
  if (dovex_usock_reader_add(sd) == 0) src()->on_fd(src(), sd, OOP_READ, cb, nullptr);
}

void dovex_udp_reader_del(int sd) {
  if (dovex_usock_reader_del(sd) == 0) src()->cancel_fd(src(), sd, OOP_READ);
}

void dovex_slot_interval_report(dovex_slot *slot, timeval now) {
  dovex_session &s = slot->session;
  dovex_slot_loss_update(slot);
  report_slot_line(stdout, now, "prt", slot->udp_sd, slot->index_local, slot->index_remote, s.bytes_recv_interval,
                   s.bytes_sent_interval, static_cast<float>(s.stat_interval), static_cast<long>(s.tv_start.tv_sec),
                   s.test_duration, s.reads_interval, s.writes_interval,
                   slot->seq_recv_highest - slot->seq_recv_highest_prev, slot->lost_interval, slot->ooo_interval,
                   slot->lost_total, s.rate_min, s.rate_max, s.partial_minmax);
  s.bytes_recv_interval = s.bytes_sent_interval = 0;
  s.reads_interval = s.writes_interval = 0;
  slot->seq_recv_highest_prev = slot->seq_recv_highest;
  slot->recv_interval = 0;
  slot->lost_interval = 0;
  slot->ooo_interval = 0;
}

void dovex_slot_duration_report(dovex_slot *slot, timeval now) {
  dovex_session &s = slot->session;
  dovex_slot_loss_update(slot);
  report_slot_line(stdout, now, "avg", slot->udp_sd, slot->index_local, slot->index_remote, s.bytes_recv_total,
                   s.bytes_sent_total, static_cast<float>(s.test_duration), static_cast<long>(s.tv_start.tv_sec),
                   s.test_duration, s.reads_total, s.writes_total, slot->seq_recv_highest,
                   static_cast<int64_t>(slot->lost_total), static_cast<int64_t>(slot->ooo_total), slot->lost_total,
                   s.rate_min, s.rate_max, 1);
  s.bytes_recv_total = s.bytes_sent_total = 0;
  s.reads_total = s.writes_total = 0;
  s.duration_done = 1;
  slot->lost_prev = slot->lost_total = slot->recv_total = slot->ooo_total = 0;
}
