// A fuzz target's property over its seed corpus and over bounded, seeded
// variations of it, in the ordinary build (the target aborts on a breach).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "harness/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(FuzzReplay, SeedCorpusAndVariations) {
  auto corpus = harness::seed_corpus(DOVEX_FUZZ_TARGET);
  std::mt19937 rng(12345);
  for (const auto &[name, content] : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(content.data()), content.size());
    for (int i = 0; i < 300; ++i) {
      std::string v = content;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits && !v.empty(); ++e) {
        size_t at = rng() % v.size();
        switch (rng() % 3) {
          case 0: v[at] = static_cast<char>(rng()); break;
          case 1: v.erase(at, 1 + rng() % 8); break;
          default: v.insert(at, 1, static_cast<char>(rng())); break;
        }
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    }
  }
  SUCCEED() << corpus.size() << " seeds";
}

}  // namespace
