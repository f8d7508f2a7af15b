/*
 * Tests the text helpers of sift.h: line splitting, trimming, searching, copying, number, boolean
 * and address parsing, and URL splitting. The range functions take a begin and an end pointer and
 * are mostly given Exact buffers, which have no terminator to stop a read that goes too far.
 * Parsers report success through their return value and fill an output argument; the tests preset
 * that argument to check that a failed parse leaves it alone. Results of strbedup and create_url
 * belong to the test, which releases them with free and free_url.
 */
#include "sift.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// A heap copy of s with no terminator: the buffer ends exactly where the range
// ends, so any read at or past end is caught by AddressSanitizer.
struct Exact {
  // An empty string still gets one byte of storage, so begin() is a real pointer and equals end().
  explicit Exact(const std::string &s) : buf(new char[s.size() ? s.size() : 1]), n(s.size()) {
    std::memcpy(buf.get(), s.data(), s.size());
  }
  const char *begin() const { return buf.get(); }
  const char *end() const { return buf.get() + n; }
  std::unique_ptr<char[]> buf;
  size_t n;
};

// A line's end pointer excludes the newline but keeps a carriage return before it, and an empty
// line is returned as an empty range, not as null. The last line needs no newline, and the cursor
// finishes at the end of the buffer.
TEST(SiftRanges, LinesOfAnUnterminatedBuffer) {
  Exact t("a=1\n\n  b = 2 \r\nlast");
  const char *cur = t.begin(), *le;
  std::vector<std::string> lines;
  while (const char *l = strbe_get_line(&cur, t.end(), &le)) lines.emplace_back(l, le);
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1", "", "  b = 2 \r", "last"}));
  EXPECT_EQ(cur, t.end());
}

TEST(SiftRanges, TrailingNewlineGivesNoExtraLine) {
  Exact t("x\n");
  // A newline ends a line and does not start another, so the second call returns null, as does the
  // first call on an empty range.
  const char *cur = t.begin(), *le;
  ASSERT_NE(strbe_get_line(&cur, t.end(), &le), nullptr);
  EXPECT_EQ(strbe_get_line(&cur, t.end(), &le), nullptr);
  Exact empty("");
  cur = empty.begin();
  EXPECT_EQ(strbe_get_line(&cur, empty.end(), &le), nullptr);
}

TEST(SiftRanges, WhiteSpaceAtBothEndsOfAnUnterminatedBuffer) {
  // The key starts at index 3 and its last letter is at 5. Skipping from the left therefore gives
  // 3, and skipping from the right gives 6, one past the last letter kept.
  Exact t(" \t key \r\n");
  EXPECT_EQ(strbe_skip_ws(t.begin(), t.end()), t.begin() + 3);
  EXPECT_EQ(strbe_skipr_ws(t.begin(), t.end()), t.begin() + 6);
  const char *b = t.begin();
  const char *e = strbe_trim(&b, t.end());
  EXPECT_EQ(std::string(b, e), "key");

  // With nothing but blanks, each scan runs to the opposite end of the range, and trimming leaves
  // an empty range instead of crossing pointers.
  Exact blanks("  \t ");
  EXPECT_EQ(strbe_skip_ws(blanks.begin(), blanks.end()), blanks.end());
  EXPECT_EQ(strbe_skipr_ws(blanks.begin(), blanks.end()), blanks.begin());
  b = blanks.begin();
  e = strbe_trim(&b, blanks.end());
  EXPECT_EQ(b, e);
}

TEST(SiftRanges, CharacterSearchStaysInsideTheRange) {
  Exact t("ab=c");
  EXPECT_EQ(strbechr(t.begin(), t.end(), '='), t.begin() + 2);
  // The range is half open: its two characters are "ab", and the '=' at index 2 lies just outside
  // it.
  EXPECT_EQ(strbechr(t.begin(), t.begin() + 2, '='), nullptr);
  EXPECT_EQ(strbechr(t.begin(), t.end(), 'z'), nullptr);
  EXPECT_EQ(strbechr(t.begin(), t.begin(), 'a'), nullptr);
}

TEST(SiftRanges, DuplicateOfAnUnterminatedRange) {
  Exact t("value");
  char *d = strbedup(t.begin() + 1, t.end());
  EXPECT_STREQ(d, "alue");
  std::free(d);
  // An empty range still gives an allocated empty string, which has to be freed like the others.
  d = strbedup(t.begin(), t.begin());
  EXPECT_STREQ(d, "");
  std::free(d);
}

struct U32Case {
  const char *text;
  int ok;  // 1 when parsed
  uint32_t value;
};

class SiftRangeNumbers : public ::testing::TestWithParam<U32Case> {};

TEST_P(SiftRangeNumbers, WholeRangeMustBeANumber) {
  auto c = GetParam();
  Exact t(c.text);
  // 77 is not the value of any row, so finding it afterwards shows that a failed parse did not
  // write to v.
  uint32_t v = 77;
  int rc = strbe_get_uint32(t.begin(), t.end(), &v);
  if (c.ok) {
    EXPECT_GE(rc, 0) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  } else {
    EXPECT_LT(rc, 0) << c.text;
    EXPECT_EQ(v, 77u) << c.text;
  }
}

// The rows cover the largest 32-bit value and the one above it, then a number too long for 64
// bits, which would slip through if a wrapped result were accepted. Leading zeros are allowed and
// still read as decimal, but blanks, signs and letters anywhere in the range make it fail.
INSTANTIATE_TEST_SUITE_P(Table, SiftRangeNumbers,
                         ::testing::Values(U32Case{"0", 1, 0}, U32Case{"12", 1, 12}, U32Case{"007", 1, 7},
                                           U32Case{"4294967295", 1, 4294967295u}, U32Case{"4294967296", 0, 0},
                                           U32Case{"99999999999999999999", 0, 0}, U32Case{"", 0, 0},
                                           U32Case{"12a", 0, 0}, U32Case{"a12", 0, 0}, U32Case{" 12", 0, 0},
                                           U32Case{"12 ", 0, 0}, U32Case{"-1", 0, 0}, U32Case{"+1", 0, 0}));

TEST(SiftValues, UnsignedParsersAtTheirLimitsAndWithTrailingText) {
  uint8_t u8 = 9;
  EXPECT_EQ(str_get_uint8("255", &u8), 0);
  EXPECT_EQ(u8, 255);
  EXPECT_NE(str_get_uint8("256", &u8), 0);
  EXPECT_NE(str_get_uint8("1x", &u8), 0);
  EXPECT_NE(str_get_uint8("", &u8), 0);
  // Minus zero would fit the type, so this row shows that the sign itself is refused, not just
  // negative values.
  EXPECT_NE(str_get_uint8("-0", &u8), 0);
  EXPECT_EQ(u8, 255);

  uint16_t u16 = 9;
  EXPECT_EQ(str_get_uint16("65535", &u16), 0);
  EXPECT_EQ(u16, 65535);
  EXPECT_NE(str_get_uint16("65536", &u16), 0);
  EXPECT_NE(str_get_uint16("12 ", &u16), 0);
  EXPECT_EQ(u16, 65535);

  uint32_t u32 = 9;
  EXPECT_EQ(str_get_uint32("4294967295", &u32), 0);
  EXPECT_EQ(u32, 4294967295u);
  EXPECT_NE(str_get_uint32("4294967296", &u32), 0);
  // Only decimal is accepted: the "0" before the "x" must not be taken as a result.
  EXPECT_NE(str_get_uint32("0x10", &u32), 0);
  EXPECT_NE(str_get_uint32("1.5", &u32), 0);
  EXPECT_EQ(u32, 4294967295u);
  // A null text is reported as a failure like any other bad input.
  EXPECT_NE(str_get_uint32(nullptr, &u32), 0);
}

TEST(SiftValues, Booleans) {
  struct {
    const char *text;
    int result;  // -1: not a boolean
  } cases[] = {{"enabled", 1}, {"Enabled", 1}, {"true", 1},   {"yes", 1},  {"on", 1},
               {"1", 1},       {"disabled", 0}, {"FALSE", 0}, {"no", 0},   {"off", 0},
               {"0", 0},       {"", -1},        {"2", -1},    {"enable", -1}, {"true ", -1}};
  for (auto &c : cases) {
    // 5 is neither boolean result, so it tells an untouched output from one set to 0 or 1. Case
    // does not matter in the accepted words, but near misses such as "enable" or a trailing blank
    // are refused.
    int v = 5;
    int rc = str_get_bool(c.text, &v);
    if (c.result < 0) {
      EXPECT_NE(rc, 0) << c.text;
      EXPECT_EQ(v, 5) << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(v, c.result) << c.text;
    }
  }
  EXPECT_STREQ(str_bool(1), "true");
  EXPECT_STREQ(str_bool(0), "false");
}

TEST(SiftValues, Addresses) {
  in_addr a{};
  ASSERT_EQ(str_get_ip("192.168.1.20", &a), 0);
  // The address is stored in network byte order: 192, 168, 1 and 20 are c0, a8, 01 and 14 in
  // hexadecimal.
  EXPECT_EQ(a.s_addr, htonl(0xc0a80114));
  in_addr keep{};
  keep.s_addr = 0x01020304;
  for (const char *bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "", " 1.2.3.4", "1.2.3.4 "}) {
    in_addr b = keep;
    EXPECT_NE(str_get_ip(bad, &b), 0) << bad;
    EXPECT_EQ(b.s_addr, keep.s_addr) << bad;
  }
}

TEST(SiftTrim, HeaderValue) {
  char buf[] = "  text/html; q=1  \t";
  char *p = buf;
  // The call moves p to the first character kept and returns the position after the last one.
  // Writing the terminator there cuts the trailing blanks, while the blank inside the value stays.
  char *end = str_trim(&p);
  *end = '\0';
  EXPECT_STREQ(p, "text/html; q=1");
  char blank[] = "   ";
  p = blank;
  end = str_trim(&p);
  EXPECT_EQ(p, end);
}

struct UrlCase {
  const char *text;
  const char *scheme;  // null: none
  const char *host;    // null: not a URL
  uint16_t port;
  const char *path;
};

class SiftUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SiftUrls, Forms) {
  auto c = GetParam();
  Exact t(c.text);
  url *u = create_url(t.begin(), t.end());
  // A null host in the row means the text must be rejected as a whole, whatever part of it is well
  // formed.
  if (c.host == nullptr) {
    EXPECT_EQ(u, nullptr) << c.text;
    free_url(u);
    return;
  }
  ASSERT_NE(u, nullptr) << c.text;
  if (c.scheme)
    EXPECT_STREQ(u->scheme, c.scheme);
  else
    EXPECT_EQ(u->scheme, nullptr);
  EXPECT_STREQ(u->host, c.host);
  EXPECT_EQ(u->port, c.port);
  EXPECT_STREQ(u->path, c.path);
  free_url(u);
}

// A missing port becomes 443 for https in any letter case and 80 otherwise, also without a scheme.
// A missing path becomes "/", and a query directly after the host gets a slash before it, so "?q"
// gives "/?q". User information and the brackets around an IPv6 address are left out of the host,
// whose letter case is kept. Ports that are empty, 0, above 65535 or followed by other text are
// rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, SiftUrls,
    ::testing::Values(UrlCase{"http://portal.example.net/login?x=1", "http", "portal.example.net", 80, "/login?x=1"},
                      UrlCase{"https://portal.example.net:8443/", "https", "portal.example.net", 8443, "/"},
                      UrlCase{"https://Portal.Example.net", "https", "Portal.Example.net", 443, "/"},
                      UrlCase{"HTTPS://h", "HTTPS", "h", 443, "/"},
                      UrlCase{"portal.example.net", nullptr, "portal.example.net", 80, "/"},
                      UrlCase{"10.0.0.1:38080/wispr", nullptr, "10.0.0.1", 38080, "/wispr"},
                      UrlCase{"http://10.0.0.1?q", "http", "10.0.0.1", 80, "/?q"},
                      UrlCase{"http://user:pw@host:81/p", "http", "host", 81, "/p"},
                      UrlCase{"http://[2001:db8::1]:8080/x", "http", "2001:db8::1", 8080, "/x"},
                      UrlCase{"http://[2001:db8::1]/x", "http", "2001:db8::1", 80, "/x"},
                      UrlCase{"", nullptr, nullptr, 0, nullptr}, UrlCase{"http://", nullptr, nullptr, 0, nullptr},
                      UrlCase{"http:///path", nullptr, nullptr, 0, nullptr},
                      UrlCase{"http://host:/", nullptr, nullptr, 0, nullptr},
                      UrlCase{"http://host:0/", nullptr, nullptr, 0, nullptr},
                      UrlCase{"http://host:65536/", nullptr, nullptr, 0, nullptr},
                      UrlCase{"http://host:8x/", nullptr, nullptr, 0, nullptr},
                      UrlCase{"http://ho st/", nullptr, nullptr, 0, nullptr},
                      UrlCase{"1http://host/", nullptr, nullptr, 0, nullptr},
                      UrlCase{"http://[::1/", nullptr, nullptr, 0, nullptr}));

TEST(SiftUrls, ParsesOnlyTheGivenRange) {
  std::string s = "http://a.example:81/pathTRAILING";
  // The 8 characters taken off are the length of "TRAILING", so the range ends right after "/path"
  // although more text follows in memory.
  url *u = create_url(s.data(), s.data() + s.size() - 8);
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(u->path, "/path");
  free_url(u);
  free_url(nullptr);
}

}  // namespace
