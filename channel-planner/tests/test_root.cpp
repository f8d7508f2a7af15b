/*
 * Sets up the process-wide staged root and the syslog identity for the tests, and captures
 * standard error so that a test can check log lines.
 */
#include "test_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>

namespace chanplan_test {

namespace {

HARNESS_PROCESS_ROOT();

// The program's log identity, set after the root (registered after it).
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { openlog("chanplan", LOG_PID | LOG_PERROR, LOG_SYSLOG); }
  void TearDown() override { closelog(); }
};

[[maybe_unused]] ::testing::Environment *const g_env =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

}  // namespace

const harness::StagedRoot &root() { return harness::process_root(); }

Logged::Logged() { ::testing::internal::CaptureStderr(); }

std::string Logged::text() {
  // Fetching the captured text also ends the capture, so later calls and the destructor must use
  // the stored copy.
  if (!done_) {
    text_ = ::testing::internal::GetCapturedStderr();
    done_ = true;
  }
  return text_;
}

}  // namespace chanplan_test
