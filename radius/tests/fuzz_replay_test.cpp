// The packet decoder's fuzz target over its seed corpus and over mutations
// of it (flipped, cut and grown datagrams).
#include <random>

#include "harness/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(RadwireFuzzReplay, SeedCorpusAndMutations) {
  std::mt19937 rng(7);
  for (const auto &[name, data] : harness::seed_corpus("radius_packet")) {
    SCOPED_TRACE(name);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    for (int round = 0; round < 500; ++round) {
      std::string m = data;
      for (int k = 0; k < 3 && !m.empty(); ++k) m[rng() % m.size()] = static_cast<char>(rng());
      if (rng() % 3 == 0) m.resize(rng() % (m.size() + 8));
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(m.data()), m.size());
    }
  }
}

}  // namespace
