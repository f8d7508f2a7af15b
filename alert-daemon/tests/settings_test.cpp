// The configuration file, the event lists, the static alerts and the product
// description.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "klaxd.h"

using namespace fixture;

namespace {

// Server, sender and recipient, to which a test adds its own event list. It sets neither port nor
// domain, so the port falls back to 25 and the domain is taken from the recipient's address.
const char *const kMailOn =
    "klaxd.smtp.server=mail.example.net\nklaxd.smtp.from=radio@example.net\nklaxd.smtp.to=ops@example.net\n";

// Runs read_config on configuration text written under the staged root and exposes the static
// alerts it makes. The reboot file lives outside ctx, so it is removed both before and after each
// test.
class Settings : public Core {
 protected:
  void SetUp() override {
    Core::SetUp();
    ::unlink((root() / REBOOT_FILE).c_str());
  }
  void TearDown() override {
    // Needs ctx, so it has to come before the base class tears down.
    free_settings(ctx.get());
    ::unlink((root() / REBOOT_FILE).c_str());
    Core::TearDown();
  }
  // Writes the text as /etc/klaxd.conf under the staged root and passes no path, so read_config
  // has to find the file itself. Returns what was logged meanwhile. A test may call it twice: the
  // second text replaces the first file and is read into the same ctx.
  std::string load(const std::string &text) {
    std::string path = root() / "/etc/klaxd.conf";
    harness::write_file(path, text);
    return log_of([&] { EXPECT_EQ(read_config(ctx.get(), nullptr), 0); });
  }
  std::vector<std::pair<int, int>> alerts() {
    std::vector<std::pair<int, int>> out;
    // The list is circular and its head sits in ctx without a record around it, so the walk stops
    // on reaching the head again. An empty list gives an empty vector.
    for (list_node *n = ctx->alerts.next; n != &ctx->alerts; n = n->next) {
      const alert_record *a = list_entry(n, alert_record, link);
      out.emplace_back(a->kind, a->sources);
    }
    return out;
  }
};

TEST_F(Settings, AnEmailListMakesStaticAlertsInTableOrder) {
  // The events are named in the order rssi, noise, reboot, with and without a space after the
  // comma. The alerts must still come out as reboot, rssi, noise.
  std::string log = load(std::string(kMailOn) + "klaxd.email=rssi, noise,reboot\nklaxd.limit.rssi=15\n");
  EXPECT_EQ(ctx->mail_mask, (1u << EVENT_REBOOT) | (1u << EVENT_RSSI) | (1u << EVENT_NOISE));
  EXPECT_EQ(alerts(), (std::vector<std::pair<int, int>>{{KIND_REBOOT, 1}, {KIND_RSSI, 1}, {KIND_NOISE, 1}}));
  // The first entry is the reboot alert, so the second is rssi.
  const alert_record *rssi = list_entry(ctx->alerts.next->next, alert_record, link);
  EXPECT_EQ(rssi->threshold, 15);
  EXPECT_EQ(rssi->op, OP_BELOW);
  EXPECT_STREQ(rssi->name, "rssi");
  EXPECT_STREQ(ctx->mail_domain, "example.net");
  EXPECT_EQ(ctx->smtp_port, 25);
  EXPECT_NE(log.find("Email notifications:\n"), std::string::npos);
  EXPECT_NE(log.find("RSSI over threshold notification enabled\n"), std::string::npos);
  EXPECT_NE(log.find("linkUp/linkDown notification disabled\n"), std::string::npos);
  // No manager is configured here, so traps are off even though mail is on.
  EXPECT_NE(log.find("Disabling SNMP notifications\n"), std::string::npos);
  // The static reboot alert keeps the reboot file.
  EXPECT_EQ(root().read(REBOOT_FILE), "-1 1");
}

TEST_F(Settings, TrapsNeedAManager) {
  // Without klaxd.snmp.manager the list is dropped as a whole: no mask bit is set and no alert is
  // made.
  std::string log = load("klaxd.trap=rssi,etherstatus\n");
  EXPECT_EQ(ctx->trap_mask, 0u);
  EXPECT_TRUE(alerts().empty());
  EXPECT_NE(log.find("Disabling SNMP notifications\n"), std::string::npos);
  // With a manager the same ctx gets its trap alert. A space also separates events, and the
  // unknown name is skipped without losing rssi. The source is 2 here, where the mail alerts above
  // have 1.
  load("klaxd.trap=rssi bogus\nklaxd.snmp.manager=192.0.2.1\n");
  EXPECT_EQ(ctx->trap_mask, 1u << EVENT_RSSI);
  EXPECT_EQ(alerts(), (std::vector<std::pair<int, int>>{{KIND_RSSI, 2}}));
}

// One spelling of the mail server lines and what must be left in ctx after reading them.
struct ServerCase {
  const char *name;
  std::string lines;
  const char *host;  // null: unset
  int port;
  const char *domain;
  // Whether an event bit is left in mail_mask; a missing host or domain clears it.
  bool mail_on;
};
// Found by googletest through argument-dependent lookup, so a failure shows the case name instead
// of the bytes of the struct.
void PrintTo(const ServerCase &c, std::ostream *os) { *os << c.name; }
class Server : public Settings, public ::testing::WithParamInterface<ServerCase> {};

TEST_P(Server, HostPortAndDomain) {
  const ServerCase &c = GetParam();
  // The sender and one mail event are the same for each case, so the case's own lines decide
  // whether mail stays on.
  load("klaxd.smtp.from=radio@example.net\nklaxd.email=rssi\n" + c.lines);
  if (c.host == nullptr) {
    EXPECT_EQ(ctx->smtp_host, nullptr);
  } else {
    EXPECT_STREQ(ctx->smtp_host, c.host);
  }
  EXPECT_EQ(ctx->smtp_port, c.port);
  if (c.domain == nullptr) {
    EXPECT_EQ(ctx->mail_domain, nullptr);
  } else {
    EXPECT_STREQ(ctx->mail_domain, c.domain);
  }
  EXPECT_EQ(ctx->mail_mask != 0, c.mail_on);
}

// Host and port are split at the colon: "mx:2525" gives mx and 2525, while "mx:0" gives mx and the
// default 25. ":2525" keeps its port but leaves the host null, which turns mail off. The domain
// comes from the recipient unless klaxd.smtp.domain is set; "@a.example" has nothing before the
// sign, so it yields no domain and mail is off again.
INSTANTIATE_TEST_SUITE_P(
    Cases, Server,
    ::testing::Values(
        ServerCase{"port_0_is_25", "klaxd.smtp.server=mx:0\nklaxd.smtp.to=ops@a.example\n", "mx", 25, "a.example", true},
        ServerCase{"port_given", "klaxd.smtp.server=mx:2525\nklaxd.smtp.to=ops@a.example\n", "mx", 2525, "a.example",
                   true},
        ServerCase{"no_host", "klaxd.smtp.server=:2525\nklaxd.smtp.to=ops@a.example\n", nullptr, 2525, "a.example",
                   false},
        ServerCase{"domain_setting_wins", "klaxd.smtp.server=mx\nklaxd.smtp.to=ops@a.example\nklaxd.smtp.domain=b.example\n",
                   "mx", 25, "b.example", true},
        ServerCase{"recipients_without_local_part", "klaxd.smtp.server=mx\nklaxd.smtp.to=@a.example\n", "mx", 25,
                   nullptr, false}),
    [](const ::testing::TestParamInfo<ServerCase> &info) { return std::string(info.param.name); });

TEST_F(Settings, NumbersReadLikeStrtolWithBaseZero) {
  // The prefix picks the base: 0x14 is 16 + 4 = 20, and 017 is octal, 8 + 7 = 15.
  load("klaxd.interval=0x14\nklaxd.snmp.timeout=5\nklaxd.smtp.wait=017\n");
  EXPECT_EQ(ctx->interval, 20);
  EXPECT_EQ(ctx->trap_timeout, 5);
  EXPECT_EQ(ctx->mail_wait, 15);
  // Text without a number gives the default of 10; the 20 from the first load must not survive.
  load("klaxd.interval=soon\n");
  EXPECT_EQ(ctx->interval, 10);
}

TEST_F(Settings, TheCommunitiesNeverReachTheLog) {
  std::string log = load("snmpd.rocommunity=s3cret-ro\nklaxd.snmp.community=s3cret-trap\nsnmpd.location=Mast 4\n");
  // Both secrets start with the same text, so one search covers them wherever they might appear in
  // the log.
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_NE(log.find("'snmpd.rocommunity': '***'\n"), std::string::npos);
  EXPECT_NE(log.find("'klaxd.snmp.community': '***'\n"), std::string::npos);
  EXPECT_NE(log.find("'snmpd.location': 'Mast 4'\n"), std::string::npos);
  // A key that is not set is logged as NULL, which tells it from a masked or an ordinary value.
  EXPECT_NE(log.find("'klaxd.snmp.manager': 'NULL'\n"), std::string::npos);
  // The masking touches the log alone; ctx holds the full strings.
  EXPECT_STREQ(ctx->read_community, "s3cret-ro");
  EXPECT_STREQ(ctx->trap_community, "s3cret-trap");
}

TEST_F(Settings, DefaultsWithoutKeys) {
  // The unrelated key is there because an empty file would end the process instead of giving
  // defaults.
  load("other.key=1\n");
  EXPECT_STREQ(ctx->location, "device");
  EXPECT_STREQ(ctx->device_name, "device");
  EXPECT_STREQ(ctx->read_community, "mirtal");
  EXPECT_STREQ(ctx->trap_community, "mirtal");
  EXPECT_EQ(ctx->interval, 10);
}

TEST_F(Settings, AnUnreadableOrEmptyFileEndsTheDaemonWith255) {
  std::string missing = root() / "/etc/no-such.conf";
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program. The
  // empty pattern accepts whatever the child prints.
  EXPECT_EXIT(read_config(ctx.get(), missing.c_str()), ::testing::ExitedWithCode(255), "");
  std::string empty = root() / "/etc/empty.conf";
  harness::write_file(empty, "");
  EXPECT_EXIT(read_config(ctx.get(), empty.c_str()), ::testing::ExitedWithCode(255), "");
}

// A value of product.enterprise-oid and the number that must be in use after reading it.
struct EnterpriseCase {
  const char *name;
  const char *value;
  const char *expected;
};
void PrintTo(const EnterpriseCase &c, std::ostream *os) { *os << c.name; }
class Enterprise : public Settings, public ::testing::WithParamInterface<EnterpriseCase> {};

// The enterprise number becomes part of every trap OID: only digits and dots.
TEST_P(Enterprise, OnlyAnOidsDigitsAndDots) {
  // The product file is shared with other tests, so its text is kept here and written back at the
  // end.
  std::string saved = root().read("/etc/product");
  root().write("/etc/product", std::string("product.id=TR5\nproduct.enterprise-oid=") + GetParam().value + "\n");
  log_of([&] { read_product_file(ctx.get()); });
  // A bad value is replaced as a whole by 48113, not stripped of its bad characters: "1%n" does
  // not become "1".
  EXPECT_STREQ(ctx->enterprise, GetParam().expected);
  EXPECT_STREQ(ctx->product_id, "TR5");
  // Has to follow read_product_file, because the trap OIDs are built from the enterprise number
  // now in ctx.
  fill_trap_oids(ctx.get());
  // The two numbers passed in end the OID: with 4413 the row reads
  // .1.3.6.1.4.1.4413.3.6.1.3.1.1.3.5.2.
  EXPECT_EQ(fill_row(9, {5, 2}), std::string(".1.3.6.1.4.1.") + GetParam().expected + ".3.6.1.3.1.1.3.5.2");
  root().write("/etc/product", saved);
  free(ctx->product_id);
  // Cleared so that ctx is not left with a pointer to freed memory.
  ctx->product_id = nullptr;
}

// The percent values would act as conversions if the number ever reached a printf format. The last
// value is all digits and fails on its length of 64 characters.
INSTANTIATE_TEST_SUITE_P(Values, Enterprise,
                         ::testing::Values(EnterpriseCase{"plain", "4413", "4413"},
                                           EnterpriseCase{"dotted", "4413.7", "4413.7"},
                                           EnterpriseCase{"percent_n", "1%n", "48113"},
                                           EnterpriseCase{"percent_s", "%s%s%s", "48113"},
                                           EnterpriseCase{"too_long", "1234567890123456789012345678901234567890123456789012345678901234", "48113"}),
                         [](const ::testing::TestParamInfo<EnterpriseCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(Options, ForegroundVerboseAndFile) {
  // The -x stands before -d and -c, so the checks below also show that parsing goes on after it.
  // The count passed is 6, without the closing null.
  const char *args[] = {"klaxd", "-f", "-x", "-d", "-c", "/x/klaxd.conf", nullptr};
  klaxd_options o = parse_options(6, const_cast<char **>(args));
  EXPECT_EQ(o.foreground, 1);
  EXPECT_EQ(o.verbose, 1);
  EXPECT_STREQ(o.config, "/x/klaxd.conf");
}

}  // namespace
