// Timers, budgets, payload fill and verification, the bind address lookup
// and the report lines.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "dovex.h"
#include "test_util.h"

namespace {

// Checks time arithmetic, budget figures, payload bytes, address choice and printed report rows
// against values worked out by hand. TimerCase rows run through the Timer fixture, while the other
// tests set up sessions or rate trackers directly. Payload mismatch and report tests compare whole
// output captured from a child process, so counters and switches changed there do not leak into
// other tests. The address test runs in this process and has to restore the global flag it sets.
struct TimerCase {
  const char *name;
  timeval start;
  long long usec;
  timeval sum;
};
void PrintTo(const TimerCase &c, std::ostream *os) { *os << c.name; }
class Timer : public ::testing::TestWithParam<TimerCase> {};

TEST_P(Timer, AddsExactly) {
  timeval tv = GetParam().start;
  dovex_timer_usec_add(&tv, GetParam().usec);
  EXPECT_EQ(tv.tv_sec, GetParam().sum.tv_sec);
  EXPECT_EQ(tv.tv_usec, GetParam().sum.tv_usec);
}

// Microseconds must end in 0 to 999999 even when the sum goes down: 5.000100 s less 200 us is 4 s
// and 999900 us. INT_MAX on top of 999999 makes 2148483646 us, past what an int holds, and 3000 s
// less 2147.483648 s leaves 852.516352 s.
INSTANTIATE_TEST_SUITE_P(Sums, Timer,
                         ::testing::Values(TimerCase{"carry", {5, 1}, 999999, {6, 0}},
                                           TimerCase{"seconds", {5, 0}, 2500000, {7, 500000}},
                                           TimerCase{"negative", {5, 100}, -200, {4, 999900}},
                                           TimerCase{"negative_seconds", {5, 0}, -2000000, {3, 0}},
                                           TimerCase{"int_max", {0, 999999}, INT_MAX, {2148, 483646}},
                                           TimerCase{"int_min", {3000, 0}, INT_MIN, {852, 516352}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Budget, FiguresAndSaturation) {
  // 1000000 bit/s over 250000 us is 250000 bits, or 31250 bytes.
  EXPECT_EQ(dovex_bps2bytes(1000000, 250000), 31250);
  EXPECT_EQ(dovex_pps2packets(1000, 250000), 250);
  // The lowest rates that still earn one unit per delay: with four delays a second, one byte each
  // is 32 bit/s and one packet each is 4 per second.
  EXPECT_EQ(dovex_min_bps(250000), 32);
  EXPECT_EQ(dovex_min_pps(250000), 4);
  // 12.5 bytes are cut to 12.
  EXPECT_EQ(dovex_bps2bytes(1000, 100000), 12);
  // One bit per delay is no whole byte, so the budget is 0; at this delay the minimum is 8000
  // bit/s, as the next check shows.
  EXPECT_EQ(dovex_bps2bytes(1000, 1000), 0);
  EXPECT_EQ(dovex_min_bps(1000), 8000);
  // 100 Gbit/s at the default delay is 3.1 GB per delay: held at INT_MAX.
  EXPECT_EQ(dovex_bps2bytes(100000000000LL, 250000), INT_MAX);
  EXPECT_EQ(dovex_bps2bytes(LLONG_MAX, INT_MAX), INT_MAX);
  EXPECT_EQ(dovex_bps2bytes(LLONG_MIN, INT_MAX), INT_MIN);
  EXPECT_LT(dovex_bps2bytes(-1, 250000), 1);  // unlimited gives no positive budget
  EXPECT_TRUE(dovex_pkt_budget_in_range(1000, 250000));
  // This would be 2000000 packets per delay, against 250 in the accepted case.
  EXPECT_FALSE(dovex_pkt_budget_in_range(8000000, 250000));
  EXPECT_FALSE(dovex_pkt_budget_in_range(1, 0));
}

TEST(Payload, RandomFillFromSeedZero) {
  dovex_session s{};
  s.verify_data = 1;
  s.random_fill = 1;
  s.write_seed = 0;
  unsigned char buf[6] = {};
  // The range is half open: bytes 1 to 4 are written, and bytes 0 and 5 must keep their zeros.
  dovex_fill_data(&s, buf, 1, 5);
  EXPECT_EQ(buf[0], 0);
  // Each byte is the low byte of one generator step: from seed 0 the first output is 1013904223,
  // or 0x3c6ef35f, which gives 0x5f.
  EXPECT_EQ(buf[1], 0x5f);
  EXPECT_EQ(buf[2], 0x32);
  EXPECT_EQ(buf[3], 0xe9);
  EXPECT_EQ(buf[4], 0x34);
  EXPECT_EQ(buf[5], 0);
  dovex_session quiet{};
  unsigned char keep[3] = {7, 7, 7};
  dovex_fill_data(&quiet, keep, 0, 3);  // no verification: nothing written
  EXPECT_EQ(keep[1], 7);
}

TEST(Payload, TcpVerifierFollowsTheStream) {
  dovex_session tx{}, rx{};
  tx.verify_data = rx.verify_data = 1;
  tx.random_fill = rx.random_fill = 1;
  // Both ends start from the same seed; the verifier derives the expected bytes itself and never
  // sees the sender's session.
  tx.write_seed = rx.read_seed = 77;
  std::vector<unsigned char> buf(3000);
  dovex_fill_data(&tx, buf.data(), 0, 3000);
  std::string err = test_util::stderr_in_child([&] {
    tcp_check_data(3, &rx, buf.data(), 1000);
    // The second piece passes only if the first call left the read seed advanced by exactly 1000
    // bytes.
    tcp_check_data(3, &rx, buf.data() + 1000, 2000);
  });
  EXPECT_EQ(err, "");
}

TEST(Payload, TcpMismatchLinesStopAtTwenty) {
  std::string err = test_util::stderr_in_child([] {
    dovex_session rx{};
    rx.verify_data = 1;
    rx.fill_byte = 0xaa;
    unsigned char wrong[25];
    std::memset(wrong, 0x55, sizeof wrong);
    // Nineteen mismatches stay one below the limit, so the next call shows that the count carries
    // over between calls.
    tcp_check_data(9, &rx, wrong, 19);
    // The marker separates the output of the two calls, so the check below can require that
    // nothing follows the limit message.
    std::fprintf(stderr, "--\n");
    tcp_check_data(9, &rx, wrong, 2);  // the 20th and 21st
  });
  EXPECT_EQ(test_util::count(err, "9: ERROR: data mismatch: expected 0xaa, got 0x55.\n"), 20);
  EXPECT_EQ(err.substr(err.find("--\n")),
            "--\n9: ERROR: data mismatch: expected 0xaa, got 0x55.\n"
            "ERROR: dovex: common: tcp_check_data: max data mismatches reached.\n");
}

TEST(Payload, UdpMismatchLinesStopAtTwenty) {
  std::string err = test_util::stderr_in_child([] {
    dovex_session rx{};
    rx.verify_data = 1;
    rx.random_fill = 1;
    dovex_udp_hdr h{1, 3, 4, 0, 1, 0};
    unsigned char dgram[18 + 30];
    std::memset(dgram, 0, sizeof dgram);
    // Byte 18 is the first after the header, and the expected stream restarts from the seed in the
    // datagram's header, which is 0 here.
    dgram[18] = 0x5f;  // right: the first byte from seed 0
    udp_check_packet_data(5, &h, &rx, dgram, 18, 48);
  });
  EXPECT_EQ(err.find("at byte 18"), std::string::npos);
  // Searching backwards from position 0 makes this a prefix test: the first line must be about
  // byte 19.
  EXPECT_EQ(err.rfind("5 3-4: ERROR: packet data mismatch at byte 19: expected 0x32, got 0x00.\n", 0), 0u);
  EXPECT_EQ(test_util::count(err, "ERROR: packet data mismatch"), 20);
  EXPECT_EQ(test_util::count(err, "ERROR: dovex: common: udp_check_packet_data: max data mismatches reached.\n"), 1);
}

TEST(AddrList, FirstResolvableWord) {
  dovex_sockaddr a{};
  socklen_t len = 0;
  std::string err = test_util::stderr_of([&] {
    // The .invalid domain is reserved and does not resolve, so the lookup reports it and moves on
    // to the next word, taking port 77 from that word.
    EXPECT_EQ(dovex_addrlist_findfirst(SOCK_DGRAM, IPPROTO_UDP, "no-such-host.invalid 127.0.0.2,77", &a, &len), &a);
  });
  EXPECT_EQ(err.rfind("common dovex_addrlist_findfirst: getaddrinfo(no-such-host.invalid,0): ", 0), 0u) << err;
  EXPECT_EQ(dovex_sock_family(&a), AF_INET);
  EXPECT_EQ(dovex_sock_get_port(&a), 77);
  EXPECT_EQ(len, sizeof(sockaddr_in));
  // With IPv4 turned off the first word is passed over in favour of ::1, and a list with only an
  // IPv4 address gives null.
  dovex_global.no_inet = 1;
  dovex_sockaddr b{};
  EXPECT_EQ(dovex_addrlist_findfirst(SOCK_DGRAM, IPPROTO_UDP, "127.0.0.1 ::1", &b, &len), &b);
  EXPECT_EQ(dovex_sock_family(&b), AF_INET6);
  EXPECT_EQ(dovex_addrlist_findfirst(SOCK_DGRAM, IPPROTO_UDP, "127.0.0.1", &b, &len), nullptr);
  // The flag is global to the process, so later tests would lose IPv4 without this reset.
  dovex_global.no_inet = 0;
}

// Report lines are checked in fresh processes: the line counter decides
// where headers go.
std::string stdout_in_child(void (*fn)()) { return test_util::output_in_child(1, fn); }

// The minimum starts huge and the maximum tiny, so the first real sample replaces both.
void fresh(float *min, float *max) {
  for (int i = 0; i < 6; ++i) {
    min[i] = 3.4e38f;
    max[i] = 1.17549435e-38f;
  }
}

TEST(Report, PipeLinesAndHeaderEveryTenLines) {
  std::string out = stdout_in_child([] {
    float mn[6], mx[6];
    fresh(mn, mx);
    timeval now{108, 0};
    // Eleven lines are the fewest that show the header again, before the first and before the
    // eleventh.
    for (int i = 0; i < 11; ++i)
      report_pipe_line(stdout, now, "prt", 5, 0, 1250000, 2.0f, 100, 10, 0, 40, mn, mx, 0);
  });
  // The pad of 13 matches the width of the prefix "  5 prt     2".
  const std::string header = std::string(13, ' ') + "    kbps_in   kbps_out    rcv/s    snd/s\n";
  // Time left is 100 + 10 - 108 = 2. Over 2 seconds, 1250000 bytes are 5000 kbit/s and 40 writes
  // are 20 per second.
  const std::string line = "  5 prt     2       0.00    5000.00     0.00    20.00\n";
  std::string want = header;
  for (int i = 0; i < 10; ++i) want += line;
  want += header + line;
  EXPECT_EQ(out, want);
}

TEST(Report, MinMaxRowsAndBrokenPipe) {
  std::string out = stdout_in_child([] {
    dovex_pipe p{};
    p.sd = 7;
    for (int i = 0; i < 6; ++i) {
      p.session.rate_min[i] = 3.4e38f;
      p.session.rate_max[i] = 1.17549435e-38f;
    }
    p.session.tv_start = {100, 0};
    p.session.test_duration = 10;
    p.session.bytes_recv_total = 1875;
    p.session.reads_total = 3;
    // At 1.5 seconds after the start, 1875 bytes make 10 kbit/s and 3 reads make 2 per second. The
    // time left uses whole seconds: 110 - 101 = 9. With a single sample, the minimum and maximum
    // rows repeat the average.
    report_broken_pipe_stat_at(stdout, &p, timeval{101, 500000});
  });
  // The label is wider than its field: the prefix, and the header's pad, grow.
  EXPECT_EQ(out,
            std::string(21, ' ') + "    kbps_in   kbps_out    rcv/s    snd/s\n"
            "  7 avg(broken)     9      10.00       0.00     2.00     0.00\n"
            "  7 min     9      10.00       0.00     2.00     0.00\n"
            "  7 max     9      10.00       0.00     2.00     0.00\n");
}

TEST(Report, SlotLineWithLossAndNegativeIntervalLoss) {
  std::string out = stdout_in_child([] {
    float mn[6], mx[6];
    fresh(mn, mx);
    // One of 4 packets lost prints as .2500, and the final column shows the lost count itself.
    report_slot_line(stdout, timeval{10, 0}, "prt", 3, 0, 1, 2500, 0, 2.0f, 8, 10, 10, 0, 4, 1, 0, 1, mn, mx, 0);
    // A lost count of -1 among 4 prints as -0.2500 and becomes the minimum. The last argument of 1
    // asks for the min and max rows, which already include this line.
    report_slot_line(stdout, timeval{12, 0}, "prt", 3, 0, 1, 0, 0, 2.0f, 8, 10, 0, 0, 4, -1, 1, 0, mn, mx, 1);
    // With no packets to divide by, both ratios print as zero.
    report_slot_line(stdout, timeval{14, 0}, "prt", 3, 0, 1, 0, 0, 2.0f, 8, 10, 0, 0, 0, 0, 0, 0, mn, mx, 0);
  });
  EXPECT_EQ(out,
            std::string(22, ' ') + "    kbps_in   kbps_out    rcv/s    snd/s  loss   ooo LOST\n"
            "  3   0   1  prt     8      10.00       0.00     5.00     0.00 .2500 .0000 1\n"
            "  3   0   1  prt     6       0.00       0.00     0.00     0.00 -0.2500 .2500 0\n"
            "  3   0   1  min     6       0.00       0.00     0.00     0.00 -0.2500 .0000\n"
            "  3   0   1  max     6      10.00       0.00     5.00     0.00 .2500 .2500\n"
            "  3   0   1  prt     4       0.00       0.00     0.00     0.00 .0000 .0000 0\n");
}

TEST(Report, WithoutLostColumn) {
  std::string out = stdout_in_child([] {
    // Set inside the child, so it needs no reset.
    dovex_global.report_lost = 0;
    float mn[6], mx[6];
    fresh(mn, mx);
    // All 4 packets lost gives 1.0000; only ratios below one drop the leading zero.
    report_slot_line(stdout, timeval{10, 0}, "avg", 3, 0, 1, 0, 0, 10.0f, 0, 10, 0, 0, 4, 4, 0, 4, mn, mx, 0);
  });
  EXPECT_EQ(out,
            std::string(22, ' ') + "    kbps_in   kbps_out    rcv/s    snd/s  loss   ooo\n"
            "  3   0   1  avg     0       0.00       0.00     0.00     0.00 1.0000 .0000\n");
}

TEST(Report, EmptyTrackersPrintZero) {
  std::string out = stdout_in_child([] {
    float mn[6], mx[6];
    fresh(mn, mx);
    // An untouched maximum holds about 1.2e-38, which rounds to zero at the printed precision.
    report_minmax_values(stdout, mx, 1);
  });
  EXPECT_EQ(out, "       0.00       0.00     0.00     0.00 .0000 .0000\n");
}

}  // namespace
