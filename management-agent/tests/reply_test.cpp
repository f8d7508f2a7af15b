// The server's reply as a table of reply files (header blocks and body).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent.h"
#include "jobs.h"
#include "jotter.h"
#include "test_support.h"

namespace {

// One header block closed by its blank line, so a body can be appended directly. Used alone it
// stands for a reply whose body is empty.
const std::string kHeaders = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";

// One row of the table: the text of the reply file and the state expected after parsing it. The
// lists are flattened to strings, so a failed comparison prints readable entries, and their order
// counts.
struct ReplyCase {
  const char *name;
  std::string file;
  // 0 when the reply was taken over, even if it breaks off inside a tag; -1 when it carries server
  // errors.
  int result;
  std::vector<std::string> jobs;    // "type/id/data"
  // The op is the stored number: "below" gives 1, "equal" 2, and "above" or an empty text 0. A
  // threshold that is missing or not a plain number, such as "1e3", shows as 0.
  std::vector<std::string> alarms;  // "id/name/threshold/op/oid/ifname"
  std::vector<std::string> stats;   // "id/oid"
  // 15 is expected wherever the reply gives no usable interval: none at all, 0, -5, or
  // 99999999999, which is beyond the uint32_t maximum of 4294967295.
  uint32_t interval;
  // Text that must occur somewhere in the log; when empty, the log is not checked.
  std::string log;
};

class Reply : public ::testing::TestWithParam<ReplyCase> {
 protected:
  // The context has to be initialised before entries are linked to its list heads. The old entries
  // let a case tell a reply that replaces the lists from one that is refused and leaves them as
  // they were.
  void SetUp() override {
    make_work_dir();
    snmp_library_init("qrux-test");
    struct timeval now{};
    agent_context_init(&ctx, &now);
    // What an earlier reply left: one subscription, one statistic.
    alarm_subscription *a = alarm_alloc();
    a->id = 77;
    a->name = qrux_strdup("old");
    list_add_tail(&a->link, &ctx.alarms);
    stat_entry *e = stat_alloc();
    e->id = qrux_strdup("old");
    e->oid = qrux_strdup(".1.3");
    list_add_tail(&e->link, &ctx.stats);
  }
  void TearDown() override {
    jobs_clear(&ctx);
    alarms_clear(&ctx);
    stats_clear(&ctx);
  }
  agent_context ctx;
};

// Stores the case's text, parses it with the log captured, then flattens the three lists and
// compares them, the interval and the log with the row.
TEST_P(Reply, Parse) {
  const ReplyCase &c = GetParam();
  // The harness needs the path inside the staged root, while the parser gets the plain path and
  // resolves it to the same file.
  harness::write_file(under_root("/tmp/qrux/reply-test"), c.file);
  // Level 4 lets the detailed lines reach the captured log. The level is not part of the fixture,
  // so it is put back to 2 after the call.
  set_level(4);
  std::string log = stderr_of([&] { EXPECT_EQ(parse_heartbeat_reply(&ctx, "/tmp/qrux/reply-test"), c.result); });
  set_level(2);
  std::vector<std::string> jobs, alarms, stats;
  // The lists are circular with their head inside ctx: the walk ends on returning to the head, and
  // an empty list is one whose next is the head itself.
  for (list_node *n = ctx.jobs.next; n != &ctx.jobs; n = n->next) {
    auto *j = list_entry(n, job_record, link);
    jobs.push_back(std::string(j->type_name) + "/" + j->id + "/" + j->data);
  }
  for (list_node *n = ctx.alarms.next; n != &ctx.alarms; n = n->next) {
    auto *a = list_entry(n, alarm_subscription, link);
    // Name, oid and ifname can be null, and a std::string must not be built from null, so "-"
    // takes their place.
    alarms.push_back(std::to_string(a->id) + "/" + (a->name ? a->name : "-") + "/" + std::to_string(a->threshold) +
                     "/" + std::to_string(a->op) + "/" + (a->oid ? a->oid : "-") + "/" + (a->ifname ? a->ifname : "-"));
  }
  for (list_node *n = ctx.stats.next; n != &ctx.stats; n = n->next) {
    auto *e = list_entry(n, stat_entry, link);
    stats.push_back(std::string(e->id) + "/" + e->oid);
  }
  EXPECT_EQ(jobs, c.jobs);
  EXPECT_EQ(alarms, c.alarms);
  EXPECT_EQ(stats, c.stats);
  EXPECT_EQ(ctx.heartbeat_interval, c.interval);
  if (!c.log.empty()) {
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
  }
}

// SetUp fills only the id and the name; the zeros and dashes are the state alarm_alloc leaves in
// the other fields.
const std::vector<std::string> kOldAlarms = {"77/old/0/0/-/-"};
const std::vector<std::string> kOldStats = {"old/.1.3"};

// An accepted reply replaces both old lists, even when its body is empty. One with errors adds no
// job and keeps the lists and the interval, although it also holds a task and an interval of 60.
// Entities, comments and CDATA are resolved, so "d", a comment, "a" and "t<a>" join to "dat<a>".
// The body starts after the last header block, not at the first "<", and elements count only under
// their expected parent, whatever the root is called.
INSTANTIATE_TEST_SUITE_P(
    Files, Reply,
    ::testing::Values(
        ReplyCase{"IntervalOnlyEmptiesTheLists", kHeaders + "<r><heartbeat-interval>120</heartbeat-interval></r>", 0, {},
                  {}, {}, 120, ""},
        ReplyCase{"EmptyBody", kHeaders, 0, {}, {}, {}, 15, ""},
        ReplyCase{"TextOnlyBody", kHeaders + "just text", 0, {}, {}, {}, 15, ""},
        ReplyCase{"BadIntervalsIgnored",
                  kHeaders + "<r><heartbeat-interval>0</heartbeat-interval></r>", 0, {}, {}, {}, 15, ""},
        ReplyCase{"NegativeInterval", kHeaders + "<r><heartbeat-interval>-5</heartbeat-interval></r>", 0, {}, {}, {}, 15,
                  ""},
        ReplyCase{"HugeInterval", kHeaders + "<r><heartbeat-interval>99999999999</heartbeat-interval></r>", 0, {}, {}, {},
                  15, ""},
        ReplyCase{"ErrorsRejectEverything",
                  kHeaders + "<r><errors><error code=\"5\">bad</error></errors><task type=\"reboot\" id=\"1\"/>"
                             "<heartbeat-interval>60</heartbeat-interval></r>",
                  -1, {}, kOldAlarms, kOldStats, 15, "Server error: bad, error code = 5\n"},
        ReplyCase{"TasksInOrderUnknownAndIdlessDropped",
                  kHeaders + "<r><task type=\"reboot\"/><task type=\"format\" id=\"9\">x</task>"
                             "<task type=\"config-upload\" id=\"a&amp;b\">d<!-- c -->a<![CDATA[t<a>]]></task>"
                             "<task type=\"reboot\" id=\"2\"></task></r>",
                  0, {"config-upload/a&b/dat<a>", "reboot/2/"}, {}, {}, 15, "#### unknown content type'format'.\n"},
        ReplyCase{"AlarmsAndTheirFields",
                  kHeaders + "<r><requested-alarms>"
                             "<alarm id=\"3\" name=\"n\" threshold=\"-70\" op=\"below\" oid=\"qrux.wcl.1.1\" ifname=\"ath0\"/>"
                             "<alarm id=\"4\" name=\"e\" op=\"equal\"/><alarm id=\"5\" op=\"above\"/>"
                             "<alarm name=\"noid\"/><alarm id=\"x\"/><alarm id=\"99999999999\"/>"
                             "<alarm id=\"6\" threshold=\"1e3\" op=\"\"/></requested-alarms></r>",
                  0, {}, {"3/n/-70/1/qrux.wcl.1.1/ath0", "4/e/0/2/-/-", "5/-/0/0/-/-", "6/-/0/0/-/-"}, {}, 15, ""},
        ReplyCase{"Statistics",
                  kHeaders + "<r><requested-statistics><stat id=\"1\" oid=\".1.3.6.1.2.1.1.4.0\"/>"
                             "<stat id=\"2\"/><stat id=\"3\" oid=\"qrux.wcl.1.1\" desc=\"d\"/>"
                             "<stat id=\"4\" oid=\"nonsense\"/></requested-statistics></r>",
                  0, {}, {}, {"1/.1.3.6.1.2.1.1.4.0", "3/qrux.wcl.1.1"}, 15,
                  "Invalid 'requested-statistics' received, missing 'id' and/or 'oid'"},
        ReplyCase{"ALinkHeaderHoldingMarkupIsSkipped",
                  "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nLink: <https://x/>; rel=next\r\n\r\n"
                  "<r><heartbeat-interval>30</heartbeat-interval></r>",
                  0, {}, {}, {}, 30, ""},
        ReplyCase{"WhatWasReadBeforeAnErrorCounts",
                  kHeaders + "<r><task type=\"reboot\" id=\"1\"/><heartbeat-interval>45</heartbeat-interval><task",
                  0, {"reboot/1/"}, {}, {}, 45, ""},
        ReplyCase{"AnyRootNameAndListedParentsOnly",
                  kHeaders + "<anything><x><task type=\"reboot\" id=\"8\"/></x><requested-alarms><x><alarm id=\"1\"/>"
                             "</x></requested-alarms></anything>",
                  0, {}, {}, {}, 15, ""}),
    [](const ::testing::TestParamInfo<ReplyCase> &i) { return std::string(i.param.name); });

TEST(ReplyFile, AMissingFileChangesNothing) {
  agent_context ctx;
  struct timeval now{};
  agent_context_init(&ctx, &now);
  EXPECT_EQ(parse_heartbeat_reply(&ctx, "/tmp/qrux/no-such-reply"), -1);
}

// The limit applies to the size found before appending. A file of 1000000 bytes still gets its
// line and so grows past the limit, while one of 1000001 bytes is refused and keeps its size.
TEST(TaskResults, TheSizeLimitIsTestedBeforeTheLine) {
  make_work_dir();
  std::string path = "/tmp/qrux/results-test";
  for (size_t size : {size_t{1000000}, size_t{1000001}}) {
    harness::write_file(under_root(path), std::string(size, 'x'));
    int rc = 0;
    stderr_of([&] { rc = write_task_result("i\"d", 1, "reboot", "", path.c_str()); });
    EXPECT_EQ(rc, size == 1000000 ? 0 : -1);
    std::string content = harness::read_file(under_root(path));
    if (size == 1000000) {
      // Skipping the first size bytes leaves just the appended line. The quote in the id must come
      // out escaped, or it would end the attribute early.
      EXPECT_EQ(content.substr(size), "\t<task-result id=\"i&quot;d\" status=\"ok\" type=\"reboot\"></task-result>\n");
    } else {
      EXPECT_EQ(content.size(), size);
    }
  }
  EXPECT_EQ(write_task_result(nullptr, 1, "reboot", "", path.c_str()), -1);
}

}  // namespace
