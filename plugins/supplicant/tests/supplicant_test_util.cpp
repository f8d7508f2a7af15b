/*
 * Runs the built module in a child process and inspects what it left: its exit status, its log
 * lines and the modes of files under the staged root.
 */
#include "supplicant_test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

namespace supplicant_test {

Run run_plugin(const harness::StagedRoot &root, const std::string &config) {
  const std::string file = root / "/.plugin-config";
  harness::write_file(file, config);
  harness::RunOptions opts;
  opts.root = &root;
  harness::RunResult r =
      harness::run({harness::built("eapolgen_run"), harness::built("eapolgen.so"), file}, opts);
  EXPECT_TRUE(r.exited) << "eapolgen_run did not exit: " << r.err;
  // A run that did not exit gives -1, outside the 0 to 255 of a real exit status. The expectation
  // above records the failure but lets the caller go on.
  return Run{r.exited ? r.status : -1, r.err};
}

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool logged(const std::string &log, const std::string &line) {
  for (const auto &l : lines(log))
    if (l == line) return true;
  return false;
}

int mode_of(const harness::StagedRoot &root, const std::string &fixed) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link reports its own mode.
  if (::lstat((root / fixed).c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace supplicant_test
