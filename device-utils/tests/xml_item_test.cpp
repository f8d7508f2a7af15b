/*
 * Checks the XML item printers and escape_xml against literal expected text. The printers write to
 * standard output, so each case wraps its calls in a lambda, which harness::stdout_of takes and
 * whose result is compared with the line. The escaper runs over one shared table twice, once
 * allocating its own result and once filling a caller's buffer, so both ways must give the same
 * text for the same input.
 */
#include "helm_xml.h"
#include "harness/harness.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <string>

namespace {

TEST(XmlItems, Lines) {
  struct {
    std::function<void()> write;
    const char *line;
  } cases[] = {
      {[] { xml_str_item("name", "mast"); }, "  <name>mast</name>\n"},
      {[] { xml_str_item("name", ""); }, "  <name>N/A</name>\n"},
      {[] { xml_str_item("name", nullptr); }, "  <name>N/A</name>\n"},
      {[] { xml_str_item(nullptr, "mast"); }, ""},
      {[] { xml_str_item("essid", "a<b"); }, "  <essid>a<b</essid>\n"},  // not escaped
      {[] { xml_int_item("channel", -36); }, "  <channel>-36</channel>\n"},
      {[] { xml_int_item_opt("gain", 12, 1); }, "  <gain>12</gain>\n"},
      {[] { xml_int_item_opt("gain", 12, 0); }, "  <gain>N/A</gain>\n"},
      {[] { xml_int_item_opt("gain", 12, 0x100); }, "  <gain>N/A</gain>\n"},  // low byte only
      {[] { xml_int64_item("bytes", 9000000000LL); }, "  <bytes>9000000000</bytes>\n"},
      {[] { xml_int64_item("bytes", INT64_MIN); }, "  <bytes>-9223372036854775808</bytes>\n"},
      {[] { xml_double_item("freq", 5.18e9); }, "  <freq>5180000000.000000</freq>\n"},
      {[] { xml_double_item("ratio", 0.5); }, "  <ratio>0.500000</ratio>\n"},
      {[] { xml_int_item(nullptr, 1); xml_int64_item(nullptr, 1); xml_double_item(nullptr, 1); }, ""},
  };
  for (const auto &c : cases) EXPECT_EQ(harness::stdout_of(c.write), c.line);
}

// The expected text is written out by hand rather than computed, so that a wrong entity cannot
// cancel itself out.
struct EscapeCase {
  const char *text;
  const char *escaped;
};
// Lets gtest print the input text of a failing case; without it the struct would be shown as raw
// bytes.
std::ostream &operator<<(std::ostream &os, const EscapeCase &c) { return os << '"' << c.text << '"'; }

class EscapeXml : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeXml, AllocatesExactlyTheEscapedLength) {
  const EscapeCase &c = GetParam();
  char *out = escape_xml(c.text, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, c.escaped);
  // The allocation holds exactly the escaped text and its terminator (the
  // address sanitizer reports the size asked for; the C library rounds up).
  size_t need = std::strlen(c.escaped) + 1;
#ifdef __SANITIZE_ADDRESS__
  EXPECT_EQ(malloc_usable_size(out), need);
#else
  EXPECT_GE(malloc_usable_size(out), need);
#endif
  std::free(out);
}

// The buffer has one byte more than escape_xml may use, filled with '#'. For "<>" need is 8 + 1 =
// 9, so bytes 0 to 8 may change and buf[9] must still be '#'.
TEST_P(EscapeXml, IntoACallersBuffer) {
  const EscapeCase &c = GetParam();
  size_t need = std::strlen(c.escaped) + 1;
  std::string buf(need + 1, '#');
  EXPECT_EQ(escape_xml(c.text, buf.data()), buf.data());
  EXPECT_STREQ(buf.c_str(), c.escaped);
  EXPECT_EQ(buf[need], '#') << "wrote past the escaped length + 1";
}

INSTANTIATE_TEST_SUITE_P(Cases, EscapeXml,
                         testing::Values(EscapeCase{"a<b & 'c'", "a&lt;b &amp; &apos;c&apos;"},
                                         EscapeCase{"", ""},
                                         EscapeCase{"\"q\"", "&quot;q&quot;"},
                                         EscapeCase{"<>", "&lt;&gt;"},
                                         EscapeCase{"plain text 123", "plain text 123"},
                                         EscapeCase{"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}),
                         [](const auto &info) { return case_name(info.index, info.param.text); });

// The sum is 5 plain characters (a, b, c and two spaces) + 4 for &lt; + 5 for &amp; + 2 * 6 for
// the two &apos; = 26.
TEST(EscapeXmlLength, IsTheSumOfTheEntities) {
  // 26 characters and the terminator, as the allocation must be.
  char *out = escape_xml("a<b & 'c'", nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::strlen(out), 26u);
  std::free(out);
  // Null text gives null, with nothing allocated and so nothing to free.
  EXPECT_EQ(escape_xml(nullptr, nullptr), nullptr);
}

}  // namespace
