// The client object: user/realm split, domain selection, identifiers, the
// circular list walk and the statistics text.
#include <cstdio>

#include "internal.h"
#include "support.h"

// Exercises the client object through its public functions and its function-pointer members. Table
// cases cover the split of a name into user and realm; a fixture then supplies a fresh client for
// domain lookup, packet identifiers, server lists, release functions and exported statistics.
// Domains and servers added in a test are handed over to the client, so tearing down the client is
// the only cleanup needed.
HARNESS_PROCESS_ROOT();

#include <ostream>

namespace {

// One row of the split table: the input, the two buffer capacities and the expected parts. The
// name labels the test case and is also what gtest prints for the row.
struct SplitCase {
  const char *name;
  std::string input;
  unsigned user_cap, realm_cap;
  std::string user, realm;
};
void PrintTo(const SplitCase &c, std::ostream *os) { *os << c.name; }

class SplitTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTable, SplitsUserAndRealm) {
  const SplitCase &c = GetParam();
  char user[400], realm[400];
  // The lengths go in as capacities and come back as the number of bytes written.
  unsigned ul = c.user_cap, rl = c.realm_cap;
  ASSERT_EQ(radius_client_split_user_domain(c.input.data(), unsigned(c.input.size()), user, &ul, realm, &rl), 0);
  // Built from the returned length, so the test does not rely on a terminating zero.
  EXPECT_EQ(std::string(user, ul), c.user);
  EXPECT_EQ(std::string(realm, rl), c.realm);
}

// Whichever separator comes first decides. In a/b@c the slash wins, so a is the realm and b@c the
// user; in a@b/c the at sign wins, so the realm is b/c. A part that exceeds its capacity is cut
// and the call still succeeds: alice with room for 3 gives ali.
INSTANTIATE_TEST_SUITE_P(
    Names, SplitTable,
    ::testing::Values(SplitCase{"UserAtRealm", "alice@corp", 64, 64, "alice", "corp"},
                      SplitCase{"RealmSlashUser", "corp/alice", 64, 64, "alice", "corp"},
                      SplitCase{"SlashBeforeAt", "a/b@c", 64, 64, "b@c", "a"},
                      SplitCase{"AtBeforeSlash", "a@b/c", 64, 64, "a", "b/c"},
                      SplitCase{"PlainUser", "alice", 64, 64, "alice", ""},
                      SplitCase{"EmptyRealm", "alice@", 64, 64, "alice", ""},
                      SplitCase{"UserCutToCapacity", "alice", 3, 64, "ali", ""},
                      SplitCase{"RealmCutToCapacity", "bob@verylongrealm", 64, 4, "bob", "very"}),
    [](const ::testing::TestParamInfo<SplitCase> &i) { return std::string(i.param.name); });

// An empty name returns 1 rather than 0. A caller that only wants the realm may pass null for the
// user buffer and its length.
TEST(Split, EmptyNameGivesOne) {
  unsigned ul = 4, rl = 4;
  char u[4], r[4];
  EXPECT_EQ(radius_client_split_user_domain("", 0, u, &ul, r, &rl), 1);
  EXPECT_EQ(radius_client_split_user_domain("a@b", 3, nullptr, nullptr, r, &rl), 0);
  EXPECT_EQ(std::string(r, rl), "b");
}

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    radtest::link_urandom();
    c = radius_client_create(nullptr, "nas-1");
    ASSERT_NE(c, nullptr);
  }
  // Also runs after a test that destroyed the client itself, which is why such a test must set c
  // to null.
  void TearDown() override { radius_client_destroy(c); }
  // Adds a domain and returns a pointer that the client owns; it must not be destroyed by the
  // test.
  radius_domain *domain(const std::string &name, bool is_default = false) {
    radius_domain *d = radius_domain_create(name.data(), unsigned(name.size()), 0, nullptr, nullptr);
    c->add_domain(c, d, is_default);
    return d;
  }
  radius_client *c = nullptr;
};

TEST_F(Client, RealmSelectsItsDomainElseTheDefault) {
  // With no domain and no default there is nothing to fall back on.
  EXPECT_EQ(c->select_domain(c, "alice@corp", 10), nullptr);
  radius_domain *corp = domain("corp");
  radius_domain *def = domain("default", true);
  // A realm of 300 characters is cut to 254 before the lookup, so it finds the domain with the
  // 254-character name instead of the default.
  std::string long_realm(300, 'r');
  radius_domain *cut = domain(std::string(254, 'r'));
  struct {
    std::string user;
    radius_domain *expected;
  } cases[] = {{"alice@corp", corp}, {"corp/alice", corp}, {"alice", def},      {"alice@", def},
               {"alice@other", def}, {"", def},            {"x@" + long_realm, cut}};
  for (const auto &k : cases) {
    EXPECT_EQ(c->select_domain(c, k.user.data(), unsigned(k.user.size())), k.expected) << k.user;
  }
  EXPECT_EQ(c->default_domain(c), def);
  EXPECT_EQ(c->find_domain(c, "corp"), corp);
  // Names must match in full; a prefix is not enough.
  EXPECT_EQ(c->find_domain(c, "cor"), nullptr);
}

// The identifier is a single byte: 256 packets take 0 to 255 in order, and the next one starts
// again at 0.
TEST_F(Client, IdentifiersWrapAfter256Packets) {
  for (int i = 0; i < 256; ++i) {
    radtest::PacketOwner p(c->new_packet(c, 1));
    ASSERT_EQ(p->header[1], i);
  }
  radtest::PacketOwner p(c->new_packet(c, 1));
  EXPECT_EQ(p->header[1], 0);
}

// Stepping past either end skips the list head: after the third server comes the first, and before
// the first comes the third. The head is not a server, so returning it would make a caller read a
// wrong object.
TEST_F(Client, ServerListsAreWalkedCircularly) {
  radius_domain *d = domain("corp");
  radius_server *s[3];
  for (auto &srv : s) {
    srv = radius_server_create("127.0.0.1", "1812", radtest::u8("k"), 1, 1, 100, nullptr, nullptr);
    d->add_auth_server(d, srv);
  }
  list_node *head = &d->auth_servers;
  EXPECT_EQ(list_first(head), &s[0]->link);
  EXPECT_EQ(list_next(head, &s[2]->link), &s[0]->link);
  EXPECT_EQ(list_prev(head, &s[0]->link), &s[2]->link);
  EXPECT_EQ(list_next(head, &s[0]->link), &s[1]->link);
  EXPECT_EQ(d->is_auth_server(d, s[1]), 1);
  EXPECT_EQ(d->is_acct_server(d, s[1]), 0);
  EXPECT_EQ(d->has_servers(d), 1);
  // Zero lengths are refused: here the one following the key, below that of the domain name.
  EXPECT_EQ(radius_server_create("h", "1", radtest::u8("k"), 0, 1, 1, nullptr, nullptr), nullptr);
  EXPECT_EQ(radius_domain_create("x", 0, 0, nullptr, nullptr), nullptr);
}

// Destroying the client must release its domains and their servers. Each release adds its own user
// data, so 10 from the domain and 1 from the server make 11 only if both ran once.
TEST_F(Client, ReleaseFunctionsGetTheirUserData) {
  // Static, because a lambda that captures nothing, as a plain function pointer requires, can
  // still reach static variables.
  static int released = 0;
  released = 0;
  auto release = [](void *p) { released += *static_cast<int *>(p); };
  static int one = 1, ten = 10;
  radius_domain *d = radius_domain_create("corp", 4, 0, &ten, release);
  d->add_acct_server(d, radius_server_create("h", "1", radtest::u8("k"), 1, 1, 1, &one, release));
  c->add_domain(c, d, 0);
  radius_client_destroy(c);
  c = nullptr;
  EXPECT_EQ(released, 11);
}

// Returns one half of the statistics as a string; the null stream suppresses the other half.
std::string exported(radius_client *c, bool auth) {
  char *text = nullptr;
  size_t n = 0;
  FILE *f = open_memstream(&text, &n);
  c->export_statistics(c, auth ? f : nullptr, auth ? nullptr : f);
  // open_memstream guarantees text and size only after a flush or close, so the close has to come
  // before the copy. The buffer is then the caller's to free.
  std::fclose(f);
  std::string s(text, n);
  std::free(text);
  return s;
}

TEST_F(Client, StatisticsWithoutDomainsAreTheClientLines) {
  EXPECT_EQ(exported(c, true), "radiusAuthClientIdentifier: nas-1\nradiusAuthClientInvalidServerAddresses: 0\n");
  EXPECT_EQ(exported(c, false), "radiusAccClientIdentifier: nas-1\nradiusAccClientInvalidServerAddresses: 0\n");
  EXPECT_EQ(radius_client_export_statistics(nullptr, stdout, stdout), -1);
}

// Counters are set directly on the servers and looked up in the text. Each export numbers from 1
// on its own, so the accounting server is 1 in its text and adds no index 2 to the authentication
// text.
TEST_F(Client, StatisticsNumberEachServerOnce) {
  radius_domain *a = domain("a"), *b = domain("b");
  radius_server *shared = radius_server_create("10.0.0.1", "1812", radtest::u8("k"), 1, 1, 1, nullptr, nullptr);
  radius_server *acct = radius_server_create("10.0.0.2", "1813", radtest::u8("k"), 1, 1, 1, nullptr, nullptr);
  a->add_auth_server(a, shared);
  b->add_acct_server(b, acct);
  shared->accepts = 3;
  shared->round_trip_time = 123;
  acct->responses = 2;
  std::string auth = exported(c, true);
  EXPECT_NE(auth.find("\nradiusAuthServerIndex: 1\nradiusAuthServerAddress: 10.0.0.1\n"
                      "radiusAuthClientServerPortNumber: 1812\nradiusAuthClientRoundTripTime: 123\n"),
            std::string::npos);
  EXPECT_NE(auth.find("radiusAuthClientAccessAccepts: 3\n"), std::string::npos);
  EXPECT_EQ(auth.find("radiusAuthServerIndex: 2"), std::string::npos);
  std::string acc = exported(c, false);
  EXPECT_NE(acc.find("\nradiusAccServerIndex: 1\nradiusAccServerAddress: 10.0.0.2\n"), std::string::npos);
  EXPECT_NE(acc.find("radiusAccClientResponses: 2\n"), std::string::npos);
  EXPECT_TRUE(acc.ends_with("radiusAccClientPacketsDropped: 0\n"));
}

TEST(Statistics, RoundTripIsInHundredths) {
  // The microsecond part shrinks here: 2 s minus 0.766 s is 1.234 s, which truncates to 123.
  timeval from{100, 900000}, to{102, 134000};
  EXPECT_EQ(radwire::hundredths_between(from, to), 123u);
}

}  // namespace
