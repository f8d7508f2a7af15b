// The flash reading fuzz target, replayed over its seed corpus and over
// corrupted variants of it in every build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "harness/harness.h"

// C linkage is needed to match the entry point name that libFuzzer defines.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  for (auto &[name, data] : harness::seed_corpus("flash_store_read")) out.push_back(std::move(data));
  return out;
}

TEST(FlashStoreFuzzReplay, SeedsAndCorruptedSeedsReadWithoutHarm) {
  harness::StagedRoot root;
  ::setenv("DEVICE_ROOT", root.path().c_str(), 1);
  std::vector<std::string> seeds = corpus();
  ASSERT_GE(seeds.size(), 5u);
  // The fixed start value makes every run produce the same variants, so a failure can be repeated.
  unsigned x = 99;
  for (const std::string &seed : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(seed.data()), seed.size());
    for (int round = 0; round < 200; ++round) {
      std::string v = seed;
      // Flips one to four bits, depending on the round. A seed must not be empty, since the
      // position is taken modulo its size.
      for (int k = 0; k < 1 + round % 4; ++k) {
        x = x * 1103515245u + 12345u;
        size_t at = (x >> 8) % v.size();
        v[at] = static_cast<char>(v[at] ^ (1 << ((x >> 3) & 7)));
      }
      // Every tenth round also cuts the input to a shorter length, possibly to nothing.
      if (round % 10 == 9) v.resize((x >> 4) % v.size());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    }
  }
}

}  // namespace
