// The SNMP helper: the log bridge, the OID macros, and GETs against Debian's
// snmpd on a loopback port chosen at run time.
#include "snmp_helper.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/snmpd.h"
#include "jotter.h"

HARNESS_PROCESS_ROOT();

namespace {

// Runs fn while everything written to stderr is diverted into a string, and returns that string.
// GoogleTest allows only one stderr capture at a time, so fn must not start another or call this
// helper again. Expectations placed inside fn still count towards the running test.
std::string stderr_of(const std::function<void()> &fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// ---------------------------------------------------------------- log bridge

struct PriorityCase {
  // Syslog priorities run from 0 (LOG_EMERG) to 7 (LOG_DEBUG), with lower numbers more severe.
  // Several of them share one logger level.
  int priority;
  int level;
};

class LogBridge : public ::testing::TestWithParam<PriorityCase> {};

// Checks the mapping twice: as a plain number, and by effect, since the line must appear at its
// own level and vanish one level lower. For LOG_ERR that means visible at level 1 and silent at
// level 0.
TEST_P(LogBridge, LogsAtTheLevelOfThePriority) {
  const PriorityCase &c = GetParam();
  EXPECT_EQ(snmp_log_level_of(c.priority), c.level);
  // Emitted at its level, not one below.
  set_level(c.level);
  EXPECT_EQ(stderr_of([&] { snmp_log_bridge(nullptr, c.priority, "bridged line\n"); }), "bridged line\n");
  // Level 0 has no level below it, so the silent half is skipped for the three most severe
  // priorities.
  if (c.level > 0) {
    set_level(c.level - 1);
    EXPECT_EQ(stderr_of([&] { snmp_log_bridge(nullptr, c.priority, "bridged line\n"); }), "");
  }
  // The level outlives the test, so each test that changes it leaves 2 behind for the next one.
  set_level(2);
}

// The last case, LOG_DEBUG + 1, lies outside the syslog range and pins down that unknown higher
// priorities fall to level 4.
INSTANTIATE_TEST_SUITE_P(Priorities, LogBridge,
                         ::testing::Values(PriorityCase{LOG_EMERG, 0}, PriorityCase{LOG_ALERT, 0},
                                           PriorityCase{LOG_CRIT, 0}, PriorityCase{LOG_ERR, 1},
                                           PriorityCase{LOG_WARNING, 2}, PriorityCase{LOG_NOTICE, 3},
                                           PriorityCase{LOG_INFO, 3}, PriorityCase{LOG_DEBUG, 4},
                                           PriorityCase{LOG_DEBUG + 1, 4}),
                         [](const ::testing::TestParamInfo<PriorityCase> &i) {
                           // GoogleTest needs a distinct alphanumeric name for each case. The
                           // priority number gives one, such as priority3.
                           return "priority" + std::to_string(i.param.priority);
                         });

// If the text were used as a format, %s and %d would fetch arguments nobody passed and %n would
// write through one.
TEST(LogBridgeText, IsLoggedLiterallyNeverAsAFormat) {
  set_level(4);
  EXPECT_EQ(stderr_of([] { snmp_log_bridge(nullptr, LOG_ERR, "100% done %s %n %d\n"); }), "100% done %s %n %d\n");
  set_level(2);
}

// Goes through snmp_log instead of calling the bridge directly, so it also covers the
// registration. The library expands the format before the handler sees the text, hence 42%%
// arrives as 42%.
TEST(LogBridgeText, ALibraryMessageArrivesOnceThroughTheRegisteredHandler) {
  snmp_library_init("common-snmp-test");
  netsnmp_log_handler *h = snmp_log_bridge_register();
  ASSERT_NE(h, nullptr);
  set_level(3);
  // The library announces, once, that its own stderr output is now off.
  stderr_of([] { snmp_log(LOG_DEBUG, "prime\n"); });
  EXPECT_EQ(stderr_of([] { snmp_log(LOG_INFO, "library says %d%%\n", 42); }), "library says 42%\n");
  // Priority 7 is level 4: not shown at level 3.
  EXPECT_EQ(stderr_of([] { snmp_log(LOG_DEBUG, "debug only\n"); }), "");
  // Taken out again so that the handler does not stay in the library's list for the tests that
  // follow.
  snmp_log_bridge_unregister(h);
  set_level(2);
}

// ---------------------------------------------------------------- OID macros

struct MacroCase {
  const char *name;
  std::string text;
  // Empty when result is -1: a failed expansion must leave an empty string, not a partial one.
  std::string expected;
  int result;
};

// The cases show a text handled piece by piece between dots: 1..3. loses its empty pieces and
// becomes 1.3, while a piece that cannot be resolved stays as written and is no error. The
// 16-letter interface name is one too long, because Linux allows 15 characters plus the
// terminator. 1023 characters still fit the output and 1024 do not.
class OidMacros : public ::testing::TestWithParam<MacroCase> {};

TEST_P(OidMacros, Expand) {
  const MacroCase &c = GetParam();
  char out[SNMP_OID_TEXT_SIZE];
  // Filled with x so that an output left untouched or without its terminator cannot pass for the
  // expected text.
  std::memset(out, 'x', sizeof out);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(expand_oid_macros(c.text.c_str(), out), c.result);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(out), c.expected);
}

// The loopback interface has index 1 in every network namespace.
INSTANTIATE_TEST_SUITE_P(
    Texts, OidMacros,
    ::testing::Values(
        MacroCase{"IfIndexMacro", ".1.3.6.1.2.1.2.2.1.10.$if_index(lo)", ".1.3.6.1.2.1.2.2.1.10.1", 0},
        MacroCase{"ShortMacroAlone", "$(lo)", "1", 0},
        MacroCase{"EmptyPiecesDropped", "1..3.", "1.3", 0},
        MacroCase{"LeadingDotKept", ".1.3", ".1.3", 0},
        MacroCase{"Empty", "", "", 0},
        MacroCase{"DotAlone", ".", "", 0},
        MacroCase{"UnknownInterfaceKept", "1.3.$if_index(nosuch).5", "1.3.$if_index(nosuch).5", 0},
        MacroCase{"TextAfterParenthesisDropped", "1.$(lo)tail.2", "1.1.2", 0},
        MacroCase{"NoParenthesisKept", "1.$(lo", "1.$(lo", 0},
        MacroCase{"OtherDollarPieceKept", "1.$x(lo)", "1.$x(lo)", 0},
        MacroCase{"NameLongerThanTheKernelAllows", "1.$(abcdefghijklmnop)", "1.$(abcdefghijklmnop)", 0},
        MacroCase{"ExactlyFitting", std::string(1023, '1'), std::string(1023, '1'), 0},
        MacroCase{"TextTooLong", std::string(1024, '1'), "", -1},
        MacroCase{"TooLongOnlyOnceExpanded", "1." + std::string(1021, '2') + ".$(lo)", "", -1}),
    [](const ::testing::TestParamInfo<MacroCase> &i) { return std::string(i.param.name); });

// The name is passed as it stands after an opening parenthesis, so the closing one is part of the
// input and marks its end. That is why "lo)" gives 1 and plain "lo" fails.
TEST(GetIfindex, NamesTheFailingInterfaceInTheLog) {
  char out[16] = "";
  set_level(1);
  std::string err = stderr_of([&] { EXPECT_EQ(get_ifindex("nosuch)", out, sizeof out), -1); });
  EXPECT_NE(err.find("get_ifindex ioctl on 'nosuch)'"), std::string::npos) << err;
  EXPECT_EQ(get_ifindex("lo)", out, sizeof out), 0);
  EXPECT_STREQ(out, "1");
  EXPECT_EQ(get_ifindex("lo", out, sizeof out), -1);
  set_level(2);
}

TEST(ResolveIpv4, LocalhostIsLoopback) {
  char out[INET_ADDRSTRLEN];
  ASSERT_EQ(resolve_ipv4_address("localhost", out), 0);
  EXPECT_EQ(std::string(out).rfind("127.", 0), 0u) << out;
  set_level(2);
  // The .invalid top-level domain is reserved and never resolves, so the failure does not depend
  // on the network's DNS.
  std::string err = stderr_of([&] { EXPECT_EQ(resolve_ipv4_address("no-such-host.invalid", out), -1); });
  EXPECT_NE(err.find("Cannot resolve 'no-such-host.invalid', error: "), std::string::npos) << err;
}

TEST(SessionTemplate, IsSnmpV1TowardsLocalhostWithTheCommunity) {
  netsnmp_session *t = snmp_session_template_new("c0mm");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->version, SNMP_VERSION_1);
  EXPECT_EQ(std::string(t->peername).rfind("127.", 0), 0u);
  // The community is a counted byte array in net-snmp, so the string is built from its length and
  // not from a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(t->community), t->community_len), "c0mm");
  snmp_session_template_free(t);
}

// ---------------------------------------------------------------- GET against snmpd

class SnmpGet : public ::testing::Test {
 protected:
  // One agent serves the whole suite. The port is picked first because the agent's listening
  // address and the sessions of the tests both need it. The sysContact and sysServices lines give
  // the GETs known values to compare with.
  static void SetUpTestSuite() {
    snmp_library_init("common-snmp-test");
    snmp_set_output_options();
    port_ = harness::free_udp_port();
    peer_ = new harness::SnmpdPeer("udp:127.0.0.1:" + std::to_string(port_),
                                   "rocommunity t3st-r0 127.0.0.1\n"
                                   "sysContact Me <me@example.org> & co\n"
                                   "sysServices 72\n");
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // A session of the test's own towards the peer, with a short time-out.
  netsnmp_session *open(const char *community, int port) {
    netsnmp_session *t = snmp_session_template_new(community);
    // The old name is freed and replaced by another malloc'd string, so whoever releases the
    // session later can free it the same way.
    std::free(t->peername);
    t->peername = strdup(("127.0.0.1:" + std::to_string(port)).c_str());
    // net-snmp counts the time-out in microseconds, so this is 0.3 seconds. With no retries an
    // unanswered GET fails after that single wait.
    t->timeout = 300000;
    t->retries = 0;
    netsnmp_session *s = snmp_open(t);
    // snmp_open works on its own copy of the session, so the template can go at once. The caller
    // closes the returned session with snmp_close.
    snmp_session_template_free(t);
    return s;
  }

  int get(netsnmp_session *s, const char *oid_text, std::string *value) {
    oid name[MAX_OID_LEN];
    // Capacity on the way in, number of sub-identifiers on the way out.
    size_t length = MAX_OID_LEN;
    // read_objid returns 0 on failure, unlike most calls here. A fatal ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_NE(read_objid(oid_text, name, &length), 0) << oid_text;
    char buf[SNMP_VALUE_TEXT_SIZE] = "";
    int rc = snmp_get(s, name, length, buf, sizeof buf);
    *value = buf;
    return rc;
  }

  static int port_;
  static harness::SnmpdPeer *peer_;
};

int SnmpGet::port_ = -1;
harness::SnmpdPeer *SnmpGet::peer_ = nullptr;

TEST_F(SnmpGet, ValuesArePrintedPlain) {
  netsnmp_session *s = open("t3st-r0", port_);
  ASSERT_NE(s, nullptr);
  std::string v;
  EXPECT_EQ(get(s, ".1.3.6.1.2.1.1.7.0", &v), 0);
  EXPECT_EQ(v, "72");
  EXPECT_EQ(get(s, ".1.3.6.1.2.1.1.4.0", &v), 0);
  EXPECT_NE(v.find("Me <me@example.org> & co"), std::string::npos) << v;
  EXPECT_EQ(get(s, ".1.3.6.1.2.1.1.3.0", &v), 0);  // sysUpTime: time ticks as a plain number
  // find_first_not_of also returns npos for an empty string, so emptiness has to be ruled out
  // before the digits check means anything.
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v.find_first_not_of("0123456789"), std::string::npos) << v;
  snmp_close(s);
}

TEST_F(SnmpGet, NoSuchNameReportsTheFailedObject) {
  netsnmp_session *s = open("t3st-r0", port_);
  ASSERT_NE(s, nullptr);
  std::string v;
  std::string err = stderr_of([&] { EXPECT_EQ(get(s, ".1.3.6.1.2.1.1.99.0", &v), -1); });
  EXPECT_EQ(err.rfind("Error in packet\nReason: ", 0), 0u) << err;
  EXPECT_NE(err.find("Failed object: "), std::string::npos) << err;
  // The match starts at .3 because net-snmp may print the first number as a name, as in iso.3.6.
  EXPECT_NE(err.find(".3.6.1.2.1.1.99.0\n"), std::string::npos) << err;
  snmp_close(s);
}

// An SNMPv1 agent does not answer a request with a wrong community, so to the client both cases
// look alike: silence until the time-out.
TEST_F(SnmpGet, WrongCommunityOrNoAgentTimesOutNamingThePeer) {
  // Nothing is started on this port, so no agent answers there.
  int nobody = harness::free_udp_port();
  struct Case {
    const char *community;
    int port;
  };
  set_level(4);
  for (const Case &c : {Case{"wrong", port_}, Case{"t3st-r0", nobody}}) {
    netsnmp_session *s = open(c.community, c.port);
    ASSERT_NE(s, nullptr);
    std::string v;
    std::string err = stderr_of([&] { EXPECT_EQ(get(s, ".1.3.6.1.2.1.1.7.0", &v), -1); });
    EXPECT_NE(err.find("Timeout: No Response from 127.0.0.1:" + std::to_string(c.port) + ".\n"), std::string::npos)
        << err;
    snmp_close(s);
  }
  set_level(2);
}

TEST_F(SnmpGet, AValueThatDoesNotFitFails) {
  netsnmp_session *s = open("t3st-r0", port_);
  ASSERT_NE(s, nullptr);
  oid name[MAX_OID_LEN];
  size_t length = MAX_OID_LEN;
  ASSERT_NE(read_objid(".1.3.6.1.2.1.1.4.0", name, &length), 0);
  // The contact text is 24 characters long, well over the 7 that fit here beside the terminator.
  char small[8];
  set_level(1);
  std::string err = stderr_of([&] { EXPECT_EQ(snmp_get(s, name, length, small, sizeof small), -1); });
  EXPECT_NE(err.find("does not fit"), std::string::npos) << err;
  set_level(2);
  snmp_close(s);
}

}  // namespace
