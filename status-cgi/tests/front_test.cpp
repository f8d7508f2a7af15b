// The front's parsers and rules in-process: the query, the cookie's session
// piece, the age rule, the page table; and the lease and skin readers.
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "front.h"
#include "harness/harness.h"
#include "pages.h"

namespace {

// Checks the front's small rules one by one, without starting the CGI program. Tables of cases
// drive the query parser with the page lookup and the cookie parser; single tests cover the page
// table, the session age limit, lease decoding and printing, and the skin version text. The lease
// printer reads from a pipe, and its standard output is captured for an exact comparison.
struct QueryCase {
  const char *name;
  const char *query;
  const char *page;
  const char *devname;
  const char *cc;
  const char *served;
};

class QueryTest : public ::testing::TestWithParam<QueryCase> {};

// Makes a null option comparable and printable, since building a std::string from a null pointer
// is undefined.
std::string or_null(const char *s) { return s != nullptr ? s : "(null)"; }

TEST_P(QueryTest, OptionsAndPage) {
  const QueryCase &c = GetParam();
  query_options options;
  ASSERT_TRUE(parse_query(c.query, &options));
  EXPECT_EQ(or_null(options.page), or_null(c.page));
  EXPECT_EQ(or_null(options.devname), or_null(c.devname));
  EXPECT_EQ(or_null(options.cc), or_null(c.cc));
  // options.page keeps the name as asked, while the lookup falls back to the "default" row for an
  // unknown or absent page.
  EXPECT_STREQ(find_page(&options)->name, c.served);
  free_query(&options);
}

// The first non-empty value of a key wins, pieces lacking a key, a value or '=' are passed over,
// and nothing is percent-decoded: "U%20S+x" stays as typed.
const QueryCase kQueries[] = {
    {"first_page_wins", "page=status&page=netstats", "status", nullptr, nullptr, "status"},
    {"unknown_page", "page=nosuch", "nosuch", nullptr, nullptr, "default"},
    {"empty_pieces_and_other_keys", "page=ptp&x=1&&devname=ath0", "ptp", "ath0", nullptr, "ptp"},
    {"no_page", "devname=eth0", nullptr, "eth0", nullptr, "default"},
    {"empty_value_skipped", "page=&page=radiostats", "radiostats", nullptr, nullptr, "radiostats"},
    {"empty_key_skipped", "=status&page=vexlink", "vexlink", nullptr, nullptr, "vexlink"},
    {"no_equals_skipped", "page&page=graphs", "graphs", nullptr, nullptr, "graphs"},
    {"value_taken_as_is", "page=channels&cc=U%20S+x;$(id)", "channels", nullptr, "U%20S+x;$(id)", "channels"},
    {"value_keeps_later_equals", "page=product&cc=a=b", "product", nullptr, "a=b", "product"},
    {"every_page", "page=allstats", "allstats", nullptr, nullptr, "allstats"},
};

INSTANTIATE_TEST_SUITE_P(Query, QueryTest, ::testing::ValuesIn(kQueries),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Query, PageTableOrder) {
  std::vector<std::string> names;
  // The table ends at a row with a null name, which this walk relies on.
  for (const page_entry *row = page_table; row->name != nullptr; ++row) names.emplace_back(row->name);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "netstats", "radiostats", "dhcpleases", "status", "allstats",
                                              "ethstats", "vexlink", "ptp", "graphs", "countries", "channels",
                                              "product"}));
}

struct CookieCase {
  const char *name;
  const char *cookie;
  const char *token;  // "" for a refusal
};

class CookieTest : public ::testing::TestWithParam<CookieCase> {};

TEST_P(CookieTest, SessionPiece) { EXPECT_EQ(session_token(GetParam().cookie), GetParam().token); }

// The expected token is the first piece beginning with SESSION, its first '=' turned into '-':
// "SESSION=a=b" gives "SESSION-a=b". A slash gives the empty token, which means refusal.
const CookieCase kCookies[] = {
    {"language_piece_first", "lang=de; SESSION=ab12", "SESSION-ab12"},
    {"sessionx", "SESSIONX=1", "SESSIONX-1"},
    {"first_session_piece_wins", "SESSION=one; SESSION=two", "SESSION-one"},
    {"trailing_blanks_removed", "x=1;   SESSION=ab12  \t", "SESSION-ab12"},
    {"only_first_equals", "SESSION=a=b", "SESSION-a=b"},
    {"slash_refused", "SESSION=../x", ""},
    {"no_session_piece", "lang=de; theme=dark", ""},
    {"piece_must_begin_with_it", "MYSESSION=1", ""},
    {"bare_name", "SESSION", "SESSION"},
    {"empty", "", ""},
};

INSTANTIATE_TEST_SUITE_P(Cookie, CookieTest, ::testing::ValuesIn(kCookies),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Session, AgeRule) {
  // The limit is inclusive: an age of 3600 seconds passes and 3601 does not.
  const long now = 100000;
  EXPECT_TRUE(session_age_ok(now, now));
  EXPECT_TRUE(session_age_ok(now - 3600, now));
  EXPECT_FALSE(session_age_ok(now - 3601, now));
  EXPECT_FALSE(session_age_ok(now + 1, now)) << "a file dated ahead would never expire";
}

TEST(Leases, RecordsUntilAShortRead) {
  unsigned char record[kLeaseRecordSize] = {0x00, 0x15, 0x6d, 0xaa, 0xbb, 0xcc};
  // Both numbers are stored in network order at offsets 16 and 20, after the 16 address bytes, of
  // which only six are set here.
  uint32_t ip = htonl(0xc0a80164), remaining = htonl(7200);
  std::memcpy(record + 16, &ip, 4);
  std::memcpy(record + 20, &remaining, 4);
  lease_record lease;
  decode_lease(record, &lease);
  EXPECT_EQ(lease.yiaddr, 0xc0a80164u);
  EXPECT_EQ(lease.remaining, 7200u);

  // Two whole records and 10 stray bytes make 58 bytes, so the third read comes up short and must
  // print nothing.
  std::string file(reinterpret_cast<char *>(record), sizeof record);
  file += file + std::string(10, 'p');
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Everything is written and the write end closed before the reader starts; otherwise the last
  // read would wait for more data instead of ending.
  ASSERT_EQ(::write(p[1], file.data(), file.size()), static_cast<ssize_t>(file.size()));
  ::close(p[1]);
  std::string out = harness::stdout_of([&] { print_leases(p[0], "/etc/persistent/dhcpd.leases.br0"); });
  ::close(p[0]);
  const std::string block =
      " <lease>\n  <hwaddr>00:15:6D:AA:BB:CC</hwaddr>\n  <ip>192.168.1.100</ip>\n"
      "  <remainingTime>7200</remainingTime>\n  <file>/etc/persistent/dhcpd.leases.br0</file>\n </lease>\n";
  EXPECT_EQ(out, block + block);
}

TEST(Skin, TitleAndVersion) {
  // The '#' line is ignored, "title=" is found even after other text on its line, and the first
  // hit beats the later one. Trailing blanks go, while the double blank inside the title stays.
  skin_info s = parse_skin_version("# title=commented\n\nname title=Air  Skin  \nversion=2.1 \ntitle=later\n");
  EXPECT_TRUE(s.have_title);
  EXPECT_EQ(s.title, "Air  Skin");
  EXPECT_EQ(s.version, "2.1");
  skin_info none = parse_skin_version("nothing here\n");
  EXPECT_FALSE(none.have_title);
  EXPECT_FALSE(none.have_version);
}

}  // namespace
