/*
 * Stages the one device root that all tests of a process share and points DEVICE_ROOT at it. Call
 * root() before any code under test, which reads the variable once; changes below the root last
 * from test to test.
 */
#include "ops_root.h"

#include <cstdlib>
#include <filesystem>

namespace ops_test {

namespace {
struct Staged {
  harness::StagedRoot root;
  Staged() { ::setenv("DEVICE_ROOT", root.path().c_str(), 1); }
};
}  // namespace

const harness::StagedRoot &root() {
  static Staged staged;  // removed again when the process ends
  return staged.root;
}

void remove_fixed(const std::string &fixed) {
  // With an error code remove_all does not throw, and a path that does not exist is no error.
  std::error_code ec;
  std::filesystem::remove_all(root() / fixed, ec);
}

std::string scratch_dir() {
  std::string d = root().path() + "/var/scratch";
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  return d;
}

}  // namespace ops_test
