// Traps and e-mail through recording stand-ins of snmptrap and mailsend on
// the staged root.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.h"
#include "klaxd.h"

using namespace fixture;

namespace {

using Calls = std::vector<std::vector<std::string>>;

// Builds an active trigger with the fields not given here left at zero. The default empty peermac
// stands for a trigger that concerns no particular peer.
trigger_record trigger(int kind, int64_t value, int64_t threshold = 0, const char *peermac = "") {
  trigger_record t{};
  t.kind = kind;
  t.value = value;
  t.threshold = threshold;
  t.status = STATE_ACTIVE;
  std::snprintf(t.peermac, sizeof t.peermac, "%s", peermac);
  return t;
}

class Notify : public Core {
 protected:
  void SetUp() override {
    Core::SetUp();
    for (const char *c : {"snmptrap", "mailsend"}) {
      ::unlink((root() / (std::string("/var/record/") + c + ".log")).c_str());
      ::unlink((root() / (std::string("/var/record/") + c + ".rc")).c_str());
    }
    root().add_standin(SNMPTRAP_COMMAND);
    root().add_standin(MAILSEND_COMMAND);
    ::unlink((root() / BIG_MAIL_FILE).c_str());
    // The strings are heap copies because the tests and the teardown release them with free(); a
    // literal must never be put in their place.
    ctx->location = strdup("Mast 4");
    ctx->trap_community = strdup("traps");
    ctx->trap_manager = strdup("192.0.2.9");
    ctx->mac_text = strdup("00:15:6D:AA:BB:CC");
    ctx->device_name = strdup("north");
    ctx->mail_domain = strdup("example.net");
    ctx->smtp_host = strdup("mx.example.net");
    ctx->mail_from = strdup("radio@example.net");
    ctx->mail_to = strdup("ops@example.net");
    ctx->ifindex_ath0 = 5;
    ctx->ifindex_eth0 = 2;
    ctx->radio_mode = 3;
    fill_trap_oids(ctx.get());
    // Has to follow the device name and the MAC, which become part of the header text.
    build_mail_header(ctx.get());
    std::snprintf(ctx->mail_subject, sizeof ctx->mail_subject, "Alert from Mast 4");
  }
  void TearDown() override {
    free_settings(ctx.get());
    free(ctx->mac_text);
    ctx->mac_text = nullptr;
    ::unlink((root() / BIG_MAIL_FILE).c_str());
    Core::TearDown();
  }
  Calls traps() { return root().calls(SNMPTRAP_COMMAND); }
  Calls mails() { return root().calls(MAILSEND_COMMAND); }
  // One round's mail: its lines added, then the flush, t seconds on.
  void mail_round(const std::vector<trigger_record> &ts, int64_t t) {
    advance(t);
    ctx->mail_text.clear();
    for (const trigger_record &x : ts) add_mail_line(ctx.get(), &x);
    flush_mail(ctx.get());
  }
  // Returns the text passed with -M, or an empty string for a mail that was sent from a file with
  // -m.
  static std::string body_of(const std::vector<std::string> &call) {
    for (size_t i = 0; i + 1 < call.size(); ++i)
      if (call[i] == "-M") return call[i + 1];
    return "";
  }
};

// ---------------------------------------------------------------------------
// Traps

std::vector<std::string> head(const std::vector<std::string> &tail) {
  // These seven arguments come before every expected tail, so the trap OID is at index 7 of a call
  // without further options. The "--" ends the options, and the manager after it cannot be taken
  // for one.
  std::vector<std::string> v = {"snmptrap", "-c", "traps", "-v2c", "--", "192.0.2.9", ""};
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

// An empty tail means that the kind sends no trap at all.
struct TrapCase {
  const char *name;
  trigger_record t;
  std::vector<std::string> tail;  // trap OID and bindings
};
void PrintTo(const TrapCase &c, std::ostream *os) { *os << c.name; }
class Traps : public Notify, public ::testing::WithParamInterface<TrapCase> {};

TEST_P(Traps, EachKindsNotification) {
  // The counters differ on purpose from the triggers' value of 9: the rxdrop_pct and txretry cases
  // must send 17 and 61, the totals in the context, not the value that set off the alert.
  ctx->snap_rx_errors = 17;
  ctx->snap_tx_retry = 61;
  ctx->reboot_reason = 2;
  send_trap(ctx.get(), &GetParam().t);
  Calls c = traps();
  if (GetParam().tail.empty()) {
    EXPECT_TRUE(c.empty());
    return;
  }
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], head(GetParam().tail));
}

// Prefix of the device's own notifications and objects. The Ethernet cases do not use it, as they
// send the standard linkDown and linkUp.
const std::string E = ".1.3.6.1.4.1.48113";
// Ethernet cases carry eth0's index, 2, and radio cases ath0's, 5. Peer objects end in that index
// and the peer's position, so ".5.0" is ath0 with no peer named; their MAC is then the device's
// own, written without colons.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Traps,
    ::testing::Values(
        TrapCase{"etherstatus_down", trigger(KIND_ETHERSTATUS, 0),
                 {".1.3.6.1.6.3.1.1.5.3", ".1.3.6.1.2.1.2.2.1.1.2", "i", "2"}},
        TrapCase{"etherstatus_up", trigger(KIND_ETHERSTATUS, 1),
                 {".1.3.6.1.6.3.1.1.5.4", ".1.3.6.1.2.1.2.2.1.1.2", "i", "2"}},
        TrapCase{"rssi", trigger(KIND_RSSI, 12, 15),
                 {E + ".3.5.1.0.5", ".1.3.6.1.2.1.1.6.0", "s", "Mast 4", ".1.3.6.1.2.1.2.2.1.1.5", "i", "5",
                  E + ".3.6.1.3.1.1.3.5.0", "x", "00156DAABBCC", E + ".3.6.1.3.1.1.4.5.0", "u", "12"}},
        TrapCase{"noise", trigger(KIND_NOISE, -80),
                 {E + ".3.5.1.0.2", ".1.3.6.1.2.1.1.6.0", "s", "Mast 4", ".1.3.6.1.2.1.2.2.1.1.5", "i", "5",
                  E + ".3.5.1.2.1.1.15.5", "i", "-80"}},
        TrapCase{"rxdrop_pct", trigger(KIND_RXDROP_PCT, 9),
                 {E + ".3.6.1.0.4", ".1.3.6.1.2.1.1.6.0", "s", "Mast 4", ".1.3.6.1.2.1.2.2.1.1.5", "i", "5",
                  E + ".3.6.1.3.1.1.3.5.0", "x", "00156DAABBCC", E + ".3.6.1.3.1.1.18.5.0", "c", "17"}},
        TrapCase{"txretry", trigger(KIND_TXRETRY, 9),
                 {E + ".3.6.1.0.5", ".1.3.6.1.2.1.1.6.0", "s", "Mast 4", ".1.3.6.1.2.1.2.2.1.1.5", "i", "5",
                  E + ".3.6.1.3.1.1.3.5.0", "x", "00156DAABBCC", E + ".3.6.1.3.1.1.29.5.0", "c", "61"}},
        TrapCase{"reboot_by_administrator", trigger(KIND_REBOOT, 0),
                 {E + ".3.1.1.0.2", ".1.3.6.1.2.1.1.6.0", "s", "Mast 4"}},
        TrapCase{"freqchange", trigger(KIND_FREQCHANGE, 5745),
                 {E + ".3.5.1.0.1", ".1.3.6.1.2.1.1.6.0", "s", "Mast 4", ".1.3.6.1.2.1.2.2.1.1.5", "i", "5",
                  E + ".3.5.1.2.1.1.7.5", "i", "5745"}},
        TrapCase{"radiopeercount_sends_none", trigger(KIND_RADIOPEERCOUNT, 3), {}}),
    [](const ::testing::TestParamInfo<TrapCase> &info) { return std::string(info.param.name); });

TEST_F(Notify, TrapOptionsComeBeforeTheEndOfOptions) {
  ctx->trap_inform = 1;
  ctx->trap_timeout = 5;
  // Zero retries adds no -r, while inform adds -Ci and the timeout adds -t 5.
  ctx->trap_retries = 0;
  free(ctx->trap_manager);
  ctx->trap_manager = strdup("-Lf/etc/owned");
  trigger_record t = trigger(KIND_ETHERSTATUS, 1);
  send_trap(ctx.get(), &t);
  Calls c = traps();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0], (std::vector<std::string>{"snmptrap", "-c", "traps", "-v2c", "-Ci", "-t", "5", "--",
                                            "-Lf/etc/owned", "", ".1.3.6.1.6.3.1.1.5.4", ".1.3.6.1.2.1.2.2.1.1.2",
                                            "i", "2"}));
  ctx->trap_timeout = 12345;
  ctx->trap_retries = 7;
  ctx->trap_inform = 0;
  send_trap(ctx.get(), &t);
  c = traps();
  ASSERT_EQ(c.size(), 2u);
  // Skips the four fixed arguments at the front and compares up to the "--". With inform off, -t
  // moves up to index 4, and the timeout 12345 is passed on as its first three digits, 123.
  EXPECT_EQ(std::vector<std::string>(c[1].begin() + 4, c[1].begin() + 9),
            (std::vector<std::string>{"-t", "123", "-r", "7", "--"}));
}

TEST_F(Notify, AFailingSnmptrapIsLoggedAndTheTriggerStillCounts) {
  root().write("/var/record/snmptrap.rc", "3");
  ctx->trap_mask = 1;
  ctx->ways = {nullptr, send_trap, nullptr, nullptr};
  alert_record *a = add_alert(ctx.get(), KIND_ETHERSTATUS, OP_EQUALS, 0, SOURCE_TRAP);
  make_trigger(ctx.get(), a);
  std::string log = log_of([&] { dispatch_triggers(ctx.get()); });
  EXPECT_NE(log.find("failed, exit code [3]\n"), std::string::npos) << log;
  EXPECT_NE(log.find("snmptrap (pid="), std::string::npos);
  // A failed trap is not tried again: the trigger leaves the list just as after a success.
  EXPECT_TRUE(list_empty(&ctx->triggers));
}

TEST_F(Notify, AFrequencyChangeOfAStationWithoutPeerSendsNothing) {
  // SetUp's mode 3 does send this kind, as the freqchange case above shows. In mode 2 with no peer
  // known nothing is sent, yet the trigger is still used up.
  ctx->radio_mode = 2;
  ctx->trap_mask = 1;
  ctx->ways = {nullptr, send_trap, nullptr, nullptr};
  alert_record *a = add_alert(ctx.get(), KIND_FREQCHANGE, OP_CHANGED, 0, SOURCE_TRAP);
  make_trigger(ctx.get(), a);
  dispatch_triggers(ctx.get());
  EXPECT_TRUE(traps().empty());
  EXPECT_TRUE(list_empty(&ctx->triggers));
}

// The peer's position counts the MAC-named entries before it, in the
// directory's own order.
TEST_F(Notify, ThePeerPositionFollowsTheDirectoryOrder) {
  std::string dir = root() / "/tmp/remote/ath0";
  std::filesystem::remove_all(dir);
  // Positions start at 1, and a missing directory counts as one without entries.
  EXPECT_EQ(peer_position("00:15:6D:00:00:03"), 1);
  std::filesystem::create_directories(dir);
  for (const char *name : {"00:15:6D:00:00:01", "00:15:6D:00:00:02.info", "notamac", "00:15:6D:00:00:03",
                           "00:15:6D:00:00:04"})
    harness::write_file(dir + "/" + name, "");
  int expected = 1;
  // The order of readdir depends on the file system, so the expected position is worked out by
  // reading the same unchanged directory instead of being written down as a number.
  DIR *d = opendir(dir.c_str());
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "00:15:6D:00:00:03") break;
    // A MAC name has exactly 17 characters, which rules out the .info file, "notamac" and the two
    // dot entries.
    if (n.size() == 17 && n.find('.') == std::string::npos && n != "notamac") ++expected;
  }
  closedir(d);
  EXPECT_EQ(peer_position("00:15:6D:00:00:03"), expected);
  // Three of the five files have MAC names, so a peer that is not there gets 3 + 1 = 4.
  EXPECT_EQ(peer_position("00:15:6D:00:00:09"), 4);  // absent: all of them
  trigger_record t = trigger(KIND_RADIOSTATUS, 1, 0, "00:15:6D:00:00:03");
  send_trap(ctx.get(), &t);
  Calls c = traps();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0][7], E + ".3.5.1.0.3");
  // The tail starts at index 7; location and interface bindings take three arguments each after
  // the trap OID, which puts the peer's OID at 14, its type at 15 and its MAC at 16.
  EXPECT_EQ(c[0][14], E + ".3.6.1.3.1.1.3.5." + std::to_string(expected));
  EXPECT_EQ(c[0][16], "00156D000003");
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// E-mail

TEST_F(Notify, TheHeaderNamesTheDevice) {
  // The address is empty because SetUp leaves ip_text unset.
  EXPECT_STREQ(ctx->mail_header,
               "Device Information:\n-------------------\nDevice Name: \t<north>\nIP Address: \t<>\n"
               "MAC Address:\t<00:15:6D:AA:BB:CC>\n-------------------\n");
}

TEST_F(Notify, WithoutWaitEachRoundMailsItsOwnLines) {
  ctx->mail_wait = 0;
  mail_round({trigger(KIND_ETHERSTATUS, 0)}, 10);
  mail_round({trigger(KIND_RSSI, 12, 15)}, 10);
  // A round without lines sends nothing, so three rounds make two mails.
  mail_round({}, 10);
  Calls c = mails();
  ASSERT_EQ(c.size(), 2u);
  std::vector<std::string> expected_head = {"mailsend", "-d",  "example.net",       "-smtp", "mx.example.net",
                                            "-p",       "25",  "+bc",               "+cc",   "-f",
                                            "radio@example.net", "-to", "ops@example.net", "-sub", "Alert from Mast 4",
                                            "-M"};
  // The first 16 arguments end with -M, and the body follows at index 16.
  EXPECT_EQ(std::vector<std::string>(c[0].begin(), c[0].begin() + 16), expected_head);
  EXPECT_NE(body_of(c[0]).find("> Ethernet link down.\n"), std::string::npos);
  // A mail that goes out without waiting carries no device header; the header belongs to the
  // collected file.
  EXPECT_EQ(body_of(c[0]).find("Device Information"), std::string::npos);
  EXPECT_EQ(body_of(c[1]).find("Ethernet"), std::string::npos);
  EXPECT_NE(body_of(c[1]).find("> Current RSSI value 12 is below monitored threshold of 15.\n"), std::string::npos);
  EXPECT_FALSE(root().has(BIG_MAIL_FILE));
}

TEST_F(Notify, ALongWaitCollectsRoundsUnderOneHeader) {
  ctx->mail_wait = 300;
  mail_round({trigger(KIND_NOISE, -80, -90)}, 10);  // the first mail goes at once
  ASSERT_EQ(mails().size(), 1u);
  // The clock starts at 1000, so the first mail leaves at 1010. The rounds at 1110 and 1130 are
  // only 100 and 120 s later, and their lines wait in the file.
  mail_round({trigger(KIND_RSSI, 12, 15)}, 100);
  mail_round({trigger(KIND_RSSI, 11, 15)}, 20);
  EXPECT_EQ(mails().size(), 1u);
  std::string file = root().read(BIG_MAIL_FILE);
  EXPECT_EQ(count(file, "Device Information:"), 1u);
  EXPECT_EQ(count(file, "Current RSSI value"), 2u);
  struct stat st;
  ASSERT_EQ(::lstat((root() / BIG_MAIL_FILE).c_str(), &st), 0);
  // The waiting mail names the device and its peers, so only the file's owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // At 1320 the last mail is 310 s old, over the wait of 300, so the file is sent although this
  // round adds no line of its own.
  mail_round({}, 190);  // more than 300 s after the first mail
  Calls c = mails();
  ASSERT_EQ(c.size(), 2u);
  // The collected file goes as -m with its path, in the place where -M and the text would stand.
  // The path is the one inside the staged root, without the root's own prefix.
  EXPECT_EQ(c[1][15], "-m");
  EXPECT_EQ(c[1][16], "/tmp/.klaxd_big_mail,text/plain,i");
  EXPECT_FALSE(root().has(BIG_MAIL_FILE));
}

// A wait equal to the interval holds a round back; its lines go out with the
// next mail instead of being lost.
TEST_F(Notify, AWaitEqualToTheIntervalLosesNoLine) {
  ctx->mail_wait = 10;
  ctx->interval = 10;
  mail_round({trigger(KIND_NOISE, -81, -90)}, 10);
  mail_round({trigger(KIND_NOISE, -82, -90)}, 10);
  mail_round({trigger(KIND_NOISE, -83, -90)}, 10);
  mail_round({}, 10);
  // Which round goes out with which mail is left open; the bodies are joined and each value must
  // be there, with three lines in all, so none is lost or sent twice. Only text passed with -M is
  // counted.
  std::string all;
  for (const auto &call : mails()) all += body_of(call);
  for (const char *v : {"-81", "-82", "-83"}) EXPECT_NE(all.find(std::string("value ") + v), std::string::npos) << v;
  EXPECT_EQ(count(all, "Radio noise value"), 3u);
}

// More lines than one round's text of 4096 bytes held: every one whole.
TEST_F(Notify, EightyPeerLinesArriveWhole) {
  ctx->mail_wait = 0;
  std::vector<trigger_record> ts;
  for (int i = 0; i < 80; ++i) {
    char mac[20];
    std::snprintf(mac, sizeof mac, "00:15:6D:00:01:%02X", i);
    // Odd numbers are connected peers and even ones disconnected. The last, 79, is 4F in
    // hexadecimal and odd, which is the line looked for at the end.
    ts.push_back(trigger(KIND_RADIOSTATUS, i % 2, 0, mac));
  }
  mail_round(ts, 10);
  Calls c = mails();
  ASSERT_EQ(c.size(), 1u);
  std::string body = body_of(c[0]);
  // Proves that the text really passed 4096 bytes; a shorter one would make the counts below say
  // nothing about that limit.
  EXPECT_GT(body.size(), 4096u);
  EXPECT_EQ(count(body, "> Peer 00:15:6D:00:01:"), 80u);
  EXPECT_NE(body.find("Peer 00:15:6D:00:01:4F connected.\n"), std::string::npos);
}

TEST_F(Notify, AFailedMailIsSentWithTheNext) {
  ctx->mail_wait = 0;
  root().write("/var/record/mailsend.rc", "1");
  std::string log;
  log = log_of([&] { mail_round({trigger(KIND_ETHERSTATUS, 0)}, 10); });
  EXPECT_NE(log.find("mailsend (pid = "), std::string::npos);
  EXPECT_NE(log.find("failed, exit code [1]\n"), std::string::npos);
  // The lines of the failed mail are kept in the file, which is what lets the next round send
  // them.
  EXPECT_TRUE(root().has(BIG_MAIL_FILE));
  ::unlink((root() / "/var/record/mailsend.rc").c_str());
  mail_round({trigger(KIND_ETHERSTATUS, 1)}, 10);
  Calls c = mails();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NE(body_of(c[1]).find("Ethernet link down."), std::string::npos);
  EXPECT_NE(body_of(c[1]).find("Ethernet link up."), std::string::npos);
  EXPECT_FALSE(root().has(BIG_MAIL_FILE));
}

TEST_F(Notify, ALinkAtTheMailFileIsNotFollowed) {
  std::string target = root() / "/etc/persistent/target";
  harness::write_file(target, "keep\n");
  // Had the file been opened through the link, the target's "keep" would have been changed.
  ASSERT_EQ(::symlink(target.c_str(), (root() / BIG_MAIL_FILE).c_str()), 0);
  ctx->mail_wait = 0;
  std::string log = log_of([&] { mail_round({trigger(KIND_ETHERSTATUS, 0)}, 10); });
  EXPECT_EQ(harness::read_file(target), "keep\n");
  EXPECT_NE(log.find("Cannot open '/tmp/.klaxd_big_mail'"), std::string::npos) << log;
  // Lines pass through the file even with no wait, so when it cannot be opened this round's mail
  // is not sent either.
  EXPECT_TRUE(mails().empty());
  ::unlink((root() / BIG_MAIL_FILE).c_str());
  ::unlink(target.c_str());
}

TEST_F(Notify, ARebootLineSetsTheSubjectOfItsRound) {
  ctx->mail_wait = 0;
  ctx->reboot_reason = 2;
  mail_round({trigger(KIND_REBOOT, 0)}, 10);
  Calls c = mails();
  ASSERT_EQ(c.size(), 1u);
  // Index 14 is the argument after -sub. Adding the reboot line replaced the subject from SetUp,
  // and reason 2 chose the administrator's wording for subject and line alike.
  EXPECT_EQ(c[0][14], "Device rebooted by administrator [Mast 4]");
  EXPECT_NE(body_of(c[0]).find("> Device rebooted by administrator.\n"), std::string::npos);
}

// A null line means that the kind adds nothing to the mail.
struct LineCase {
  const char *name;
  trigger_record t;
  const char *line;  // after "<time> "
};
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }
class Lines : public Notify, public ::testing::WithParamInterface<LineCase> {};

TEST_P(Lines, EachKindsLine) {
  // Reason 1 gives the "unexpectedly" wording in the reboot case; the other kinds do not depend on
  // it.
  ctx->reboot_reason = 1;
  add_mail_line(ctx.get(), &GetParam().t);
  if (GetParam().line == nullptr) {
    EXPECT_EQ(ctx->mail_text, "");
    return;
  }
  // The time between the angle brackets changes from run to run, so only the text after the first
  // "> " is compared, to the very end, which also shows that just one line was added.
  size_t gt = ctx->mail_text.find("> ");
  ASSERT_NE(gt, std::string::npos);
  EXPECT_EQ(ctx->mail_text[0], '<');
  EXPECT_EQ(ctx->mail_text.substr(gt + 2), GetParam().line);
}

// The plain and the _pct kinds share most of their wording, but only the latter put a percent sign
// after both the value and the threshold, so a mix-up of the two shows here.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Lines,
    ::testing::Values(
        LineCase{"peer_left", trigger(KIND_RADIOSTATUS, 0, 0, "00:15:6D:00:00:01"),
                 "Peer 00:15:6D:00:00:01 disconnected.\n"},
        LineCase{"rxdrop", trigger(KIND_RXDROP, 40, 30),
                 "40 dropped received packets per second rate exceeds monitored threshold of 30.\n"},
        LineCase{"txretry", trigger(KIND_TXRETRY, 40, 30),
                 "40 transmission retries per second rate exceeds monitored threshold of 30.\n"},
        LineCase{"rxdrop_pct", trigger(KIND_RXDROP_PCT, 7, 5),
                 "7% of dropped received packets per second rate exceeds monitored threshold of 5%.\n"},
        LineCase{"txretry_pct", trigger(KIND_TXRETRY_PCT, 7, 5),
                 "7% of transmission retries per second rate exceeds monitored threshold of 5%.\n"},
        LineCase{"reboot_unexpected", trigger(KIND_REBOOT, 0), "Device rebooted unexpectedly.\n"},
        LineCase{"freqchange", trigger(KIND_FREQCHANGE, 5745), "Radio frequency changed to 5745 MHz\n"},
        LineCase{"peer_count_has_none", trigger(KIND_RADIOPEERCOUNT, 3), nullptr}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

}  // namespace
