// Values that cross the network, inside a namespace the test makes: the
// Ethernet link of eth0 (one end of a veth pair) and SNMP GET requests to
// Debian's snmpd as the device's own agent on 127.0.0.1:161.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "fixture.h"
#include "harness/snmpd.h"
#include "alarm_records.h"
#include "klaxd.h"
#include "snmp_helper.h"

#include <net/if.h>
#include "helm_netlink.h"
#include <unistd.h>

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

// The interface macro of a subscribed OID takes the index of the
// namespace's own eth0.
TEST_F(Core, ASubscribedOidNamesEth0ByItsIndex) {
  REQUIRE_NETNS();
  NetNamespace ns;
  ns.veth("eth0", "eth0peer");
  NetNamespace::Entered in(ns);
  snmp_library_init("klaxd");
  subscription_record r{};
  r.id = 31;
  std::snprintf(r.name, sizeof r.name, "inoctets");
  std::snprintf(r.oid, sizeof r.oid, ".1.3.6.1.2.1.2.2.1.10.$if_index(eth0)");
  uint8_t b[SUBSCRIPTION_RECORD_SIZE];
  subscription_record_encode(&r, b);
  parse_subscription(ctx.get(), b, sizeof b);
  ASSERT_FALSE(list_empty(&ctx->alerts));
  const alert_record *a = list_entry(ctx->alerts.next, alert_record, link);
  EXPECT_EQ(std::string(a->oid), ".1.3.6.1.2.1.2.2.1.10." + std::to_string(if_nametoindex("eth0")));
}

// A manager setting that looks like an option of snmptrap ("-Lf<file>"
// would make it log into that file as root) is only ever a manager.
TEST_F(Core, AManagerLikeAnOptionWritesNoFile) {
  REQUIRE_NETNS();
  NetNamespace ns;
  NetNamespace::Entered in(ns);
  std::string owned = root() / "/etc/owned.log";
  ::unlink(owned.c_str());
  ctx->trap_community = strdup("traps");
  ctx->trap_manager = strdup(("-Lf" + owned).c_str());
  ctx->trap_timeout = 1;
  fill_trap_oids(ctx.get());
  trigger_record t{};
  t.kind = KIND_ETHERSTATUS;
  t.value = 0;
  send_trap(ctx.get(), &t);
  EXPECT_FALSE(harness::exists(owned));
  free_settings(ctx.get());
}

// The device's address in mails and traps: br1's, else br0's, first address
// and hardware address.
TEST_F(Core, TheDeviceAddressIsTheBridges) {
  REQUIRE_NETNS();
  NetNamespace ns;
  ns.bridge("br0");
  ns.address("br0", "10.9.0.1/24");
  ns.mac("br0", "02:15:6d:00:00:01");
  NetNamespace::Entered in(ns);
  ifi_free_all();
  read_device_address(ctx.get());
  ASSERT_NE(ctx->ip_text, nullptr);
  EXPECT_STREQ(ctx->ip_text, "10.9.0.1");
  ASSERT_NE(ctx->mac_text, nullptr);
  EXPECT_STRCASEEQ(ctx->mac_text, "02:15:6D:00:00:01");
  free(ctx->ip_text);
  free(ctx->mac_text);
  ctx->ip_text = ctx->mac_text = nullptr;

  ns.bridge("br1");
  ns.address("br1", "10.9.1.1/24");
  ifi_free_all();
  read_device_address(ctx.get());
  ASSERT_NE(ctx->ip_text, nullptr);
  EXPECT_STREQ(ctx->ip_text, "10.9.1.1");
  free(ctx->ip_text);
  free(ctx->mac_text);
  ctx->ip_text = ctx->mac_text = nullptr;

  ns.ip({"address", "flush", "dev", "br1"});
  ifi_free_all();
  read_device_address(ctx.get());
  EXPECT_EQ(ctx->ip_text, nullptr);  // br1 without address: unknown
  ifi_free_all();
}

}  // namespace
