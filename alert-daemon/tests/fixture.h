// Shared set-up of the alert core's in-process tests: one staged root for the
// binary, a clock the test moves, the simulated radio's files, and recording
// ways out of a trigger.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alert.h"
#include "harness/harness.h"

namespace fixture {

const harness::StagedRoot &root();

// The test clock: klaxd_monotonic() answers now().
int64_t now();
void set_now(int64_t t);
void advance(int64_t seconds);

// The driver's counters file with these counters and peer lines (each line
// given whole, without its newline).
struct Counters {
  uint32_t tx_packets = 0, tx_retry = 0, rx_packets = 0, rx_drop = 0;
};
void write_remote_stats(const Counters &c, const std::vector<std::string> &peer_lines = {},
                        bool with_rx_drop = true);
void remove_remote_stats();
// The simulated radio's state: ath0 with these figures (frequency in MHz).
void write_radio(int level, int noise, int frequency_mhz, const std::string &mode = "Master",
                 const std::string &extra = "");

// What the recording ways got.
struct Record {
  std::string way;  // "agent", "trap", "mail"
  int kind, id, status, sources;
  int64_t value;
  std::string name, peermac, ifname;
};
extern std::vector<Record> records;
// The agent way refuses this many tries before it accepts.
extern int agent_refusals;
void plug_recording_ways(alert_context *ctx);

// An alert of a kind (named by it), appended to the list.
alert_record *add_alert(alert_context *ctx, int kind, int op, int64_t threshold, int sources, int id_extern = -1);

// What log lines were written while fn ran (the library logs to standard
// error).
template <typename F>
std::string log_of(F &&fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

size_t count(const std::string &text, const std::string &needle);

// Base of the tests: a fresh context, the clock at 1000, level 4.
class Core : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<alert_context> ctx;
};

}  // namespace fixture
