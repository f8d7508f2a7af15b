// The interface list against the kernel of a network namespace with veth
// links named as on the device, a bridge, set MAC and IP addresses; and the
// record helpers on hand-built link messages.
#include "helm_netlink.h"
#include "test_root.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using harness::NetNamespace;

using harness::stdout_of;

int count_records() {
  int n = 0;
  for (list_node *p = interfaces.next; p != &interfaces; p = p->next) ++n;
  return n;
}

int addresses_of(const interface_record *r) {
  int n = 0;
  for (const list_node *p = r->addresses.next; p != &r->addresses; p = p->next) ++n;
  return n;
}

// Gives each test a fresh namespace with three veth pairs and a bridge and enters it, so that the
// library and if_nametoindex() both ask the same kernel view. This needs root; LinkRecords further
// down does without.
class InterfaceList : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is; both
    // pointers are then null and resetting them does nothing.
    if (!harness::can_use_netns()) GTEST_SKIP() << "needs root for netns";
    ns_ = std::make_unique<NetNamespace>();
    ns_->veth("eth0", "eth0p");
    ns_->veth("ath0", "ath0p");
    ns_->veth("wifi0", "wifi0p");
    ns_->bridge("br0");
    // The bridge port is the peer, not eth0. The link index of eth0 therefore still leads to
    // eth0p, and that is the name the dump prints as its master.
    ns_->enslave("eth0p", "br0");
    ns_->mac("eth0", "02:1a:2b:3c:4d:5e");
    ns_->mac("ath0", "02:ee:dd:00:01:80");
    ns_->ip({"address", "add", "192.168.1.20/24", "brd", "+", "dev", "eth0"});
    ns_->ip({"address", "add", "2001:db8::20/64", "dev", "eth0", "nodad"});
    ns_->address("br0", "10.0.0.1/8");
    ns_->ip({"link", "set", "wifi0", "txqlen", "77"});
    entered_ = std::make_unique<NetNamespace::Entered>(*ns_);
  }
  void TearDown() override {
    // The record list is shared by the whole process. Left filled, it would keep the next test
    // from reading its own namespace, because a filled list is not read again.
    ifi_free_all();
    entered_.reset();
    ns_.reset();
  }
  std::unique_ptr<NetNamespace> ns_;
  std::unique_ptr<NetNamespace::Entered> entered_;
};

TEST_F(InterfaceList, LinksOfTheNamespaceWithTheirAttributes) {
  ASSERT_EQ(ifi_get_all(), &interfaces);
  interface_record *eth0 = ifi_find_by_name("eth0");
  ASSERT_NE(eth0, nullptr);
  EXPECT_EQ(eth0->index, static_cast<int>(if_nametoindex("eth0")));
  EXPECT_EQ(eth0->link_index, static_cast<int>(if_nametoindex("eth0p")));  // a veth names its peer
  EXPECT_EQ(eth0->type, ARPHRD_ETHER);
  EXPECT_TRUE(eth0->flags & IFF_UP);
  const uint8_t mac[6] = {0x02, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  EXPECT_EQ(std::memcmp(eth0->hwaddr, mac, 6), 0);
  const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(std::memcmp(eth0->broadcast, bcast, 6), 0);
  EXPECT_EQ(eth0->txqlen, 1000u);
  EXPECT_NE(eth0->stats, nullptr);
  // eth0 has addresses by now, but ifi_get_all() does not collect them; that takes
  // ifi_get_all_ip().
  EXPECT_EQ(addresses_of(eth0), 0);
  EXPECT_EQ(ifi_find_by_name("wifi0")->txqlen, 77u);
  EXPECT_EQ(ifi_find_by_index(eth0->index), eth0);
  EXPECT_EQ(ifi_find_by_name("nosuch0"), nullptr);
  EXPECT_EQ(ifi_find_by_index(9999), nullptr);
  interface_record *lo = ifi_find_by_name("lo");
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->link_index, 0);  // neither IFLA_LINK nor a %parent file
  EXPECT_EQ(count_records(), 8);  // lo, three veth pairs, br0
}

// A fill call on a list that already has records changes nothing: neither new links nor addresses
// come in. A caller who wants the present state has to call ifi_free_all() first.
TEST_F(InterfaceList, TheListIsASnapshotUntilFreed) {
  ifi_get_all();
  int before = count_records();
  ns_->bridge("br1");
  ifi_get_all();
  EXPECT_EQ(count_records(), before);
  EXPECT_EQ(ifi_find_by_name("br1"), nullptr);
  // Filled without addresses, the list stays so for the address variant too.
  ifi_get_all_ip();
  EXPECT_EQ(addresses_of(ifi_find_by_name("eth0")), 0);
  ifi_free_all();
  EXPECT_TRUE(list_empty(&interfaces));
  EXPECT_EQ(ifi_find_by_name("eth0"), nullptr);  // an empty list is not read again here
  ifi_get_all_ip();
  EXPECT_EQ(count_records(), before + 1);
  EXPECT_NE(ifi_find_by_name("br1"), nullptr);
  // Only "more than zero" is certain, as the kernel may add a link-local IPv6 address to the two
  // set in SetUp.
  EXPECT_GT(addresses_of(ifi_find_by_name("eth0")), 0);
}

TEST_F(InterfaceList, AddressesInTheirFamilies) {
  ifi_get_all_ip();
  interface_record *eth0 = ifi_find_by_name("eth0");
  ASSERT_NE(eth0, nullptr);
  std::vector<std::string> v4, v6;
  for (list_node *p = eth0->addresses.next; p != &eth0->addresses; p = p->next) {
    auto *a = list_entry(p, address_record, link);
    char text[INET6_ADDRSTRLEN];
    ASSERT_NE(ifi_ip_ntop(text, sizeof text, a), nullptr);
    (a->family == AF_INET ? v4 : v6).push_back(text + std::string("/") + std::to_string(a->prefixlen));
    if (a->family == AF_INET) {
      ASSERT_NE(a->broadcast, nullptr);
      EXPECT_EQ(a->broadcast[3], 255);
    }
  }
  EXPECT_EQ(v4, (std::vector<std::string>{"192.168.1.20/24"}));
  ASSERT_FALSE(v6.empty());
  EXPECT_EQ(v6.front(), "2001:db8::20/64");
  // A zeroed record has family 0, neither AF_INET nor AF_INET6, so there is no text form for it.
  address_record none{};
  char text[64];
  EXPECT_EQ(ifi_ip_ntop(text, sizeof text, &none), nullptr);
  EXPECT_EQ(ifi_ip_ntop(text, sizeof text, nullptr), nullptr);
}

// The lines of a dump without the counters and the kernel's own link-local
// IPv6 addresses, which vary from run to run.
std::string without_varying(const std::string &xml, std::vector<std::string> *counter_tags) {
  // XmlDumpOfBridgeVethsAndAddresses expects one line for each of these 23 names. A counter added
  // to the dump has to be added here too, or its line would stay in the compared text.
  static const char *const counters[] = {
      "rx_packets",       "tx_packets",        "rx_bytes",          "tx_bytes",       "rx_errors",
      "tx_errors",        "rx_dropped",        "tx_dropped",        "multicast",      "collisions",
      "rx_length_errors", "rx_over_errors",    "rx_crc_errors",     "rx_frame_errors", "rx_fifo_errors",
      "rx_missed_errors", "tx_aborted_errors", "tx_carrier_errors", "tx_fifo_errors", "tx_heartbeat_errors",
      "tx_window_errors", "rx_compressed",     "tx_compressed"};
  std::istringstream in(xml);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  <ipv6>fe80:", 0) == 0) continue;
    bool counter = false;
    for (const char *c : counters) {
      std::string open = std::string("  <") + c + ">";
      if (line.rfind(open, 0) == 0) {
        counter = true;
        // Tags are recorded in the order of the dump's lines, not of the table, so front() and
        // back() tell the caller which counter the dump prints first and last.
        if (counter_tags) counter_tags->push_back(c);
        EXPECT_NE(line.find(std::string("</") + c + ">"), std::string::npos) << line;
      }
    }
    if (!counter) out += line + "\n";
  }
  return out;
}

TEST_F(InterfaceList, XmlDumpOfBridgeVethsAndAddresses) {
  ifi_get_all_ip();
  std::vector<std::string> tags;
  std::string xml = without_varying(stdout_of([] { ifi_dump_all("eth0"); }), &tags);
  // The MAC was set in lower case and is printed in upper case, addresses come without their
  // prefix length, and master is the name behind link_index, here the veth peer.
  EXPECT_EQ(xml,
            "<netstats>\n"
            " <interface>\n"
            "  <name>eth0</name>\n"
            "  <status>up</status>\n"
            "  <master>eth0p</master>\n"
            "  <hwaddr>02:1A:2B:3C:4D:5E</hwaddr>\n"
            "  <ipv4>192.168.1.20</ipv4>\n"
            "  <ipv6>2001:db8::20</ipv6>\n"
            " </interface>\n"
            "</netstats>\n");
  ASSERT_EQ(tags.size(), 23u);
  EXPECT_EQ(tags.front(), "rx_packets");
  EXPECT_EQ(tags.back(), "tx_compressed");

  // A bridge has no IFLA_LINK: no master item; its address is its own.
  std::string br = without_varying(stdout_of([] { ifi_dump_all("br0"); }), nullptr);
  EXPECT_NE(br.find("  <name>br0</name>\n  <status>up</status>\n  <hwaddr>"), std::string::npos) << br;
  EXPECT_NE(br.find("  <ipv4>10.0.0.1</ipv4>\n"), std::string::npos) << br;
  EXPECT_EQ(br.find("<master>"), std::string::npos) << br;

  // Every record, in list order; a link that is down says so.
  ns_->ip({"link", "set", "wifi0", "down"});
  // Without this the next read would keep the old snapshot, in which wifi0 is still up.
  ifi_free_all();
  ifi_get_all();
  std::string all = without_varying(stdout_of([] { ifi_dump_all(nullptr); }), nullptr);
  EXPECT_EQ(all.rfind("<netstats>\n <interface>\n  <name>lo</name>\n", 0), 0u) << all;
  EXPECT_NE(all.find("  <name>wifi0</name>\n  <status>down</status>\n"), std::string::npos) << all;
  EXPECT_NE(all.find("  <name>ath0</name>\n  <status>up</status>\n  <master>ath0p</master>\n"
                     "  <hwaddr>02:EE:DD:00:01:80</hwaddr>\n"),
            std::string::npos)
      << all;
  size_t n = 0;
  for (size_t p = all.find(" <interface>\n"); p != std::string::npos; p = all.find(" <interface>\n", p + 1)) ++n;
  EXPECT_EQ(n, 8u);
  // An unknown name is no error: the enclosing element is printed with nothing in it.
  EXPECT_EQ(stdout_of([] { ifi_dump_all("nosuch0"); }), "<netstats>\n</netstats>\n");
}

// A wireless virtual interface carries no IFLA_LINK: its radio device comes
// from its %parent file. A bridge stands in for such a link here.
TEST_F(InterfaceList, ParentFileGivesTheLinkIndexAndTheMaster) {
  ns_->bridge("ath1");
  // The trailing blanks and the newline must not count as part of the name, or the lookup of wifi0
  // would find no index.
  test_root().write("/proc/sys/net/ath1/%parent", "wifi0  \n");
  test_root().write("/proc/sys/net/br0/%parent", "nosuch9\n");
  ifi_get_all();
  interface_record *ath1 = ifi_find_by_name("ath1");
  ASSERT_NE(ath1, nullptr);
  EXPECT_EQ(ath1->link_index, static_cast<int>(if_nametoindex("wifi0")));
  std::string xml = stdout_of([] { ifi_dump_all("ath1"); });
  EXPECT_NE(xml.find("  <name>ath1</name>\n  <status>up</status>\n  <master>wifi0</master>\n"), std::string::npos)
      << xml;
  EXPECT_EQ(ifi_find_by_name("br0")->link_index, 0);  // a parent that does not exist
}

// --- records from hand-built link messages ----------------------------------------

struct link_message {
  std::vector<unsigned char> b;
  explicit link_message(int index) {
    nlmsghdr h{};
    h.nlmsg_type = RTM_NEWLINK;
    ifinfomsg ifi{};
    ifi.ifi_index = index;
    ifi.ifi_type = ARPHRD_ETHER;
    ifi.ifi_flags = IFF_UP;
    put(&h, sizeof h);
    put(&ifi, sizeof ifi);
  }
  void put(const void *p, size_t n) {
    auto *c = static_cast<const unsigned char *>(p);
    b.insert(b.end(), c, c + n);
  }
  // Appends one attribute and returns the message for chaining. rta_len counts header and data but
  // not the padding: "ppp0" with its zero is 5 bytes, so rta_len is 4 + 5 = 9, and three zero
  // bytes bring the attribute to 12. The next one then starts on a 4-byte boundary, as netlink
  // requires.
  link_message &attr(uint16_t type, const void *data, size_t n) {
    rtattr a{};
    a.rta_type = type;
    a.rta_len = static_cast<uint16_t>(RTA_LENGTH(n));
    put(&a, sizeof a);
    put(data, n);
    while (b.size() % 4) b.push_back(0);
    return *this;
  }
  // Call this last: it writes the final size, padding included, into the header. The pointer leads
  // into b, so it holds only while the message lives and nothing more is added.
  nlmsghdr *done() {
    reinterpret_cast<nlmsghdr *>(b.data())->nlmsg_len = static_cast<uint32_t>(b.size());
    return reinterpret_cast<nlmsghdr *>(b.data());
  }
};

// Feeds messages straight into nl_collect_interface(), so neither a namespace nor root is needed.
// The records go into the same shared list, hence the cleanup.
class LinkRecords : public ::testing::Test {
 protected:
  void TearDown() override { ifi_free_all(); }
};

TEST_F(LinkRecords, OptionalAttributesAbsentGiveZeroAndNull) {
  link_message m(7);
  nl_collect_interface(m.done());
  interface_record *r = ifi_find_by_index(7);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name, nullptr);
  EXPECT_EQ(r->txqlen, 0u);
  EXPECT_EQ(r->stats, nullptr);
  EXPECT_EQ(r->link_index, 0);
  const uint8_t zero[6] = {};
  EXPECT_EQ(std::memcmp(r->hwaddr, zero, 6), 0);
  EXPECT_EQ(ifi_find_by_name("eth0"), nullptr);  // records without a name never match
}

TEST_F(LinkRecords, AddressesAreCutToSixBytesAndToTheAttribute) {
  // Eight bytes are more than hwaddr holds, and the last two are dropped; two bytes do not fill
  // broadcast, and its other four stay zero.
  const unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const unsigned char two[2] = {0xAA, 0xBB};
  uint32_t txq = 5;
  link_message m(3);
  m.attr(IFLA_IFNAME, "ppp0", 5).attr(IFLA_ADDRESS, eight, 8).attr(IFLA_BROADCAST, two, 2).attr(IFLA_TXQLEN, &txq, 4);
  nl_collect_interface(m.done());
  interface_record *r = ifi_find_by_name("ppp0");
  ASSERT_NE(r, nullptr);
  const uint8_t hw[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t bc[6] = {0xAA, 0xBB, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(r->hwaddr, hw, 6), 0);
  EXPECT_EQ(std::memcmp(r->broadcast, bc, 6), 0);
  EXPECT_EQ(r->txqlen, 5u);
}

// A full block is 23 counters of 4 bytes, 92 in all. A longer one is accepted as well; with only
// 22 counters stats stays null, since tx_compressed would lie past the end of the attribute.
TEST_F(LinkRecords, StatisticsOnlyWhenAllCountersArePresent) {
  std::vector<uint32_t> counters(24);
  // Counter i holds 100 + i, so a value tells its position: rx_packets, the first, is 100 and
  // tx_compressed, the 23rd, is 122.
  for (size_t i = 0; i < counters.size(); ++i) counters[i] = static_cast<uint32_t>(100 + i);
  link_message full(1), newer(2), shorter(3);
  full.attr(IFLA_STATS, counters.data(), 23 * 4);
  newer.attr(IFLA_STATS, counters.data(), 24 * 4);
  shorter.attr(IFLA_STATS, counters.data(), 22 * 4);
  nl_collect_interface(full.done());
  nl_collect_interface(newer.done());
  nl_collect_interface(shorter.done());
  ASSERT_NE(ifi_find_by_index(1)->stats, nullptr);
  EXPECT_EQ(ifi_find_by_index(1)->stats->tx_compressed, 122u);
  ASSERT_NE(ifi_find_by_index(2)->stats, nullptr);
  EXPECT_EQ(ifi_find_by_index(2)->stats->rx_packets, 100u);
  EXPECT_EQ(ifi_find_by_index(3)->stats, nullptr);
  std::string xml = stdout_of([] { ifi_dump_detail(ifi_find_by_index(1)); });
  EXPECT_NE(xml.find("  <rx_packets>100</rx_packets>\n  <tx_packets>101</tx_packets>\n"), std::string::npos);
  EXPECT_NE(xml.find("  <tx_compressed>122</tx_compressed>\n"), std::string::npos);
}

TEST(MacText, TwoUpperCaseDigitsPerByte) {
  char buf[18];
  const uint8_t mac[6] = {0xFF, 0xEE, 0xDD, 0x00, 0x01, 0x80};
  EXPECT_STREQ(ifi_mac_ntop(buf, sizeof buf, mac), "FF:EE:DD:00:01:80");
  // Eight bytes hold seven characters and the final zero, so the text stops in the middle of the
  // third pair.
  char small[8];
  EXPECT_STREQ(ifi_mac_ntop(small, sizeof small, mac), "FF:EE:D");  // cut at the buffer, never overrun
}

TEST(XmlItems, StringItemsNeedTagAndText) {
  EXPECT_EQ(stdout_of([] {
              ifi_xml_str_item("a", "b");
              ifi_xml_str_item(nullptr, "b");
              ifi_xml_str_item("a", nullptr);
              // The largest 32-bit unsigned value shows that the number is not printed as signed,
              // which would give -1.
              ifi_xml_int_item("n", 4294967295u);
            }),
            "  <a>b</a>\n  <n>4294967295</n>\n");
}

}  // namespace
