// The daemon helpers: what each handler records and sets, the lines logged
// from the main flow, the sigaction they install, and the pid file.
#include "daemon.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "harness/harness.h"

HARNESS_PROCESS_ROOT();

namespace {

// The callback type has no argument for user data, so collect needs a variable at file scope to
// reach.
std::vector<std::pair<int, std::string>> lines;
void collect(int level, const char *line) { lines.emplace_back(level, line); }

// Returns what has been recorded since the last call and consumes it, so a second call right after
// gives an empty list. The fixtures also use it to throw away leftovers from earlier tests.
std::vector<std::pair<int, std::string>> drain() {
  lines.clear();
  log_pending_signals_to(collect);
  return lines;
}

struct HandlerCase {
  const char *name;
  int signo;
  void (*handler)(int);
  bool quits;
  bool user_line;  // "Got '%s' signal.\n" rather than "got '%s'\n"
};

// googletest picks this up to print a parameter; without it a failure would show the raw bytes of
// the struct.
void PrintTo(const HandlerCase &c, std::ostream *os) { *os << c.name; }

std::string expected_line(const HandlerCase &c) {
  // strsignal may reuse its buffer on a later call, so the text is copied into a string at once.
  std::string desc = strsignal(c.signo);
  return c.user_line ? "Got '" + desc + "' signal.\n" : "got '" + desc + "'\n";
}

class SignalHandlers : public ::testing::TestWithParam<HandlerCase> {
 protected:
  // Pending signals, the quit flag and the log level live for the whole process, so each case has
  // to start from a known state; a leftover signal would break the count of one line.
  void SetUp() override {
    drain();
    quit_flag = 0;
    set_quit_log_level(4);
  }
  void TearDown() override {
    // Back to the default action, so the handler does not stay installed for later tests.
    signal(GetParam().signo, SIG_DFL);
    quit_flag = 0;
  }
};

TEST_P(SignalHandlers, RecordsTheSignalAndLogsItFromTheMainFlow) {
  const HandlerCase &c = GetParam();
  ASSERT_EQ(install_signal_handler(c.signo, c.handler), 0);

  struct sigaction now;
  // A null new action makes sigaction report the installed one without changing it.
  ASSERT_EQ(sigaction(c.signo, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, c.handler);
  EXPECT_EQ(now.sa_flags & SA_RESTART, 0) << "a blocking select must see EINTR";
  EXPECT_EQ(sigismember(&now.sa_mask, c.signo), 1) << "the signal is blocked while its handler runs";
  // Looks at a signal other than the one under test: SIGUSR2 when that is SIGUSR1, otherwise
  // SIGUSR1. The mask must not block unrelated signals.
  EXPECT_EQ(sigismember(&now.sa_mask, c.signo == SIGUSR1 ? SIGUSR2 : SIGUSR1), 0);

  // An arbitrary value as a marker. raise returns only after the handler has run in this thread,
  // so a handler that changed errno would be seen on the next line.
  errno = ENOSPC;
  raise(c.signo);
  EXPECT_EQ(errno, ENOSPC) << "the interrupted code sees its own errno";
  // Read before drain, so the flag must come from the handler itself and not from the logging.
  EXPECT_EQ(quit_requested(), c.quits ? 1 : 0);

  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  // Level 4 is expected for the user signals and SIGPIPE too, not just for the stop line whose
  // level SetUp chose.
  EXPECT_EQ(got[0].first, 4);
  EXPECT_EQ(got[0].second, expected_line(c));
  EXPECT_TRUE(drain().empty()) << "each signal is logged once";
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, SignalHandlers,
    ::testing::Values(HandlerCase{"Hangup", SIGHUP, on_quit_signal, true, false},
                      HandlerCase{"Interrupt", SIGINT, on_quit_signal, true, false},
                      HandlerCase{"Quit", SIGQUIT, on_quit_signal, true, false},
                      HandlerCase{"Terminate", SIGTERM, on_quit_signal, true, false},
                      HandlerCase{"BrokenPipe", SIGPIPE, on_sigpipe, false, false},
                      HandlerCase{"User1", SIGUSR1, on_sigusr1, false, true},
                      HandlerCase{"User2", SIGUSR2, on_sigusr2, false, true}),
    [](const ::testing::TestParamInfo<HandlerCase> &info) { return std::string(info.param.name); });

class StopLine : public ::testing::Test {
 protected:
  void SetUp() override {
    drain();
    quit_flag = 0;
    install_signal_handler(SIGTERM, on_quit_signal);
    install_signal_handler(SIGUSR1, on_sigusr1);
  }
  void TearDown() override {
    signal(SIGTERM, SIG_DFL);
    signal(SIGUSR1, SIG_DFL);
    // One test leaves the level at -1, which would silence the stop line in whatever runs next.
    set_quit_log_level(4);
    quit_flag = 0;
  }
};

TEST_F(StopLine, LevelIsSettableAndMinusOneSilencesOnlyTheStopLine) {
  set_quit_log_level(3);
  raise(SIGTERM);
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 3);

  // Two signals are raised but one line is expected. Silencing affects the log alone; the quit
  // flag is still set.
  set_quit_log_level(-1);
  raise(SIGTERM);
  raise(SIGUSR1);
  got = drain();
  ASSERT_EQ(got.size(), 1u) << "the user signal still logs";
  // rfind with position 0 can match only at the start, so this is a prefix test. The capital G
  // tells a user line from a stop line, which begins with a small g.
  EXPECT_EQ(got[0].second.rfind("Got '", 0), 0u);
  EXPECT_EQ(quit_requested(), 1);
}

TEST_F(StopLine, LinesComeInArrivalOrderAndAFloodKeepsTheNewest) {
  raise(SIGUSR1);
  raise(SIGTERM);
  auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second.rfind("Got '", 0), 0u);
  EXPECT_EQ(got[1].second.rfind("got '", 0), 0u);

  // raise delivers one signal at a time, so none of the 201 merge while pending. The log keeps 64
  // lines, and finding SIGTERM last shows that the oldest were dropped.
  for (int i = 0; i < 200; ++i) raise(SIGUSR1);
  raise(SIGTERM);
  got = drain();
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.back().second.rfind("got '", 0), 0u);
}

TEST_F(StopLine, StopSignalEndsABlockingSelectAtOnce) {
  pid_t parent = getpid();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The delay gives the parent time to enter select; a signal arriving earlier would not
    // interrupt the wait.
    usleep(200 * 1000);
    kill(parent, SIGTERM);
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent.
    _exit(0);
  }
  struct timeval tv = {30, 0};
  int rc = select(0, nullptr, nullptr, nullptr, &tv);
  // Saved at once, because waitpid may overwrite errno.
  int err = errno;
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EINTR);
  // Linux writes the remaining time back into tv, so a positive value means that select returned
  // early.
  EXPECT_GT(tv.tv_sec, 0) << "the wait did not run out";
  EXPECT_EQ(quit_requested(), 1);
  drain();
}

TEST(PidFile, WritesTheProcessIdUnderTheStagedRootAndTruncates) {
  const auto &root = harness::process_root();
  // The old content is longer than a process id line, so digits would remain behind it if the file
  // were not truncated.
  root.write("/var/run/test-daemon.pid", "123456789012345\n");
  ASSERT_EQ(try_write_pid_file("/var/run/test-daemon.pid"), 0);
  EXPECT_EQ(root.read("/var/run/test-daemon.pid"), std::to_string(getpid()) + "\n");
}

TEST(PidFile, UncreatableFileFailsWithErrnoAndLogsTheFixedPath) {
  errno = 0;
  EXPECT_EQ(try_write_pid_file("/no-such-dir/x.pid"), -1);
  EXPECT_EQ(errno, ENOENT);
  ::testing::internal::CaptureStderr();
  // Called for its message: the text names the path as passed, without the staged root in front. A
  // search is used because other text may surround it.
  write_pid_file("/no-such-dir/x.pid");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot create '/no-such-dir/x.pid' file.\n"), std::string::npos) << err;
}

}  // namespace
