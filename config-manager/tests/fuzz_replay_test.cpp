// The flash reading fuzz target, replayed over its seed corpus and over
// corrupted variants of it in every build.
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> out;
  std::string dir = harness::source_dir() + "/fuzz/corpus/flash_store_read";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    out.push_back(harness::read_file(dir + "/" + e->d_name));
  }
  closedir(d);
  return out;
}

TEST(FlashStoreFuzzReplay, SeedsAndCorruptedSeedsReadWithoutHarm) {
  harness::StagedRoot root;
  ::setenv("DEVICE_ROOT", root.path().c_str(), 1);
  std::vector<std::string> seeds = corpus();
  ASSERT_GE(seeds.size(), 5u);
  unsigned x = 99;
  for (const std::string &seed : seeds) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(seed.data()), seed.size());
    for (int round = 0; round < 200; ++round) {
      std::string v = seed;
      for (int k = 0; k < 1 + round % 4; ++k) {
        x = x * 1103515245u + 12345u;
        size_t at = (x >> 8) % v.size();
        v[at] = static_cast<char>(v[at] ^ (1 << ((x >> 3) & 7)));
      }
      if (round % 10 == 9) v.resize((x >> 4) % v.size());
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(v.data()), v.size());
    }
  }
}

}  // namespace
