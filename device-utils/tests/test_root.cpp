#include "test_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

std::unique_ptr<harness::StagedRoot> g_root;

class RootEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_root = std::make_unique<harness::StagedRoot>();
    ::setenv("DEVICE_ROOT", g_root->path().c_str(), 1);
  }
  void TearDown() override { g_root.reset(); }
};

const auto *const g_env = testing::AddGlobalTestEnvironment(new RootEnvironment);

}  // namespace

const harness::StagedRoot &test_root() { return *g_root; }

void remove_fixed(const std::string &fixed) { ::unlink((test_root() / fixed).c_str()); }
