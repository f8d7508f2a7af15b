#include "test_root.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <syslog.h>

namespace chanplan_test {

namespace {

harness::StagedRoot *g_root = nullptr;

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_root = new harness::StagedRoot();
    setenv("DEVICE_ROOT", g_root->path().c_str(), 1);
    openlog("chanplan", LOG_PID | LOG_PERROR, LOG_SYSLOG);
  }
  void TearDown() override {
    closelog();
    delete g_root;
    g_root = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

}  // namespace

const harness::StagedRoot &root() { return *g_root; }

Logged::Logged() { ::testing::internal::CaptureStderr(); }

std::string Logged::text() {
  if (!done_) {
    text_ = ::testing::internal::GetCapturedStderr();
    done_ = true;
  }
  return text_;
}

}  // namespace chanplan_test
