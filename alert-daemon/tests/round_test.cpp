// The round of the alert core: evaluation over consecutive readings, failed
// reads, radio peers joining and leaving, and the dispatch with its retries
// and ways out. Values come from the simulated radio's files; the clock is
// the test's.
#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>
#include <string>
#include <vector>

#include "fixture.h"
#include "jotter.h"

using namespace fixture;

namespace {

// Node lines for a number of peers: the count is a radiopeercount value.
std::vector<std::string> peers(int n) {
  // The index becomes the last byte of the address, so peers(3) ends in 00, 01 and 02, and a
  // larger count keeps the earlier peers.
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "Node: 00:15:6D:00:00:%02X", i);
    lines.emplace_back(mac);
  }
  return lines;
}

// One round ten seconds after the last: what went out by trap in it.
std::vector<Record> round_with(alert_context *ctx, const std::vector<std::string> &peer_lines,
                               const Counters &c = {}, bool with_rx_drop = true) {
  // The new readings must be in the file before the round gathers, and the clock must move a full
  // ten seconds or run_round_work returns -1. Clearing the records first means that the result
  // holds this round's output only.
  write_remote_stats(c, peer_lines, with_rx_drop);
  advance(10);
  records.clear();
  EXPECT_EQ(run_round_work(ctx), 0);
  return records;
}

// expected[i] belongs to readings[i], so both lists need the same length. In the cases below, 1
// means the condition became true, 2 that it ended, 3 that the value changed, and -1 that the
// operation is unknown.
struct EvalCase {
  const char *name;
  int op;
  int64_t threshold;
  std::vector<int> readings;
  // Per reading: the trigger status made, or 0 for none.
  std::vector<int> expected;
};

void PrintTo(const EvalCase &c, std::ostream *os) { *os << c.name; }

class Evaluation : public Core, public ::testing::WithParamInterface<EvalCase> {};

TEST_P(Evaluation, TriggersFollowTheStateChanges) {
  const EvalCase &c = GetParam();
  // Without this mask the trap way stays shut, and each reading would look as if it made no
  // trigger.
  ctx->trap_mask = 1;
  add_alert(ctx.get(), KIND_RADIOPEERCOUNT, c.op, c.threshold, SOURCE_TRAP);
  std::string log = log_of([&] {
    for (size_t i = 0; i < c.readings.size(); ++i) {
      std::vector<Record> out = round_with(ctx.get(), peers(c.readings[i]));
      if (c.expected[i] == 0) {
        EXPECT_TRUE(out.empty()) << "reading " << i + 1;
      } else {
        // A failed ASSERT here leaves only the lambda, which ends the readings; the log check
        // after it still runs.
        ASSERT_EQ(out.size(), 1u) << "reading " << i + 1;
        EXPECT_EQ(out[0].status, c.expected[i]) << "reading " << i + 1;
        EXPECT_EQ(out[0].value, c.readings[i]);
        EXPECT_EQ(out[0].ifname, "ath0");
        EXPECT_EQ(out[0].name, "radiopeercount");
      }
    }
  });
  if (c.op == OP_NOT_EQUALS) {
    EXPECT_NE(log.find("Unknown operation in alert. Operation code=3\n"), std::string::npos);
  }
}

// A first reading makes no trigger, as there is nothing to compare it with: "equals 4" over 4, 4,
// 1, 4 is silent, then gives 1, 2 and 1. A state that holds is not reported again, so "above 5"
// over 3, 7, 7, 2 gives 0, 1, 0, 2. The unknown operation likewise gives its -1 only once.
INSTANTIATE_TEST_SUITE_P(
    Ops, Evaluation,
    ::testing::Values(EvalCase{"above_5_over_3_7_7_2", OP_ABOVE, 5, {3, 7, 7, 2}, {0, 1, 0, 2}},
                      EvalCase{"below_5_over_7_3_3_9", OP_BELOW, 5, {7, 3, 3, 9}, {0, 1, 0, 2}},
                      EvalCase{"equals_4_over_4_4_1_4", OP_EQUALS, 4, {4, 4, 1, 4}, {0, 1, 2, 1}},
                      EvalCase{"changed_over_6_6_8_8", OP_CHANGED, 0, {6, 6, 8, 8}, {0, 0, 3, 0}},
                      EvalCase{"not_equals_is_unknown", OP_NOT_EQUALS, 1, {1, 2, 3}, {0, -1, 0}}),
    [](const ::testing::TestParamInfo<EvalCase> &info) { return std::string(info.param.name); });

TEST_F(Core, GatheringWaitsTenSecondsSinceTheSnapshot) {
  add_alert(ctx.get(), KIND_RADIOPEERCOUNT, OP_ABOVE, 0, SOURCE_TRAP);
  ASSERT_EQ(gather_all_values(ctx.get()), 0);
  EXPECT_EQ(ctx->snap_time, now());
  advance(9);
  // A gather refused at nine seconds must not move the snapshot time. One more second then
  // completes the ten since the first gather, and the last call succeeds.
  EXPECT_EQ(gather_all_values(ctx.get()), -1);
  EXPECT_EQ(run_round_work(ctx.get()), -1);
  advance(1);
  EXPECT_EQ(gather_all_values(ctx.get()), 0);
}

TEST_F(Core, AFailedReadSilencesThatRoundAndTheNext) {
  ctx->trap_mask = 1;
  alert_record *a = add_alert(ctx.get(), KIND_RXDROP, OP_CHANGED, 0, SOURCE_TRAP);
  write_remote_stats({});
  // This snapshot is the base for the first rate: the drop counter goes from 0 to 100 in ten
  // seconds, which makes 10/s.
  take_snapshot(ctx.get());
  std::vector<size_t> made;
  std::string log = log_of([&] {
    made.push_back(round_with(ctx.get(), {}, {0, 0, 0, 100}).size());         // 10/s, first value
    made.push_back(round_with(ctx.get(), {}, {0, 0, 0, 300}).size());         // 20/s: changed
    made.push_back(round_with(ctx.get(), {}, {0, 0, 0, 0}, false).size());    // no drop counter
    made.push_back(round_with(ctx.get(), {}, {0, 0, 0, 400}).size());         // valid, previous not
    made.push_back(round_with(ctx.get(), {}, {0, 0, 0, 900}).size());         // 50/s: changed
  });
  // A change needs two valid values in a row. Round four reads well but follows the failed one, so
  // it only sets the value that round five compares with: (900 - 400) / 10 = 50/s.
  EXPECT_EQ(made, (std::vector<size_t>{0, 1, 0, 0, 1}));
  // The single message shows that round four was silent for want of a valid predecessor and not
  // because of a second failed read.
  EXPECT_EQ(count(log, "Failed getting value for alert(id=9, name=rxdrop, oid=(null))\n"), 1u);
  EXPECT_EQ(a->val_cur, 50);
}

TEST_F(Core, PeersLeavingAndJoiningGiveOneTriggerEach) {
  ctx->trap_mask = 1;
  add_alert(ctx.get(), KIND_RADIOSTATUS, OP_EQUALS, 0, SOURCE_TRAP);
  round_with(ctx.get(), {"Node: 00:15:6D:00:00:0A", "Node: 00:15:6D:00:00:0B", "Node: 00:15:6D:00:00:0C"});
  // Peer C moves from third to second place and must cause nothing, so peers are matched by
  // address and not by position.
  std::vector<Record> out = round_with(ctx.get(), {"Node: 00:15:6D:00:00:0D", "Node: 00:15:6D:00:00:0C"});
  ASSERT_EQ(out.size(), 3u);
  // Leavers come first, in the order of the old list and with value 0; the newcomer follows with
  // value 1.
  const char *macs[] = {"00:15:6D:00:00:0A", "00:15:6D:00:00:0B", "00:15:6D:00:00:0D"};
  const int values[] = {0, 0, 1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].peermac, macs[i]);
    EXPECT_EQ(out[i].value, values[i]);
    EXPECT_EQ(out[i].status, STATE_INACTIVE);
    EXPECT_EQ(out[i].kind, KIND_RADIOSTATUS);
  }
  EXPECT_TRUE(round_with(ctx.get(), {"Node: 00:15:6D:00:00:0D", "Node: 00:15:6D:00:00:0C"}).empty());
}

// The number of peers stays at two, so only a comparison of addresses can notice the change.
TEST_F(Core, APeerReplacedByAnotherLeavesFirstThenJoins) {
  ctx->trap_mask = 1;
  add_alert(ctx.get(), KIND_RADIOSTATUS, OP_EQUALS, 0, SOURCE_TRAP);
  round_with(ctx.get(), {"Node: M1:00:00:00:00:01", "Node: M2:00:00:00:00:02"});
  std::vector<Record> out = round_with(ctx.get(), {"Node: M1:00:00:00:00:01", "Node: M3:00:00:00:00:03"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].peermac, "M2:00:00:00:00:02");
  EXPECT_EQ(out[0].value, 0);
  EXPECT_EQ(out[1].peermac, "M3:00:00:00:00:03");
  EXPECT_EQ(out[1].value, 1);
}

// Nobody has subscribed, so each dispatch is one failed try. The trigger survives 720 of them and
// is dropped by try 721, which at one try per ten-second round is about two hours.
TEST_F(Core, ATriggerNobodyTakesIsTried721TimesThenDropped) {
  add_alert(ctx.get(), KIND_RSSI, OP_BELOW, 100, SOURCE_AGENT, 7);
  alert_record *a = list_entry(ctx->alerts.next, alert_record, link);
  a->val_cur = 39;
  ASSERT_EQ(make_trigger(ctx.get(), a), 0);
  std::string log = log_of([&] {
    for (int i = 0; i < 720; ++i) dispatch_triggers(ctx.get());
  });
  EXPECT_FALSE(list_empty(&ctx->triggers));
  EXPECT_EQ(count(log, "Alarm sending failed."), 720u);
  EXPECT_NE(log.find("Alarm sending failed. Retry count=1, max retry = 721 (id=7, name=rssi, oid=, type=4) \n"),
            std::string::npos);
  log = log_of([&] { dispatch_triggers(ctx.get()); });
  EXPECT_NE(log.find("Retry count=721, max retry = 721"), std::string::npos);
  EXPECT_TRUE(list_empty(&ctx->triggers));
  EXPECT_TRUE(records.empty());
}

TEST_F(Core, AManagementTriggerWaitsForTheSubscriptionAndARefusingAgent) {
  add_alert(ctx.get(), KIND_RADIOPEERCOUNT, OP_ABOVE, 1, SOURCE_AGENT, 12);
  round_with(ctx.get(), peers(1));
  // The count goes from 1 to 3 and crosses the threshold of 1, which raises the trigger. The later
  // rounds keep reading 3, so they add no trigger and only retry this one.
  EXPECT_TRUE(round_with(ctx.get(), peers(3)).empty());  // raised, not subscribed
  EXPECT_TRUE(round_with(ctx.get(), peers(3)).empty());
  ctx->subscribed = 1;
  // The refusal uses up one try and leaves the trigger queued, so the next round delivers it.
  agent_refusals = 1;
  EXPECT_TRUE(round_with(ctx.get(), peers(3)).empty());  // the agent refuses once
  std::vector<Record> out = round_with(ctx.get(), peers(3));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].way, "agent");
  EXPECT_EQ(out[0].id, 12);
  EXPECT_EQ(out[0].status, STATE_ACTIVE);
  EXPECT_EQ(out[0].value, 3);
  EXPECT_TRUE(list_empty(&ctx->triggers));
}

// A trigger for several ways goes out once on each: the mail takes it at
// once, the agent after its "hello", and neither twice.
TEST_F(Core, AMixedTriggerGoesOnceToEachWay) {
  ctx->mail_mask = 1;
  ctx->trap_mask = 1;
  add_alert(ctx.get(), KIND_RADIOPEERCOUNT, OP_ABOVE, 1, SOURCE_AGENT, 3);
  alert_record *a = list_entry(ctx->alerts.next, alert_record, link);
  a->val_cur = 2;
  // The alert starts as a management one with id 3; the wider source mask must be set before
  // make_trigger, which takes the sources over into the trigger.
  a->sources = SOURCE_AGENT | SOURCE_MAIL | SOURCE_TRAP;
  make_trigger(ctx.get(), a);
  // The first dispatch serves trap and then mail. The other two find both done and only the agent
  // still waiting.
  for (int i = 0; i < 3; ++i) dispatch_triggers(ctx.get());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].way, "trap");
  EXPECT_EQ(records[1].way, "mail");
  ctx->subscribed = 1;
  dispatch_triggers(ctx.get());
  // The dispatch before this one completed the last way, so this one must find nothing to send.
  dispatch_triggers(ctx.get());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].way, "agent");
  EXPECT_TRUE(list_empty(&ctx->triggers));
}

TEST_F(Core, TheTriggerDumpNamesEveryTrigger) {
  add_alert(ctx.get(), KIND_ETHERSTATUS, OP_EQUALS, 0, SOURCE_AGENT, 5);
  alert_record *a = list_entry(ctx->alerts.next, alert_record, link);
  a->state = STATE_ACTIVE;
  make_trigger(ctx.get(), a);
  trigger_record *t = list_entry(ctx->triggers.next, trigger_record, link);
  // A fixed timestamp makes the dump predictable, so the whole text can be compared.
  t->timestamp = 1234;
  std::string log = log_of([&] { dispatch_triggers(ctx.get()); });
  // In the dump "id" is the number of the kind, 4 for etherstatus, and "id_extern" is the alert's
  // own id 5. The test sets no interface: eth0 follows from the kind.
  EXPECT_NE(log.find("====Trigger BEGIN====\n===Trigger: id=4, id_extern=5, name=etherstatus, oid=, timestamp=1234, "
                     "value=0, status=active, peermac=, ifname=eth0\n====Trigger END====\n"),
            std::string::npos)
      << log;
}

// Texts longer than the trigger's fields are cut and still end in a NUL: 200 characters of oid
// become 127, and 50 of the name become 31. A reboot alert has no interface, so ifname stays
// empty.
TEST_F(Core, TriggersCopyTheAlertCutToTheirFields) {
  alert_record *a = add_alert(ctx.get(), KIND_REBOOT, OP_EQUALS, 1, SOURCE_MAIL);
  alert_set_text(&a->oid, std::string(200, '1').c_str());
  alert_set_text(&a->name, std::string(50, 'n').c_str());
  ASSERT_EQ(make_trigger(ctx.get(), a), 0);
  const trigger_record *t = list_entry(ctx->triggers.next, trigger_record, link);
  EXPECT_EQ(std::string(t->oid), std::string(127, '1'));
  EXPECT_EQ(std::string(t->name), std::string(31, 'n'));
  EXPECT_EQ(std::string(t->ifname), "");
  EXPECT_EQ(t->status, STATE_INACTIVE);
  // Making a reboot trigger leaves the alert itself inactive as well, in step with the status in
  // the trigger.
  EXPECT_EQ(a->state, STATE_INACTIVE);
}

// A descriptor that fails the wait at once still costs the round its ten
// seconds on the system clock: the loop cannot spin.
TEST_F(Core, AFailingWaitDoesNotReturnEarly) {
  klaxd_set_clock(nullptr);
  int64_t start = klaxd_monotonic();
  std::string log = log_of([&] {
    // Duplicating and closing a descriptor gives a number that was just valid and is now closed,
    // so select fails at once instead of waiting.
    int closed = ::dup(0);
    ::close(closed);
    ctx->listen_fd = closed;
    EXPECT_EQ(wait_listen_socket(ctx.get()), -1);
  });
  // The bound is 9 and not 10 because a wait a shade under ten seconds can show as 9 on a clock
  // read in whole seconds.
  EXPECT_GE(klaxd_monotonic() - start, 9);
  EXPECT_NE(log.find("select(2) failed !"), std::string::npos);
}

}  // namespace
