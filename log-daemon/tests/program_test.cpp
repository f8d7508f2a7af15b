// The built quilld on staged roots, driven through Debian's logger, the
// staged kernel log and the tolvd stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "log_device.h"

using quilld_test::Background;
using quilld_test::contains;
using quilld_test::count_of;
using quilld_test::eventually;
using quilld_test::LogDevice;
using quilld_test::ScratchDir;
using quilld_test::slurp;
using quilld_test::wait_exit;

namespace {

// What this machine's own /dev/log is: absent, or its inode and times.
std::string machine_dev_log() {
  // The text changes when the socket is replaced or its mode is touched, so comparing it before
  // and after shows whether a staged daemon reached out of its root.
  struct stat st;
  if (::lstat("/dev/log", &st) != 0) return "absent";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_mode);
}

bool has_file(const std::string &p) {
  struct stat st;
  // lstat reports a link itself, so a dangling one counts as present.
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(QuilldLifecycle, QuitSignalsIgnoredUntilTheConfigurationChanges) {
  const std::string before = machine_dev_log();
  LogDevice d;
  d.conf("file.msg.level = info\n");
  // Each -d raises the debug level by one, which gives the 3 in the first message checked.
  auto q = d.start({"-v", "-d", "-d", "-d"});
  ASSERT_TRUE(d.ready()) << q->err();
  EXPECT_TRUE(contains(q->err(), "main - Debug level: 3\n")) << q->err();
  EXPECT_TRUE(contains(q->err(), "main - Will load configuration file: '" + d.host("/etc/quilld.conf") + "'\n"));
  EXPECT_TRUE(contains(q->err(), "Configuration:\n------------------\nKey: 'file.msg.level'; Value: 'info'\n"
                                 "------------------\n"))
      << q->err();
  struct stat st;
  ASSERT_EQ(::stat(d.host("/dev/log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Every local user must be able to write to the socket.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(d.root.read("/var/run/quilld.pid"), std::to_string(q->pid()));

  q->signal(SIGTERM);
  // Without -n a SIGTERM is only logged. Waiting for that line makes sure that the signal has been
  // handled before the daemon is found still running.
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "received signal 15, ignoring..."); })) << d.syslog();
  EXPECT_TRUE(q->running());
  // Shows that the loop still serves its socket after the signal, not merely that the process
  // exists.
  d.log("user.info", "still here");
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "root: still here"); }));

  d.touch_conf();
  int status = -1;
  ASSERT_TRUE(wait_exit(*q, 15000, &status));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(contains(d.syslog(), "- quilld has quit.")) << d.syslog();
  EXPECT_TRUE(contains(q->err(), "[main] Caught signal 15; ignoring...")) << q->err();
  EXPECT_TRUE(contains(q->err(), "[main] Configuration file has been modified. Quitting...")) << q->err();
  // The socket is removed on the way out, while the pid file stays behind.
  EXPECT_FALSE(has_file(d.host("/dev/log")));
  EXPECT_TRUE(has_file(d.host("/var/run/quilld.pid")));
  EXPECT_EQ(machine_dev_log(), before);
}

TEST(QuilldLifecycle, SigtermEndsTheDaemonUnderNoIgnore) {
  LogDevice d;
  auto q = d.start({"-n", "-v"});
  ASSERT_TRUE(d.ready()) << q->err();
  q->signal(SIGALRM);  // the MARK timer's signal, early
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "- --- MARK ---\n"); })) << d.syslog();
  d.touch_conf();  // not watched under -n
  d.log("user.err", "after the change");
  // This line is sent after the configuration changed, so its arrival shows that the daemon went
  // on working past the change.
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "after the change"); }));
  q->signal(SIGTERM);
  int status = -1;
  ASSERT_TRUE(wait_exit(*q, 15000, &status));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(contains(q->err(), "[main] Caught signal 15; Quit now: 1")) << q->err();
  // The closing line is written on a quit by signal too, just as after a changed configuration.
  EXPECT_TRUE(contains(d.syslog(), "- quilld has quit."));
  EXPECT_FALSE(has_file(d.host("/dev/log")));
}

TEST(QuilldOptions, VersionAndUsage) {
  LogDevice d;
  harness::RunOptions o;
  o.root = &d.root;
  std::string q = harness::built("quilld");
  harness::RunResult v = harness::run({q, "--version"}, o);
  EXPECT_TRUE(v.exited && v.status == 0);
  // rfind with position 0 can match only at the start, so this is a prefix check; the build date
  // after it varies. Both texts go to stderr, although the exit status is 0.
  EXPECT_EQ(v.err.rfind("quilld v0.01 built on ", 0), 0u) << v.err;
  EXPECT_TRUE(contains(v.err, ", using cc ")) << v.err;
  harness::RunResult h = harness::run({q, "-h"}, o);
  EXPECT_TRUE(h.exited && h.status == 0);
  // Compared as a whole, so any change to an option's help text has to be made here as well. The
  // program is named by the path it was started with.
  EXPECT_EQ(h.err, "Usage: " + q +
                       " [options]\nOptions:\n  --config=<file>, -c <file>\t load configuration from given file\n"
                       "  -n\t\t\t\t do not ignore quit signals\n"
                       "  -b\t\t\t\t backup messages on filesystem until the configuration change\n"
                       "  --verbose, -v\t\t\t enable error and diagnostics printing to stderr\n"
                       "  --version \t\t\t display program version and quit\n"
                       "  --help, -h\t\t\t print usage instructions and quit\n");
}

// ---------------------------------------------------------------- start-up failures

struct StartCase {
  const char *name;
  std::vector<std::string> remove;  // fixed paths removed before the start
  // Also selects the branch of the test: from 0 upwards the daemon must end with this status,
  // otherwise it must come up and take a message.
  int status;                       // -1: keeps running
  std::vector<std::string> messages;
  const char *socket;  // where the local socket is bound while it runs
};
void PrintTo(const StartCase &c, std::ostream *os) { *os << c.name; }
class QuilldStartUp : public ::testing::TestWithParam<StartCase> {};

TEST_P(QuilldStartUp, InputsBoundOrTheDaemonEnds) {
  const StartCase &c = GetParam();
  LogDevice d;
  // remove_all takes a directory such as /dev with its contents as well as a single file.
  for (const auto &f : c.remove) std::filesystem::remove_all(d.host(f));
  auto q = d.start({"-v", "-n"});
  if (c.status >= 0) {
    int status = -1;
    ASSERT_TRUE(wait_exit(*q, 15000, &status));
    EXPECT_EQ(status, c.status);
    for (const auto &m : c.messages) EXPECT_TRUE(contains(q->err(), m)) << q->err();
    // Matters most for no_kernel_log: /dev is still in place there, so a socket could have been
    // left behind.
    EXPECT_FALSE(has_file(d.host("/dev/log")));
    return;
  }
  ASSERT_TRUE(d.ready()) << q->err();
  struct stat st;
  ASSERT_EQ(::stat(d.host(c.socket).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // LogDevice::log is tied to /dev/log, so logger is called directly with the socket of this case.
  harness::RunResult r =
      harness::run({"/usr/bin/logger", "-u", d.host(c.socket), "-p", "user.err", "--", "via fallback"});
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_TRUE(eventually([&] { return contains(d.syslog(), "via fallback"); }));
}

// Without /dev the socket moves to /var/run/log. With both directories gone the error names that
// second path, the last one tried. A kernel log that cannot be opened ends the daemon too, even
// though the local socket would work.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuilldStartUp,
    ::testing::Values(
        StartCase{"dev_log_falls_back", {"/dev"}, -1, {}, "/var/run/log"},
        StartCase{"no_socket_path",
                  {"/dev", "/var/run"},
                  255,
                  {"[unix_input] Failed binding to '/var/run/log' on socket (-1): No such file or directory\n",
                   "[main] Could not initialize unix input driver! Quitting.\n"},
                  ""},
        StartCase{"no_kernel_log",
                  {"/proc/kmsg"},
                  255,
                  {"[kmsg_input] Could not open /proc/kmsg : No such file or directory\n",
                   "[main] Could not initialize kmsg input driver! Quitting.\n"},
                  ""}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- severities

struct LevelCase {
  const char *name;
  const char *conf;
  // Severities count downwards in urgency: 0 is an emergency, 7 is debug. A level of 3 lets 0 to 3
  // through.
  int file_level;  // highest severity in the file
  int tolv_level;  // highest severity sent to tolvd (-1: none)
};
void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }
class QuilldLevels : public ::testing::TestWithParam<LevelCase> {};

// The index is the severity, which the loops below rely on.
const char *k_priorities[] = {"user.emerg", "user.alert", "user.crit", "user.err",
                              "user.warning", "user.notice", "user.info", "user.debug"};

TEST_P(QuilldLevels, FileAndAlarmThresholds) {
  const LevelCase &c = GetParam();
  LogDevice d;
  d.conf(c.conf);
  auto t = d.start_tolvd();
  auto q = d.start({"-n"});
  // Waits for the pid file and not for the started line, since a file level as low as 0 may keep
  // that line out of the log.
  ASSERT_TRUE(d.bound(*q)) << q->err();
  for (int s = 0; s < 8; ++s) d.log(k_priorities[s], "sev" + std::to_string(s) + " %s%n");
  // The emergency line ends the round: the file output runs after the alarm one.
  d.log("user.emerg", "last");
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "root: last"); })) << d.syslog();
  // With alarms off nothing will ever arrive, so there is nothing to wait for.
  if (c.tolv_level >= 0) {
    ASSERT_TRUE(eventually([&] { return contains(d.alarms(), "root: last"); })) << d.alarms();
  }
  std::string log = d.syslog(), alarms = d.alarms();
  for (int s = 0; s < 8; ++s) {
    std::string line = "root: sev" + std::to_string(s) + " %s%n\n";
    // Compares both ways: a line up to the level must be there, a line above it must not. An alarm
    // level of -1 makes the second comparison expect none at all.
    EXPECT_EQ(contains(log, line), s <= c.file_level) << "severity " << s << "\n" << log;
    EXPECT_EQ(contains(alarms, line), s <= c.tolv_level) << "severity " << s << "\n" << alarms;
  }
}

// The file level uses the low three bits of a number: 9 becomes 1, and 16, the value of "none",
// becomes 0. The alarm level instead falls back to its default 2 for both. Unknown names leave the
// defaults 5 and 2, the last of several equal keys counts, and the alarm keys are matched in any
// case.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuilldLevels,
    ::testing::Values(LevelCase{"defaults", "", 5, 2},
                      LevelCase{"debug_names", "file.msg.level=debug\ntolv.alarm.level=debug\n", 7, 7},
                      LevelCase{"none_is_emergencies_only", "file.msg.level=none\ntolv.alarm.level=none\n", 0, 2},
                      LevelCase{"numbers", "file.msg.level=3\ntolv.alarm.level=4\n", 3, 4},
                      LevelCase{"number_low_bits_and_too_high", "file.msg.level=9\ntolv.alarm.level=9\n", 1, 2},
                      LevelCase{"unknown_names", "file.msg.level=loud\ntolv.alarm.level=loud\n", 5, 2},
                      LevelCase{"later_line_wins", "file.msg.level=7\nfile.msg.level=4\n", 4, 2},
                      LevelCase{"alarms_off_any_case", "TOLV.ALARM.ENABLED=NO\ntolv.alarm.level=7\n", 5, -1},
                      LevelCase{"alarm_keys_any_case", "Tolv.Alarm.Level=info\n", 5, 6}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QuilldAlarms, LongTextCappedAndTolvdAbsentThenBack) {
  LogDevice d;
  auto q = d.start({"-n"});
  ASSERT_TRUE(d.ready()) << q->err();
  // Severity 2 is just within the default alarm level, so an alarm is due although nobody listens.
  d.log("user.crit", "while absent");
  // Waiting here keeps the order strict: the first message is done with before tolvd starts, so it
  // cannot turn up there by chance.
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "while absent"); }));
  auto t = d.start_tolvd();
  // logger cuts messages at 1 KiB unless --size raises the limit.
  d.log("user.crit", std::string(2000, 'z'), {"--size", "4000"});
  d.log("user.crit", "back again");
  ASSERT_TRUE(eventually([&] { return contains(d.alarms(), "back again"); })) << d.alarms();
  std::string a = d.alarms();
  // A failed alarm is dropped and not sent later.
  EXPECT_FALSE(contains(a, "while absent"));
  // A datagram of 2000 bytes arrives as its first 1600; the alarm carries at
  // most 1592 bytes of its text.
  EXPECT_TRUE(contains(a, " 1592 1600\n")) << a.substr(0, 200);
  EXPECT_EQ(count_of(a, "root: back again\n"), 1u);
  // The file keeps the cut datagram's text: 1600 bytes less the "<10>" prefix.
  std::string log = d.syslog();
  size_t z = log.find("root: zzz");
  ASSERT_NE(z, std::string::npos);
  // If the line is the first in the file, rfind gives npos, and adding 1 wraps it to 0, the right
  // start.
  size_t start = log.rfind('\n', z) + 1;
  EXPECT_EQ(log.find('\n', z) - start, 1596u);
}

// ---------------------------------------------------------------- kernel log

TEST(QuilldKernelLog, LinesFromTheFifoShareTheirTimePrefix) {
  LogDevice d;
  auto q = d.start({"-n"});
  ASSERT_TRUE(d.ready()) << q->err();
  // Opened without blocking, a FIFO that nobody reads fails at once instead of hanging the test.
  // The daemon is ready by now, so it has its end open.
  int fd = ::open(d.host("/proc/kmsg").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::string lines = "<6>info not stored\n<3>first kernel %s%n\n<5>second\nthird unprefixed\n<4>abc";
  // A write this short goes into a pipe in one piece, so the daemon can get all five lines in a
  // single read, and they share one stamp.
  ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fd);  // the daemon's own writer keeps the FIFO from ending
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "[kernel] abc\n"); })) << d.syslog();
  d.log("user.err", "after the kernel");
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "after the kernel"); }));
  std::string log = d.syslog();
  // Severity 6 is above the default file level 5. The line came first in the write, so it would be
  // in the file by now.
  EXPECT_FALSE(contains(log, "info not stored"));
  size_t first = log.find(" [kernel] first kernel %s%n\n");
  ASSERT_NE(first, std::string::npos) << log;
  // Guards the subtraction below, which would wrap for a smaller position.
  ASSERT_GE(first, 15u);
  // The stamp is the 15 bytes in front of " [kernel] "; finding it before the other lines shows
  // that it was made once for the read.
  std::string stamp = log.substr(first - 15, 15);
  for (const char *rest : {" [kernel] second\n", " [kernel] third unprefixed\n", " [kernel] abc\n"})
    EXPECT_TRUE(contains(log, stamp + rest)) << rest << "\n" << log;
}

TEST(QuilldKernelLog, FullReadEndingInDigitsAndAFileThatEnds) {
  LogDevice d;
  std::string data;
  while (data.size() < 16384 - 40) data += "<6>filler\n";
  // The 10-byte filler lines stop at 16350, these 17 bytes bring it to 16367, and 17 nines fill
  // the read to exactly 16384 bytes.
  data += "<3>kept before\n<1";
  data.resize(16384, '9');
  // The FIFO has to go first: writing to it would not create a file with an end, and opening it
  // without a reader would block.
  std::filesystem::remove(d.host("/proc/kmsg"));
  d.root.write("/proc/kmsg", data);
  auto q = d.start({"-n"});
  ASSERT_TRUE(d.ready()) << q->err();
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "[kernel] kept before\n"); })) << d.syslog();
  // The source ended: the loop goes on with the local socket alone.
  d.log("user.err", "still running");
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "still running"); }));
  EXPECT_TRUE(q->running());
}

// ---------------------------------------------------------------- backup mode

TEST(QuilldBackupMode, KeptDuringEarlyBootThenReplayedOnce) {
  LogDevice d;
  {
    // Without a configuration file -b stores messages for later; with one, as in the second start
    // below, it replays them.
    auto q = d.start({"-b", "-v"});  // no configuration yet
    ASSERT_TRUE(d.ready()) << q->err();
    EXPECT_TRUE(contains(q->err(), "[main] Registering backup output driver\n"));
    d.log("user.err", "early err");
    d.log("user.info", "early info");
    // info is above the default file level, so this waits on the backup file, which takes messages
    // of that severity too.
    ASSERT_TRUE(eventually([&] { return contains(d.root.read("/tmp/syslog.backup"), "early info"); }));
    std::string backup = d.root.read("/tmp/syslog.backup");
    // Messages are stored with their raw prefix, 11 for err and 14 for info, which is how the
    // replay gets their severity back.
    EXPECT_TRUE(contains(backup, "<11>")) << backup;
    EXPECT_TRUE(contains(backup, "<14>")) << backup;
    d.conf("file.msg.level=7\n");  // the configuration appears: the daemon ends
    int status = -1;
    ASSERT_TRUE(wait_exit(*q, 15000, &status));
    EXPECT_EQ(status, 0);
  }
  std::string before = d.syslog();
  EXPECT_FALSE(contains(before, "early info"));  // info was above the default level
  // With the old log gone, the early lines found below can only come from the replay.
  std::filesystem::remove(d.host("/tmp/syslog"));
  auto q = d.start({"-b", "-v", "-n"});
  ASSERT_TRUE(d.ready()) << q->err();
  // The backup file disappears once it has been replayed, so a further start would not replay it
  // again.
  ASSERT_TRUE(eventually([&] { return !has_file(d.host("/tmp/syslog.backup")); })) << q->err();
  std::string log = d.syslog();
  EXPECT_TRUE(contains(log, "root: early err\n")) << log;
  // Level 7 now applies to the replayed lines, so the info line reaches the file after all.
  EXPECT_TRUE(contains(log, "root: early info\n")) << log;
  EXPECT_TRUE(contains(log, "- quilld started.")) << log;
  EXPECT_TRUE(contains(q->err(), "--- Replaying backed up syslog messages ---")) << q->err();
}

TEST(QuilldBackupMode, NothingToReplayRejectsTheReplay) {
  LogDevice d;
  d.conf("file.msg.level=7\n");
  auto q = d.start({"-b", "-v", "-n"});
  ASSERT_TRUE(d.ready()) << q->err();
  // A missing backup file only turns this one input away; the daemon comes up and serves the
  // others.
  EXPECT_TRUE(contains(q->err(), "no data found in '/tmp/syslog.backup', nothing to do")) << q->err();
  EXPECT_TRUE(contains(q->err(), "Input driver 'backup_input' has been rejected")) << q->err();
  d.log("user.debug", "runs on");
  EXPECT_TRUE(eventually([&] { return contains(d.syslog(), "runs on"); }));
}

// ---------------------------------------------------------------- planted links

struct LinkCase {
  const char *name;
  const char *link;                 // fixed path of the planted link
  std::vector<std::string> args;    // daemon options
  // With -b this also picks the mode: null leads to the append, a file to the replay.
  const char *conf;                 // null: no configuration file
};
void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.name; }
class QuilldPlantedLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(QuilldPlantedLink, LeavesItsTargetUnchanged) {
  const LinkCase &c = GetParam();
  // The target lies outside the staged root, so a write through the link would leave the device.
  ScratchDir outside;
  std::string target = outside.path() + "/passwd";
  const std::string secret = "root:x:0:0:root:/root:/bin/sh\n";
  harness::write_file(target, secret);
  LogDevice d;
  if (c.conf != nullptr) d.conf(c.conf);
  ASSERT_EQ(::symlink(target.c_str(), d.host(c.link).c_str()), 0);
  auto q = d.start(c.args);
  ASSERT_TRUE(d.ready()) << q->err();
  // Gives the daemon something to write after start-up, so the outputs in use have had their
  // chance to follow the link.
  d.log("user.err", "planted line");
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "planted line"); }));
  EXPECT_EQ(slurp(target), secret);
  struct stat st;
  // Only the log file must exist again under its path. A backup link may be gone by now, and that
  // is fine as long as the target is unchanged.
  if (::lstat(d.host(c.link).c_str(), &st) == 0 && std::string(c.link) == "/tmp/syslog") {
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
}

// The small rotation size makes the log outgrow its limit within a few lines, which brings the
// cutting code to the planted path as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuilldPlantedLink,
    ::testing::Values(LinkCase{"log_file", "/tmp/syslog", {"-n"}, nullptr},
                      LinkCase{"log_file_rotated", "/tmp/syslog", {"-n"}, "rotate.at_size=200\n"},
                      LinkCase{"backup_append", "/tmp/syslog.backup", {"-n", "-b"}, nullptr},
                      LinkCase{"backup_replay", "/tmp/syslog.backup", {"-n", "-b"}, "file.msg.level=7\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- rotation and file mode

TEST(QuilldRotation, CutToHalfAtALineStart) {
  LogDevice d;
  // A hundred lines with 40 r's each, a stamp and a number come to well over 4096 bytes, so at
  // least one cut must happen. Level 7 lets the info lines in.
  d.conf("rotate.at_size=4096\nfile.msg.level=7\n");
  auto q = d.start({"-n"});
  ASSERT_TRUE(d.ready()) << q->err();
  // Lines shorter than the 80-byte window: every cut finds a line start.
  for (int i = 0; i < 100; ++i) d.log("user.info", "line " + std::to_string(i) + " " + std::string(40, 'r'));
  d.log("user.info", "final");
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "final"); }));
  std::string log = d.syslog();
  // The limit holds after the last line too, not just right after a cut.
  EXPECT_LE(log.size(), 4096u);
  EXPECT_FALSE(contains(log, "line 0 "));
  // Every kept line is whole: it begins with the time stamp's month.
  EXPECT_EQ(log.substr(0, 3), log.substr(log.rfind('\n', log.size() - 2) + 1, 3)) << log;
  EXPECT_TRUE(contains(log, " root: line 99 " + std::string(40, 'r') + "\n"));
}

TEST(QuilldRotation, NegativeSizeIsIgnoredWithADiagnostic) {
  LogDevice d;
  d.conf("rotate.at_size=-100\n");
  auto q = d.start({"-n", "-v"});
  ASSERT_TRUE(d.ready()) << q->err();
  for (int i = 0; i < 20; ++i) d.log("user.err", "negative " + std::to_string(i));
  // The lines are in order, so the last one stands for all 20 having been written.
  ASSERT_TRUE(eventually([&] { return contains(d.syslog(), "negative 19"); }));
  std::string log = d.syslog();
  // None may be missing: the default size of 102400 is far above what 20 short lines need.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(contains(log, "negative " + std::to_string(i) + "\n")) << i;
  EXPECT_TRUE(contains(q->err(), "[rotate_output] Ignoring negative rotate.at_size '-100'; keeping 102400"))
      << q->err();
}

TEST(QuilldRotation, OffOrZeroRejectsTheDriver) {
  // Switching rotation off and a size of zero must end the same way, each on a fresh device. Zero
  // is not treated like a negative size, which keeps the default.
  for (const char *conf : {"rotate=false\n", "rotate.at_size=0\n"}) {
    LogDevice d;
    d.conf(conf);
    auto q = d.start({"-n", "-v"});
    ASSERT_TRUE(d.ready()) << q->err();
    EXPECT_TRUE(contains(q->err(), "Output driver 'rotate_output' has been rejected")) << conf << q->err();
  }
}

struct UmaskCase {
  // Kept as text, because the leading zero decides how it is read.
  const char *value;
  unsigned mode;
};
class QuilldFileMode : public ::testing::TestWithParam<UmaskCase> {};

TEST_P(QuilldFileMode, UmaskReadWithBaseZero) {
  LogDevice d;
  d.conf(std::string("file = /var/log/messages\nfile.umask = ") + GetParam().value + "\n");
  auto q = d.start({"-n"});
  ASSERT_TRUE(d.ready("/var/log/messages")) << q->err();
  struct stat st;
  ASSERT_EQ(::stat(d.host("/var/log/messages").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, GetParam().mode);
  // The configured path replaces the default one; the log is not written to both.
  EXPECT_FALSE(has_file(d.host("/tmp/syslog")));
}

// "0111" is octal and takes away only execute bits, which leaves 0666. "111" is decimal, that is
// 0157 in octal, and 0666 without those bits is 0620.
INSTANTIATE_TEST_SUITE_P(Cases, QuilldFileMode, ::testing::Values(UmaskCase{"0111", 0666}, UmaskCase{"111", 0620}),
                         [](const auto &info) { return std::string("umask_") + info.param.value; });

}  // namespace

namespace {

struct ForwardCase {
  const char *name;
  std::string conf;
  // Whether forwarding must stay active with this configuration.
  bool registered;
};
void PrintTo(const ForwardCase &c, std::ostream *os) { *os << c.name; }
class QuilldForwardKeys : public ::testing::TestWithParam<ForwardCase> {};

TEST_P(QuilldForwardKeys, MainHostDecidesTheDriver) {
  const ForwardCase &c = GetParam();
  LogDevice d;
  d.conf(c.conf);
  auto q = d.start({"-n", "-v"});
  ASSERT_TRUE(d.ready()) << q->err();
  // The two must differ: a driver that should be registered must not be reported as rejected, and
  // the other way round.
  EXPECT_NE(contains(q->err(), "Output driver 'fwd_output' has been rejected"), c.registered) << q->err();
}

// Forwarding needs "yes" or "true" and a main host given as a numeric address; "on", a host name
// or a further host alone does not do. An address that is too long is ignored without clearing the
// valid one before it, so it rejects the driver only when it stands alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuilldForwardKeys,
    ::testing::Values(ForwardCase{"off_by_default", "fwd.host.addr=127.0.0.1\n", false},
                      ForwardCase{"further_host_alone", "fwd=yes\nfwd.backup.1.host.addr=127.0.0.1\n", false},
                      ForwardCase{"host_name_ignored", "fwd=yes\nfwd.host.addr=localhost\n", false},
                      ForwardCase{"overlong_address_ignored",
                                  "fwd=yes\nfwd.host.addr=127.0.0.1\nfwd.host.addr=::ffff:" +
                                      std::string(200, '1') + "\n", true},
                      ForwardCase{"overlong_address_alone", "fwd=yes\nfwd.host.addr=::ffff:" + std::string(200, '1') + "\n", false},
                      ForwardCase{"other_word_changes_nothing", "fwd=on\nfwd.host.addr=127.0.0.1\n", false},
                      ForwardCase{"true_and_ipv6", "fwd=true\nfwd.host.addr=::1\n", true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
