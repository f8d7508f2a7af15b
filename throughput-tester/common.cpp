// Helpers shared by the TCP and UDP paths: timeval arithmetic for the loop's
// timers, the rate budgets, the start-up seed, the payload generator with its
// verifiers, the bind address lookup, and the report lines.
#include <netdb.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dovex.h"
#include "platform/paths.h"

namespace {
// These counts belong to the process, not to a session: all connections share one allowance of
// printed mismatches and one heading rhythm.
int tcp_mismatches = 0;
int udp_mismatches = 0;
int report_lines = 0;
constexpr int MISMATCH_LINES = 20;

int clamp_int(int64_t v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v)); }
}  // namespace

// Exact for any microsecond count, negative ones included, whatever the
// width of long: the loop refuses a timeval whose microseconds are outside
// 0..999999.
void dovex_timer_usec_add(timeval *tv, long long usec) {
  long long total = static_cast<long long>(tv->tv_usec) + usec;
  long long sec = total / 1000000;
  long long rem = total % 1000000;
  // Division truncates towards zero, so a negative remainder borrows a second. With tv_usec 200000
  // and usec -1500000, total is -1300000, sec -1 and rem -300000; the borrow makes them -2 and
  // 700000.
  if (rem < 0) {
    rem += 1000000;
    --sec;
  }
  tv->tv_sec += static_cast<time_t>(sec);
  tv->tv_usec = static_cast<suseconds_t>(rem);
}

timeval dovex_now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

// Computed without overflow and saturated to what a 32-bit budget holds.
int64_t dovex_bps2bytes(int64_t bit_rate, int delay) {
  // The divisor is 8 bits times 1000000 microseconds: 1000000 bit/s over a delay of 10000 us gives
  // 1250 bytes. The product can exceed 64 bits, hence the wider type.
  __int128 bytes = static_cast<__int128>(bit_rate) * delay / 8000000;
  if (bytes > INT_MAX) return INT_MAX;
  if (bytes < INT_MIN) return INT_MIN;
  return static_cast<int64_t>(bytes);
}

// The rate that carries one byte per delay, rounded down: 10000 us gives 800 bit/s. A delay of
// zero or less counts as 1 us, which avoids dividing by zero.
int64_t dovex_min_bps(int delay) { return delay > 0 ? 8000000 / delay : 8000000; }

// Rounds towards zero: 1000 packets/s over 20000 us gives 20, but over 500 us gives 0.
int dovex_pps2packets(int pkt_rate, int delay) {
  return clamp_int(static_cast<int64_t>(pkt_rate) * delay / 1000000);
}

// Tests the budget before it is clamped to int, so a value too large for int is still seen as out
// of range. Both limits are exclusive, and a delay below 1 us is refused.
bool dovex_pkt_budget_in_range(int pkt_rate, int delay) {
  int64_t pkts = static_cast<int64_t>(pkt_rate) * delay / 1000000;
  return delay >= 1 && pkts > -DOVEX_PKT_BUDGET_LIMIT && pkts < DOVEX_PKT_BUDGET_LIMIT;
}

int dovex_min_pps(int delay) { return delay > 0 ? 1000000 / delay : 1000000; }

// Reads four bytes from the system's random device. Any 32-bit value, 0 included, is a valid
// result, so there is none left to signal an error and a failure ends the program instead.
uint32_t real_random() {
  const std::string dev = platform::path("/dev/urandom");
  FILE *f = std::fopen(dev.c_str(), "r");
  if (f == nullptr) {
    std::fprintf(stderr, "ERROR: %s: %s: %s: fopen: %s\n", dovex_global.prog_name, "common", "real_random",
                 std::strerror(errno));
    std::exit(1);
  }
  uint32_t value = 0;
  if (std::fread(&value, sizeof value, 1, f) != 1) {
    std::fprintf(stderr, "ERROR: %s: %s: %s: fread: failed.\n", dovex_global.prog_name, "common", "real_random");
    std::exit(1);
  }
  if (std::fclose(f) != 0) {
    std::fprintf(stderr, "ERROR: %s: %s: %s: fclose: %s\n", dovex_global.prog_name, "common", "real_random",
                 std::strerror(errno));
    std::exit(1);
  }
  return value;
}

// Writes the bytes the receiver will expect into buf[begin, end). In random mode write_seed moves
// one step per byte, so each byte of the stream must be generated once and in order; filling a
// range twice would put the two ends out of step. Without verification the buffer is left as it
// is.
void dovex_fill_data(dovex_session *s, unsigned char *buf, int begin, int end) {
  if (!s->verify_data) return;
  if (!s->random_fill) {
    if (end > begin) std::memset(buf + begin, s->fill_byte, static_cast<size_t>(end - begin));
    return;
  }
  for (int i = begin; i < end; ++i) buf[i] = static_cast<unsigned char>(dovex_rand_step(&s->write_seed));
}

// Compares received bytes with the expected stream. The read_seed carries over between calls, so
// it does not matter how TCP cuts the data into reads, as long as every byte passes through here
// once and in order.
void tcp_check_data(int sd, dovex_session *s, const unsigned char *data, int len) {
  if (!s->verify_data) return;
  for (int i = 0; i < len; ++i) {
    unsigned char expected =
        s->random_fill ? static_cast<unsigned char>(dovex_rand_step(&s->read_seed)) : s->fill_byte;
    if (data[i] == expected) continue;
    // Stops at INT_MAX: wrapping round to a negative count would overflow and set the printing off
    // again.
    if (tcp_mismatches < INT_MAX) ++tcp_mismatches;
    if (tcp_mismatches <= MISMATCH_LINES)
      std::fprintf(stderr, "%d: ERROR: data mismatch: expected 0x%02x, got 0x%02x.\n", sd, expected, data[i]);
    // The 20th mismatch prints its own line and then this notice; later ones are only counted.
    if (tcp_mismatches == MISMATCH_LINES)
      std::fprintf(stderr, "ERROR: %s: %s: %s: max data mismatches reached.\n", dovex_global.prog_name, "common",
                   "tcp_check_data");
  }
}

void udp_check_packet_data(int sd, const dovex_udp_hdr *hdr, dovex_session *s, const unsigned char *data,
                           int begin, int end) {
  if (!s->verify_data) return;
  // Each packet carries its own seed and a local copy is stepped, so a packet can be checked
  // alone, whatever was lost or reordered before it. The byte at begin matches the first step of
  // the seed.
  uint32_t seed = hdr->seed;
  for (int i = begin; i < end; ++i) {
    unsigned char expected = s->random_fill ? static_cast<unsigned char>(dovex_rand_step(&seed)) : s->fill_byte;
    if (data[i] == expected) continue;
    if (udp_mismatches < INT_MAX) ++udp_mismatches;
    if (udp_mismatches <= MISMATCH_LINES)
      std::fprintf(stderr, "%d %d-%d: ERROR: packet data mismatch at byte %u: expected 0x%02x, got 0x%02x.\n", sd,
                   hdr->dst_slot, hdr->src_slot, static_cast<unsigned>(i), expected, data[i]);
    if (udp_mismatches == MISMATCH_LINES)
      std::fprintf(stderr, "ERROR: %s: %s: %s: max data mismatches reached.\n", dovex_global.prog_name, "common",
                   "udp_check_packet_data");
  }
}

// Finds the first address in the list that resolves and is allowed by the family switches. It is
// copied to the caller's buffer, since the resolver's list is freed before returning; the result
// is out itself, or null with out untouched.
dovex_sockaddr *dovex_addrlist_findfirst(int socktype, int protocol, const char *list, dovex_sockaddr *out,
                                         socklen_t *out_len) {
  int n = addr_list_size(list);
  for (int i = 0; i < n; ++i) {
    char word[100];
    if (addr_list_get(list, i, word, sizeof word) != 0) {
      std::fprintf(stderr, "%s %s: failure parsing address %d/%d from list: %s\n", "common",
                   "dovex_addrlist_findfirst", i, n, list);
      continue;
    }
    char *service = nullptr;
    // With a null service the resolver leaves the port at 0, and a bind to port 0 lets the kernel
    // choose one.
    if (dovex_addr_split_port(word, sizeof word, &service) != 0) service = nullptr;
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(word, service, &hints, &res);
    if (rc != 0) {
      std::fprintf(stderr, "%s %s: getaddrinfo(%s,%s): %s\n", "common", "dovex_addrlist_findfirst", word,
                   service != nullptr ? service : "0", gai_strerror(rc));
      continue;
    }
    // A word whose every address is excluded by -4 or -6 gives way to the next.
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6 && dovex_global.no_inet6) continue;
      if (ai->ai_family == AF_INET && dovex_global.no_inet) continue;
      // Guards the copy below, whose target is one dovex_sockaddr.
      if (ai->ai_addrlen > sizeof(dovex_sockaddr)) continue;
      // Clears the bytes beyond a shorter address, so that the whole structure is defined.
      std::memset(out, 0, sizeof *out);
      std::memcpy(out, ai->ai_addr, ai->ai_addrlen);
      *out_len = ai->ai_addrlen;
      freeaddrinfo(res);
      return out;
    }
    freeaddrinfo(res);
  }
  return nullptr;
}

// ---------------------------------------------------------------- reports

void report_header(FILE *out, int pad, int with_loss) {
  // The heading comes before the first line and again after every ten. The count is shared by pipe
  // and slot lines.
  if (report_lines % 10 == 0) {
    // Prints pad spaces, the width of the line's prefix, so the headings stand over their columns.
    std::fprintf(out, "%*s", pad, "");
    std::fprintf(out, " %10s %10s %8s %8s", "kbps_in", "kbps_out", "rcv/s", "snd/s");
    if (with_loss) {
      std::fprintf(out, " %5s %5s", "loss", "ooo");
      if (dovex_global.report_lost) std::fprintf(out, " %s", "LOST");
    }
    std::fputc('\n', out);
  }
  ++report_lines;
}

void report_rates(FILE *out, float a, float b, float c, float d) {
  std::fprintf(out, " %10.2f %10.2f %8.2f %8.2f", static_cast<double>(a), static_cast<double>(b),
               static_cast<double>(c), static_cast<double>(d));
}

namespace {
// Slots 0 to 3 hold the four rates, 4 the loss and 5 the disorder. Both arrays need starting
// values before the first call, as the comparison reads them.
void track(float v, float *min, float *max, int i) {
  if (min[i] > v) min[i] = v;
  if (max[i] < v) max[i] = v;
}
}  // namespace

void report_compute(FILE *out, uint64_t bytes_in, uint64_t bytes_out, float seconds, int reads, int writes,
                    float *min, float *max) {
  float v[4];
  // 1 kbit/s is 125 bytes per second: 1250000 bytes in 10 seconds give 1000. The time divides all
  // four rates, so it must be above zero.
  v[0] = static_cast<float>(bytes_in) / (seconds * 125.0f);
  v[1] = static_cast<float>(bytes_out) / (seconds * 125.0f);
  v[2] = static_cast<float>(reads) / seconds;
  v[3] = static_cast<float>(writes) / seconds;
  for (int i = 0; i < 4; ++i) track(v[i], min, max, i);
  report_rates(out, v[0], v[1], v[2], v[3]);
}

void report_ratio(FILE *out, float x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%6.4f", static_cast<double>(x));
  // Drops a leading zero to save a column: 0.0123 prints as .0123, while 1.0000 and -0.0100 stay
  // whole.
  std::fprintf(out, " %s", buf[0] == '0' ? buf + 1 : buf);
}

// Ratios are asked for on slot lines only; pipe lines never track entries 4 and 5.
void report_minmax_values(FILE *out, const float *tracker, int with_ratios) {
  report_rates(out, tracker[0], tracker[1], tracker[2], tracker[3]);
  if (with_ratios) {
    report_ratio(out, tracker[4]);
    report_ratio(out, tracker[5]);
  }
  std::fputc('\n', out);
}

void report_pipe_line(FILE *out, timeval now, const char *label, int sd, uint64_t bytes_in, uint64_t bytes_out,
                      float seconds, long start_sec, int duration, int reads, int writes, float *min, float *max,
                      int minmax_rows) {
  // Seconds left of the run: a duration of 60 and 15 seconds since the start give 45. Past the
  // planned end it goes negative.
  long remaining = duration - (static_cast<long>(now.tv_sec) - start_sec);
  char prefix[100];
  int n = std::snprintf(prefix, sizeof prefix, "%3d %3s %5ld", sd, label, remaining);
  if (n < 0) n = 0;
  // snprintf returns the length it wanted, not what fitted; the cap keeps the heading's padding
  // equal to the text printed.
  if (n >= static_cast<int>(sizeof prefix)) n = sizeof prefix - 1;
  report_header(out, n, 0);
  std::fputs(prefix, out);
  // Updates min and max before the rows below print them, so they already include this line's
  // rates.
  report_compute(out, bytes_in, bytes_out, seconds, reads, writes, min, max);
  std::fputc('\n', out);
  if (minmax_rows) {
    std::fprintf(out, "%3d %3s %5ld", sd, "min", remaining);
    report_minmax_values(out, min, 0);
    std::fprintf(out, "%3d %3s %5ld", sd, "max", remaining);
    report_minmax_values(out, max, 0);
  }
  std::fflush(out);
}

// lost and ooo of an interval are signed: late arrivals make them negative.
void report_slot_line(FILE *out, timeval now, const char *label, int udp_sd, int index_local, int index_remote,
                      uint64_t bytes_in, uint64_t bytes_out, float seconds, long start_sec, int duration, int reads,
                      int writes, uint64_t expected, int64_t lost, int64_t ooo, uint64_t lost_count, float *min,
                      float *max, int minmax_rows) {
  long remaining = duration - (static_cast<long>(now.tv_sec) - start_sec);
  char prefix[100];
  int n = std::snprintf(prefix, sizeof prefix, "%3d %3d %3d %4s %5ld", udp_sd, index_local, index_remote, label,
                        remaining);
  if (n < 0) n = 0;
  if (n >= static_cast<int>(sizeof prefix)) n = sizeof prefix - 1;
  // The last argument adds the loss and disorder columns to the heading.
  report_header(out, n, 1);
  std::fputs(prefix, out);
  report_compute(out, bytes_in, bytes_out, seconds, reads, writes, min, max);
  float loss = 0.0f, disorder = 0.0f;
  // With nothing expected, both ratios stay 0 instead of dividing by zero; the zeros still enter
  // the minimum and maximum.
  if (expected != 0) {
    loss = static_cast<float>(lost) / static_cast<float>(expected);
    disorder = static_cast<float>(ooo) / static_cast<float>(expected);
  }
  track(loss, min, max, 4);
  track(disorder, min, max, 5);
  report_ratio(out, loss);
  report_ratio(out, disorder);
  // A count passed separately from the signed loss behind the ratio, so the two may differ.
  if (dovex_global.report_lost) std::fprintf(out, " %llu", static_cast<unsigned long long>(lost_count));
  std::fputc('\n', out);
  if (minmax_rows) {
    std::fprintf(out, "%3d %3d %3d %4s %5ld", udp_sd, index_local, index_remote, "min", remaining);
    report_minmax_values(out, min, 1);
    std::fprintf(out, "%3d %3d %3d %4s %5ld", udp_sd, index_local, index_remote, "max", remaining);
    report_minmax_values(out, max, 1);
  }
  std::fflush(out);
}

namespace {
float seconds_since(const timeval &start, const timeval &now) {
  // The microsecond part may be negative and then corrects the whole seconds: from 10.9 s to 12.1
  // s is 2 - 0.8 = 1.2.
  return static_cast<float>(now.tv_sec - start.tv_sec) +
         static_cast<float>(now.tv_usec - start.tv_usec) / 1000000.0f;
}
}  // namespace

// Prints the averages of a whole session: its totals over the time since tv_start, followed by the
// min and max rows. The averages also pass through the session's trackers, which does not widen a
// range that already encloses them.
void report_broken_pipe_stat_at(FILE *out, dovex_pipe *pipe, timeval now) {
  dovex_session &s = pipe->session;
  report_pipe_line(out, now, "avg(broken)", pipe->sd, s.bytes_recv_total, s.bytes_sent_total,
                   seconds_since(s.tv_start, now), static_cast<long>(s.tv_start.tv_sec), s.test_duration,
                   s.reads_total, s.writes_total, s.rate_min, s.rate_max, 1);
}

// The _at form takes the time from the caller; this one uses the current time.
void report_broken_pipe_stat(FILE *out, dovex_pipe *pipe) { report_broken_pipe_stat_at(out, pipe, dovex_now()); }

void report_broken_slot_stat_at(FILE *out, dovex_slot *slot, timeval now) {
  dovex_session &s = slot->session;
  // The highest sequence number received stands for the packets expected: 100 with 97 received
  // means 3 lost. Duplicates can push the received count above it, and that counts as no loss.
  slot->lost_total = slot->seq_recv_highest >= slot->recv_total ? slot->seq_recv_highest - slot->recv_total : 0;
  report_slot_line(out, now, "avg(broken)", slot->udp_sd, slot->index_local, slot->index_remote, s.bytes_recv_total,
                   s.bytes_sent_total, seconds_since(s.tv_start, now), static_cast<long>(s.tv_start.tv_sec),
                   s.test_duration, s.reads_total, s.writes_total, slot->seq_recv_highest,
                   static_cast<int64_t>(slot->lost_total), static_cast<int64_t>(slot->ooo_total), slot->lost_total,
                   s.rate_min, s.rate_max, 1);
}

void report_broken_slot_stat(FILE *out, dovex_slot *slot) { report_broken_slot_stat_at(out, slot, dovex_now()); }
