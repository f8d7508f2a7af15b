// Subscriptions of the management agent over the listen socket, and the
// alarm records sent back, on the staged root's sockets.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "alarm_records.h"
#include "fixture.h"
#include "helm_msgsock.h"
#include "klaxd.h"
#include "snmp_helper.h"

using namespace fixture;

namespace {

// Builds a record through the daemon's own encoder, so these bytes follow any change of layout;
// the fixed layout is checked byte by byte in a later test. The texts are cut and terminated by
// snprintf, so a field without a terminator has to be written over the result by hand.
std::vector<uint8_t> record_bytes(int id, const char *name, const char *oid = "", int64_t threshold = 0, int op = 0) {
  subscription_record r{};
  r.id = id;
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.oid, sizeof r.oid, "%s", oid);
  r.threshold = threshold;
  r.op = op;
  std::vector<uint8_t> out(SUBSCRIPTION_RECORD_SIZE);
  subscription_record_encode(&r, out.data());
  return out;
}

// One framed datagram to the listen socket from a socket of its own; the
// errno of a failed send, or 0.
int deliver(const std::vector<uint8_t> &payload) {
  // A frame is a 4-byte length followed by the payload. The length is copied in the machine's own
  // byte order, while the numbers inside a record are big-endian.
  std::vector<uint8_t> frame(4 + payload.size());
  uint32_t length = static_cast<uint32_t>(payload.size());
  std::memcpy(frame.data(), &length, 4);
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (root() / LISTEN_SOCKET).c_str());
  ssize_t n = ::sendto(fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  // errno is saved before close, which may change it.
  int err = n == static_cast<ssize_t>(frame.size()) ? 0 : errno;
  ::close(fd);
  return err;
}

// Feeds subscription records to the daemon and looks at the resulting alert list. Most tests call
// the parser directly; the ones about frames, access rights and waiting go through the socket.
class Subscriptions : public Core {
 protected:
  void SetUp() override {
    Core::SetUp();
    ::unlink((root() / REBOOT_FILE).c_str());
    // A static local is initialised once per process, so the SNMP library is set up by the first
    // test and not again for each one.
    static bool snmp_ready = [] {
      snmp_library_init("klaxd");
      return true;
    }();
    (void)snmp_ready;
  }
  void TearDown() override {
    ::unlink((root() / REBOOT_FILE).c_str());
    Core::TearDown();
  }
  // Hands one record to the parser without a socket. Id 0 is used here for the commands hello,
  // byebye and reset, other ids for alarms.
  void feed(int id, const char *name, const char *oid = "", int64_t threshold = 0, int op = 0) {
    std::vector<uint8_t> b = record_bytes(id, name, oid, threshold, op);
    parse_subscription(ctx.get(), b.data(), static_cast<uint32_t>(b.size()));
  }
  // Looks up by the id the agent chose, not by the daemon's own id. Null means that no such alarm
  // is in the list. Alerts made from the configuration carry -1 here.
  alert_record *find(int id) {
    for (list_node *n = ctx->alerts.next; n != &ctx->alerts; n = n->next) {
      alert_record *a = list_entry(n, alert_record, link);
      if (a->id_extern == id) return a;
    }
    return nullptr;
  }
  // The ids in list order, so a comparison also checks where new alerts are placed.
  std::vector<int> ids() {
    std::vector<int> out;
    for (list_node *n = ctx->alerts.next; n != &ctx->alerts; n = n->next)
      out.push_back(list_entry(n, alert_record, link)->id_extern);
    return out;
  }
};

TEST_F(Subscriptions, ACycleLeavesExactlyTheRequestedAlarms) {
  // The alarms named between hello and byebye are the full wanted set: the first cycle asks for 7
  // and 9, the second for 7 and 8.
  feed(0, "hello");
  feed(7, "rssi", "", 20, OP_BELOW);
  feed(9, "noise", "", -90, OP_ABOVE);
  feed(0, "byebye");
  alert_record *seven = find(7);
  ASSERT_NE(seven, nullptr);
  // Gives alarm 7 a reading and an active state by hand, to see that a renewed subscription does
  // not reset them.
  seven->val_cur = 33;
  seven->flags = FLAG_CUR_VALID | FLAG_PREV_VALID;
  seven->state = STATE_ACTIVE;
  std::string log = log_of([&] {
    feed(0, "hello");
    feed(7, "rssi", "", 25, OP_BELOW);
    feed(8, "noise", "", -80, OP_ABOVE);
    feed(0, "byebye");
  });
  // Alarm 7 keeps its place, 8 is added behind it, and 9 is gone because the second cycle did not
  // name it.
  EXPECT_EQ(ids(), (std::vector<int>{7, 8}));
  // The pointer taken before the second cycle is still good, since a known alarm is updated in
  // place. The threshold is new, the reading and state are the old ones.
  EXPECT_EQ(seven->threshold, 25);
  EXPECT_EQ(seven->val_cur, 33);
  EXPECT_EQ(seven->state, STATE_ACTIVE);
  EXPECT_EQ(seven->flags, FLAG_CUR_VALID | FLAG_PREV_VALID);
  EXPECT_NE(log.find("Removing QRUX alarm: id=8, id_extern=9, name=noise, threshold=-90, op=0\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Alarm subscription (existing, qrux): id=7, id_extern=7, name=rssi, threshold=25, op=1\n"),
            std::string::npos);
  EXPECT_NE(log.find("Alarm subscription (new, qrux): id=8, id_extern=8, name=noise, threshold=-80, op=0\n"),
            std::string::npos);
  EXPECT_EQ(ctx->subscribed, 1);
  // A cycle that names nothing asks for an empty set, so the remaining alarms go too.
  feed(0, "hello");
  feed(0, "byebye");
  EXPECT_TRUE(ids().empty());
}

TEST_F(Subscriptions, AKnownIdKeepsItsNameAndKind) {
  feed(7, "rssi", "", 20, OP_BELOW);
  // The second record for id 7 changes threshold, comparison and OID but not what is measured, so
  // the alert stays an rssi alert.
  feed(7, "noise", ".1.3.6.1.2.1.1.6.0", 99, OP_ABOVE);
  alert_record *a = find(7);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ids().size(), 1u);
  EXPECT_STREQ(a->name, "rssi");
  EXPECT_EQ(a->kind, KIND_RSSI);
  EXPECT_EQ(a->threshold, 99);
  EXPECT_EQ(a->op, OP_ABOVE);
  EXPECT_STREQ(a->oid, ".1.3.6.1.2.1.1.6.0");
}

// One record as sent and what must be stored from it. When taken is false, the kind and the stored
// fields are not looked at.
struct SaneCase {
  const char *name;
  const char *record_name;
  const char *oid;
  int64_t threshold;
  int op;
  bool taken;
  int kind;
  const char *stored_oid;
  int64_t stored_threshold;
  int stored_op;
};
void PrintTo(const SaneCase &c, std::ostream *os) { *os << c.name; }
class Sanity : public Subscriptions, public ::testing::WithParamInterface<SaneCase> {};

TEST_P(Sanity, WhatIsTakenAndHow) {
  const SaneCase &c = GetParam();
  std::string log = log_of([&] { feed(5, c.record_name, c.oid, c.threshold, c.op); });
  alert_record *a = find(5);
  // A refused record leaves no alert behind and logs two lines, one from the check and one from
  // the failed insertion.
  if (!c.taken) {
    EXPECT_EQ(a, nullptr);
    EXPECT_NE(log.find("Failed alert sane checking, skipping ..."), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to include alert to alert list\n"), std::string::npos);
    return;
  }
  ASSERT_NE(a, nullptr) << log;
  EXPECT_EQ(a->kind, c.kind);
  EXPECT_EQ(a->sources, SOURCE_AGENT);
  if (c.stored_oid == nullptr) {
    EXPECT_EQ(a->oid, nullptr);
  } else {
    EXPECT_STREQ(a->oid, c.stored_oid);
  }
  EXPECT_EQ(a->threshold, c.stored_threshold);
  EXPECT_EQ(a->op, c.stored_op);
}

// A known name decides the kind by itself; another name needs a usable OID. The two status kinds
// lose the threshold and comparison they were sent with and get 0 and 2, while freqchange keeps
// its 5 and has just its comparison replaced by 4. An interface macro, long or short, becomes the
// interface index: lo is 1, so the OID ends in .10.1. A macro with an unknown interface, or an OID
// that is not plain numbers, refuses the record.
INSTANTIATE_TEST_SUITE_P(
    Records, Sanity,
    ::testing::Values(
        SaneCase{"known_name", "rssi", "", 10, 1, true, KIND_RSSI, nullptr, 10, 1},
        SaneCase{"unknown_name", "temperature", "", 10, 0, false, 0, nullptr, 0, 0},
        SaneCase{"unknown_name_with_oid", "location", ".1.3.6.1.2.1.1.6.0", 3, 2, true, KIND_OID,
                 ".1.3.6.1.2.1.1.6.0", 3, 2},
        SaneCase{"neither_name_nor_oid", "", "", 0, 0, false, 0, nullptr, 0, 0},
        SaneCase{"etherstatus_defaults", "etherstatus", "", 5, 0, true, KIND_ETHERSTATUS, nullptr, 0, 2},
        SaneCase{"radiostatus_defaults", "radiostatus", "", 5, 1, true, KIND_RADIOSTATUS, nullptr, 0, 2},
        SaneCase{"freqchange_changed", "freqchange", "", 5, 0, true, KIND_FREQCHANGE, nullptr, 5, 4},
        SaneCase{"interface_macro", "inoctets", ".1.3.6.1.2.1.2.2.1.10.$if_index(lo)", 0, 0, true, KIND_OID,
                 ".1.3.6.1.2.1.2.2.1.10.1", 0, 0},
        SaneCase{"short_macro", "inoctets", ".1.3.6.1.2.1.2.2.1.10.$(lo)", 0, 0, true, KIND_OID,
                 ".1.3.6.1.2.1.2.2.1.10.1", 0, 0},
        SaneCase{"unknown_interface", "inoctets", ".1.3.6.1.2.1.2.2.1.10.$if_index(nosuch)", 0, 0, false, 0,
                 nullptr, 0, 0},
        SaneCase{"not_an_oid", "inoctets", "1.3.six", 0, 0, false, 0, nullptr, 0, 0},
        SaneCase{"symbolic_oid", "location", "SNMPv2-MIB::sysLocation.0", 0, 0, false, 0, nullptr, 0, 0}),
    [](const ::testing::TestParamInfo<SaneCase> &info) { return std::string(info.param.name); });

// The record as the agent writes it, byte for byte.
TEST_F(Subscriptions, ASubscriptionRecordOffTheWire) {
  std::vector<uint8_t> b(192, 0);
  const uint8_t id[] = {0, 0, 1, 2};                                   // 258
  const uint8_t threshold[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB};  // -5
  const uint8_t op[] = {0, 0, 0, 1};
  // The fields follow each other without gaps: id at 0, name at 4, OID at 36, interface at 164,
  // threshold at 180 and op at 188, 192 bytes together. Bytes left at 0 end the texts.
  std::memcpy(&b[0], id, 4);
  std::memcpy(&b[4], "location", 8);
  std::memcpy(&b[36], ".1.3.6.1.2.1.1.6.0", 18);
  std::memcpy(&b[164], "ath0", 4);
  std::memcpy(&b[180], threshold, 8);
  std::memcpy(&b[188], op, 4);
  parse_subscription(ctx.get(), b.data(), 192);
  alert_record *a = find(258);
  // The id bytes 0, 0, 1, 2 are 256 + 2 = 258 only when read big-endian, so finding the alert
  // already proves the byte order.
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->name, "location");
  EXPECT_STREQ(a->oid, ".1.3.6.1.2.1.1.6.0");
  EXPECT_EQ(a->threshold, -5);
  EXPECT_EQ(a->op, OP_BELOW);
  EXPECT_EQ(a->kind, KIND_OID);
}

// A datagram waiting on the listen socket ends the round's wait and is
// handled there.
TEST_F(Subscriptions, TheWaitHandsQueuedRecordsToTheDrain) {
  ctx->listen_fd = open_listen_socket();
  // The wait knows the reader just through this pointer, so it has to be set before polling.
  ctx->drain = drain_listen_socket;
  std::vector<uint8_t> b = record_bytes(41, "noise", "", -70, 0);
  // The datagram is queued before the wait begins, so the wait finds it at once.
  ASSERT_EQ(deliver(b), 0);
  EXPECT_EQ(poll_listen_socket(ctx.get()), 0);
  EXPECT_NE(find(41), nullptr);
  socket_input_shutdown(ctx->listen_fd, LISTEN_SOCKET);
  // The descriptor is closed, and its number may be given out again; -1 keeps ctx from referring
  // to it.
  ctx->listen_fd = -1;
}

// A name that fills its whole field is read as its first 31 characters.
TEST_F(Subscriptions, TextsAreCutToTheirFields) {
  // The OID is needed because the name written below is not a known one and would be refused
  // alone.
  std::vector<uint8_t> b = record_bytes(21, "", ".1.3.6.1.2.1.1.6.0");
  // Fills all 32 bytes of the name and leaves no terminator. A reader that looked for one would
  // run on into the OID that starts right behind.
  std::memset(&b[4], 'n', 32);
  parse_subscription(ctx.get(), b.data(), static_cast<uint32_t>(b.size()));
  alert_record *a = find(21);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(std::string(a->name), std::string(31, 'n'));
}

TEST_F(Subscriptions, ResetDropsManagementAlertsAndTheirRebootFile) {
  // A mail alert beside the agent's two shows that the reset picks by source.
  add_alert(ctx.get(), KIND_RSSI, OP_BELOW, 10, SOURCE_MAIL);
  feed(3, "reboot");
  feed(4, "noise", "", -90, OP_ABOVE);
  // The file holds the id of the reboot alert and its source: 3 is the agent's id and 4 the agent.
  // A static mail alert writes -1 and 1 instead.
  EXPECT_EQ(root().read(REBOOT_FILE), "3 4");
  feed(9, "reboot");
  // A second reboot subscription overwrites the file, so it names the latest one.
  EXPECT_EQ(root().read(REBOOT_FILE), "9 4");
  std::string log = log_of([&] { feed(0, "reset"); });
  EXPECT_NE(log.find("Alarm subscription (qrux): RESET\n"), std::string::npos);
  // The one entry left is the mail alert, whose external id is -1.
  EXPECT_EQ(ids(), (std::vector<int>{-1}));
  EXPECT_FALSE(root().has(REBOOT_FILE));
  EXPECT_EQ(ctx->subscribed, 1);
}

TEST_F(Subscriptions, AByebyeThatDropsTheRebootAlertRemovesItsFile) {
  feed(0, "hello");
  feed(7, "reboot");
  feed(0, "byebye");
  // The file outlives the cycle that created the alert, and goes with the next cycle that leaves
  // the alert out.
  EXPECT_EQ(root().read(REBOOT_FILE), "7 4");
  feed(0, "hello");
  feed(0, "byebye");
  EXPECT_FALSE(root().has(REBOOT_FILE));
}

TEST_F(Subscriptions, AChangedAlertReadsItsFirstValueAtOnce) {
  // The frequency is set before subscribing, because the value is read while the record is
  // handled. No gathering round runs in this test, so a valid flag can come from the subscription
  // alone; a later change then has a value to be compared with.
  write_radio(200, 161, 5500);
  feed(6, "freqchange");
  alert_record *a = find(6);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->flags & FLAG_CUR_VALID);
  EXPECT_EQ(a->val_cur, 5500);
}

// Datagrams through the real listen socket: lengths and frames.
TEST_F(Subscriptions, MalformedDatagramsAreLoggedAndDropped) {
  ctx->listen_fd = open_listen_socket();
  ASSERT_GE(ctx->listen_fd, 0);
  struct stat st;
  ASSERT_EQ(::stat((root() / LISTEN_SOCKET).c_str(), &st), 0);
  // Owner access alone is what keeps other users' datagrams out.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<uint8_t> good = record_bytes(11, "rssi", "", 5, 1);
  // One byte less and one byte more than a record. Their length words are true, so the frames are
  // accepted and the check of the record size is what refuses them.
  std::vector<uint8_t> short_one(good.begin(), good.end() - 1), long_one = good;
  long_one.push_back(0);
  ASSERT_EQ(deliver(short_one), 0);
  ASSERT_EQ(deliver(long_one), 0);
  ASSERT_EQ(deliver(good), 0);
  // One call empties the queue: both bad datagrams are dropped and the good one behind them is
  // still taken.
  std::string log = log_of([&] { drain_listen_socket(ctx.get()); });
  EXPECT_EQ(count(log, "Incorrect socket input: message body length differs from expected length\n"), 2u);
  EXPECT_EQ(ids(), (std::vector<int>{11}));

  // A length word larger than what came.
  int raw = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (root() / LISTEN_SOCKET).c_str());
  uint8_t lying[8] = {0};
  // The word claims 500 bytes where 4 follow, so this frame fails before its content is looked at,
  // with a message of its own.
  uint32_t word = 500;
  std::memcpy(lying, &word, 4);
  ASSERT_EQ(::sendto(raw, lying, sizeof lying, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 8);
  ::close(raw);
  log = log_of([&] { drain_listen_socket(ctx.get()); });
  EXPECT_EQ(log, "Corrupted input from socket!!!\n");
  socket_input_shutdown(ctx->listen_fd, LISTEN_SOCKET);
  ctx->listen_fd = -1;
  // Shutting the socket down also removes its file from the staged root.
  EXPECT_FALSE(root().has(LISTEN_SOCKET));
}

// Another user cannot reach the listen socket.
TEST_F(Subscriptions, AnotherUserCannotSendARecord) {
  // Changing the user takes root, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  ctx->listen_fd = open_listen_socket();
  ASSERT_GE(ctx->listen_fd, 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to be changed first, as the process may no longer do so after giving up root.
    // Exit code 2 means the change failed, 1 that the send was refused with EACCES, and 0 any
    // other result. _exit leaves without running the test program's own cleanup in the child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(deliver(record_bytes(12, "rssi")) == EACCES ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Draining afterwards confirms that nothing was queued either.
  drain_listen_socket(ctx.get());
  EXPECT_TRUE(ids().empty());
  socket_input_shutdown(ctx->listen_fd, LISTEN_SOCKET);
  ctx->listen_fd = -1;
}

// The record as the agent reads it, byte for byte.
TEST_F(Subscriptions, AnAlarmRecordOnTheWire) {
  trigger_record t{};
  t.id = 0x01020304;
  std::strcpy(t.name, "radiostatus");
  std::strcpy(t.ifname, "ath0");
  std::strcpy(t.peermac, "00:15:6D:00:00:0A");
  t.value = 1;
  t.status = 3;
  t.timestamp = 0x5F000001;
  EXPECT_EQ(send_trigger_alarm(&t), -1);  // the agent is not listening
  // The test now takes the agent's place on the send socket, so the same call succeeds.
  int fd = socket_input_init(SEND_SOCKET);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send_trigger_alarm(&t), 0);
  uint8_t buf[1600];
  int n = socket_input_read_single(fd, buf, sizeof buf);
  uint32_t length = 0;
  // Checks the length word against the bytes received and gives the payload behind it.
  auto *p = static_cast<uint8_t *>(socket_input_extract(buf, static_cast<size_t>(n), &length));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(length, 216u);
  // Starting from zeros also checks the parts that were not set: the OID from 36 to 163 and the
  // padding after each text must be 0.
  std::vector<uint8_t> expected(216, 0);
  const uint8_t id[] = {1, 2, 3, 4};
  std::memcpy(&expected[0], id, 4);
  std::memcpy(&expected[4], "radiostatus", 11);
  // The first fields lie as in a subscription. The value takes 180 to 187, the status 188 to 191
  // and the time 192 to 195; the peer's address has the last 20 bytes, up to 216.
  std::memcpy(&expected[164], "ath0", 4);
  expected[187] = 1;  // value, big-endian
  expected[191] = 3;  // status
  const uint8_t ts[] = {0x5F, 0, 0, 1};
  std::memcpy(&expected[192], ts, 4);
  std::memcpy(&expected[196], "00:15:6D:00:00:0A", 17);
  EXPECT_EQ(std::vector<uint8_t>(p, p + 216), expected);
  socket_input_shutdown(fd, SEND_SOCKET);
}

}  // namespace
