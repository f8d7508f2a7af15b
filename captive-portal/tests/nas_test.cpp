// NAS entries without a network: the maintenance timer at given times, the
// restart's decision and environment, the throttle and the connection-tracking
// lookup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "portald.h"

// Calls the NAS bookkeeping directly with invented entries, times and connection-tracking text, so
// no client or network is involved. FakeNas links an entry into the shared list g.nas_list, where
// restart_environment finds it, and its destructor takes it out again; an entry that stayed behind
// would show up in later tests. The timer and throttle tests pass their entry in by hand, together
// with a loop from LoopOwner.
HARNESS_PROCESS_ROOT();

namespace {

struct LoopOwner {
  evloop *loop = evloop_create(nullptr);
  ~LoopOwner() { evloop_destroy(loop); }
};

// A NAS entry of the daemon's list whose connections have no sockets.
struct FakeNas {
  // The list nodes inside point at this very object, so a FakeNas must not be copied or moved
  // while it is linked.
  nas_entry entry{};
  explicit FakeNas(const char *ifname, int fd = -1) {
    // Only the first use sets up the list head. Doing it again would cut off the entries already
    // linked, as when one test holds three.
    if (g.nas_list.next == nullptr) list_init(&g.nas_list);
    list_init(&entry.conns);
    entry.listen_fd = fd;
    entry.ifname = const_cast<char *>(ifname);
    list_add_tail(&entry.link, &g.nas_list);
  }
  ~FakeNas() {
    // Takes the first node each time round, unlinking it before the free so that conns.next never
    // points at freed memory.
    while (!list_empty(&entry.conns)) {
      client_conn *c = list_entry(entry.conns.next, client_conn, link);
      list_unlink_clear(&c->link);
      std::free(c);
    }
    list_unlink_clear(&entry.link);
  }
  client_conn *conn(long sec, long usec) {
    // client_conn_new links the connection to the entry and raises both active and accepted; the
    // timer test relies on those counts.
    client_conn *c = client_conn_new(&entry);
    c->last_activity = {sec, usec};
    return c;
  }
  // Walks the ring until it is back at the head, which gives a count independent of entry.active.
  int listed() const {
    int n = 0;
    for (const list_node *p = entry.conns.next; p != &entry.conns; p = p->next) ++n;
    return n;
  }
};

TEST(MaintenanceTimer, IdleThirtySecondsKeptThirtyOneClosed) {
  LoopOwner l;
  FakeNas nas("br0");
  nas.conn(970, 500000);  // 30 s
  nas.conn(969, 500000);  // 31 s: closed
  nas.conn(969, 600000);  // 30.9 s: whole seconds with the borrow give 30
  nas.conn(1030, 400000); // a clock step back of 29.9 s counts as 30
  // At 1000.5 s the last case gives 1000 - 1030 = -30 whole seconds with 100000 microseconds over,
  // so no borrow is needed and its size is 30. Only more than 30 closes a connection.
  nas_timer_run(&nas.entry, l.loop, {1000, 500000});
  EXPECT_EQ(nas.entry.active, 3);
  EXPECT_EQ(nas.listed(), 3);
  EXPECT_EQ(nas.entry.accepted, 4);  // never decreases
}

struct RestartCase;
void PrintTo(const RestartCase &c, std::ostream *os);
struct RestartCase {
  const char *name;
  int active, accepted;
  restart_action action;
};
void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

// An idle daemon restarts from 3000 accepted connections on. A busy one never restarts at once,
// and reports a delay only above 3000, so exactly 3000 stays silent.
const RestartCase kRestart[] = {
    {"idle_2999_never", 0, 2999, RESTART_NONE},
    {"idle_3000_restarts", 0, 3000, RESTART_NOW},
    {"idle_3001_restarts", 0, 3001, RESTART_NOW},
    {"busy_3000_silent", 1, 3000, RESTART_NONE},
    {"busy_3001_delayed", 1, 3001, RESTART_DELAYED},
};

class Restart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(Restart, DecidesByActiveAndAccepted) {
  EXPECT_EQ(restart_decision(GetParam().active, GetParam().accepted), GetParam().action);
}

INSTANTIATE_TEST_SUITE_P(Portald, Restart, ::testing::ValuesIn(kRestart),
                         [](const auto &info) { return std::string(info.param.name); });

// Builds a null-terminated array in the form of environ. The pointers lead into the strings of
// vars, which must stay alive and unchanged while the array is used.
std::vector<char *> env_of(std::vector<std::string> &vars) {
  std::vector<char *> env;
  for (auto &v : vars) env.push_back(v.data());
  env.push_back(nullptr);
  return env;
}

TEST(RestartEnvironment, ListenersReplaceInheritedOnesAndSharedSocketsRepeat) {
  FakeNas a("br0", 5), b("br0", 5), c("eth1", 6);
  std::vector<std::string> vars = {"PATH=/bin", "LISTENbr0=3", "LISTENold=4", "HOME=/"};
  std::vector<char *> env = env_of(vars);
  // LISTENbr0=3 and LISTENold=4 both go, though no entry is called old: inherited listener
  // variables are dropped by prefix. The others keep their order, and the current listeners follow
  // in list order, one for each entry even when the descriptor is the same.
  EXPECT_EQ(restart_environment(env.data()),
            (std::vector<std::string>{"PATH=/bin", "HOME=/", "LISTENbr0=5", "LISTENbr0=5", "LISTENeth1=6"}));
}

TEST(RestartEnvironment, TooManyVariablesLoseTheLastReceivedNeverTheListeners) {
  FakeNas a("br0", 5);
  std::vector<std::string> vars;
  for (int i = 0; i < 200; ++i) vars.push_back("V" + std::to_string(i) + "=x");
  std::vector<char *> env = env_of(vars);
  std::vector<std::string> out = restart_environment(env.data());
  ASSERT_EQ(out.size(), static_cast<size_t>(kEnvSlots - 1));  // and the null in the last slot
  EXPECT_EQ(out.front(), "V0=x");
  // Received variables keep their places from the front, so the ones lost to make room are the
  // last.
  EXPECT_EQ(out[125], "V125=x");
  EXPECT_EQ(out.back(), "LISTENbr0=5");
}

TEST(Throttle, OutAtSixHundredBackAtThreeNinetyNine) {
  LoopOwner l;
  int fds[2];
  // The read end of a pipe stands in for the listener: the loop only needs a descriptor it can
  // watch.
  ASSERT_EQ(pipe(fds), 0);
  FakeNas nas("br0", fds[0]);
  ASSERT_EQ(l.loop->add_fd(l.loop, fds[0], EVLOOP_READ, listener_accept_handler, &nas.entry), 0);
  nas.entry.active = 599;
  throttle_check(&nas.entry, l.loop);
  EXPECT_EQ(nas.entry.throttled, 0);
  nas.entry.active = 600;
  throttle_check(&nas.entry, l.loop);
  EXPECT_EQ(nas.entry.throttled, 1);
  EXPECT_EQ(l.loop->watching(l.loop, fds[0]), 0);
  // The two limits lie apart on purpose of the check: 400 still holds the listener out and 399
  // lets it back, so a count hovering near 600 does not switch it on and off.
  nas.entry.active = 400;
  throttle_release(&nas.entry, l.loop);
  EXPECT_EQ(nas.entry.throttled, 1);
  nas.entry.active = 399;
  throttle_release(&nas.entry, l.loop);
  EXPECT_EQ(nas.entry.throttled, 0);
  EXPECT_EQ(l.loop->watching(l.loop, fds[0]), 1);
  close(fds[0]);
  close(fds[1]);
}

struct ConntrackCase;
void PrintTo(const ConntrackCase &c, std::ostream *os);
struct ConntrackCase {
  const char *name;
  const char *client;
  int port;
  int expected;
};
void PrintTo(const ConntrackCase &c, std::ostream *os) { *os << c.name; }

const char kConntrack[] =
    "udp      17 29 src=10.0.0.1 dst=8.8.8.8 sport=80 dport=53 src=8.8.8.8 dst=10.0.0.1 sport=53 dport=80 mark=0\n"
    "tcp      6 431999 ESTABLISHED src=10.0.0.12 dst=1.2.3.4 sport=80 dport=3128 src=10.0.0.1 dst=10.0.0.12 "
    "sport=38080 dport=80 [ASSURED] mark=0 use=1\n"
    "tcp      6 431999 ESTABLISHED src=10.0.0.1 dst=1.2.3.4 sport=8080 dport=8000 src=10.0.0.1 dst=10.0.0.1 "
    "sport=38080 dport=8080 [ASSURED] mark=0 use=1\n"
    "tcp      6 431999 ESTABLISHED src=10.0.0.1 dst=1.2.3.4 sport=80 dport=8888 src=1.2.3.4 dst=10.0.0.1 "
    "sport=8888 dport=80 [ASSURED] mark=0 use=1\n";

const ConntrackCase kConntrackCases[] = {
    {"whole_fields_match", "10.0.0.12", 80, 3128},
    {"address_prefix_of_another_client", "10.0.0.1", 80, -1},
    {"port_prefix_of_another_port", "10.0.0.1", 808, -1},
    {"diverted_other_port", "10.0.0.1", 8080, 8000},
    {"absent", "10.0.0.9", 80, -1},
};

class Conntrack : public ::testing::TestWithParam<ConntrackCase> {};

TEST_P(Conntrack, OriginalPortOfWholeFields) {
  const ConntrackCase &c = GetParam();
  // A long first line: whole lines are read however long.
  std::string text = "tcp 6 1 " + std::string(400, 'x') + "\n" + kConntrack;
  // fmemopen works on text's own buffer, so text has to outlive the stream.
  FILE *fp = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(original_port(fp, c.client, c.port, 38080), c.expected);
  std::fclose(fp);
}

INSTANTIATE_TEST_SUITE_P(Portald, Conntrack, ::testing::ValuesIn(kConntrackCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Conntrack, MatchAtTheEndOfALongLine) {
  // The padding moves the first src= to column 330, so a reader that keeps only the start of a
  // line would miss the match.
  std::string text = "tcp      6 431999 ESTABLISHED " + std::string(300, ' ') +
                     "src=10.0.0.1 dst=1.2.3.4 sport=80 dport=3128 src=10.0.0.1 dst=10.0.0.1 sport=38080 dport=80\n";
  FILE *fp = fmemopen(text.data(), text.size(), "r");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(original_port(fp, "10.0.0.1", 80, 38080), 3128);
  std::fclose(fp);
}

}  // namespace
