// The parsers in-process: the priority prefix, configuration lines, numbers
// and severity names, the kernel line splitter, the backup replay and the
// alarm datagram.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quilld.h"

namespace {

// Holds copies, because text and raw of a message point into the caller's buffer, which split
// below frees before the checks run.
struct Seen {
  int severity;
  int facility;
  int priority;
  std::string text;
  std::string raw;
};
// Global because the callback gets nothing but the message. Each test that collects must clear it
// first, or it would count the lines of the test before it.
std::vector<Seen> g_seen;
int collect(const syslog_message *m) {
  g_seen.push_back({m->severity, m->facility, m->priority, std::string(m->text, m->text_len),
                    std::string(m->raw, m->raw_len)});
  return 0;
}

// ---------------------------------------------------------------- prefix

struct PrefixCase {
  const char *name;
  std::string raw;
  int severity, facility, priority;
  std::string text;
};
void PrintTo(const PrefixCase &c, std::ostream *os) { *os << c.name; }
class QuilldPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(QuilldPrefix, SeverityFacilityAndText) {
  const PrefixCase &c = GetParam();
  syslog_message m{};
  m.raw = c.raw.data();
  m.raw_len = static_cast<uint32_t>(c.raw.size());
  parse_priority(&m);
  EXPECT_EQ(m.severity, c.severity);
  EXPECT_EQ(m.facility, c.facility);
  EXPECT_EQ(m.priority, c.priority);
  // The text must be a part of the raw message; both bounds are asserted before the bytes are
  // read.
  ASSERT_GE(m.text, m.raw);
  ASSERT_LE(m.text + m.text_len, m.raw + m.raw_len);
  EXPECT_EQ(std::string(m.text, m.text_len), c.text);
}

// 99999999999 read in unsigned 32-bit arithmetic wraps to 1215752191.
constexpr uint32_t k_wrapped = static_cast<uint32_t>(99999999999ULL);

// The number is facility * 8 + severity: 191 is 23 * 8 + 7. Without a usable prefix the message
// gets 8 * 8 + 5 = 69 and keeps its whole text, as "<1a>hello" does. Digits that run to the end
// still count, so "<12" gives 12 and an empty text. 1031 is 1024 + 7: the facility mask 0x3F8
// drops the 1024, while priority keeps it. 4294967301 is 2^32 + 5 and wraps to 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuilldPrefix,
    ::testing::Values(
        PrefixCase{"user_notice", "<13>hello", 5, 1, 13, "hello"},
        PrefixCase{"zero", "<0>x", 0, 0, 0, "x"},
        PrefixCase{"local7_debug", "<191>x", 7, 23, 191, "x"},
        PrefixCase{"daemon_info", "<30>prog[12]: started", 6, 3, 30, "prog[12]: started"},
        PrefixCase{"unprefixed", "hello", 5, 8, 69, "hello"},
        PrefixCase{"letter_in_digits", "<1a>hello", 5, 8, 69, "<1a>hello"},
        PrefixCase{"empty_message", "", 5, 8, 69, ""},
        PrefixCase{"empty_prefix", "<>", 0, 0, 0, ""},
        PrefixCase{"empty_prefix_then_text", "<>abc", 0, 0, 0, "abc"},
        PrefixCase{"lone_open", "<", 0, 0, 0, ""},
        PrefixCase{"unclosed_digits", "<12", 4, 1, 12, ""},
        PrefixCase{"facility_beyond_bits", "<1031>t", 7, 0, 1031, "t"},
        PrefixCase{"overlong_digits_wrap", "<99999999999>x", static_cast<int>(k_wrapped & 7),
                   static_cast<int>((k_wrapped & 0x3F8) >> 3), static_cast<int>(k_wrapped), "x"},
        PrefixCase{"overlong_unclosed", "<4294967301", 5, 0, 5, ""},
        PrefixCase{"format_text_verbatim", "<11>%s%n%x", 3, 1, 11, "%s%n%x"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- configuration lines

struct LineCase {
  const char *name;
  const char *line;
  const char *key;  // null: the line yields nothing
  const char *value;
};
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }
class QuilldConfigLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(QuilldConfigLine, KeyAndValue) {
  const LineCase &c = GetParam();
  // One line gives one entry or null. config_free below is reached with null as well, for the
  // lines that yield nothing.
  config_entry *e = config_parse_line(c.line);
  if (c.key == nullptr) {
    EXPECT_EQ(e, nullptr);
  } else {
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->key, c.key);
    EXPECT_STREQ(e->value, c.value);
  }
  config_free(e);
}

// The key ends at its first blank, and whatever stands between it and the "=" is dropped. The
// value loses only the blanks around it: inner blanks, quotes and a later "#" stay. A "#" starts a
// comment only as the first non-blank character, and an empty key or an empty value yields no
// entry.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuilldConfigLine,
    ::testing::Values(LineCase{"plain", "file=/tmp/x\n", "file", "/tmp/x"},
                      LineCase{"blanks_around", "  \tfile.msg.level  =   debug  \n", "file.msg.level", "debug"},
                      LineCase{"inner_blank_kept", "fwd.host.addr = a b\n", "fwd.host.addr", "a b"},
                      LineCase{"text_before_equals_ignored", "rotate junk = no\n", "rotate", "no"},
                      LineCase{"quotes_kept", "file=\"/tmp/q\"\n", "file", "\"/tmp/q\""},
                      LineCase{"comment_after_value_kept", "fwd=yes # on\n", "fwd", "yes # on"},
                      LineCase{"nothing_after_equals", "file=   \n", nullptr, nullptr},
                      LineCase{"comment", "# file=/x\n", nullptr, nullptr},
                      LineCase{"indented_comment", "   #file=/x\n", nullptr, nullptr},
                      LineCase{"begins_with_equals", "=value\n", nullptr, nullptr},
                      LineCase{"no_equals", "file /tmp/x\n", nullptr, nullptr},
                      LineCase{"empty", "\n", nullptr, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QuilldConfigStream, LongLineIsReadAsSeveralAndLaterKeysFollow) {
  // The key alone is longer than one read of the stream, which forces the line to be split before
  // its "=".
  std::string text = "a=1\n" + std::string(300, 'k') + "=v\n" + "b = 2\n";
  FILE *f = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(f, nullptr);
  config_entry *list = config_read_stream(f);
  // The stream is closed before the list is walked, so the entries must own their strings.
  std::fclose(f);
  std::vector<std::pair<std::string, std::string>> got;
  for (config_entry *e = list; e != nullptr; e = e->next) got.emplace_back(e->key, e->value);
  config_free(list);
  // The first 254 bytes of the long line hold no "=", the rest is "kk...=v".
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"a", "1"}));
  // 300 - 254 leaves 46 letters in front of the "=", and they become a key of their own. The
  // entries keep the order of the file.
  EXPECT_EQ(got[1].first, std::string(300 - 254, 'k'));
  EXPECT_EQ(got[1].second, "v");
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"b", "2"}));
}

TEST(QuilldConfigLoad, MissingFileGivesAnEmptyList) {
  EXPECT_EQ(config_load("/nonexistent/quilld.conf"), nullptr);
}

// ---------------------------------------------------------------- numbers and names

struct NumberCase {
  const char *text;
  int expected;
};
class QuilldNumber : public ::testing::TestWithParam<NumberCase> {};
// -7 is the default passed in and no other case's result, so a -7 can only mean that the text was
// turned down.
TEST_P(QuilldNumber, BaseZeroWithDefault) { EXPECT_EQ(parse_number(GetParam().text, -7), GetParam().expected); }
// The base follows the prefix: "0111" is octal 73, "111" is decimal. An empty text or trailing
// letters give the default rather than the digits read so far. A number that is too large stops at
// the highest int, unlike the priority prefix, which wraps.
INSTANTIATE_TEST_SUITE_P(Cases, QuilldNumber,
                         ::testing::Values(NumberCase{"0111", 0111}, NumberCase{"111", 111},
                                           NumberCase{"0x10", 16}, NumberCase{"-5", -5},
                                           NumberCase{"", -7}, NumberCase{"12abc", -7},
                                           NumberCase{"debug", -7}, NumberCase{"99999999999", 2147483647}),
                         [](const auto &info) {
                           // Test names may hold only letters, digits and underscores and must
                           // differ from each other. The index sees to the latter: "-5" becomes
                           // "n3__5" and the empty text "n4_".
                           std::string s = info.param.text;
                           for (char &ch : s)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return "n" + std::to_string(info.index) + "_" + s;
                         });

TEST(QuilldLevelByName, EveryNameExactlyAndCaseSensitive) {
  // Three severities have two names each. "none" is 16, above the highest severity 7; what that
  // means is left to the code that uses the level.
  const std::pair<const char *, int> table[] = {{"emerg", 0}, {"panic", 0},   {"alert", 1},  {"crit", 2},
                                                {"err", 3},   {"error", 3},   {"warn", 4},   {"warning", 4},
                                                {"notice", 5}, {"info", 6},   {"debug", 7},  {"none", 16}};
  for (const auto &[name, value] : table) EXPECT_EQ(level_by_name(name, -1), value) << name;
  // The whole name must match: another case, a trailing blank and a digit all give the default.
  EXPECT_EQ(level_by_name("Debug", -1), -1);
  EXPECT_EQ(level_by_name("debug ", -1), -1);
  EXPECT_EQ(level_by_name("7", -1), -1);
}

// ---------------------------------------------------------------- kernel lines

class QuilldKernelLines : public ::testing::Test {
 protected:
  void SetUp() override { g_seen.clear(); }
  // Splits exactly the bytes of data, read into a buffer of their own size
  // (so that reading past them is caught by the address sanitizer).
  void split(const std::string &data) {
    // malloc(0) may return null, so an empty input still gets one byte.
    char *read = static_cast<char *>(std::malloc(data.size() ? data.size() : 1));
    std::memcpy(read, data.data(), data.size());
    // Room for 4 leading bytes, the 25-byte prefix and a line as long as a full read of 16384
    // bytes.
    std::vector<char> line(4 + 25 + 16384);
    kmsg_format_prefix(line.data(), 0);
    // The prefix lies at offset 4 and consists of a 15-byte time stamp and the 10 bytes " [kernel]
    // ". It is taken from the buffer so that the tests need not spell out the stamp for time 0.
    prefix_ = std::string(line.data() + 4, 25);
    kmsg_split(line.data(), read, data.size(), collect);
    std::free(read);
  }
  std::string prefix_;
};

TEST_F(QuilldKernelLines, ThreeLinesShareOneTimePrefix) {
  split("<6>first\n<3>second\nplain third\n");
  ASSERT_EQ(g_seen.size(), 3u);
  EXPECT_EQ(prefix_.substr(15), " [kernel] ");
  EXPECT_EQ(g_seen[0].severity, 6);
  // The text is the prefix followed by the line without its <6>, newline included.
  EXPECT_EQ(g_seen[0].text, prefix_ + "first\n");
  EXPECT_EQ(g_seen[1].severity, 3);
  EXPECT_EQ(g_seen[1].text, prefix_ + "second\n");
  EXPECT_EQ(g_seen[2].severity, 5);
  // A kernel line without a prefix gets the same 69 as any other message without one.
  EXPECT_EQ(g_seen[2].priority, 69);
  EXPECT_EQ(g_seen[2].text, prefix_ + "plain third\n");
  for (const Seen &s : g_seen) EXPECT_EQ(s.raw, s.text);
}

TEST_F(QuilldKernelLines, LastLineWithoutNewline) {
  split("<4>abc");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].severity, 4);
  // No newline is added to a line that the read cut short.
  EXPECT_EQ(g_seen[0].text, prefix_ + "abc");
}

TEST_F(QuilldKernelLines, LineWithoutCloseHasAnEmptyText) {
  split("<2 no close\n");
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].severity, 2);
  // The digits give the severity, but with no ">" there is no place where the text could start, so
  // only the time prefix is left.
  EXPECT_EQ(g_seen[0].text, prefix_);
}

TEST_F(QuilldKernelLines, FullReadEndingInDigitsStaysWithinTheRead) {
  std::string data;
  while (data.size() < 16384 - 40) data += "<6>filler line of the kernel log\n";
  // The 33-byte filler lines stop at 16368, so "<1" is followed by 14 nines up to the last byte. A
  // parser that looks for the end of the number in the buffer would run past it here.
  data += "<1";
  while (data.size() < 16384) data += "9";
  ASSERT_EQ(data.size(), 16384u);
  split(data);
  ASSERT_FALSE(g_seen.empty());
  const Seen &last = g_seen.back();
  EXPECT_EQ(last.text, prefix_);
  uint32_t expect = 1;
  // Repeats the parser's arithmetic: the loop starts behind the "<1", and the 15 digits wrap in 32
  // bits on the way.
  for (size_t i = data.rfind('<') + 2; i < data.size(); ++i) expect = expect * 10u + 9u;
  EXPECT_EQ(static_cast<uint32_t>(last.priority), expect);
  EXPECT_EQ(last.severity, expect & 7);
}

// ---------------------------------------------------------------- backup replay

TEST(QuilldBackupReplay, ThreeLineEndsAndEmptyLines) {
  g_seen.clear();
  // "\n", "\r\n" and a lone "\r" each end a line, "\r\n" only once. That makes "<11>a", an empty
  // line, "b", "<14>c" and "d", the last without any line end.
  std::string data = "<11>a\n\nb\r\n<14>c\rd";
  backup_replay_lines(data.data(), data.size(), collect);
  ASSERT_EQ(g_seen.size(), 5u);
  EXPECT_EQ(g_seen[0].severity, 3);
  EXPECT_EQ(g_seen[0].text, "a");
  EXPECT_EQ(g_seen[1].text, "");
  // The empty line is delivered rather than skipped, with the default priority.
  EXPECT_EQ(g_seen[1].priority, 69);
  EXPECT_EQ(g_seen[2].text, "b");
  EXPECT_EQ(g_seen[2].severity, 5);
  EXPECT_EQ(g_seen[3].severity, 6);
  EXPECT_EQ(g_seen[3].text, "c");
  EXPECT_EQ(g_seen[4].text, "d");
}

// ---------------------------------------------------------------- alarm datagram

TEST(QuilldAlarmDatagram, LayoutAndCap) {
  std::string text(2000, 'x');
  // 1600 bytes is the largest datagram: 4 for the time, 4 for the length and up to 1592 of text.
  std::vector<char> out(1600);
  size_t n = tolv_encode(out.data(), 0x01020304u, text.data(), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(n, 1600u);
  uint32_t when, len;
  std::memcpy(&when, out.data(), 4);
  std::memcpy(&len, out.data() + 4, 4);
  EXPECT_EQ(when, 0x01020304u);
  // The length field names the text that was kept, not the 2000 bytes passed in.
  EXPECT_EQ(len, 1592u);
  // A short text is not padded: 8 + 2 = 10.
  EXPECT_EQ(tolv_encode(out.data(), 0, "ab", 2), 10u);
  EXPECT_EQ(std::string(out.data() + 8, 2), "ab");
}

}  // namespace
