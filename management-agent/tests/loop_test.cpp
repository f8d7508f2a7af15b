// The agent's settings, the turn of its loop with a given clock and
// recording steps, its stop-aware wait and child reaping.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent.h"
#include "daemon.h"
#include "harness/harness.h"
#include "jotter.h"
#include "test_support.h"

namespace {

// ---------------------------------------------------------------- key tables

struct KeyCase {
  const char *name;
  std::string file;  // null-like "<none>" for a missing file
  std::string expect_log;
  std::string never_log;
  int result;
  std::function<void(const agent_context &)> check;
};

class KeyTables : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyTables, Load) {
  const KeyCase &c = GetParam();
  std::string path = harness::process_root().path() + "/etc/keys-test.conf";
  if (c.file == "<none>") {
    ::unlink(path.c_str());
  } else {
    harness::write_file(path, c.file);
  }
  agent_context ctx;
  struct timeval now{};
  agent_context_init(&ctx, &now);
  set_level(4);
  std::string log = stderr_of([&] {
    int a = load_agent_keys(&ctx, path.c_str());
    int d = load_device_keys(&ctx, path.c_str());
    EXPECT_EQ(a, c.result);
    EXPECT_EQ(d, c.result);
  });
  set_level(2);
  if (!c.expect_log.empty()) {
    EXPECT_NE(log.find(c.expect_log), std::string::npos) << log;
  }
  if (!c.never_log.empty()) {
    EXPECT_EQ(log.find(c.never_log), std::string::npos) << log;
  }
  if (c.check) c.check(ctx);
  free_settings(&ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeyTables,
    ::testing::Values(
        KeyCase{"EmptyFileGivesDefaultsSilently", "", "'qrux.multicast.group': '224.0.6.128'\n", "Using default value", 0,
                [](const agent_context &c) {
                  EXPECT_STREQ(c.multicast_port, "45144");
                  EXPECT_STREQ(c.path_tessera, "/sbin/tessera");
                  EXPECT_STREQ(c.heartbeat_url, "");
                  EXPECT_EQ(c.device_name, nullptr);
                  EXPECT_EQ(c.connection_timeout, 60u);
                  EXPECT_EQ(c.persistent, 0u);
                  EXPECT_STREQ(c.community, "mirtal");
                  EXPECT_STREQ(c.snmp_name, "no-name");
                  EXPECT_EQ(c.latitude, nullptr);
                }},
        KeyCase{"ValuesAreRead",
                "qrux.heartbeat.url=https://srv/hb\nqrux.connection.timeout=9\nqrux.connection.persistent=true\n"
                "qrux.device.name=dev & co\nsnmpd.status=true\ndevice.coords.latitude=1.5\n",
                "'qrux.device.name': 'dev & co'\n", "", 0,
                [](const agent_context &c) {
                  EXPECT_STREQ(c.heartbeat_url, "https://srv/hb");
                  EXPECT_EQ(c.connection_timeout, 9u);
                  EXPECT_EQ(c.persistent, 1u);
                  EXPECT_EQ(c.snmp_enabled, 1u);
                  EXPECT_STREQ(c.latitude, "1.5");
                }},
        KeyCase{"UnparsableNumberGivesTheGettersDefault", "qrux.connection.timeout=soon\n", "Using default value", "", 0,
                [](const agent_context &c) { EXPECT_EQ(c.connection_timeout, 60u); }},
        KeyCase{"CommunityNeverLogged", "snmpd.rocommunity=s3cr3t-c0mm\n", "'snmpd.rocommunity'\n", "s3cr3t-c0mm", 0,
                [](const agent_context &c) { EXPECT_STREQ(c.community, "s3cr3t-c0mm"); }},
        KeyCase{"UnreadableFile", "<none>", "", "", -1, nullptr}),
    [](const ::testing::TestParamInfo<KeyCase> &i) { return std::string(i.param.name); });

TEST(KeyTableRows, AnUnknownTypeIsLoggedAndSkipped) {
  std::string path = harness::process_root().path() + "/etc/keys-row.conf";
  harness::write_file(path, "a.b=1\n");
  agent_context ctx;
  struct timeval now{};
  agent_context_init(&ctx, &now);
  const key_row rows[] = {{"a.b", offsetof(agent_context, connection_timeout), 7, nullptr, 0},
                          {"a.b", offsetof(agent_context, heartbeat_interval), KEY_UINT32, nullptr, 3}};
  set_level(4);
  std::string log = stderr_of([&] { EXPECT_EQ(load_key_table(&ctx, rows, 2, path.c_str()), 0); });
  set_level(2);
  EXPECT_NE(log.find("unknown parameter 'a.b' type(7)\n"), std::string::npos) << log;
  EXPECT_EQ(ctx.connection_timeout, 0u);
  EXPECT_EQ(ctx.heartbeat_interval, 1u);
}

// ---------------------------------------------------------------- the turn

// A clock the test moves, and steps that record what the loop did.
struct Recorder {
  struct timeval clock{1000000, 0};
  std::vector<std::string> events;
  std::vector<long> waits;
  int jobs = 0;                   // queued jobs
  unsigned alarms_per_wait = 0;   // alarms accepted during the next wait
  long cycle_ms = 0;              // time a heartbeat takes
  std::function<void()> in_heartbeat;
  size_t max_waits = 50;
};

Recorder *g_rec = nullptr;

size_t heartbeats_of(const std::vector<std::string> &events) {
  size_t n = 0;
  for (const auto &e : events) n += e.rfind("heartbeat", 0) == 0 ? 1 : 0;
  return n;
}

void advance(long ms) {
  g_rec->clock.tv_usec += ms % 1000 * 1000;
  g_rec->clock.tv_sec += ms / 1000 + g_rec->clock.tv_usec / 1000000;
  g_rec->clock.tv_usec %= 1000000;
}

const agent_steps kRecordingSteps = {
    [](struct timeval *now) { *now = g_rec->clock; },
    [](agent_context *ctx) {
      g_rec->events.push_back("heartbeat@" + std::to_string(g_rec->clock.tv_sec) + "/" +
                              std::to_string(ctx->immediate));
      advance(g_rec->cycle_ms);
      if (g_rec->in_heartbeat) g_rec->in_heartbeat();
      return 0;
    },
    [](agent_context *) {
      g_rec->events.push_back("subscriptions");
      return 0;
    },
    [](agent_context *) {
      if (g_rec->jobs == 0) return -1;
      --g_rec->jobs;
      g_rec->events.push_back("job");
      return 0;
    },
    [](agent_context *ctx, long timeout) {
      g_rec->waits.push_back(timeout);
      g_rec->events.push_back("wait " + std::to_string(timeout));
      // Alarms end a wait early.
      advance(g_rec->alarms_per_wait > 0 && timeout > 5000 ? 5000 : timeout);
      ctx->immediate += g_rec->alarms_per_wait;
      g_rec->alarms_per_wait = 0;
    },
};

class Turn : public ::testing::Test {
 protected:
  void SetUp() override {
    g_rec = &rec;
    agent_context_init(&ctx, &rec.clock);
  }
  void TearDown() override { g_rec = nullptr; }
  void turns(int n) {
    for (int i = 0; i < n; ++i) agent_turn(&ctx, &kRecordingSteps, &remaining);
  }
  std::vector<std::string> heartbeats() const {
    std::vector<std::string> out;
    for (const auto &e : rec.events)
      if (e.rfind("heartbeat", 0) == 0) out.push_back(e);
    return out;
  }
  Recorder rec;
  agent_context ctx;
  long remaining = 0;
};

TEST_F(Turn, TheFirstTurnSendsAtOnceThenHeartbeatsComeAnIntervalPlusACycleApart) {
  rec.cycle_ms = 2000;
  turns(6);
  // Sent at 1000000; the wait lasts 15 s from the cycle's start, ends at
  // +17 s; the next turn finds the deadline passed, waits 0, then sends.
  EXPECT_EQ(heartbeats(), (std::vector<std::string>{"heartbeat@1000000/0", "heartbeat@1000017/0",
                                                    "heartbeat@1000034/0"}));
  EXPECT_EQ(rec.waits, (std::vector<long>{15000, 0, 15000, 0, 15000, 0}));
}

TEST_F(Turn, ThreeAlarmsInOneWaitGiveOneImmediateHeartbeatAndLeaveTheDeadline) {
  rec.alarms_per_wait = 3;  // arrive 5 s into the first wait
  turns(2);
  EXPECT_EQ(heartbeats(), (std::vector<std::string>{"heartbeat@1000000/0", "heartbeat@1000005/3"}));
  EXPECT_EQ(ctx.immediate, 0u);
  EXPECT_EQ(ctx.next_heartbeat.tv_sec, 1000015);
  EXPECT_EQ(rec.waits, (std::vector<long>{15000, 10000}));
}

TEST_F(Turn, TwoJobsRunOnePerHeartbeat) {
  rec.jobs = 2;
  turns(4);
  std::vector<std::string> seq;
  for (const auto &e : rec.events)
    if (e != "subscriptions") seq.push_back(e.substr(0, e.find('@')));
  EXPECT_EQ(seq, (std::vector<std::string>{"heartbeat", "job", "wait 0", "heartbeat", "job", "wait 0", "heartbeat",
                                           "wait 15000", "wait 0"}));
}

TEST_F(Turn, ANewIntervalAppliesAtTheNextSchedule) {
  turns(1);
  ctx.heartbeat_interval = 60;  // as a reply sets it
  EXPECT_EQ(ctx.next_heartbeat.tv_sec, 1000015);
  turns(2);
  EXPECT_EQ(ctx.next_heartbeat.tv_sec, 1000015 + 60);
}

TEST_F(Turn, AClockSetBackSendsAtOnce) {
  turns(1);
  rec.clock.tv_sec -= 3600;
  turns(1);
  EXPECT_EQ(rec.waits.back(), 0);
  turns(1);
  EXPECT_EQ(heartbeats().size(), 2u);
}

TEST(Timing, MsUntilHeartbeat) {
  agent_context ctx;
  struct timeval now{100, 900000};
  agent_context_init(&ctx, &now);
  schedule_next_heartbeat(&ctx, &now);
  EXPECT_EQ(ctx.next_heartbeat.tv_sec, 115);
  EXPECT_EQ(ctx.next_heartbeat.tv_usec, 900000);
  struct timeval later{110, 950000};
  EXPECT_EQ(ms_until_heartbeat(&ctx, &later), 4950);
  struct timeval past{116, 0};
  EXPECT_EQ(ms_until_heartbeat(&ctx, &past), 0);
  struct timeval back{50, 0};
  EXPECT_EQ(ms_until_heartbeat(&ctx, &back), 0);
}

// ---------------------------------------------------------------- stop and children

TEST(StopAwareLoop, AStopRaisedInsideAStepEndsTheLoopWithoutWaiting) {
  // The real wait with an hour's timeout: only the stop can end this test.
  agent_install_signals();
  Recorder rec;
  g_rec = &rec;
  agent_context ctx;
  agent_context_init(&ctx, &rec.clock);
  rec.in_heartbeat = [] { ::raise(SIGTERM); };
  agent_steps steps = kRecordingSteps;
  steps.wait = [](agent_context *c, long) { wait_for_events(c, 3600 * 1000); };
  ctx.heartbeat_interval = 3600;
  stderr_of([&] { agent_loop(&ctx, &steps); });
  EXPECT_EQ(heartbeats_of(rec.events), 1u);
  EXPECT_EQ(quit_requested(), 1);
  // Every later wait returns at once, whatever its timeout.
  EXPECT_EQ(agent_select(0, nullptr, nullptr, nullptr, 3600 * 1000), 0);
  g_rec = nullptr;
}

TEST(Children, AChildNobodyWaitedForIsReapedAndLogged) {
  agent_install_signals();
  pid_t pid = ::fork();
  if (pid == 0) _exit(3);
  ASSERT_TRUE(harness::eventually([] { return child_exit_counter > 0; }));
  set_level(4);
  std::string log = stderr_of([] { reap_children(); });
  set_level(2);
  EXPECT_NE(log.find("[" + std::to_string(pid) + "] child terminated, status: 3.\n"), std::string::npos) << log;
  EXPECT_EQ(child_exit_counter, 0);
}

}  // namespace
