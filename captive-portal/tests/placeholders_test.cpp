// The placeholder table of a NAS, the completed portal URLs, the request's
// own values, the expansion and the two redirects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "harness/harness.h"
#include "portald.h"

namespace {

// Follows a redirect from configuration text to finished response without a daemon or a socket.
// store_of parses the text, table_of builds the placeholder table from it, complete_uam_urls
// extends the portal templates, and answer() loads one request and client into the table and
// builds the response. The table outlives single requests, so values of one client must be reset
// before the next is parsed. The deleters here release the store and the table on every way out of
// a test.
struct StoreDeleter {
  void operator()(cfg_ctx *c) const { cfg_destroy(c); }
};
struct TableDeleter {
  void operator()(placeholder_table *t) const { free_placeholder_table(t); }
};
using Store = std::unique_ptr<cfg_ctx, StoreDeleter>;
using Table = std::unique_ptr<placeholder_table, TableDeleter>;

Store store_of(const std::string &text) {
  Store s(cfg_create());
  cfg_read(s.get(), text.data(), text.size());
  return s;
}

// UAM is only the second method and written in capitals, so each table built from this text also
// shows that the search goes past radius and ignores case. The identifier has a two-byte
// character, a space and a # to make its encoding visible.
const char kNas[] =
    "aaa.1.devname=br0\n"
    "aaa.nas.1.devname=ath0\n"
    "aaa.nas.1.ip=10.50.0.1\n"
    "aaa.nas.1.identifier=Caf\xc3\xa9 #1\n"
    "aaa.nas.1.auth.status=enabled\n"
    "aaa.nas.1.auth.1.type=radius\n"
    "aaa.nas.1.auth.2.type=UAM\n";

// The store is destroyed on return while the table lives on, so the table must not depend on the
// store's memory.
Table table_of(const std::string &extra) {
  Store s = store_of(std::string(kNas) + extra);
  return Table(build_placeholder_table(s.get(), "nas1test.info"));
}

std::string value(const Table &t, const char *name) {
  const char *v = lookup_placeholder(name, t.get());
  return v != nullptr ? v : "<none>";
}

// A client as the response builder sees it. An empty brport means no bridge port is known, and the
// MAC's last byte 0x0c shows whether the leading zero is printed.
client_info client(const char *ip, const char *brport) {
  client_info c{};
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(40000);
  inet_pton(AF_INET, ip, &sin.sin_addr);
  std::memcpy(c.addr, &sin, sizeof sin);
  c.addr_len = sizeof sin;
  std::strcpy(c.ifname, "br0");
  std::strcpy(c.brport, brport);
  const uint8_t mac[6] = {0x02, 0, 0, 0xaa, 0xbb, 0x0c};
  std::memcpy(c.mac, mac, 6);
  return c;
}

// The response to one request of a client.
std::string answer(const Table &t, const std::string &request, const client_info &c, int tls = 0) {
  // The reset has to come first: a request without Host or Accept-Language sets nothing for them,
  // and the previous client's values would remain.
  reset_request_placeholders(t.get());
  parse_request_header(request.c_str(), t.get(), tls, 0);
  return build_response(t.get(), &c);
}

std::string location(const std::string &response) {
  size_t at = response.find("Location: ");
  if (at == std::string::npos) return "<none>";
  // Skips "Location: ", which is ten characters long.
  at += 10;
  return response.substr(at, response.find("\r\n", at) - at);
}

TEST(PlaceholderTable, LoadedOnlyForUamWithAuthenticationOn) {
  EXPECT_NE(table_of(""), nullptr);
  // Each store fails on one condition alone: this one names uam but has authentication off, and
  // the next has it on but offers only radius.
  Store off = store_of("aaa.nas.1.auth.status=disabled\naaa.nas.1.auth.1.type=uam\n");
  EXPECT_EQ(build_placeholder_table(off.get(), "n"), nullptr);
  Store no_uam = store_of("aaa.nas.1.auth.status=enabled\naaa.nas.1.auth.1.type=radius\n");
  EXPECT_EQ(build_placeholder_table(no_uam.get(), "n"), nullptr);
  Store gap = store_of("aaa.nas.1.auth.status=enabled\naaa.nas.1.auth.2.type=uam\n");
  EXPECT_EQ(build_placeholder_table(gap.get(), "n"), nullptr);  // the search stops at the missing M=1
}

TEST(PlaceholderTable, ValuesFromTheStoreWithNamesWithoutCase) {
  Table t = table_of("aaa.uam.1.loginurl=http://portal/login\n");
  EXPECT_EQ(value(t, "%aaaifc"), "br0");
  EXPECT_EQ(value(t, "%NASIFC"), "ath0");
  // With no client yet, %brport has the value of the NAS interface.
  EXPECT_EQ(value(t, "%brport"), "ath0");
  EXPECT_EQ(value(t, "%lanip"), "10.50.0.1");
  EXPECT_EQ(value(t, "%nasid"), "Caf%c3%a9%20%231");  // stored URL-encoded
  EXPECT_EQ(value(t, "%wanport"), "");
  EXPECT_EQ(value(t, "%uamlogoff"), "");
  EXPECT_EQ(value(t, "%nothing"), "<none>");
  // set_placeholder returns 1 when it has stored the value, and 0 for an unknown or null name.
  EXPECT_EQ(set_placeholder("%nothing", "x", t.get()), 0);
  EXPECT_EQ(set_placeholder("%clientlang", "a b", t.get()), 1);
  EXPECT_EQ(value(t, "%clientlang"), "a%20b");
  // Whether a value is encoded depends on the placeholder: the same "a b" was stored as a%20b for
  // %clientlang.
  EXPECT_EQ(set_placeholder("%clientip", "a b", t.get()), 1);
  EXPECT_EQ(value(t, "%clientip"), "a b");  // copied as it is
  EXPECT_EQ(set_placeholder(nullptr, "x", t.get()), 0);
}

TEST(UrlEncoding, KeepsUnreservedAndEncodesEveryOtherByteInLowerCase) {
  EXPECT_EQ(url_encode(""), "");
  EXPECT_EQ(url_encode("aZ09_.-~"), "aZ09_.-~");
  EXPECT_EQ(url_encode("https://h/i.html"), "https%3a%2f%2fh%2fi.html");
  // 0xff is negative where char is signed; it must still come out as exactly two hex digits.
  EXPECT_EQ(url_encode("\r\n\"%\xff"), "%0d%0a%22%25%ff");
}

struct CompletionCase;
void PrintTo(const CompletionCase &c, std::ostream *os);
struct CompletionCase {
  const char *name;
  const char *templ;
  const char *completed;
};
void PrintTo(const CompletionCase &c, std::ostream *os) { *os << c.name; }

// A parameter counts as present if its text occurs in the template as given, even inside a longer
// name. In the last case clientmac and clientlang therefore stand for mac and lang as well, while
// clienturl does not contain ourl, so that one is appended. Parameters added during completion
// don't count: the bare template gets both clientmac and mac.
const CompletionCase kCompletion[] = {
    {"bare_template_gets_every_parameter", "http://p/login",
     "http://p/login?nasifc=%nasifc&brport=%brport&nasip=%nasip&lanip=%lanip&nasid=%nasid&wanport=%wanport"
     "&sslport=%sslport&wanip=%wanip&clientip=%clientip&clientlang=%clientlang&lang=%lang&clientmac=%clientmac"
     "&mac=%mac&clienturl=%clienturl&ourl=%ourl&clientproxy=%clientproxy"},
    {"query_already_there_continues_with_ampersand", "http://p/login?lang=%lang",
     "http://p/login?lang=%lang&nasifc=%nasifc&brport=%brport&nasip=%nasip&lanip=%lanip&nasid=%nasid"
     "&wanport=%wanport&sslport=%sslport&wanip=%wanip&clientip=%clientip&clientlang=%clientlang"
     "&clientmac=%clientmac&mac=%mac&clienturl=%clienturl&ourl=%ourl&clientproxy=%clientproxy"},
    {"mac_counts_as_present_through_clientmac", "http://p/?clientmac=%clientmac&nasifc=1&brport=1&nasip=1&lanip=1"
     "&nasid=1&wanport=1&sslport=1&wanip=1&clientip=1&clientlang=1&clienturl=1&clientproxy=1",
     "http://p/?clientmac=%clientmac&nasifc=1&brport=1&nasip=1&lanip=1&nasid=1&wanport=1&sslport=1&wanip=1"
     "&clientip=1&clientlang=1&clienturl=1&clientproxy=1&ourl=%ourl"},
};

class Completion : public ::testing::TestWithParam<CompletionCase> {};

TEST_P(Completion, AppendsMissingParameters) {
  Table t = table_of(std::string("aaa.uam.1.loginurl=") + GetParam().templ + "\n");
  complete_uam_urls(t.get());
  // Names are added with their placeholders unexpanded; the values go in later, for each request.
  EXPECT_EQ(value(t, "%uamlogin"), GetParam().completed);
  EXPECT_EQ(value(t, "%uamlogoff"), "");  // empty templates stay empty
}

INSTANTIATE_TEST_SUITE_P(Portald, Completion, ::testing::ValuesIn(kCompletion),
                         [](const auto &info) { return std::string(info.param.name); });

struct FillCase;
void PrintTo(const FillCase &c, std::ostream *os);
// result counts the closing null, so "ath0" after "x/" gives 7. It is 0 when the text before the
// first placeholder does not fit. When a later piece does not fit, the output ends before it: with
// size 6, "ab" is kept because "abath0" needs 7 bytes, and the result is 3.
struct FillCase {
  const char *name;
  const char *text;
  int size;
  const char *out;
  int result;
};
void PrintTo(const FillCase &c, std::ostream *os) { *os << c.name; }

// %nasip is 10.50.0.1, %wanport empty, %nasifc ath0.
const FillCase kFill[] = {
    {"no_placeholder_copied", "plain text", 64, "plain text", 11},
    {"no_placeholder_too_long", "plain text", 5, "", 0},
    {"value_replaces_name", "a?nasip=%nasip&x=1", 64, "a?nasip=10.50.0.1&x=1", 22},
    {"empty_value_drops_its_pair", "a?x=1&wanport=%wanport&nasifc=%nasifc", 64, "a?x=1&nasifc=ath0", 18},
    {"empty_value_first_pair_drops_question_mark", "a?wanport=%wanport", 64, "a", 2},
    {"unknown_name_kept", "100%sure/%nasifc", 64, "100%sure/ath0", 14},
    {"placeholder_at_the_very_end", "x/%nasifc", 64, "x/ath0", 7},
    {"empty_placeholder_at_the_end_never_drops_more_than_held", "ab/%wanport", 64, "", 1},
    {"prefix_does_not_fit", "abcdef%nasifc", 4, "", 0},
    {"piece_that_does_not_fit_ends_it", "ab%nasifc/tail", 6, "ab", 3},
    {"line_ends_delimit", "L: %nasip\r\nX", 64, "L: 10.50.0.1\r\nX", 16},
};

class Fill : public ::testing::TestWithParam<FillCase> {};

TEST_P(Fill, ExpandsAsSpecified) {
  Table t = table_of("");
  char out[64];
  // With no zero byte in the buffer beforehand, an empty output can only mean that the function
  // wrote a terminator, also when it returns 0.
  std::memset(out, 'Z', sizeof out);
  const FillCase &c = GetParam();
  // The caller passes the first percent sign, or null if there is none. It need not begin a known
  // name: in "100%sure/%nasifc" it points at %sure, which is copied unchanged.
  int r = fill_place_holders(t.get(), c.text, std::strchr(c.text, '%'), out, c.size);
  EXPECT_EQ(std::string(out), c.out);
  EXPECT_EQ(r, c.result);
}

INSTANTIATE_TEST_SUITE_P(Portald, Fill, ::testing::ValuesIn(kFill),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Redirect, EveryPlaceholderFilledAndPairsOfEmptyValuesDropped) {
  Table t = table_of("aaa.uam.1.loginurl=http://portal/login\n");
  // The store has no such value, so it is set by hand; left empty, the wanip pair would vanish
  // from the URL.
  set_placeholder("%wanip", "192.0.2.1", t.get());
  complete_uam_urls(t.get());
  std::string r = answer(t, "GET /i.html HTTP/1.1\r\nHost: h\r\nAccept-Language: d\r\n\r\n", client("10.50.0.2", "ath0"));
  // nasid appears as %c3%a9 and not %25c3%25a9: it was encoded when stored and is not encoded
  // again on expansion. wanport, sslport and clientproxy are empty and leave no pair behind.
  EXPECT_EQ(r,
            "HTTP/1.0 301 Redirect\r\n"
            "Location: http://portal/login?nasifc=ath0&brport=ath0&nasip=10.50.0.1&lanip=10.50.0.1"
            "&nasid=Caf%c3%a9%20%231&wanip=192.0.2.1&clientip=10.50.0.2&clientlang=d&lang=d"
            "&clientmac=02:00:00:aa:bb:0c&mac=02:00:00:aa:bb:0c&clienturl=http%3a%2f%2fh%2fi.html"
            "&ourl=http%3a%2f%2fh%2fi.html\r\n"
            "Expires: 0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nConnection: Close\r\n\r\n"
            "<html>\r\n</html>\r\n");
}

TEST(Redirect, RequestValuesResetBetweenClients) {
  Table t = table_of("aaa.uam.1.loginurl=http://portal/login\n");
  // Completion runs once and the same table then answers both clients, so building a response must
  // leave the templates unexpanded for the next one.
  complete_uam_urls(t.get());
  // The first client is behind a bridge port and sends a language.
  std::string first = location(answer(t, "GET / HTTP/1.1\r\nHost: h\r\nAccept-Language: fr\r\n\r\n",
                                      client("10.50.0.2", "ath3")));
  EXPECT_NE(first.find("brport=ath3&"), std::string::npos) << first;
  EXPECT_NE(first.find("&lang=fr&"), std::string::npos) << first;
  // The next has neither: %brport is the NAS interface again, no language.
  std::string second = location(answer(t, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", client("10.50.0.3", "")));
  EXPECT_NE(second.find("brport=ath0&"), std::string::npos) << second;
  // Searching for "lang=" also covers clientlang=, so neither pair may be left over.
  EXPECT_EQ(second.find("lang="), std::string::npos) << second;
}

struct HeaderCase;
void PrintTo(const HeaderCase &c, std::ostream *os);
// tls and proxy_mode are passed to parse_request_header as they are. clienturl and lang are the
// values expected afterwards, in their encoded form.
struct HeaderCase {
  const char *name;
  const char *request;
  int tls;
  int proxy_mode;
  const char *clienturl;
  const char *lang;
};
void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

// A path alone needs Host to become a URL, and without it clienturl stays empty. An absolute or
// CONNECT target is taken as it stands, so "Host: other" does not replace a. In the last case the
// bare CR ends the language value, which leaves only the quote and the a.
const HeaderCase kHeaders[] = {
    {"origin_form_with_host", "GET /i.html HTTP/1.1\r\nHost: h\r\n\r\n", 0, 0, "http%3a%2f%2fh%2fi.html", ""},
    {"origin_form_over_tls", "GET /i.html HTTP/1.1\r\nHost: h\r\n\r\n", 1, 0, "https%3a%2f%2fh%2fi.html", ""},
    {"absolute_target_kept", "GET http://a/b HTTP/1.1\r\nHost: other\r\n\r\n", 0, 1, "http%3a%2f%2fa%2fb", ""},
    {"connect_target_kept", "CONNECT a:443 HTTP/1.1\r\nHost: a\r\n\r\n", 0, 2, "a%3a443", ""},
    {"no_host_no_url", "GET /x HTTP/1.0\r\n\r\n", 0, 0, "", ""},
    {"one_character_language", "GET / HTTP/1.0\r\naccept-language:x\r\n\r\n", 0, 0, "", "x"},
    {"later_line_wins_and_blanks_trimmed",
     "GET / HTTP/1.0\r\nAccept-Language: a\r\nACCEPT-LANGUAGE: \t b c \r\n\r\n", 0, 0, "", "b%20c"},
    {"hostile_text_only_encoded", "GET /\"<x> HTTP/1.0\r\nHost: h\xff%q\r\nAccept-Language: \"a\rb\r\n\r\n", 0, 0,
     "http%3a%2f%2fh%ff%25q%2f%22%3cx%3e", "%22a"},
};

class Header : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(Header, FillsTheClientPlaceholders) {
  Table t = table_of("");
  reset_request_placeholders(t.get());
  const HeaderCase &c = GetParam();
  parse_request_header(c.request, t.get(), c.tls, c.proxy_mode);
  EXPECT_EQ(value(t, "%clienturl"), c.clienturl);
  // %ourl and %lang are second names for the same values, and both must be filled, as a portal
  // template may use either.
  EXPECT_EQ(value(t, "%ourl"), c.clienturl);
  EXPECT_EQ(value(t, "%clientlang"), c.lang);
  EXPECT_EQ(value(t, "%lang"), c.lang);
}

INSTANTIATE_TEST_SUITE_P(Portald, Header, ::testing::ValuesIn(kHeaders),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Redirect, WisprDocumentLineForLine) {
  // complete_uam_urls is not called here, so the Location below is the bare login URL. "Enabled"
  // with a capital must work like the lower-case form.
  Table t = table_of(
      "aaa.uam.1.loginurl=http://portal/login\n"
      "aaa.uam.1.ipass.status=Enabled\n"
      "aaa.uam.1.ipass.loginurl=https://portal/wispr?mac=%mac\n"
      "aaa.uam.1.ipass.aborturl=https://portal/abort\n"
      "aaa.nas.1.properties.location=Harbour\n"
      "aaa.nas.1.properties.location.ac=44\n"
      "aaa.nas.1.properties.location.cc=1\n"
      "aaa.nas.1.properties.location.isocc=us\n"
      "aaa.nas.1.properties.location.network=Net\n"
      "aaa.nas.1.properties.operator=Op\n");
  std::string r = answer(t, "GET / HTTP/1.0\r\n\r\n", client("10.50.0.2", ""));
  // The two combined lines have their own order, whatever the order in the store: isocc, cc, ac,
  // network for the location, and operator before location for the name. %mac is filled with its
  // colons unencoded.
  std::string expected = std::string(
                             "HTTP/1.0 302 Redirect\r\n"
                             "Location: http://portal/login\r\n"
                             "Expires: 0\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nConnection: Close\r\n\r\n"
                             "<html>\r\n<!--\r\n<?xml version=\"1.0\" encoding=\"utf-8\" ?>\r\n"
                             "<WISPAccessGatewayParam xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                             "xsi:noNamespaceLocation=\"") +
                         g_wispr_schema_location +
                         "\">\r\n"
                         "  <Redirect>\r\n"
                         "    <AccessProcedure>1.0</AccessProcedure>\r\n"
                         "    <AccessLocation>isocc=us,cc=1,ac=44,network=Net</AccessLocation>\r\n"
                         "    <LocationName>Op,Harbour</LocationName>\r\n"
                         "    <LoginURL>https://portal/wispr?mac=02:00:00:aa:bb:0c</LoginURL>\r\n"
                         "    <AbortLoginURL>https://portal/abort</AbortLoginURL>\r\n"
                         "    <MessageType>100</MessageType>\r\n"
                         "    <ResponseCode>0</ResponseCode>\r\n"
                         "  </Redirect>\r\n"
                         "</WISPAccessGatewayParam>\r\n"
                         "-->\r\n"
                         "</html>\r\n";
  EXPECT_EQ(r, expected);
}

TEST(Redirect, LongClientUrlIsNeverCut) {
  Table t = table_of("aaa.uam.1.loginurl=http://portal/login\n");
  complete_uam_urls(t.get());
  // The path is 3001 slashes, 9003 bytes once encoded, and it appears in both clienturl and ourl:
  // 18006 bytes, just above the bound of 18000 checked below.
  std::string path = "/" + std::string(3000, '/');  // each byte becomes three in two placeholders
  std::string r = answer(t, "GET " + path + " HTTP/1.0\r\nHost: h\r\n\r\n", client("10.50.0.2", ""));
  ASSERT_GT(r.size(), 18000u);
  std::string enc = url_encode(("http://h" + path).c_str());
  // The header line that follows is part of the search, which proves that the URL runs to its last
  // byte and that nothing comes after ourl.
  EXPECT_NE(r.find("&ourl=" + enc + "\r\nExpires: 0\r\n"), std::string::npos);
  // These 21 characters are the blank line and the whole body, so the response is complete behind
  // the long URL too.
  EXPECT_EQ(r.substr(r.size() - 21), "\r\n\r\n<html>\r\n</html>\r\n");
}

}  // namespace
