// Shared by the agent's in-process tests: one staged root per test process
// (the process resolves DEVICE_ROOT once), the agent's work directory in it,
// and the log lines a call writes (libjotter writes to standard error until
// a daemon detaches).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "harness/harness.h"

template <typename F>
std::string stderr_of(F &&fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// The host path of a fixed path under the process root.
inline std::string under_root(const std::string &fixed) { return harness::process_root() / fixed; }

inline void make_work_dir() { ::mkdir(under_root("/tmp/qrux").c_str(), 0755); }
