// The merge fuzz target over its seed corpus, in every build.
#include "harness/harness.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(MergeCorpus, SeedCorpusMerges) {
  std::string dir = harness::source_dir() + "/fuzz/corpus/tessera_merge";
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  int files = 0;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string data = harness::read_file(dir + "/" + e->d_name);
    SCOPED_TRACE(e->d_name);
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size()), 0);
    ++files;
  }
  closedir(d);
  EXPECT_GT(files, 0);
}
