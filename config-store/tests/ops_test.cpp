// The operations fuzz target's property (the store agrees with a plain
// model through adds, updates, removals and iterator removals), over its
// seed corpus and over generated inputs.

#include <random>

#include "harness/harness.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(ParamdbOps, SeedCorpus) {
  for (const auto &[name, data] : harness::seed_corpus("paramdb_ops")) {
    SCOPED_TRACE(name);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  }
}

TEST(ParamdbOps, GeneratedInputs) {
  std::mt19937 rng(12);
  for (int round = 0; round < 150; ++round) {
    std::string data;
    for (size_t n = rng() % 1500; n > 0; --n) data += static_cast<char>(rng() % 256);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  }
}

}  // namespace
