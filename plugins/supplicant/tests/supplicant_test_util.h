// Helpers shared by the supplicant plug-in's tests.
#pragma once

#include <string>
#include <vector>

#include "harness/harness.h"

namespace supplicant_test {

struct Run {
  int status = -1;  // eapolgen_run's exit status (0: init and run returned 0)
  std::string log;  // the plug-in's and the library's log lines
};

// Runs the built module against the staged root with the configuration text,
// as the configuration manager would (eapolgen_run, in its own process).
Run run_plugin(const harness::StagedRoot &root, const std::string &config);

// The lines of a text, without their newlines.
std::vector<std::string> lines(const std::string &text);

// True when the log holds exactly this line.
bool logged(const std::string &log, const std::string &line);

// The mode bits of a file under the root (-1 when absent).
int mode_of(const harness::StagedRoot &root, const std::string &fixed);

}  // namespace supplicant_test
