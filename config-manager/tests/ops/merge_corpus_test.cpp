// The merge fuzz target over its seed corpus, in every build.
#include <gtest/gtest.h>

#include <string>

#include "harness/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(MergeCorpus, SeedCorpusMerges) {
  for (const auto &[name, data] : harness::seed_corpus("tessera_merge")) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
  }
}
