// The loop's operations and the properties its users rely on: callbacks that
// drop their own registration, timers that re-arm themselves, signals
// delivered from the loop, and fds with no events left alone.
#include "whirl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Owns both ends of a pipe and closes them on destruction. An end set to -1 is skipped, so a test
// that has already closed one must store -1 there; otherwise the destructor would close that
// number a second time, perhaps after it was reused.
struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
    rd = fds[0];
    wr = fds[1];
  }
  ~Pipe() {
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
  }
  // Writes only the first character of text, which is enough to make rd readable.
  void put(const char *text) const { ASSERT_GT(write(wr, text, 1), 0); }
};

// Each test gets a fresh loop whose user value is the address of user_value, so callbacks can
// check that a non-null user reaches them.
class Whirl : public ::testing::Test {
 protected:
  void SetUp() override {
    loop = evloop_create(&user_value);
    ASSERT_NE(loop, nullptr);
  }
  void TearDown() override { evloop_destroy(loop); }
  // Ends the run after ms even when the test's own condition never comes.
  void stop_after(unsigned ms) {
    // ASSERT_EQ returns from this helper only; the test itself goes on after a failure here.
    ASSERT_EQ(loop->add_timeout(loop, ms, [](evloop *l, void *, void *) { l->stop(l); }, nullptr), 0);
  }

  int user_value = 0;
  evloop *loop = nullptr;
};

// Passed as the arg of callbacks, which append to events in the order they run. Comparing the
// whole vector therefore checks order, count and absence of extra calls at once.
struct Seen {
  std::vector<std::string> events;
  evloop *loop = nullptr;
  int other_fd = -1;
  int rearm = 0;
};

TEST_F(Whirl, RegistrationResultsTellWhatWasThere) {
  Pipe p;
  auto cb = [](evloop *, int, int, void *, void *) {};
  EXPECT_EQ(loop->watching(loop, p.rd), 0);
  EXPECT_EQ(loop->add_fd(loop, p.rd, EVLOOP_READ, cb, nullptr), 0);
  EXPECT_EQ(loop->watching(loop, p.rd), 1);
  // The duplicate is refused, and the first registration stays in place for the set_events and
  // del_fd checks below.
  EXPECT_EQ(loop->add_fd(loop, p.rd, EVLOOP_READ, cb, nullptr), -1);
  EXPECT_EQ(loop->add_fd(loop, -1, EVLOOP_READ, cb, nullptr), -1);
  EXPECT_EQ(loop->set_events(loop, p.rd, EVLOOP_NONE), 0);
  EXPECT_EQ(loop->set_events(loop, p.wr, EVLOOP_READ), -1);
  EXPECT_EQ(loop->del_fd(loop, p.rd), 0);
  EXPECT_EQ(loop->del_fd(loop, p.rd), -1);
  auto tcb = [](evloop *, void *, void *) {};
  EXPECT_EQ(loop->del_timeout(loop, tcb, nullptr), -1);
  EXPECT_EQ(loop->add_timeout(loop, 1000, tcb, nullptr), 0);
  EXPECT_EQ(loop->del_timeout(loop, tcb, nullptr), 0);
  // The timer was removed by the call before, so nothing matches. The loop never runs in this
  // test, which is why both callbacks can be empty.
  EXPECT_EQ(loop->del_timeout(loop, tcb, nullptr), -1);
  EXPECT_EQ(loop->user(loop), &user_value);
}

// Whichever of two readable fds runs first drops both registrations and
// closes both fds; the other must not be called although it had data too.
struct Both {
  int a, b;
  int calls = 0;
};

void drop_both(evloop *l, int fd, int, void *, void *arg) {
  auto *both = static_cast<Both *>(arg);
  ++both->calls;
  // With a = 5 and b = 7, a call for fd 7 gives other = 5.
  int other = fd == both->a ? both->b : both->a;
  EXPECT_EQ(l->del_fd(l, fd), 0);
  EXPECT_EQ(l->del_fd(l, other), 0);
  close(fd);
  close(other);
}

// Either fd may be dispatched first, so the test counts calls instead of expecting an order. Both
// must be readable before run starts, so that a single poll reports them together.
TEST_F(Whirl, FdCallbackMayDropAndCloseItsFdAndTheOthers) {
  Pipe a, b;
  a.put("x");
  b.put("y");
  Both both{a.rd, b.rd};
  ASSERT_EQ(loop->add_fd(loop, a.rd, EVLOOP_READ, drop_both, &both), 0);
  ASSERT_EQ(loop->add_fd(loop, b.rd, EVLOOP_READ, drop_both, &both), 0);
  // drop_both never calls stop, so this timer is what ends the run. It also leaves the loop time
  // for further rounds in which a stale call would show up in calls.
  stop_after(300);
  EXPECT_EQ(loop->run(loop), 0);
  EXPECT_EQ(both.calls, 1);
  a.rd = b.rd = -1;  // closed by the callback
}

TEST_F(Whirl, FdWithoutEventsIsLeftAloneUntilWatchedAgain) {
  Pipe p;
  p.put("x");
  close(p.wr);  // a hang-up as well: still not reported while events are 0
  p.wr = -1;
  Seen seen;
  seen.loop = loop;
  auto cb = [](evloop *l, int fd, int revents, void *, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    // The closed writer can add POLLHUP to the same revents, so the test looks for the POLLIN bit
    // and not for an exact value.
    s->events.push_back((revents & POLLIN) ? "in" : "other");
    l->del_fd(l, fd);
    l->stop(l);
  };
  ASSERT_EQ(loop->add_fd(loop, p.rd, EVLOOP_NONE, cb, &seen), 0);
  // After a quiet round the fd is watched again and must then be reported.
  auto watch = [](evloop *l, void *, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    s->events.push_back("watch");
    // The new events count from the next poll, which reports the byte that has been waiting in the
    // pipe since the start.
    l->set_events(l, s->other_fd, EVLOOP_READ);
  };
  seen.other_fd = p.rd;
  ASSERT_EQ(loop->add_timeout(loop, 50, watch, &seen), 0);
  stop_after(5000);
  EXPECT_EQ(loop->run(loop), 0);
  // An "in" before "watch" would mean that the fd was polled while its events were 0. A missing
  // "in" would mean that set_events had no effect.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"watch", "in"}));
}

TEST_F(Whirl, WriteEventsFollowSetEvents) {
  Pipe p;
  Seen seen;
  auto cb = [](evloop *l, int fd, int revents, void *, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    s->events.push_back((revents & POLLOUT) ? "out" : "other");
    l->del_fd(l, fd);
    l->stop(l);
  };
  // Registered for reading first, so that "out" can only come from the change made by set_events.
  // The pipe is empty, hence writable at once.
  ASSERT_EQ(loop->add_fd(loop, p.wr, EVLOOP_READ, cb, &seen), 0);
  ASSERT_EQ(loop->set_events(loop, p.wr, EVLOOP_WRITE), 0);
  stop_after(5000);
  EXPECT_EQ(loop->run(loop), 0);
  EXPECT_EQ(seen.events, std::vector<std::string>{"out"});
}

void note_late(evloop *, void *, void *arg) { static_cast<Seen *>(arg)->events.push_back("late"); }
void note_early(evloop *, void *, void *arg) { static_cast<Seen *>(arg)->events.push_back("early"); }
void note_never(evloop *, void *, void *arg) { static_cast<Seen *>(arg)->events.push_back("never"); }
// Called at rearm 0, 1 and 2: the first two calls arm it again, the third raises the counter to 3
// and stops the loop. That gives three "again" entries.
void rearm_three_times(evloop *l, void *user, void *arg) {
  auto *s = static_cast<Seen *>(arg);
  EXPECT_NE(user, nullptr);
  s->events.push_back("again");
  if (++s->rearm < 3) {
    EXPECT_EQ(l->add_timeout(l, 0, rearm_three_times, arg), 0);
  } else {
    l->stop(l);
  }
}

// Armed as 60, 10, 100 and 20 ms, so arming order differs from deadline order. The 20 ms timer is
// removed before the run, and the last call of rearm_three_times ends it.
TEST_F(Whirl, TimersRunInDeadlineOrderAndMayRearmThemselves) {
  Seen seen;
  ASSERT_EQ(loop->add_timeout(loop, 60, note_late, &seen), 0);
  ASSERT_EQ(loop->add_timeout(loop, 10, note_early, &seen), 0);
  ASSERT_EQ(loop->add_timeout(loop, 100, rearm_three_times, &seen), 0);
  ASSERT_EQ(loop->add_timeout(loop, 20, note_never, &seen), 0);
  // del_timeout matches on the function and the argument together. The other timers share &seen
  // but have other functions, so they stay armed.
  ASSERT_EQ(loop->del_timeout(loop, note_never, &seen), 0);
  EXPECT_EQ(loop->run(loop), 0);
  EXPECT_EQ(seen.events, (std::vector<std::string>{"early", "late", "again", "again", "again"}));
}

TEST_F(Whirl, SignalsArriveAsLoopCallbacksAndDispositionsComeBack) {
  struct sigaction before {};
  // A null new action only reads the current disposition, kept for the comparison after
  // del_signal.
  sigaction(SIGUSR1, nullptr, &before);
  Seen seen;
  auto cb = [](evloop *l, int signo, void *user, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    EXPECT_NE(user, nullptr);
    s->events.push_back("signal " + std::to_string(signo));  // allocating: not in signal context
    l->stop(l);
  };
  ASSERT_EQ(loop->add_signal(loop, SIGUSR1, cb, &seen), 0);
  EXPECT_EQ(loop->add_signal(loop, SIGKILL, cb, &seen), -1);
  // raise returns after the handler has run, but the callback comes later, when the loop next
  // polls and reads its pipe.
  auto fire = [](evloop *, void *, void *) { raise(SIGUSR1); };
  ASSERT_EQ(loop->add_timeout(loop, 0, fire, nullptr), 0);
  stop_after(5000);
  EXPECT_EQ(loop->run(loop), 0);
  EXPECT_EQ(seen.events, std::vector<std::string>{"signal " + std::to_string(SIGUSR1)});

  EXPECT_EQ(loop->del_signal(loop, SIGUSR1), 0);
  EXPECT_EQ(loop->del_signal(loop, SIGUSR1), -1);
  struct sigaction after {};
  sigaction(SIGUSR1, nullptr, &after);
  // del_signal must put back the handler found before add_signal, not simply the default one.
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // Destroying a loop also gives registered signals back.
  evloop *other = evloop_create(nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->add_signal(other, SIGUSR2, cb, &seen), 0);
  evloop_destroy(other);
  sigaction(SIGUSR2, nullptr, &after);
  // Expects SIG_DFL outright, so it relies on SIGUSR2 having its default disposition when the test
  // starts.
  EXPECT_EQ(after.sa_handler, SIG_DFL);
}

// A stop request must not outlast the run it ended: the second run has to dispatch its own timer
// instead of returning at once.
TEST_F(Whirl, StopEndsRunAndRunCanBeCalledAgain) {
  int rounds = 0;
  auto cb = [](evloop *l, void *, void *arg) {
    ++*static_cast<int *>(arg);
    l->stop(l);
  };
  for (int i = 0; i < 2; ++i) {
    // Armed on each pass because the timer is removed when it fires.
    ASSERT_EQ(loop->add_timeout(loop, 0, cb, &rounds), 0);
    EXPECT_EQ(loop->run(loop), 0);
  }
  EXPECT_EQ(rounds, 2);
}

}  // namespace
