// One staged device root for the whole test process: the library resolves
// its fixed paths under DEVICE_ROOT, which a process reads once. Tests write
// the files they need into it.
#pragma once

#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace helm_test {

inline harness::StagedRoot *&root_slot() {
  static harness::StagedRoot *r = nullptr;
  return r;
}

inline const harness::StagedRoot &root() { return *root_slot(); }

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    root_slot() = new harness::StagedRoot();
    ::setenv("DEVICE_ROOT", root_slot()->path().c_str(), 1);
  }
  void TearDown() override {
    delete root_slot();
    root_slot() = nullptr;
  }
};

inline ::testing::Environment *const registered = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

// Captures what a call writes on standard output.
template <typename F>
std::string stdout_of(F &&f) {
  ::testing::internal::CaptureStdout();
  f();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

}  // namespace helm_test
