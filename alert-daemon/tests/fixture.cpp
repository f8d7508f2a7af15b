/*
 * Gives the in-process tests one staged root, a clock moved by hand, files standing in for the
 * driver's counters and the radio's state, and ways that store triggers in a vector instead of
 * sending them. Core::SetUp puts the shared globals back to their starting values and builds a new
 * context; TearDown empties the context's lists before destroying it. The clock, records and
 * agent_refusals live as long as the process, so a test that changes them relies on the next SetUp
 * to reset them.
 */
#include "fixture.h"

#include <unistd.h>

#include <cstdio>

#include "jotter.h"

HARNESS_PROCESS_ROOT();

namespace fixture {

namespace {
int64_t g_now = 1000;
int64_t fake_clock() { return g_now; }
}  // namespace

std::vector<Record> records;
int agent_refusals = 0;

// The product description is there from the start: a process that finds it
// missing never looks again.
const harness::StagedRoot &root() {
  // A static initialiser runs once per process, so the product file is in place before the first
  // caller gets the root, whichever test that is.
  static const bool staged = [] {
    const harness::StagedRoot &r = harness::process_root();
    if (!r.has("/etc/product")) r.write("/etc/product", "product.id=TR5\nradio.1.master=wifi0\n");
    return true;
  }();
  (void)staged;
  return harness::process_root();
}

int64_t now() { return g_now; }
void set_now(int64_t t) { g_now = t; }
void advance(int64_t seconds) { g_now += seconds; }

void write_remote_stats(const Counters &c, const std::vector<std::string> &peer_lines, bool with_rx_drop) {
  char buf[512];
  std::string text = "Local          Local      Remote     Remote\n--------------\n";
  std::snprintf(buf, sizeof buf, "tx packets     %u\ntx try tot     %u\nrx packets     %u\n", c.tx_packets, c.tx_retry,
                c.rx_packets);
  text += buf;
  // Without this line the file lacks the counter altogether, which a reader can tell apart from a
  // counter of zero.
  if (with_rx_drop) {
    std::snprintf(buf, sizeof buf, "rx drop        %u\n", c.rx_drop);
    text += buf;
  }
  for (const std::string &l : peer_lines) text += l + "\n";
  root().write("/proc/net/madwifi/ath0/vx_remote_stats", text);
}

void remove_remote_stats() { ::unlink((root() / "/proc/net/madwifi/ath0/vx_remote_stats").c_str()); }

void write_radio(int level, int noise, int frequency_mhz, const std::string &mode, const std::string &extra) {
  root().write("/sim/radio/state", "interfaces=ath0 wifi0\nath0.mode=" + mode +
                                       "\nath0.level=" + std::to_string(level) +
                                       "\nath0.noise=" + std::to_string(noise) +
                                       "\nath0.frequency=" + std::to_string(frequency_mhz) +
                                       "\nwifi0.wireless=no\n" + extra);
}

namespace {

void record(const char *way, const trigger_record *t) {
  records.push_back({way, t->kind, t->id, t->status, t->sources, t->value, t->name, t->peermac, t->ifname});
}

int agent_way(alert_context *, const trigger_record *t) {
  // A refusal uses up one count and records nothing: with agent_refusals at 2, two calls return -1
  // and the third is recorded and returns 0.
  if (agent_refusals > 0) {
    --agent_refusals;
    return -1;
  }
  record("agent", t);
  return 0;
}
void trap_way(alert_context *, const trigger_record *t) { record("trap", t); }
void mail_way(alert_context *, const trigger_record *t) { record("mail", t); }

}  // namespace

void plug_recording_ways(alert_context *ctx) {
  ctx->ways.agent = agent_way;
  ctx->ways.trap = trap_way;
  ctx->ways.mail = mail_way;
  ctx->ways.flush = nullptr;
}

alert_record *add_alert(alert_context *ctx, int kind, int op, int64_t threshold, int sources, int id_extern) {
  alert_record *a = alert_create();
  a->kind = kind;
  a->op = op;
  a->threshold = threshold;
  a->sources = sources;
  a->id_extern = id_extern;
  alert_set_text(&a->name, kind_name(kind));
  list_add_tail(&a->link, &ctx->alerts);
  return a;
}

size_t count(const std::string &text, const std::string &needle) {
  size_t n = 0;
  // The search resumes after the whole match, so overlaps count once: "aa" in "aaa" gives 1. The
  // needle must not be empty, because its length is the step.
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

void Core::SetUp() {
  root();
  klaxd_set_clock(fake_clock);
  set_now(1000);
  set_level(4);
  records.clear();
  agent_refusals = 0;
  ctx = std::make_unique<alert_context>();
  plug_recording_ways(ctx.get());
  write_radio(200, 161, 5180);
  write_remote_stats({});
}

void Core::TearDown() {
  free_alerts(ctx.get());
  free_triggers(ctx.get());
  ctx.reset();
  klaxd_set_clock(nullptr);
}

}  // namespace fixture
