// Header codecs, option value parsers, the pointer array, socket records and
// the random generator.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "dovex.h"
#include "test_util.h"

namespace {

// Pins wire bytes, parsed numbers, container behaviour and generator output to literal values, so
// a change in any format or rounding shows up as a failed comparison. Most tests build their own
// local state; the socket record test instead works on a set shared by the whole process, which it
// initialises first and addresses by descriptor number. The number parsers are driven by a table:
// each NumberCase row passes through the Numbers fixture to all three parsers. Calls expected to
// abort are wrapped in death tests, which run them in a child process.
TEST(Codec, FieldsAtTheirOffsetsBigEndian) {
  dovex_udp_hdr h{1, 0x1234, 0x0102, DOVEX_UDP_TYPE_DATA, 1, 0xA1B2C3D4};
  unsigned char buf[18];
  dovex_udp_hdr_write(&h, buf, sizeof buf);
  // Version is byte 0, the destination slot bytes 1-2, the source slot 3-4, the type 5, the
  // sequence number 6-13 and the seed 14-17.
  const unsigned char want[18] = {1, 0x12, 0x34, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(0, std::memcmp(buf, want, 18));
  dovex_udp_hdr back{};
  ASSERT_EQ(0, dovex_udp_hdr_parse(&back, buf, 18));
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.dst_slot, 0x1234);
  EXPECT_EQ(back.src_slot, 0x0102);
  EXPECT_EQ(back.type, 0);
  EXPECT_EQ(back.seq, 1u);
  EXPECT_EQ(back.seed, 0xA1B2C3D4u);
}

TEST(Codec, HelloToUnknownSlotAndShortDatagram) {
  dovex_udp_hdr h{1, DOVEX_SLOT_UNKNOWN, 7, DOVEX_UDP_TYPE_HELLO, 0, 5};
  unsigned char buf[18];
  dovex_udp_hdr_write(&h, buf, sizeof buf);
  EXPECT_EQ(buf[1], 0xFF);
  EXPECT_EQ(buf[2], 0xFF);
  // Bytes 6 to 13 hold the sequence number, which is 0 in this hello.
  for (int i = 6; i < 14; ++i) EXPECT_EQ(buf[i], 0) << i;
  // The nines are filler: a datagram of 17 bytes, one short of the header, must be refused without
  // touching the record.
  dovex_udp_hdr untouched{9, 9, 9, 9, 9, 9};
  EXPECT_EQ(-1, dovex_udp_hdr_parse(&untouched, buf, 17));
  EXPECT_EQ(untouched.version, 9);
  EXPECT_EQ(untouched.seq, 9u);
}

TEST(Codec, WidthsAndSelfTest) {
  unsigned char b[8];
  dovex_uint64_write(b, 0x8877665544332211ull);
  EXPECT_EQ(b[0], 0x88);
  EXPECT_EQ(b[7], 0x11);
  // The buffer holds 88 77 66 55 44 33 22 11, so four bytes from offset 1 read 77665544.
  EXPECT_EQ(dovex_uint32_read(b + 1), 0x77665544u);  // unaligned
  EXPECT_EQ(dovex_uint16_read(b + 3), 0x5544);
  dovex_uint16_write(b, 0x1FFFF & 0xFFFF);
  EXPECT_EQ(dovex_uint16_read(b), 0xFFFF);
  dovex_int_sanity();  // returns on this host
}

TEST(AddrList, WordsAndBuffers) {
  EXPECT_EQ(addr_list_size(""), 0);
  // Leading, trailing and mixed blanks must not produce empty words.
  const char *list = "  a \t b  ";
  EXPECT_EQ(addr_list_size(list), 2);
  char buf[4];
  ASSERT_EQ(addr_list_get(list, 1, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "b");
  EXPECT_EQ(addr_list_get(list, 2, buf, sizeof buf), -1);
  // Four characters plus the NUL need five bytes, while "abc" just fills the buffer.
  EXPECT_EQ(addr_list_get("abcd", 0, buf, sizeof buf), -1);
  EXPECT_EQ(addr_list_get("abc", 0, buf, sizeof buf), 0);
  char *l = addr_list_append(nullptr, "a");
  l = addr_list_append(l, "b");
  EXPECT_STREQ(l, "a b");
  // The list came from malloc inside addr_list_append, so the caller releases it.
  free(l);
}

TEST(AddrList, SplitAtComma) {
  char w[32] = "10.0.0.1,5000";
  char *rest = nullptr;
  ASSERT_EQ(dovex_addr_split_port(w, sizeof w, &rest), 0);
  EXPECT_STREQ(w, "10.0.0.1");
  EXPECT_STREQ(rest, "5000");
  // Only a comma separates the port; the colons of an IPv6 address are left alone and the text
  // stays whole.
  char v6[32] = "::1";
  EXPECT_EQ(dovex_addr_split_port(v6, sizeof v6, &rest), -1);
  EXPECT_STREQ(v6, "::1");
}

// One text with its expected result from each parser, because the same letter can scale a rate and
// a duration differently.
struct NumberCase {
  const char *name;
  const char *text;
  long long rate;  // dovex_parse_bit_rate
  int pkts;        // dovex_parse_pkt_rate
  int seconds;     // dovex_parse_duration
};
// GoogleTest finds this overload by argument type and shows the row's name instead of its raw
// bytes.
void PrintTo(const NumberCase &c, std::ostream *os) { *os << c.name; }

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, RateAndDuration) {
  const NumberCase &c = GetParam();
  EXPECT_EQ(dovex_parse_bit_rate(c.text), c.rate);
  EXPECT_EQ(dovex_parse_pkt_rate(c.text), c.pkts);
  EXPECT_EQ(dovex_parse_duration(c.text), c.seconds);
}

// Floats near 123456789 lie 8 apart, hence 123456792; near 1e11 they lie 8192 apart, hence
// 99999997952. In "9ggggggg" the third g already overflows the factor, yet as a duration the text
// is 9, because g is no time suffix. "1.5h" is 5400 seconds, but as a rate h scales nothing and
// 1.5 truncates to 1.
INSTANTIATE_TEST_SUITE_P(
    Texts, Numbers,
    ::testing::Values(NumberCase{"plain", "10", 10, 10, 10},
                      NumberCase{"kilo", "10k", 10000, 10000, 10},
                      NumberCase{"mega_or_minutes", "1.5m", 1500000, 1500000, 90},
                      NumberCase{"two_kilos", "2kk", 2000000, 2000000, 2},
                      NumberCase{"exponent_is_no_suffix", "1e3", 1000, 1000, 1000},
                      NumberCase{"hours", "1.5h", 1, 1, 5400},
                      NumberCase{"days", "2d", 2, 2, 172800},
                      NumberCase{"single_precision", "123456789", 123456792, 123456792, 123456792},
                      NumberCase{"half_packet", "0.5", 0, 0, 0},
                      NumberCase{"truncated", "2.9", 2, 2, 2},
                      NumberCase{"not_a_number", "abc", 0, 0, 0},
                      NumberCase{"huge_saturates", "1e30", LLONG_MAX, INT_MAX, INT_MAX},
                      NumberCase{"infinity_saturates", "inf", LLONG_MAX, INT_MAX, INT_MAX},
                      NumberCase{"negative_infinity", "-inf", LLONG_MIN, INT_MIN, INT_MIN},
                      NumberCase{"nan_is_zero", "nan", 0, 0, 0},
                      NumberCase{"suffix_product_saturates", "9ggggggg", LLONG_MAX, INT_MAX, 9},
                      NumberCase{"hundred_giga_single_precision", "100g", 99999997952LL, INT_MAX, 100}),
    [](const auto &info) { return std::string(info.param.name); });

// A plain TEST can share the fixture's name because the table's tests are registered under
// Texts/Numbers.
TEST(Numbers, Affixes) {
  EXPECT_EQ(multiplier_affix("1G"), 1000000000);
  EXPECT_EQ(multiplier_affix("12"), 1);
  EXPECT_EQ(time_affix("90m"), 60);
  float f;
  EXPECT_NE(dovex_is_float(&f, "x1"), 0);
  EXPECT_EQ(dovex_is_float(&f, "1.25x"), 0);
  // Exact comparison works because 1.25 has an exact binary form.
  EXPECT_EQ(f, 1.25f);
}

TEST(Array, GrowthAndReuse) {
  dovex_array a;
  dovex_array_init(&a);
  EXPECT_EQ(a.capacity, 1);
  EXPECT_EQ(dovex_array_find_free(&a), 0);
  int x = 1, y = 2;
  dovex_array_add(&a, 0, &x);
  // The only slot is taken, so the search for a free one grows the array and returns the new
  // index.
  EXPECT_EQ(dovex_array_find_free(&a), 1);
  EXPECT_EQ(a.capacity, 2);
  dovex_array_add(&a, 1, &y);
  dovex_array_del(&a, 0);
  // A deleted slot is handed out again before the array grows.
  EXPECT_EQ(dovex_array_find_free(&a), 0);
  // Search answers an index out of range with null, whereas dovex_array_get aborts on it.
  EXPECT_EQ(dovex_array_search(&a, -1), nullptr);
  EXPECT_EQ(dovex_array_search(&a, a.capacity), nullptr);
  EXPECT_EQ(dovex_array_get(&a, 1), &y);
  dovex_array_delete(&a);
  EXPECT_EQ(a.head, nullptr);

  dovex_array b;
  dovex_array_init(&b);
  dovex_array_add(&b, 5, &x);
  // Adding at index 5 grows the array just far enough to hold it, and the skipped slots read as
  // null.
  EXPECT_EQ(b.capacity, 6);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dovex_array_get(&b, i), nullptr) << i;
  auto is_x = [](void *user, void *e) { return e == user; };
  EXPECT_EQ(dovex_array_find(&b, is_x, &x), &x);
  dovex_array_delete(&b);
}

TEST(ArrayDeathTest, OutOfRangeAndDoubleUse) {
  dovex_array a;
  dovex_array_init(&a);
  int x = 1;
  EXPECT_DEATH(dovex_array_get(&a, -1), "index >= 0");
  EXPECT_DEATH(dovex_array_get(&a, 1), "index < a->capacity");
  dovex_array_add(&a, 0, &x);
  // Death messages are matched as regular expressions, so the brackets are escaped. The abort
  // happens in a child, leaving this process's array intact for the later checks.
  EXPECT_DEATH(dovex_array_add(&a, 0, &x), "a->head\\[index\\] == nullptr");
  EXPECT_DEATH(dovex_array_del(&a, 1), "index < a->capacity");
  dovex_array_delete(&a);
}

TEST(Usock, InterestCountsAndQuietErrors) {
  dovex_usock_set_init();
  dovex_usock_set_add(7);
  // Adding returns the count before the call and deleting the count after it, so 0 marks the first
  // writer in and the last one out.
  EXPECT_EQ(dovex_usock_writer_add(7), 0);
  EXPECT_EQ(dovex_usock_writer_add(7), 1);
  EXPECT_EQ(dovex_usock_writer_del(7), 1);
  EXPECT_EQ(dovex_usock_writer_del(7), 0);
  EXPECT_EQ(dovex_usock_reader_add(7), 0);
  EXPECT_EQ(dovex_usock_reader_del(7), 0);
  // With a last argument of 0 nothing is printed, but the soft error still counts; the next
  // message therefore shows 2.
  std::string err = test_util::stderr_of([] { dovex_usock_write_error(7, 1, 2, EAGAIN, 0); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(dovex_usock_set_get(7)->write_soft_errors, 1);
  dovex_usock_write_good_full(7);
  err = test_util::stderr_of([] { dovex_usock_write_error(7, 1, 2, EAGAIN, 1); });
  // The literal 11 is EAGAIN's number on Linux.
  EXPECT_EQ(err, "7 1-2: sendto: wr_soft_errors=2 wr_ok_full=1 wr_ok_partial=0 errno=11: " +
                     std::string(strerror(EAGAIN)) + "\n");
  dovex_usock_read_good(7);
  err = test_util::stderr_of([] { dovex_usock_read_error(7, EINTR, 1); });
  EXPECT_EQ(err, "7: recvfrom: read_soft_errors=1 good_reads=1 errno=4: " + std::string(strerror(EINTR)) + "\n");
  dovex_usock_set_del(7);
  EXPECT_DEATH(dovex_usock_set_get(7), "dovex_usock_set_get");
}

TEST(Rand, StepsAndDraws) {
  uint32_t s = 0;
  // From state 0 the product term vanishes, so the first output is the generator's increment
  // itself.
  EXPECT_EQ(dovex_rand_step(&s), 1013904223);
  EXPECT_EQ(dovex_rand_step(&s), 1196435762);
  // The step returns the state as a signed number, so a state with its top bit set comes out
  // negative.
  EXPECT_EQ(dovex_rand_step(&s), -775096599);
  uint32_t t = 0;
  EXPECT_EQ(dovex_rand_next(&t, 5, 5), 5);
  EXPECT_EQ(t, 1013904223u);  // still advanced
  // A state whose next value is the most negative number: 0x80000000.
  uint32_t m = (0x80000000u - 1013904223u) * 4276115653u;  // 1664525^-1 mod 2^32
  // Stepping changes the state, so the check runs on a copy and m is still unused for the draw
  // below.
  uint32_t probe = m;
  ASSERT_EQ(static_cast<uint32_t>(dovex_rand_step(&probe)), 0x80000000u);
  // The magnitude 2147483648 does not fit in an int. The range 10 to 16 has 7 values and
  // 2147483648 % 7 is 2, so the draw is 12.
  EXPECT_EQ(dovex_rand_next(&m, 10, 16), 10 + static_cast<int>(2147483648u % 7));
  uint32_t r = 12345;
  for (int i = 0; i < 1000; ++i) {
    int v = dovex_rand_next(&r, 0, 65535);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 65535);
  }
}

}  // namespace
