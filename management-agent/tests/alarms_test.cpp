// The alarm exchange: intake of alarm records into the alarms file, and the
// subscription records sent to a peer playing the alert daemon.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent.h"
#include "alarm_records.h"
#include "helm_msgsock.h"
#include "jotter.h"
#include "test_support.h"

namespace {

// Feeds framed alarm records to handle_alarm_input, directly or through the agent's socket, and
// checks the alarms file, the log and ctx.immediate; the second half sends the subscriptions to a
// peer socket and decodes what arrives. frame() puts a four-byte payload length before the record
// for both intake routes. The AlarmExchange fixture starts each test with no alarms file and one
// subscription, id 5 "link" with threshold -70, on which the expected lines and record counts
// depend. Sending adds the peer, which has to be open before records can reach it.
std::vector<uint8_t> frame(const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> out(4 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  // The length goes out in the byte order of the host and does not count its own four bytes: a
  // payload of 1996 bytes makes a datagram of 2000.
  std::memcpy(out.data(), &n, 4);
  std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

std::vector<uint8_t> alarm(int32_t id, const char *name, const char *ifname, const char *peermac, int32_t status,
                           int64_t value = -75, int32_t timestamp = 1700000000) {
  // Starts zeroed, so the unused rest of each text field is 0, and snprintf cuts a text that is
  // too long. The record has no threshold here; the one in the expected lines comes from the
  // subscription.
  alarm_record r{};
  r.id = id;
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.ifname, sizeof r.ifname, "%s", ifname);
  std::snprintf(r.peermac, sizeof r.peermac, "%s", peermac);
  r.status = status;
  r.value = value;
  r.timestamp = timestamp;
  std::vector<uint8_t> out(ALARM_RECORD_SIZE);
  alarm_record_encode(&r, out.data());
  return out;
}

class AlarmExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    make_work_dir();
    ::unlink(under_root(QRUX_ALARMS_FILE).c_str());
    struct timeval now{};
    agent_context_init(&ctx, &now);
    subscribe(5, "link", -70, nullptr);
    // The tests look for log text, so the level is raised here, and TearDown lowers it again for
    // the tests that follow.
    set_level(4);
  }
  void TearDown() override {
    set_level(2);
    alarms_clear(&ctx);
    // Also runs for tests that never opened the socket or have already closed it, so closing has
    // to tolerate both.
    close_alarm_socket(&ctx);
  }
  void subscribe(int id, const char *name, int64_t threshold, const char *oid, int op = 0, const char *ifname = nullptr) {
    alarm_subscription *a = alarm_alloc();
    a->id = id;
    a->name = qrux_strdup(name);
    a->threshold = threshold;
    a->oid = qrux_strdup(oid);
    a->op = op;
    a->ifname = qrux_strdup(ifname);
    // Added at the tail because the sending tests expect records in the order of subscription. A
    // null oid is allowed and arrives at the peer as an empty text.
    list_add_tail(&a->link, &ctx.alarms);
  }
  int feed(std::vector<uint8_t> datagram, std::string *log) {
    int rc = 0;
    *log = stderr_of([&] { rc = handle_alarm_input(&ctx, datagram.data(), datagram.size()); });
    return rc;
  }
  std::string alarms_file() {
    // A missing file reads as empty, so an expected "" means that nothing was appended, whether or
    // not the file exists.
    return harness::exists(under_root(QRUX_ALARMS_FILE)) ? harness::read_file(under_root(QRUX_ALARMS_FILE)) : "";
  }
  agent_context ctx;
};

struct IntakeCase {
  const char *name;
  std::vector<uint8_t> datagram;
  int result;
  std::string line;  // appended to the alarms file ("" for none)
  std::string log;   // a line of the log
};

class Intake : public AlarmExchange, public ::testing::WithParamInterface<IntakeCase> {};

TEST_P(Intake, Records) {
  const IntakeCase &c = GetParam();
  std::string log;
  EXPECT_EQ(feed(c.datagram, &log), c.result);
  EXPECT_EQ(alarms_file(), c.line);
  // The counter goes up by one for an accepted record and stays at 0 for a rejected one.
  EXPECT_EQ(ctx.immediate, c.result == 0 ? 1u : 0u);
  if (!c.log.empty()) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// Status 1, 2 and 3 become active, closed and inactive; 9 leaves the attribute out, yet the record
// is accepted. Id and name must both match a subscription, so id 5 with "link2" fails just as id 6
// does. Of the malformed inputs, the 200-byte payload has a correct frame but not the size of a
// record, {1, 0} is too short to hold a length, and 0xD8 announces 216 bytes where 3 follow.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, Intake,
    ::testing::Values(
        IntakeCase{"ActiveWithInterfaceAndPeer", frame(alarm(5, "link", "ath0", "00:11:22:33:44:55", 1)), 0,
                   "\t\t<alarm id=\"5\" threshold=\"-70\" value=\"-75\" timestamp=\"1700000000\" ifname=\"ath0\" "
                   "peermac=\"00:11:22:33:44:55\" status=\"active\"/>\n",
                   "filename: /tmp/qrux/alarms\n\t\t<alarm id=\"5\""},
        IntakeCase{"ClosedWithoutPeer", frame(alarm(5, "link", "ath0", "", 2)), 0,
                   "\t\t<alarm id=\"5\" threshold=\"-70\" value=\"-75\" timestamp=\"1700000000\" ifname=\"ath0\" "
                   "status=\"closed\"/>\n",
                   ""},
        IntakeCase{"InactiveWithoutInterface", frame(alarm(5, "link", "", "", 3)), 0,
                   "\t\t<alarm id=\"5\" threshold=\"-70\" value=\"-75\" timestamp=\"1700000000\" status=\"inactive\"/>\n",
                   ""},
        IntakeCase{"OtherStatusAddsNothing", frame(alarm(5, "link", "", "", 9)), 0,
                   "\t\t<alarm id=\"5\" threshold=\"-70\" value=\"-75\" timestamp=\"1700000000\"/>\n", ""},
        IntakeCase{"MarkupInTextsIsEscaped", frame(alarm(5, "link", "a<b&\"", "x>y", 1)), 0,
                   "\t\t<alarm id=\"5\" threshold=\"-70\" value=\"-75\" timestamp=\"1700000000\" "
                   "ifname=\"a&lt;b&amp;&quot;\" peermac=\"x&gt;y\" status=\"active\"/>\n",
                   ""},
        IntakeCase{"SameIdOtherName", frame(alarm(5, "link2", "", "", 1)), -1, "",
                   "Internal error. Invalid alarm received(id=5, name=link2), alert was not subscribed in klaxd\n"
                   "Failed alarms output to file\n"},
        IntakeCase{"UnknownId", frame(alarm(6, "link", "", "", 1)), -1, "", "alert was not subscribed in klaxd\n"},
        IntakeCase{"TwoHundredBytes", frame(std::vector<uint8_t>(200)), -1, "", "Socket input is not alarm structure\n"},
        IntakeCase{"ShortFrame", std::vector<uint8_t>{1, 0}, -1, "", "Corrupted input from socket!!!\n"},
        IntakeCase{"LengthBeyondDatagram", std::vector<uint8_t>{0xD8, 0, 0, 0, 1, 2, 3}, -1, "",
                   "Corrupted input from socket!!!\n"}),
    [](const ::testing::TestParamInfo<IntakeCase> &i) { return std::string(i.param.name); });

// A file of exactly 1000000 bytes still takes a line and so grows past the limit; one byte more
// and the record is refused with the file unchanged.
TEST_F(AlarmExchange, TheAlarmsFileLimitIsTestedBeforeAppending) {
  for (size_t size : {size_t{1000000}, size_t{1000001}}) {
    SCOPED_TRACE(size);
    harness::write_file(under_root(QRUX_ALARMS_FILE), std::string(size, 'x'));
    ctx.immediate = 0;
    std::string log;
    int rc = feed(frame(alarm(5, "link", "", "", 1)), &log);
    if (size == 1000000) {
      EXPECT_EQ(rc, 0);
      EXPECT_GT(alarms_file().size(), size);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(alarms_file().size(), size);
      EXPECT_NE(log.find("File /tmp/qrux/alarms size exceeds the limit 1000000, skip appending\n"), std::string::npos);
      EXPECT_NE(log.find("Internal error. Failed alarms flushing to file /tmp/qrux/alarms\n"), std::string::npos);
    }
  }
}

TEST_F(AlarmExchange, TheSocketIsDrainedAndAnOversizedDatagramDropped) {
  ASSERT_EQ(open_alarm_socket(&ctx), 0);
  EXPECT_TRUE(harness::exists(under_root(QRUX_ALARM_SOCKET)));
  int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::string path = under_root(QRUX_ALARM_SOCKET);
  std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
  // 2000 bytes: cut at 1600 by the read, so its frame no longer matches.
  std::vector<uint8_t> big = frame(std::vector<uint8_t>(1996, 'z'));
  std::vector<uint8_t> good = frame(alarm(5, "link", "", "", 1));
  ASSERT_EQ(::sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(big.size()));
  ASSERT_EQ(::sendto(s, good.data(), good.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(good.size()));
  ASSERT_EQ(::sendto(s, good.data(), good.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(good.size()));
  ::close(s);
  // A single call has to read all three queued datagrams. The oversized one comes first, so the
  // count of 2 below shows that dropping it does not stop the reading of the others.
  std::string log = stderr_of([&] { wait_for_events(&ctx, 1000); });
  EXPECT_NE(log.find("Corrupted input from socket!!!\n"), std::string::npos) << log;
  EXPECT_EQ(ctx.immediate, 2u);
  close_alarm_socket(&ctx);
  EXPECT_FALSE(harness::exists(under_root(QRUX_ALARM_SOCKET)));
}

// ---------------------------------------------------------------- sending

class Sending : public AlarmExchange {
 protected:
  void SetUp() override {
    AlarmExchange::SetUp();
    open_peer();
  }
  void TearDown() override {
    socket_input_shutdown(peer, QRUX_SUBSCRIPTION_SOCKET);
    AlarmExchange::TearDown();
  }
  void open_peer() { peer = socket_input_init(QRUX_SUBSCRIPTION_SOCKET); }
  std::vector<subscription_record> received() {
    std::vector<subscription_record> out;
    unsigned char buf[1600];
    // Reads until nothing is waiting, which relies on the sender having finished before this is
    // called. Every record is decoded, so a malformed one fails the test that called.
    for (;;) {
      int n = socket_input_read_single(peer, buf, sizeof buf);
      if (n <= 0) break;
      uint32_t len = 0;
      auto *payload = static_cast<uint8_t *>(socket_input_extract(buf, static_cast<size_t>(n), &len));
      subscription_record r{};
      EXPECT_EQ(subscription_record_decode(payload, len, &r), 0);
      out.push_back(r);
    }
    return out;
  }
  int peer = -1;
};

TEST_F(Sending, HelloEverySubscriptionInOrderThenByebye) {
  // 31, 127 and 15 characters are texts that must arrive uncut, and the threshold does not fit in
  // 32 bits. The four records expected are hello, ids 5 and 9, and byebye.
  subscribe(9, std::string(31, 'n').c_str(), 12345678901LL, std::string(127, '1').c_str(), 2,
            std::string(15, 'i').c_str());
  EXPECT_EQ(send_alarm_subscriptions(&ctx), 0);
  std::vector<subscription_record> got = received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_STREQ(got[0].name, "hello");
  EXPECT_EQ(got[0].id, 0);
  EXPECT_EQ(got[1].id, 5);
  EXPECT_STREQ(got[1].name, "link");
  EXPECT_EQ(got[1].threshold, -70);
  EXPECT_STREQ(got[1].oid, "");
  EXPECT_EQ(got[2].id, 9);
  EXPECT_EQ(std::string(got[2].name), std::string(31, 'n'));
  EXPECT_EQ(std::string(got[2].oid), std::string(127, '1'));
  EXPECT_EQ(std::string(got[2].ifname), std::string(15, 'i'));
  EXPECT_EQ(got[2].threshold, 12345678901LL);
  EXPECT_EQ(got[2].op, 2);
  EXPECT_STREQ(got[3].name, "byebye");
}

TEST_F(Sending, ASubscriptionThatDoesNotFitItsFieldsIsNotSent) {
  // One character more than in the test above, in the name and then in the interface name. Such a
  // subscription is skipped and logged by id, not shortened, and the valid id 5 still goes out
  // between hello and byebye.
  subscribe(10, std::string(32, 'n').c_str(), 0, nullptr);
  subscribe(11, "ok", 0, nullptr, 0, std::string(16, 'i').c_str());
  std::string log = stderr_of([&] { send_alarm_subscriptions(&ctx); });
  std::vector<subscription_record> got = received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].id, 5);
  EXPECT_STREQ(got[2].name, "byebye");
  EXPECT_NE(log.find("alarm subscription id=10"), std::string::npos) << log;
  EXPECT_NE(log.find("alarm subscription id=11"), std::string::npos) << log;
}

TEST_F(Sending, NoSubscriptionsSendNothing) {
  // With the fixture's subscription gone, hello and byebye are left out as well.
  alarms_clear(&ctx);
  send_alarm_subscriptions(&ctx);
  EXPECT_TRUE(received().empty());
}

TEST_F(Sending, APeerStoppedThenRestartedGetsTheNextCycle) {
  socket_input_shutdown(peer, QRUX_SUBSCRIPTION_SOCKET);
  std::string log = stderr_of([&] { EXPECT_EQ(send_alarm_subscriptions(&ctx), 0); });
  size_t failures = 0;
  for (size_t p = log.find("cannot connect to klaxd\n"); p != std::string::npos;
       p = log.find("cannot connect to klaxd\n", p + 1))
    ++failures;
  // The three are hello, id 5 and byebye: a failed connection does not end the cycle, and the call
  // still returns 0. The later count of 3 shows that nothing from the failed cycle is delivered
  // afterwards.
  EXPECT_EQ(failures, 3u);  // every record was tried
  open_peer();
  send_alarm_subscriptions(&ctx);
  EXPECT_EQ(received().size(), 3u);
}

}  // namespace
