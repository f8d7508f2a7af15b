// The walled garden without a network: request tokens and proxy modes, the
// request-line rewrite, the NAS control list and the destination test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

#include "harness/harness.h"
#include "proxy.h"

namespace {

const harness::StagedRoot &root() { return harness::process_root(); }

// gtest prints a failing parameter through PrintTo. Without one it would dump the struct's bytes,
// which here are mostly pointers.
struct ModeCase;
void PrintTo(const ModeCase &c, std::ostream *os);
struct ModeCase {
  const char *name;
  const char *request;
  int mode;
  const char *target;
};
void PrintTo(const ModeCase &c, std::ostream *os) { *os << c.name; }

// Mode 1 is an absolute http URL in any letter case, 2 is CONNECT, 0 is any other accepted request
// and -1 an unknown method. Methods must match whole and in upper case, so GETX and get are
// refused, yet the target is still split out for them.
const ModeCase kModes[] = {
    {"origin_form", "GET /index.html HTTP/1.1\r\n", 0, "/index.html"},
    {"absolute_http_any_case", "POST HTTP://a/b HTTP/1.1\r\n", 1, "HTTP://a/b"},
    {"absolute_https_is_no_proxy_form", "GET https://a/b HTTP/1.1\r\n", 0, "https://a/b"},
    {"connect", "CONNECT 10.0.0.1:443 HTTP/1.1\r\n", 2, "10.0.0.1:443"},
    {"head_with_tabs", "HEAD\t/x\tHTTP/1.0\r\n", 0, "/x"},
    {"method_prefix_only", "GETX / HTTP/1.0\r\n", -1, "/"},
    {"lower_case_method", "get / HTTP/1.0\r\n", -1, "/"},
};

class Mode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(Mode, FromTheRequestLine) {
  request_tokens t = split_request(GetParam().request);
  EXPECT_EQ(proxy_mode_of(t), GetParam().mode);
  EXPECT_EQ(t.target, GetParam().target);
}

// The case names become part of the test names, so they must be unique within the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Portald, Mode, ::testing::ValuesIn(kModes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RequestLine, RewrittenToPathAndHttp10) {
  char buf[4096];
  std::string req = "GET http://10.0.0.1:8080/x?y HTTP/1.1\r\nHost: a\r\n\r\nbody";
  std::memcpy(buf, req.c_str(), req.size() + 1);
  int held = static_cast<int>(req.size());
  // held is both input and output. The request line shrinks from 37 to 17 characters, so the
  // headers and body must move down by 20 and held must drop by 20; building the string from buf
  // and held checks both.
  ASSERT_EQ(rewrite_request_line(buf, &held, sizeof buf, "GET", "/x?y"), 0);
  EXPECT_EQ(std::string(buf, held), "GET /x?y HTTP/1.0\r\nHost: a\r\n\r\nbody");

  req = "GET http://a/x HTTP/1.1";  // no line end in the first segment
  std::memcpy(buf, req.c_str(), req.size() + 1);
  held = static_cast<int>(req.size());
  EXPECT_EQ(rewrite_request_line(buf, &held, sizeof buf, "GET", "/x"), -1);

  // The new line "GET /x HTTP/1.0" takes 15 characters, while only 7 are held.
  req = "GET /x\n";  // shorter than method, path and 10 characters
  std::memcpy(buf, req.c_str(), req.size() + 1);
  held = static_cast<int>(req.size());
  EXPECT_EQ(rewrite_request_line(buf, &held, sizeof buf, "GET", "/x"), -1);
}

struct AddrDeleter {
  void operator()(addrinfo *a) const { freeaddrinfo(a); }
};
using Addr = std::unique_ptr<addrinfo, AddrDeleter>;

// Takes both URLs and host:port targets. The addresses used here are numeric, so no name server is
// needed. The url is released before returning, and the caller owns the address list. EXPECT is
// used because ASSERT cannot return from a function with a result.
Addr resolve(const char *target) {
  url *u = create_url(target, target + std::strlen(target));
  EXPECT_NE(u, nullptr);
  addrinfo *a = nullptr;
  EXPECT_EQ(resolve_url(u, &a), 0);
  free_url(u);
  return Addr(a);
}

client_info on(const char *ifname) {
  // The fields other than ifname stay zero. strcpy does not check the length, so the name must fit
  // the array.
  client_info c{};
  std::strcpy(c.ifname, ifname);
  return c;
}

class Garden : public ::testing::Test {
 protected:
  // The device file must exist for the control list to be consulted at all, as
  // MissingDeviceReachesNothing shows. Removing the call record makes calls() report this test
  // alone. The list itself is not reset, so each test writes its own.
  void SetUp() override {
    root().write("/dev/nas", "");
    ::unlink((root() / "/sim/nas/calls").c_str());
  }
  void list(const std::string &text) { root().write("/sim/nas/list", text); }
  std::string calls() { return root().has("/sim/nas/calls") ? root().read("/sim/nas/calls") : ""; }
};

struct EntryCase;
void PrintTo(const EntryCase &c, std::ostream *os);
struct EntryCase {
  const char *name;
  const char *entry;
  const char *target;
  const char *ifname;
  int match;
};
void PrintTo(const EntryCase &c, std::ostream *os) { *os << c.name; }

const EntryCase kEntries[] = {
    {"invalid_flags", "0 - 0 10.1.0.0 255.255.0.0 0 0", "10.1.2.3:80", "br0", 0},
    {"any_protocol", "1 - 0 10.1.0.0 255.255.0.0 0 0", "10.1.2.3:80", "br0", 1},
    {"other_network", "1 - 0 10.1.0.0 255.255.0.0 0 0", "10.2.2.3:80", "br0", 0},
    {"udp_never_matches_tcp", "1 - 17 10.1.2.3 255.255.255.255 0 0", "10.1.2.3:80", "br0", 0},
    {"tcp_any_port", "1 - 6 10.1.2.3 255.255.255.255 0 0", "10.1.2.3:8443", "br0", 1},
    {"port_80_only_matches_80", "1 - 6 10.1.2.3 255.255.255.255 80 80", "10.1.2.3:80", "br0", 1},
    {"port_80_only_refuses_81", "1 - 6 10.1.2.3 255.255.255.255 80 80", "10.1.2.3:81", "br0", 0},
    {"interface_of_the_client", "1 br0 6 10.1.2.3 255.255.255.255 0 0", "10.1.2.3:80", "br0", 1},
    {"interface_of_another", "1 br1 6 10.1.2.3 255.255.255.255 0 0", "10.1.2.3:80", "br0", 0},
    {"other_protocol_never", "1 - 1 10.1.2.3 255.255.255.255 0 0", "10.1.2.3:80", "br0", 0},
};

// Garden is already a gtest Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class Entry : public Garden, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(Entry, MatchesAsItsFieldsSay) {
  list(std::string(GetParam().entry) + "\n");
  Addr a = resolve(GetParam().target);
  client_info c = on(GetParam().ifname);
  EXPECT_EQ(is_accessible(a.get(), &c), GetParam().match);
}

INSTANTIATE_TEST_SUITE_P(Portald, Entry, ::testing::ValuesIn(kEntries),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Garden, LongListFetchedInTwoRequests) {
  std::string text;
  for (int i = 0; i < 149; ++i) text += "1 - 6 10.9." + std::to_string(i) + ".1 255.255.255.255 0 0\n";
  text += "1 - 6 10.1.2.3 255.255.255.255 0 0\n";  // the 150th entry is the match
  list(text);
  Addr a = resolve("10.1.2.3:80");
  client_info c = on("br0");
  EXPECT_EQ(is_accessible(a.get(), &c), 1);
  // Comparing the whole record fixes the order and number of requests too: 100, then 400, and no
  // third.
  EXPECT_EQ(calls(), "100\n400\n");
}

TEST_F(Garden, MissingDeviceReachesNothing) {
  // A zero mask matches every address, so a result of 0 can only come from the missing device, not
  // from the list.
  list("1 - 0 0.0.0.0 0.0.0.0 0 0\n");
  ::unlink((root() / "/dev/nas").c_str());
  Addr a = resolve("10.1.2.3:80");
  client_info c = on("br0");
  EXPECT_EQ(is_accessible(a.get(), &c), 0);
}

// Frees the table on every way out of the test, including an ASSERT that returns early.
struct TableDeleter {
  void operator()(placeholder_table *t) const { free_placeholder_table(t); }
};

struct DestinationCase;
void PrintTo(const DestinationCase &c, std::ostream *os);
struct DestinationCase {
  const char *name;
  const char *target;
  int allowed;
};
void PrintTo(const DestinationCase &c, std::ostream *os) { *os << c.name; }

// NAS 10.50.0.1; portal login at 10.60.0.2:8080; smart-client login at
// 10.70.0.1 while enabled; an empty NAS control list.
const DestinationCase kDestinations[] = {
    {"nas_web_port", "http://10.50.0.1/x", 1},
    {"nas_tls_port", "10.50.0.1:443", 1},
    {"nas_ssh_port", "10.50.0.1:22", 0},
    {"portal_host_and_port", "http://10.60.0.2:8080/x", 1},
    {"portal_host_other_port", "http://10.60.0.2/x", 0},
    {"smart_client_login", "https://10.70.0.1/", 1},
    {"elsewhere", "http://10.80.0.1/", 0},
};

class Destination : public Garden, public ::testing::WithParamInterface<DestinationCase> {};

TEST_P(Destination, AllowedInOrder) {
  list("");
  std::string nas =
      "aaa.nas.1.devname=br0\naaa.nas.1.ip=10.50.0.1\naaa.nas.1.auth.status=enabled\naaa.nas.1.auth.1.type=uam\n"
      "aaa.uam.1.loginurl=http://10.60.0.2:8080/login\naaa.uam.1.ipass.status=enabled\n"
      "aaa.uam.1.ipass.loginurl=https://10.70.0.1/wispr\n";
  cfg_ctx *store = cfg_create();
  cfg_read(store, nas.data(), nas.size());
  std::unique_ptr<placeholder_table, TableDeleter> t(build_placeholder_table(store, "nas1test.info"));
  // The store is gone before the table is used, so this test relies on the table standing without
  // it.
  cfg_destroy(store);
  ASSERT_NE(t, nullptr);
  complete_uam_urls(t.get());
  const char *target = GetParam().target;
  url *u = create_url(target, target + std::strlen(target));
  ASSERT_NE(u, nullptr);
  Addr a = resolve(target);
  client_info c = on("br0");
  EXPECT_EQ(is_allowed_destination(u, a.get(), &c, t.get()), GetParam().allowed);
  free_url(u);
}

INSTANTIATE_TEST_SUITE_P(Portald, Destination, ::testing::ValuesIn(kDestinations),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
