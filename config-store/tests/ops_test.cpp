// The operations fuzz target's property (the store agrees with a plain
// model through adds, updates, removals and iterator removals), over its
// seed corpus and over generated inputs.
#include <dirent.h>

#include <random>

#include "harness/harness.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

TEST(ParamdbOps, SeedCorpus) {
  std::string dir = harness::source_dir() + "/fuzz/corpus/paramdb_ops";
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int files = 0;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string data = harness::read_file(dir + "/" + e->d_name);
    SCOPED_TRACE(e->d_name);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    ++files;
  }
  closedir(d);
  EXPECT_GT(files, 0);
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
