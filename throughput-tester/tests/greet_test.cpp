// The hello line (writer, parser, absent markers, refusals), the servers'
// check of a received record, the session record and the write-size sweep.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include "dovex.h"
#include "test_util.h"

namespace {

// Feeds hello lines through the writer, the parser and the server-side check, then follows the
// options into session records and write sizes. parse() runs the parser on one line and gathers
// the result code, the options and the password in a Parsed, which most hello tests inspect.
// Refusals, server checks, sweeps and bound fitting are tables whose rows run through
// parameterised fixtures. The password is preset to a visible word, so a parser that leaves it
// alone can be told from one that empties it.
struct Parsed {
  dovex_greet_options o{};
  char password[100] = "untouched";
  int rc = 0;
};

// is_tcp selects which keepalive defaults fill in for absent keys.
Parsed parse(const std::string &line, int is_tcp = 1) {
  Parsed p;
  p.o.password_buf = p.password;
  p.o.password_buf_size = sizeof p.password;
  // The parser takes writable pointers, so it works on a copy and the caller's line stays as it
  // was.
  std::string text = line;
  p.rc = dovex_parse_greetings(&p.o, is_tcp, text.data(), text.data() + text.size());
  return p;
}

// The caller's password array is borrowed, not copied, and must outlive the record.
dovex_greet_options client_record(char *password) {
  dovex_greet_options o{};
  o.server_send = 1;
  // Needs more than 32 bits, so a narrowed field would not survive the round trip.
  o.bit_rate = 100000000000LL;
  o.pkt_rate = 250;
  o.stat_interval = 2;
  o.test_duration = 10;
  o.write_delay = 250000;
  o.server_ka_send = 1;
  o.server_ka_req = 0;
  o.server_ka_tmout = 2000000;
  o.server_ka_delay = 500000;
  // The top bit is set, which exposes a seed handled as a signed number.
  o.seed = 0xdeadbeef;
  o.verify_data = 1;
  o.random_fill = 1;
  o.fill_byte = 0xab;
  o.pause_duration = 3;
  o.sock_ka = -1;
  o.nagle = 0;
  o.overhead = 44;
  o.sweep_random = 0;
  o.sweep_step = -10;
  o.write_floor = -2;
  o.write_ceil = 100;
  o.partial_minmax = 1;
  o.password_buf = password;
  // The size counts the terminating NUL.
  o.password_buf_size = static_cast<int>(std::strlen(password)) + 1;
  return o;
}

// The password is compared by content, since the two records use different buffers. A field added
// to the options has to be added here too, or the round trip will not notice its loss.
bool same_fields(const dovex_greet_options &a, const dovex_greet_options &b) {
  return a.server_send == b.server_send && a.bit_rate == b.bit_rate && a.pkt_rate == b.pkt_rate &&
         a.stat_interval == b.stat_interval && a.test_duration == b.test_duration && a.write_delay == b.write_delay &&
         a.server_ka_send == b.server_ka_send && a.server_ka_req == b.server_ka_req &&
         a.server_ka_tmout == b.server_ka_tmout && a.server_ka_delay == b.server_ka_delay && a.seed == b.seed &&
         a.verify_data == b.verify_data && a.random_fill == b.random_fill && a.fill_byte == b.fill_byte &&
         a.pause_duration == b.pause_duration && a.sock_ka == b.sock_ka && a.nagle == b.nagle &&
         a.overhead == b.overhead && a.sweep_random == b.sweep_random && a.sweep_step == b.sweep_step &&
         a.write_floor == b.write_floor && a.write_ceil == b.write_ceil && a.partial_minmax == b.partial_minmax &&
         std::strcmp(a.password_buf, b.password_buf) == 0;
}

TEST(Hello, ClientRecordComesBackEqual) {
  char pw[] = "s3cret";
  dovex_greet_options o = client_record(pw);
  char line[1024];
  int n = dovex_write_greetings(&o, line, sizeof line);
  ASSERT_GT(n, 0);
  // The writer ends the line with a newline, which is cut off before parsing.
  ASSERT_EQ(line[n - 1], '\n');
  line[n - 1] = '\0';
  Parsed p = parse(std::string(line, static_cast<size_t>(n - 1)));
  ASSERT_EQ(p.rc, 0);
  EXPECT_TRUE(same_fields(o, p.o)) << line;
}

TEST(Hello, AllZeroLineAndItsSize) {
  char pw[] = "";
  dovex_greet_options o{};
  o.password_buf = pw;
  o.password_buf_size = 1;
  char line[1024];
  int n = dovex_write_greetings(&o, line, sizeof line);
  ASSERT_GT(n, 0);
  // The line is copied now because the size checks at the end write into the same buffer again.
  std::string s(line, static_cast<size_t>(n));
  // Zeros keep their full width: eight hex digits for the seed and two for the fill byte.
  EXPECT_NE(s.find(" seed=0x00000000 "), std::string::npos);
  EXPECT_NE(s.find(" fill_byte=0x00 "), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 10), "password=\n");
  EXPECT_EQ(s.rfind("hello server_send=0 bit_rate=0 ", 0), 0u);
  Parsed p = parse(s.substr(0, s.size() - 1));
  ASSERT_EQ(p.rc, 0);
  EXPECT_TRUE(same_fields(o, p.o));
  EXPECT_EQ(dovex_write_greetings(&o, line, n), -2);  // one character short (no room for the NUL)
  // The returned length leaves out the NUL, so a line of n characters needs a buffer of n + 1.
  EXPECT_EQ(dovex_write_greetings(&o, line, n + 1), n);
}

TEST(Hello, AbsentMarkersAndDefaults) {
  Parsed tcp = parse("hello");
  ASSERT_EQ(tcp.rc, 0);
  // -2 marks a number the line did not give.
  EXPECT_EQ(tcp.o.server_send, -2);
  EXPECT_EQ(tcp.o.bit_rate, -2);
  EXPECT_EQ(tcp.o.stat_interval, -2);
  // The step has its own marker because small negative numbers are real steps, such as the -10 in
  // client_record.
  EXPECT_EQ(tcp.o.sweep_step, -55555);
  EXPECT_EQ(tcp.o.fill_byte, 0xFE);
  EXPECT_EQ(tcp.o.partial_minmax, 0);
  EXPECT_EQ(tcp.o.write_delay, dovex_global.write_delay);
  EXPECT_EQ(tcp.o.server_ka_tmout, dovex_global.tcp_ka_timeout);
  EXPECT_EQ(tcp.o.server_ka_delay, dovex_global.tcp_ka_delay);
  EXPECT_STREQ(tcp.password, "");
  Parsed udp = parse("hello", 0);
  EXPECT_EQ(udp.o.server_ka_tmout, dovex_global.udp_keepalive_timeout);
  EXPECT_EQ(udp.o.server_ka_delay, dovex_global.udp_keepalive_delay);
  // A write delay of -1 falls back to the default, while a keepalive timeout of -1 is kept as
  // given; dovex_greet_check is what judges such values.
  Parsed neg = parse("hello write_delay=-1 server_ka_tmout=-1 seed=1a seed=0x1b");
  EXPECT_EQ(neg.o.write_delay, dovex_global.write_delay);
  EXPECT_EQ(neg.o.server_ka_tmout, -1);
  EXPECT_EQ(neg.o.seed, 0x1bu);  // the later value wins
  // The seed is read as hexadecimal with or without 0x, so 1a is 26.
  EXPECT_EQ(parse("hello seed=1a").o.seed, 26u);
  EXPECT_EQ(parse("hello seed=0x1a").o.seed, 26u);
}

// err is the exact text expected on stderr; an empty string means the line is handled silently.
struct RefusalCase {
  const char *name;
  const char *line;
  int rc;
  const char *err;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }
class HelloRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(HelloRefusals, ResultAndMessage) {
  const RefusalCase &c = GetParam();
  int rc = 0;
  std::string err = test_util::stderr_of([&] { rc = parse(c.line).rc; });
  EXPECT_EQ(rc, c.rc);
  EXPECT_EQ(err, c.err);
}

// Blank lines give -1 and a wrong first word -2. Only the first five letters are compared, in
// lower case, so "helloworld" passes. 0x100 is the first value too large for a byte. An unknown
// key is reported but skipped, so the result stays 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, HelloRefusals,
    ::testing::Values(RefusalCase{"empty", "", -1, ""}, RefusalCase{"only_blanks", "   ", -1, ""},
                      RefusalCase{"upper_case", "HELLO x=1", -2, ""}, RefusalCase{"hi", "hi", -2, ""},
                      RefusalCase{"helloworld_parses", "helloworld", 0, ""},
                      RefusalCase{"bad_seed", "hello seed=zz", DOVEX_GREET_BAD_SEED, "dovex: illegal seed value\n"},
                      RefusalCase{"fill_too_big", "hello fill_byte=0x100", DOVEX_GREET_BAD_FILL,
                                  "dovex: illegal fill byte value\n"},
                      RefusalCase{"fill_not_hex", "hello fill_byte=q", DOVEX_GREET_BAD_FILL,
                                  "dovex: illegal fill byte value\n"},
                      RefusalCase{"unknown_key_skipped", "hello color=red", 0,
                                  "greet.cpp dovex_parse_greetings: unknown greeting parameter: 'color=red'\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Hello, PasswordCutToTheBuffer) {
  std::string pw(150, 'p');
  Parsed p = parse("hello password=" + pw);
  // The buffer has 100 bytes, so 99 characters and the NUL remain of the 150.
  EXPECT_EQ(std::string(p.password), std::string(99, 'p'));
  char shown[256];
  // The value is dropped, but the key and the line end stay.
  dovex_greet_hide_password("hello stat_interval=2 password=abc\n", shown, sizeof shown);
  EXPECT_STREQ(shown, "hello stat_interval=2 password=\n");
}

struct CheckCase {
  const char *name;
  const char *line;
  bool usable;
};
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }
class ServerCheck : public ::testing::TestWithParam<CheckCase> {};

// Parsing has to succeed first: these records are well formed, and only their values are unfit. A
// message must appear exactly when the record is refused.
TEST_P(ServerCheck, RefusesWhatTheLoopOrBudgetsCannotRun) {
  const CheckCase &c = GetParam();
  Parsed p = parse(c.line, 0);
  ASSERT_EQ(p.rc, 0);
  int rc = 0;
  std::string err = test_util::stderr_of([&] { rc = dovex_greet_check(&p.o, "5"); });
  EXPECT_EQ(rc == 0, c.usable) << err;
  EXPECT_EQ(err.empty(), c.usable) << err;
}

// Keepalive values matter only when a keepalive role is on, so the same negative timeout passes
// with both roles off. A bit rate of 1 is too small for a whole byte per delay, but a usable
// packet rate makes up for it. 2000000000 packets per second over 2 seconds is 4000000000, more
// than an int holds.
INSTANTIATE_TEST_SUITE_P(
    Records, ServerCheck,
    ::testing::Values(
        CheckCase{"genuine", "hello stat_interval=2 server_ka_send=1 server_ka_req=1 pkt_rate=-1 bit_rate=-1", true},
        CheckCase{"absent_interval", "hello", false},
        CheckCase{"zero_interval", "hello stat_interval=0", false},
        CheckCase{"zero_delay", "hello stat_interval=1 write_delay=0", false},
        CheckCase{"negative_keepalive_timeout", "hello stat_interval=1 server_ka_req=1 server_ka_tmout=-5", false},
        CheckCase{"zero_keepalive_delay", "hello stat_interval=1 server_ka_send=1 server_ka_delay=0", false},
        CheckCase{"no_roles_no_keepalive_check", "hello stat_interval=1 server_ka_send=0 server_ka_req=0 "
                                                 "server_ka_tmout=-5 server_ka_delay=0", true},
        CheckCase{"bit_rate_too_small", "hello stat_interval=1 bit_rate=1 pkt_rate=-1", false},
        CheckCase{"packet_rate_rescues", "hello stat_interval=1 bit_rate=1 pkt_rate=10", true},
        CheckCase{"packet_budget_out_of_range", "hello stat_interval=1 pkt_rate=2000000000 write_delay=2000000",
                  false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Session, InitCountersAndTrackers) {
  char pw[] = "x";
  dovex_greet_options o = client_record(pw);
  dovex_sockaddr a{};
  a.in.sin_family = AF_INET;
  // Left uninitialised on purpose of the check: the values read below have to come from
  // dovex_session_init and the add calls.
  dovex_session s;
  dovex_session_init(&s, &o, &a, sizeof a.in, 1, 4);
  EXPECT_EQ(s.mode, 1);
  EXPECT_EQ(s.index, 4);
  EXPECT_EQ(s.remote_len, sizeof a.in);
  EXPECT_EQ(s.must_send, 1);
  EXPECT_EQ(s.keepalive_timeout, 2000000);
  // Both directions start from the one seed in the hello, which keeps filling and verifying in
  // step.
  EXPECT_EQ(s.write_seed, 0xdeadbeefu);
  EXPECT_EQ(s.read_seed, 0xdeadbeefu);
  // The sweep starts at the floor exactly as given, here still the unresolved -2.
  EXPECT_EQ(s.write_sweep_current, -2);
  for (int i = 0; i < 6; ++i) {
    // The extremes are swapped so that the first sample replaces both.
    EXPECT_EQ(s.rate_min[i], FLT_MAX);
    EXPECT_EQ(s.rate_max[i], FLT_MIN);
  }
  // A failed write of -1 leaves the counters alone, whereas a read of 0 bytes counts as a read.
  dovex_session_write_add(&s, -1);
  EXPECT_EQ(s.writes_total, 0);
  dovex_session_read_add(&s, 0);
  EXPECT_EQ(s.reads_total, 1);
  dovex_session_write_add(&s, 100);
  EXPECT_EQ(s.bytes_sent_total, 100u);
  EXPECT_EQ(s.bytes_sent_interval, 100u);
}

// The length of sizes also sets how many calls the test makes.
struct SweepCase {
  const char *name;
  int step;
  std::vector<int> sizes;
};
void PrintTo(const SweepCase &c, std::ostream *os) { *os << c.name; }
class Sweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(Sweep, Sizes) {
  dovex_session s{};
  s.write_floor = 10;
  s.write_ceil = 30;
  s.sweep_step = GetParam().step;
  // Each call returns the current size and only then moves on, so the first result is this
  // starting value.
  s.write_sweep_current = 10;
  std::vector<int> got;
  for (size_t i = 0; i < GetParam().sizes.size(); ++i) got.push_back(dovex_write_sweep(&s));
  EXPECT_EQ(got, GetParam().sizes);
}

// A step beyond one bound continues at the other: upwards 30 is followed by 10, and downwards 10 -
// 10 = 0 lies below the floor, so 30 comes next.
INSTANTIATE_TEST_SUITE_P(Steps, Sweep,
                         ::testing::Values(SweepCase{"up", 10, {10, 20, 30, 10, 20, 30}},
                                           SweepCase{"down", -10, {10, 30, 20, 10, 30}},
                                           SweepCase{"still", 0, {10, 10, 10}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Sweep, RandomStaysInRange) {
  dovex_session s{};
  s.write_floor = 18;
  s.write_ceil = 40;
  s.sweep_random = 1;
  s.write_sweep_current = 18;
  // The starting size is returned first even in random mode; draws begin with the second call.
  EXPECT_EQ(dovex_write_sweep(&s), 18);
  for (int i = 0; i < 500; ++i) {
    int v = dovex_write_sweep(&s);
    ASSERT_GE(v, 18);
    ASSERT_LE(v, 40);
  }
}

TEST(PipeSet, AddGetDelete) {
  dovex_array set;
  dovex_pipe_set_init(&set);
  dovex_greet_options o{};
  // Descriptor 6 is the key in the set and becomes the session's index; a null address of length 0
  // is accepted.
  dovex_pipe_set_add(&set, 6, nullptr, 0, &o);
  ASSERT_NE(dovex_pipe_set_get(&set, 6), nullptr);
  EXPECT_EQ(dovex_pipe_set_get(&set, 6)->session.index, 6);
  EXPECT_EQ(dovex_pipe_set_get(&set, 6)->session.mode, 0);
  dovex_pipe_set_del(&set, 6);
  EXPECT_EQ(dovex_pipe_set_get(&set, 6), nullptr);
  // The set is a plain dovex_array, so the array's own delete ends it.
  dovex_array_delete(&set);
}

}  // namespace

namespace {

struct FitCase {
  const char *name;
  int is_udp;
  int floor, ceil;          // as asked
  int want_floor, want_ceil;  // after auto, then fit
};
void PrintTo(const FitCase &c, std::ostream *os) { *os << c.name; }
class SweepFit : public ::testing::TestWithParam<FitCase> {};

// This side's sizes are the defaults: TCP 32768, UDP 4096.
TEST_P(SweepFit, BoundsFromAHello) {
  const FitCase &c = GetParam();
  // Copies, because both calls below change the bounds in place.
  int floor = c.floor, ceil = c.ceil;
  // Auto has to run before fit: it replaces the negative markers with real sizes, which fit then
  // limits.
  dovex_conf_write_sweep_auto(c.is_udp, &floor, &ceil);
  dovex_conf_write_sweep_fit(c.is_udp, &floor, &ceil);
  EXPECT_EQ(floor, c.want_floor);
  EXPECT_EQ(ceil, c.want_ceil);
}

// A bound of -1 on both ends means one fixed size, and -2 opens the full range. With TCP a ceiling
// of 50000 drops to 32768 and pulls the floor of 40000 down with it. With UDP nothing may be
// smaller than the 18-byte header, so bounds of 5 and 10 both become 18. The absent step marker
// -55555 also counts as automatic when it arrives as a ceiling.
INSTANTIATE_TEST_SUITE_P(
    Bounds, SweepFit,
    ::testing::Values(FitCase{"tcp_no_sweep", 0, -1, -1, 32768, 32768},
                      FitCase{"tcp_auto", 0, -2, -2, 0, 32768},
                      FitCase{"tcp_ceiling_too_high", 0, 0, 100000, 0, 32768},
                      FitCase{"tcp_floor_above_lowered_ceiling", 0, 40000, 50000, 32768, 32768},
                      FitCase{"udp_auto", 1, -2, -2, 18, 4096},
                      FitCase{"udp_floor_too_low", 1, 5, 100, 18, 100},
                      FitCase{"udp_ceiling_below_header", 1, 5, 10, 18, 18},
                      FitCase{"udp_absent_markers", 1, -2, -55555, 18, 4096}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
