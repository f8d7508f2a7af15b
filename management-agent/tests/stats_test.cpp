// Requested statistics: the station walks, the internal names on the
// simulated radio driver (declared for the loopback interface, index 1),
// resolution of OID texts and the statistics block.
#include <gtest/gtest.h>

#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "agent.h"
#include "jotter.h"
#include "test_support.h"

namespace {

// A station buffer: records of the given lengths, MAC 02:00:00:00:00:<i>.
std::vector<unsigned char> stations(const std::vector<uint16_t> &lengths, size_t tail = 0) {
  std::vector<unsigned char> buf;
  unsigned char i = 1;
  for (uint16_t l : lengths) {
    size_t off = buf.size();
    // A length of 0 still takes up 120 bytes, so the records after it are really in the buffer and
    // a walk that failed to stop would count them.
    buf.resize(off + (l ? l : 120), 0);
    std::memcpy(&buf[off], &l, 2);
    unsigned char mac[6] = {2, 0, 0, 0, 0, i++};
    // The address fills bytes 14 to 19 of the record, so a nonzero length has to be at least 20.
    std::memcpy(&buf[off + 14], mac, 6);
  }
  // The filler reads as a record length of 61166 in either byte order, so a walk that trusted the
  // tail would run far past the end.
  buf.resize(buf.size() + tail, 0xEE);
  return buf;
}

struct StationCase {
  const char *name;
  std::vector<unsigned char> buffer;
  // Room for the text including its terminator. It limits only the address list, not the count.
  size_t value_size;
  int count;
  std::string macs;
};

class StationWalk : public ::testing::TestWithParam<StationCase> {};

// Runs both walks over the same buffer, since the count and the address list must agree on where
// records end but differ once the text buffer is full.
TEST_P(StationWalk, CountsAndLists) {
  const StationCase &c = GetParam();
  // For the empty case the vector may hand over a null pointer, together with length 0.
  EXPECT_EQ(count_connected_clients(c.buffer.data(), static_cast<int>(c.buffer.size())), c.count);
  // Zero filled, so the text reads as empty when the walk writes nothing.
  std::vector<char> value(c.value_size, '\0');
  stderr_of([&] { pseudo_get_connected_clients(c.buffer.data(), static_cast<int>(c.buffer.size()), value.data(), value.size()); });
  EXPECT_EQ(std::string(value.data()), c.macs);
}

// The step is the record's own length: with 200 and 130 the second address lies at 200 + 14 = 214.
// A tail of 119 bytes is one short of a 120-byte record and is ignored. An address takes 12 digits
// and a space, so 30 bytes hold two (26 and the terminator) while a third would need 40; it is
// left out whole, yet the count stays 3.
INSTANTIATE_TEST_SUITE_P(
    Buffers, StationWalk,
    ::testing::Values(
        StationCase{"Empty", {}, 64, 0, ""},
        StationCase{"Three", stations({120, 120, 120}), 64, 3, "020000000001 020000000002 020000000003 "},
        StationCase{"LongerRecords", stations({200, 130}), 64, 2, "020000000001 020000000002 "},
        StationCase{"RecordLengthZeroEnds", stations({120, 0, 120}), 64, 1, "020000000001 "},
        StationCase{"ShortTailIgnored", stations({120}, 119), 64, 1, "020000000001 "},
        StationCase{"ValueBufferFullKeepsWhatFits", stations({120, 120, 120}), 30, 3, "020000000001 020000000002 "}),
    [](const ::testing::TestParamInfo<StationCase> &i) { return std::string(i.param.name); });

class InternalStats : public ::testing::Test {
 protected:
  // Inherited by StatisticsBlock, so it runs once for that suite as well.
  static void SetUpTestSuite() { snmp_library_init("qrux-test"); }
  // Both files are rewritten before each test because a test may replace the driver state. The
  // ath0 row comes first with other numbers, so a reader that took the first row instead of the
  // one for lo would be noticed.
  void SetUp() override {
    make_work_dir();
    harness::write_file(under_root("/proc/net/wireless"),
                        "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                        " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
                        "  ath0: 0000   12.  -70.  -95.       0      0      0      0      0        0\n"
                        "    lo: 0000   45.  -51.  -95.       0      0      0      0      0        0\n");
    harness::write_file(under_root("/sim/radio/state"),
                        "interfaces=lo\nlo.ap=00:15:6D:10:20:30\n"
                        "lo.stations=00:0A:00:00:00:01 00:0A:00:00:00:02 00:0A:00:00:00:03\n");
  }
  // Checks the return code and hands back the text, which starts out empty; callers expecting -1
  // ignore it.
  std::string query(const char *name, int expect = 0) {
    char value[SNMP_VALUE_TEXT_SIZE] = "";
    EXPECT_EQ(query_internal_stat(name, value, sizeof value), expect) << name;
    return value;
  }
};

// The last number is the interface index, here 1 for lo, and the names match in any letter case.
// The level and quality lose the trailing dot they have in the wireless table. The access point
// address is spaced by byte, while station addresses are 12 digits each.
TEST_F(InternalStats, ReadersOnTheSimulatedDriver) {
  EXPECT_EQ(query("qrux.wcl.1.1"), "-51");
  EXPECT_EQ(query("QRUX.WCL.2.1"), "45");
  EXPECT_EQ(query("qrux.wcl.3.1"), "00 15 6D 10 20 30 ");
  EXPECT_EQ(query("qrux.apc.1.1"), "3");
  EXPECT_EQ(query("qrux.apc.3.1"), "000A00000001 000A00000002 000A00000003 ");
}

// Covers a group that is not compiled in, malformed or unknown indexes and an unknown name. Index
// 9999 is well formed and fails only at the interface lookup, so it relies on the host having no
// such interface.
TEST_F(InternalStats, RequestsThatCannotBeAnswered) {
  set_level(4);
  std::string log = stderr_of([&] {
    query("qrux.apc.2.1", -1);
    query("qrux.wcl.1.0", -1);
    query("qrux.wcl.1.1x", -1);
    query("qrux.wcl.1.", -1);
    query("qrux.wcl.1.9999", -1);
    query("qrux.xyz.1.1", -1);
  });
  set_level(2);
  EXPECT_NE(log.find("MESH support is not compiled, qrux.apc.2.* keys are ignored.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed getting interface index: 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed getting interface by index: 9999\n"), std::string::npos) << log;
  // With the driver calls failing, the station count must be -1 as a return code, not a successful
  // answer of zero stations.
  harness::write_file(under_root("/sim/radio/state"), "interfaces=lo\nlo.fail=IEEE80211_IOCTL_STA_INFO SIOCGIWAP\n");
  query("qrux.apc.1.1", -1);
  query("qrux.wcl.3.1", -1);
}

TEST(ParseIfindex, WholeDecimalOfAtLeastOne) {
  EXPECT_EQ(parse_ifindex("1"), 1);
  EXPECT_EQ(parse_ifindex("42"), 42);
  // A bare strtol would accept " 1", "+1" and the leading digit of "1a"; these must fail, as must
  // a number too large for an int.
  for (const char *bad : {"", "0", "-1", "1a", " 1", "+1", "99999999999"}) EXPECT_EQ(parse_ifindex(bad), -1) << bad;
}

class StatisticsBlock : public InternalStats {
 protected:
  // Builds on the base files, then removes the block file so that a test cannot read one left by
  // an earlier test.
  void SetUp() override {
    InternalStats::SetUp();
    struct timeval now{};
    agent_context_init(&ctx, &now);
    ::unlink(under_root(QRUX_OPTIONAL_FILE).c_str());
  }
  // Also runs after tests that create no template, so the free call then gets the value
  // agent_context_init left.
  void TearDown() override {
    stats_clear(&ctx);
    snmp_session_template_free(ctx.snmp_template);
  }
  // Queues an entry as a reply would. Its kind and expanded name are settled only by
  // resolve_requested_stats, which has to run before kinds() or the query.
  void request(const char *id, const char *oid, const char *desc = nullptr) {
    stat_entry *e = stat_alloc();
    e->id = qrux_strdup(id);
    e->oid = qrux_strdup(oid);
    e->desc = qrux_strdup(desc);
    list_add_tail(&e->link, &ctx.stats);
  }
  std::vector<std::string> kinds() {
    std::vector<std::string> out;
    for (list_node *n = ctx.stats.next; n != &ctx.stats; n = n->next) {
      auto *e = list_entry(n, stat_entry, link);
      out.push_back(std::string(e->id) + ":" + std::to_string(e->kind) + ":" + e->expanded);
    }
    return out;
  }
  agent_context ctx;
};

// Kind 1 is a numeric OID and kind 2 an internal name. $(lo) expands to index 1, giving
// qrux.apc.1.1, while the log quotes the text as requested. Entries c and d, a text that is no OID
// and an interface that does not exist, are removed from the list.
TEST_F(StatisticsBlock, ResolutionKeepsOidsAndInternalNames) {
  request("a", ".1.3.6.1.2.1.1.4.0");
  request("b", "qrux.apc.1.$(lo)");
  request("c", "not an oid", "junk");
  request("d", ".1.3.6.$if_index(nosuch).1");
  set_level(4);
  std::string log = stderr_of([&] { resolve_requested_stats(&ctx); });
  set_level(2);
  EXPECT_EQ(kinds(), (std::vector<std::string>{"a:1:.1.3.6.1.2.1.1.4.0", "b:2:qrux.apc.1.1"}));
  EXPECT_NE(log.find("oid '.1.3.6.1.2.1.1.4.0' parsed ok.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("internal qrux oid 'qrux.apc.1.$(lo)' parsed ok.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("whatever : junk:not an oid - ignoring.. \n"), std::string::npos) << log;
}

TEST_F(StatisticsBlock, TheBlockHoldsAnsweredEntriesEscapedAndParses) {
  request("<level>", "qrux.wcl.1.1");
  request("count", "qrux.apc.1.1");
  request("mesh", "qrux.apc.2.1");
  request("snmp", ".1.3.6.1.2.1.1.4.0");
  resolve_requested_stats(&ctx);
  // The query writes nothing without a template, so one is needed even though SNMP is switched off
  // here.
  ctx.snmp_template = snmp_session_template_new("x");
  ctx.snmp_enabled = 0;  // SNMP values are then ignored
  set_level(4);
  std::string log = stderr_of([&] { qrux_statistics_query(&ctx); });
  set_level(2);
  std::string block = harness::read_file(under_root(QRUX_OPTIONAL_FILE));
  // The failed mesh entry and the ignored SNMP entry leave no trace in the block, not even an
  // empty element. The comparison is exact, including the CRLF after the opening tag only.
  EXPECT_EQ(block,
            "\t<statistics>\r\n"
            "\t\t<stat id=\"&lt;level&gt;\">-51</stat>\n"
            "\t\t<stat id=\"count\">3</stat>\n"
            "\t</statistics>\n");
  EXPECT_NE(log.find("ignoring: '.1.3.6.1.2.1.1.4.0' ...\n"), std::string::npos) << log;
  EXPECT_NE(log.find("failed to get 'qrux.apc.2.1' oid\n"), std::string::npos) << log;
  // The time differs from run to run, so only the label is checked.
  EXPECT_NE(log.find("spent: "), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(block.c_str()));
  EXPECT_STREQ(doc.child("statistics").child("stat").attribute("id").value(), "<level>");
}

TEST_F(StatisticsBlock, WithoutATemplateNothingIsWritten) {
  request("count", "qrux.apc.1.1");
  resolve_requested_stats(&ctx);
  stderr_of([&] { qrux_statistics_query(&ctx); });
  std::string path = under_root(QRUX_OPTIONAL_FILE);
  // A missing file and an empty one both count as nothing written.
  EXPECT_EQ(harness::exists(path) ? harness::read_file(path) : "", "");
}

}  // namespace
