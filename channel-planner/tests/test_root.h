// One staged device root for the whole test process: DEVICE_ROOT is read
// once, and the host profile's syslog writes to that root's /dev/log.
#pragma once

#include <string>

#include "harness/harness.h"

namespace chanplan_test {

const harness::StagedRoot &root();

// Captures what the code under test logs (LOG_PERROR copies it to standard
// error) while the guard lives.
class Logged {
 public:
  Logged();
  ~Logged() { text(); }
  std::string text();

 private:
  bool done_ = false;
  std::string text_;
};

}  // namespace chanplan_test
