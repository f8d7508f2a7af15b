// One staged device root per test process: the functions under test resolve
// their fixed paths through DEVICE_ROOT, which a process reads once.
#pragma once

#include "harness/harness.h"

#include <string>

namespace ops_test {

// The process's root, staged on first use (DEVICE_ROOT is set to it).
const harness::StagedRoot &root();

// Removes a fixed path under the root, whatever it is.
void remove_fixed(const std::string &fixed);

// A fresh temporary directory for files a user would name on a command line.
std::string scratch_dir();

}  // namespace ops_test
