/*
 * Checks the readers for serial number, firmware version, running configuration, line-wise files
 * and MAC addresses, and the trimmers, against files written under the shared staged root.
 * Table-driven suites keep input and expected result in a case struct, whose name or text also
 * labels the case. Files and the running configuration outlive a test, so tests write or remove
 * the files they depend on, and those using the configuration close it before and after. The
 * iterate tests collect what the callback sees in a Walk; the FirstMatch tests use the library's
 * own callbacks instead.
 */
#include "helm_readers.h"
#include "test_root.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---------------------------------------------------------------- serial number

struct SerialCase {
  // Becomes part of the gtest name, so it may hold only letters, digits and underscores.
  const char *name;
  const char *file;  // null: no /etc/serial-no
  // The size told to the reader; the real buffer is one byte longer.
  size_t size;
  const char *expected;  // null: null result
};
// Lets gtest print a failing parameter by its name instead of as raw bytes.
std::ostream &operator<<(std::ostream &os, const SerialCase &c) { return os << c.name; }

class SerialNumber : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialNumber, ReadsTheFirstLine) {
  const SerialCase &c = GetParam();
  if (c.file != nullptr)
    test_root().write("/etc/serial-no", c.file);
  else
    remove_fixed("/etc/serial-no");
  std::vector<char> buf(c.size + 1, 'x');  // one guard byte behind
  char *r = read_serial_no(buf.data(), c.size);
  if (c.expected == nullptr) {
    EXPECT_EQ(r, nullptr);
  } else {
    // On success the result is the caller's own buffer, so there is nothing to free.
    ASSERT_EQ(r, buf.data());
    EXPECT_STREQ(r, c.expected);
  }
  EXPECT_EQ(buf[c.size], 'x') << "wrote past the buffer";
}

// A missing file yields sixteen zeros, which need 17 bytes with the terminator, so size 16 gives
// null. An empty file gives null, not the zeros. A number that does not fit is refused rather than
// cut: "AB12" needs 5 bytes and fails with 4. Blanks and the newline are trimmed before the size
// is checked, so "AB12\n" still fits in 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialNumber,
    testing::Values(SerialCase{"missing_fits", nullptr, 17, "0000000000000000"},
                    SerialCase{"missing_too_small", nullptr, 16, nullptr},
                    SerialCase{"written", "00156D010203\n", 64, "00156D010203"},
                    SerialCase{"trailing_blanks", "AB12  \n", 64, "AB12"},
                    SerialCase{"exact_fit", "AB12\n", 5, "AB12"},
                    SerialCase{"too_small", "AB12\n", 4, nullptr},
                    SerialCase{"only_first_line", "AB12\nCD34\n", 64, "AB12"},
                    SerialCase{"empty_file", "", 64, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SerialNumberArgs, NullBufferOrZeroSize) {
  char buf[32];
  EXPECT_EQ(read_serial_no(nullptr, 32), nullptr);
  EXPECT_EQ(read_serial_no(buf, 0), nullptr);
}

// The caller's 128 bytes would hold all 100 characters, so the limit of 63 is the reader's own.
TEST(SerialNumberArgs, LongFirstLineIsCutAt63Characters) {
  test_root().write("/etc/serial-no", std::string(100, 'A') + "\n");
  char buf[128];
  ASSERT_EQ(read_serial_no(buf, sizeof buf), buf);
  EXPECT_EQ(std::string(buf), std::string(63, 'A'));
}

// ---------------------------------------------------------------- firmware version

TEST(FirmwareVersion, FirstLineRightTrimmedAndCutToTheBuffer) {
  test_root().write("/usr/lib/version", "XS.ar7240.v1.0.0.2612.261221.1200  \nsecond\n");
  char buf[64];
  ASSERT_EQ(read_firmware_version(buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "XS.ar7240.v1.0.0.2612.261221.1200");
  // Unlike the serial number, a version that is too long is cut: 8 bytes hold 7 characters and the
  // terminator.
  char small[8];
  ASSERT_EQ(read_firmware_version(small, sizeof small), small);
  EXPECT_STREQ(small, "XS.ar72");
}

TEST(FirmwareVersion, MissingOrEmptyFileGivesNull) {
  char buf[64];
  // There is no default text here: an empty file and a missing one both give null.
  test_root().write("/usr/lib/version", "");
  EXPECT_EQ(read_firmware_version(buf, sizeof buf), nullptr);
  remove_fixed("/usr/lib/version");
  EXPECT_EQ(read_firmware_version(buf, sizeof buf), nullptr);
  EXPECT_EQ(read_firmware_version(nullptr, 10), nullptr);
  EXPECT_EQ(read_firmware_version(buf, 0), nullptr);
  EXPECT_STREQ(cpu_vendor(), "atheros");
}

// ---------------------------------------------------------------- running configuration

TEST(RunningConfiguration, ReadOnceUntilClosed) {
  // The store belongs to the whole process, so one loaded by an earlier test would hide the
  // missing file.
  tessera_close();
  remove_fixed("/tmp/system.cfg");
  EXPECT_EQ(tessera_open(), -1);
  EXPECT_EQ(tessera_get("snmpd.name"), nullptr);
  EXPECT_EQ(tessera_get_ctx(), nullptr);

  // A failure is not remembered: the file is read once it exists.
  test_root().write("/tmp/system.cfg", "snmpd.name=north mast\nnetconf.1.ip = 10.0.0.1\n");
  EXPECT_EQ(tessera_open(), 0);
  EXPECT_STREQ(tessera_get("snmpd.name"), "north mast");
  // The blanks around the equals sign in the file belong neither to the key nor to the value.
  EXPECT_STREQ(tessera_get("netconf.1.ip"), "10.0.0.1");
  EXPECT_NE(tessera_get_ctx(), nullptr);

  // The store is kept: a rewritten file is seen only after closing.
  test_root().write("/tmp/system.cfg", "snmpd.name=south mast\n");
  EXPECT_STREQ(tessera_get("snmpd.name"), "north mast");
  tessera_close();
  EXPECT_STREQ(tessera_get("snmpd.name"), "south mast");
  // Closing drops the old store as a whole; a key that the new file lacks must not survive from
  // the old one.
  EXPECT_EQ(tessera_get("netconf.1.ip"), nullptr);
  tessera_close();
}

TEST(RunningConfiguration, KeyIsTextNeverAFormat) {
  tessera_close();
  test_root().write("/tmp/system.cfg", "a%sb=1\n%n%n%n=2\n");
  // Used as a format, this key would fetch an argument that nobody passed; as text it finds its
  // line.
  EXPECT_STREQ(tessera_get("a%sb"), "1");
  EXPECT_STREQ(tessera_get("%n%n%n"), "2");
  EXPECT_EQ(tessera_get("%s%s%s%s"), nullptr);
  EXPECT_EQ(tessera_get(nullptr), nullptr);
  tessera_close();
}

// ---------------------------------------------------------------- iterate

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Walk {
  Pairs seen;
  size_t stop_after = 0;  // 0: never stop
};

// Copies name and value into strings, so the result does not depend on the buffer they were read
// into. A return of 1 ends the walk: with stop_after 2, the second call returns it and a third
// line is not delivered.
int collect(void *user, const char *name, const char *value) {
  auto *w = static_cast<Walk *>(user);
  w->seen.emplace_back(name, value);
  return w->stop_after != 0 && w->seen.size() >= w->stop_after ? 1 : 0;
}

struct IterateCase {
  const char *name;
  const char *text;
  // Null or empty selects every line.
  const char *prefix;
  size_t stop_after;
  Pairs expected;
};
std::ostream &operator<<(std::ostream &os, const IterateCase &c) { return os << c.name; }

class Iterate : public testing::TestWithParam<IterateCase> {};

TEST_P(Iterate, CallsBackPerLine) {
  const IterateCase &c = GetParam();
  test_root().write("/tmp/iterate.txt", c.text);
  Walk w;
  w.stop_after = c.stop_after;
  iterate("/tmp/iterate.txt", c.prefix, collect, &w);
  EXPECT_EQ(w.seen, c.expected);
}

// The first equals sign or colon splits the line and later ones stay in the value: "time: 10=11"
// gives "10=11". A blank splits only when neither occurs, so "MemTotal   1024 kB" gives "1024 kB".
// Empty lines are skipped, but a line with no separator at all, such as "lonely", ends the walk
// and b=2 is not seen. "=" alone is a valid line with empty name and value.
INSTANTIATE_TEST_SUITE_P(
    Cases, Iterate,
    testing::Values(
        IterateCase{"prefix_selects_one", "a = 1\nb:2\nc 3\n", "b", 0, {{"b", "2"}}},
        IterateCase{"splits_at_equals_colon_blank", "a = 1\nb:2\nc 3\n", nullptr, 0, {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
        IterateCase{"empty_prefix_is_none", "a=1\nb=2\n", "", 0, {{"a", "1"}, {"b", "2"}}},
        IterateCase{"first_of_equals_or_colon", "url=http://x\ntime: 10=11\n", nullptr, 0,
                    {{"url", "http://x"}, {"time", "10=11"}}},
        IterateCase{"blank_split_when_no_separator", "MemTotal   1024 kB\n\tname\tvalue two \n", nullptr, 0,
                    {{"MemTotal", "1024 kB"}, {"name", "value two"}}},
        IterateCase{"trims_and_skips_empty", "  \n\n   key  =   value  \r\n", nullptr, 0, {{"key", "value"}}},
        IterateCase{"line_without_separator_stops", "a=1\nlonely\nb=2\n", nullptr, 0, {{"a", "1"}}},
        IterateCase{"callback_stops", "a=1\nb=2\nc=3\n", nullptr, 2, {{"a", "1"}, {"b", "2"}}},
        IterateCase{"empty_name_and_value", "=\n:x\n", nullptr, 0, {{"", ""}, {"", "x"}}},
        IterateCase{"no_final_newline", "a=1\nb=2", nullptr, 0, {{"a", "1"}, {"b", "2"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// iterate returns nothing, so a missing file looks to the caller just like a file without matching
// lines.
TEST(IterateFile, MissingFileOrCallbackDoesNothing) {
  Walk w;
  iterate("/tmp/no-such-file", nullptr, collect, &w);
  EXPECT_TRUE(w.seen.empty());
  test_root().write("/tmp/iterate.txt", "a=1\n");
  iterate("/tmp/iterate.txt", nullptr, nullptr, &w);  // no crash, nothing to call
  iterate(nullptr, nullptr, collect, &w);
  EXPECT_TRUE(w.seen.empty());
}

TEST(IterateFile, LinesLongerThan1023AreReadInPieces) {
  // A line is read in pieces of at most 1023 characters; the rest of a longer
  // line comes as a line of its own.
  test_root().write("/tmp/iterate.txt", "a=" + std::string(1021, 'v') + "b=2\nc=3\n");
  Walk w;
  iterate("/tmp/iterate.txt", nullptr, collect, &w);
  // "a=" and 1021 times v make exactly 1023 characters, so the first piece ends right before
  // "b=2", which is then split like any other line.
  EXPECT_EQ(w.seen, (Pairs{{"a", std::string(1021, 'v')}, {"b", "2"}, {"c", "3"}}));
}

TEST(FirstMatch, NumbersAndTexts) {
  test_root().write("/proc/meminfo.test", "MemTotal:   29740 kB\nMemFree:  1000 kB\nOffset: -12\nName: ath0\n");
  // Starts with valid false, because the flag is written only when a line reaches the callback.
  first_match_u32 u{0, false};
  iterate("/proc/meminfo.test", "MemFree", __return_first_match_in_u32, &u);
  EXPECT_TRUE(u.valid);
  // Conversion stops at the first character that is no digit, so the unit in "1000 kB" does no
  // harm.
  EXPECT_EQ(u.value, 1000u);

  first_match_i32 i{0, false};
  iterate("/proc/meminfo.test", "Offset", __return_first_match_in_i32, &i);
  EXPECT_TRUE(i.valid);
  EXPECT_EQ(i.value, -12);

  // The walk stops at the first line that reaches the callback, even when it
  // does not parse.
  first_match_u32 bad{7, true};
  // valid starts out true here, which shows that a failed conversion clears it.
  iterate("/proc/meminfo.test", "Name", __return_first_match_in_u32, &bad);
  EXPECT_FALSE(bad.valid);

  // Exactly "ath0" and its terminator. With size 4 below, the text no longer fits and valid is
  // cleared instead of the name being cut.
  char text[5];
  first_match_string s{text, sizeof text, false};
  iterate("/proc/meminfo.test", "Name", __return_first_match_in_string, &s);
  EXPECT_TRUE(s.valid);
  EXPECT_STREQ(text, "ath0");
  first_match_string small{text, 4, true};
  iterate("/proc/meminfo.test", "Name", __return_first_match_in_string, &small);
  EXPECT_FALSE(small.valid);

  // No line begins with Swap, so the callback never runs and valid keeps the value given here.
  // Callers have to set it to false themselves.
  first_match_u32 none{0, false};
  iterate("/proc/meminfo.test", "Swap", __return_first_match_in_u32, &none);
  EXPECT_FALSE(none.valid);
}

TEST(FirstMatch, RangeErrorsClearValid) {
  first_match_u32 u{0, false};
  // The return value 1 means stop, not success: it is the same for a value out of range and for a
  // good one. Callers must look at valid.
  EXPECT_EQ(__return_first_match_in_u32(&u, "n", "99999999999999999999999"), 1);
  EXPECT_FALSE(u.valid);
  first_match_i32 i{0, false};
  EXPECT_EQ(__return_first_match_in_i32(&i, "n", "-99999999999999999999999"), 1);
  EXPECT_FALSE(i.valid);
  // Reuses the record whose valid was just cleared, so a good value has to set the flag again.
  EXPECT_EQ(__return_first_match_in_i32(&i, "n", "42 kB"), 1);
  EXPECT_TRUE(i.valid);
  EXPECT_EQ(i.value, 42);
}

// ---------------------------------------------------------------- MAC addresses

struct MacCase {
  const char *text;
  int result;
  // Meaningful only with result 0; rows that expect -1 leave it zeroed.
  std::array<unsigned char, 6> bytes;
};
std::ostream &operator<<(std::ostream &os, const MacCase &c) { return os << '"' << c.text << '"'; }

class MacAddress : public testing::TestWithParam<MacCase> {};

TEST_P(MacAddress, Parses) {
  const MacCase &c = GetParam();
  std::array<unsigned char, 6> out{};
  EXPECT_EQ(parse_macaddr(out.data(), c.text), c.result) << c.text;
  // A failed parse may have stored some bytes already, so the output is compared only on success.
  if (c.result == 0) {
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

// What counts is the value of a field, not its number of digits: "000000ff" is 255 and accepted,
// "100" is 256 and refused. Exactly six fields of bare hex digits separated by colons must use up
// the whole text, so signs, prefixes and blanks, which the C number functions would accept, are
// errors.
INSTANTIATE_TEST_SUITE_P(
    Cases, MacAddress,
    testing::Values(MacCase{"0:1A:2b:3C:4d:5E", 0, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
                    MacCase{"00:15:6D:01:02:03", 0, {0x00, 0x15, 0x6d, 0x01, 0x02, 0x03}},
                    MacCase{"ff:ff:ff:ff:ff:ff", 0, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
                    MacCase{"000000ff:1:2:3:4:5", 0, {0xff, 0x01, 0x02, 0x03, 0x04, 0x05}},
                    MacCase{"0:1:2:3:4", -1, {}},            // five fields
                    MacCase{"0:1:2:3:4:100", -1, {}},        // 256 or more
                    MacCase{"00-15-6D-01-02-03", -1, {}},    // wrong separator
                    MacCase{"0:1:2:3:4:", -1, {}},           // empty sixth field
                    MacCase{"0::2:3:4:5", -1, {}},           // empty field
                    MacCase{"0:1:2:3:4:5:6", -1, {}},        // seventh field
                    MacCase{"0:1:2:3:4:5 ", -1, {}},         // trailing text
                    MacCase{" 0:1:2:3:4:5", -1, {}},         // leading blank
                    MacCase{"0:+1:2:3:4:5", -1, {}},         // sign
                    MacCase{"0:0x1:2:3:4:5", -1, {}},        // hex prefix
                    MacCase{"0:1:2:3:4:fffffffffffffffffff", -1, {}},  // overflow
                    MacCase{"", -1, {}}),
    [](const auto &info) { return case_name(info.index, info.param.text); });

TEST(MacAddressArgs, NullTextAndPartialStore) {
  unsigned char out[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(parse_macaddr(out, nullptr), -1);
  // The third field fails after two were stored, so callers must not use the buffer after -1.
  EXPECT_EQ(parse_macaddr(out, "01:02:zz:04:05:06"), -1);
  EXPECT_EQ(out[0], 1);  // bytes already stored stay
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 9);
}

// ---------------------------------------------------------------- trimmers

TEST(Trim, RightAndLeft) {
  struct {
    const char *in, *right, *left;
  } cases[] = {{"   ", "", ""}, {"", "", ""}, {" a b \t\r\n", " a b", "a b \t\r\n"}, {"abc", "abc", "abc"}};
  // Both trimmers take writable text, hence a fresh copy for each. Trimming on the right returns
  // the pointer it was given; on the left only the resulting text is checked, as the start may lie
  // further in.
  for (const auto &c : cases) {
    std::string r = c.in;
    EXPECT_EQ(trimr_string(r.data()), r.data());
    EXPECT_STREQ(r.c_str(), c.right) << '"' << c.in << '"';
    std::string l = c.in;
    EXPECT_STREQ(triml_string(l.data()), c.left) << '"' << c.in << '"';
  }
  EXPECT_EQ(trimr_string(nullptr), nullptr);
  EXPECT_EQ(triml_string(nullptr), nullptr);
}

}  // namespace
