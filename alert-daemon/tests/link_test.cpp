// Values that cross the network, inside a namespace the test makes: the
// Ethernet link of eth0 (one end of a veth pair) and SNMP GET requests to
// Debian's snmpd as the device's own agent on 127.0.0.1:161.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "fixture.h"
#include "harness/snmpd.h"

using namespace fixture;
using harness::NetNamespace;

namespace {

TEST_F(Core, EthernetLinkFollowsThePeerEnd) {
  REQUIRE_NETNS();
  NetNamespace ns;
  ns.veth("eth0", "eth0peer");
  NetNamespace::Entered in(ns);
  alert_record *a = add_alert(ctx.get(), KIND_ETHERSTATUS, OP_EQUALS, 0, SOURCE_TRAP);
  EXPECT_TRUE(harness::eventually([] { return read_ether_link() == 1; }));
  ASSERT_EQ(klaxd_collect_ordinary_value(ctx.get(), a), 0);
  EXPECT_EQ(a->val_cur, 1);
  ns.ip({"link", "set", "eth0peer", "down"});
  EXPECT_TRUE(harness::eventually([] { return read_ether_link() == 0; }));
  ASSERT_EQ(klaxd_collect_ordinary_value(ctx.get(), a), 0);
  EXPECT_EQ(a->val_cur, 0);
}

TEST_F(Core, WithoutEth0TheLinkRequestFailsWithALine) {
  REQUIRE_NETNS();
  NetNamespace ns;
  NetNamespace::Entered in(ns);
  alert_record *a = add_alert(ctx.get(), KIND_ETHERSTATUS, OP_EQUALS, 0, SOURCE_TRAP);
  gather_all_values(ctx.get());
  std::string log = log_of([&] {
    advance(10);
    gather_all_values(ctx.get());
  });
  EXPECT_EQ(a->flags & FLAG_CUR_VALID, 0u);
  EXPECT_NE(log.find("Cannot get link status\n"), std::string::npos);
  EXPECT_NE(log.find("Failed getting value for alert(id=4, name=etherstatus, oid=(null))\n"), std::string::npos);
}

// One agent for all cases: the library is set up once per process.
TEST_F(Core, OidAlertsReadTheLocalAgent) {
  REQUIRE_NETNS();
  NetNamespace ns;
  std::string value_file = root() / "/tmp/snmp-value";
  std::string script = root() / "/tmp/snmp-pass.sh";
  harness::write_file(value_file, "42\n");
  harness::write_file(script,
                      "#!/bin/sh\n"
                      "if [ \"$1\" = -g ] && [ \"$2\" = .1.3.6.1.4.1.8072.9999.1 ]; then\n"
                      "  echo \"$2\"; echo integer; cat '" + value_file + "'\n"
                      "fi\n",
                      0755);
  auto agent = std::make_unique<harness::SnmpdPeer>(
      "udp:127.0.0.1:161",
      "rocommunity watch 127.0.0.1\nsyslocation Rooftop north\npass .1.3.6.1.4.1.8072.9999 /bin/sh " + script + "\n",
      ns.name());
  NetNamespace::Entered in(ns);
  ctx->read_community = strdup("watch");
  ASSERT_EQ(connect_snmp_server(ctx.get()), 0);

  alert_record *counter = add_alert(ctx.get(), KIND_OID, OP_ABOVE, 50, SOURCE_TRAP);
  alert_set_text(&counter->oid, ".1.3.6.1.4.1.8072.9999.1");
  alert_record *text = add_alert(ctx.get(), KIND_OID, OP_ABOVE, 0, SOURCE_TRAP);
  alert_set_text(&text->oid, ".1.3.6.1.2.1.1.6.0");
  // Also under the pass script: snmpd keeps the output of its last pass
  // command for 30 s, and this read in between makes the next one run anew.
  alert_record *unknown = add_alert(ctx.get(), KIND_OID, OP_ABOVE, 0, SOURCE_TRAP);
  alert_set_text(&unknown->oid, ".1.3.6.1.4.1.8072.9999.7");

  std::string log = log_of([&] { ASSERT_EQ(gather_all_values(ctx.get()), 0); });
  EXPECT_TRUE(counter->flags & FLAG_CUR_VALID);
  EXPECT_EQ(counter->val_cur, 42);
  EXPECT_TRUE(text->flags & FLAG_CUR_VALID);
  EXPECT_EQ(text->val_cur, 0);
  EXPECT_FALSE(unknown->flags & FLAG_CUR_VALID);
  EXPECT_NE(log.find("Failed to get '.1.3.6.1.4.1.8072.9999.7' OID\nReason: (noSuchName) There is no such variable "
                     "name in this MIB.\n"),
            std::string::npos)
      << log;

  harness::write_file(value_file, "77\n");
  ctx->trap_mask = 1;
  advance(10);
  records.clear();
  ASSERT_EQ(run_round_work(ctx.get()), 0);
  EXPECT_EQ(counter->val_cur, 77);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value, 77);
  EXPECT_EQ(records[0].status, STATE_ACTIVE);
  EXPECT_EQ(records[0].ifname, "ath0");

  agent.reset();
  char buf[64];
  log = log_of([&] { EXPECT_EQ(snmp_get_text(ctx.get(), ".1.3.6.1.4.1.8072.9999.1", buf, sizeof buf), -1); });
  EXPECT_NE(log.find("Timeout: No Response from 127.0.0.1.\n"), std::string::npos) << log;
  release_snmp(ctx.get());
  free(ctx->read_community);
  ctx->read_community = nullptr;
}

}  // namespace
