/*
 * Checks the lookup of a flash partition number by name in a /proc/mtd table under a temporary
 * root. The suite creates that root and sets DEVICE_ROOT before the first lookup, then each test
 * writes a table and compares the returned index. Two failures are kept apart: -1 when no line
 * matches and -100 when a line of unexpected layout is reached first.
 */
#include "mtd_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The lookup reads the root's /proc/mtd; the process keeps one root, so every
// case rewrites the table in it.
class MtdIndex : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/mtdindex.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("DEVICE_ROOT", root_.c_str(), 1);
    ::mkdir((root_ + "/proc").c_str(), 0755);
  }
  // The order matters: rmdir removes empty directories only, so the file goes first, then proc,
  // then the root.
  static void TearDownTestSuite() {
    std::remove((root_ + "/proc/mtd").c_str());
    ::rmdir((root_ + "/proc").c_str());
    ::rmdir(root_.c_str());
  }
  void table(const std::string &content) {
    // Mode "w" truncates, so nothing of the previous table remains.
    FILE *f = std::fopen((root_ + "/proc/mtd").c_str(), "w");
    std::fputs(content.c_str(), f);
    std::fclose(f);
  }
  static std::string root_;
};
std::string MtdIndex::root_;

// The sizes have eight digits and the partition numbers one, which puts the opening quote in the
// same column on each line.
const char *const kTable =
    "dev:    size   erasesize  name\n"
    "mtd0: 00040000 00010000 \"RedBoot\"\n"
    "mtd1: 00100000 00010000 \"kernel\"\n"
    "mtd2: 00020000 00010000 \"FIS and config\"\n"
    "mtd3: 00060000 00010000 \"cfg\"\n"
    "mtd4: 00010000 00010000 \"EEPROM\"\n";

TEST_F(MtdIndex, FindsPartitionsByTheirWholeName) {
  table(kTable);
  // The last five entries must not match: a name cut short, a name with an extra letter, an empty
  // name and the first word of the header line.
  struct {
    const char *name;
    int index;
  } cases[] = {{"FIS and config", 2}, {"RedBoot", 0}, {"cfg", 3}, {"EEPROM", 4},
               {"FIS", -1},           {"cf", -1},     {"cfgx", -1}, {"", -1}, {"dev:", -1}};
  for (const auto &c : cases) EXPECT_EQ(mtd_index_by_name(c.name), c.index) << c.name;
}

TEST_F(MtdIndex, LastLineWithoutNewlineStillMatches) {
  table("dev:    size   erasesize  name\nmtd5: 00010000 00010000 \"EEPROM\"");
  EXPECT_EQ(mtd_index_by_name("EEPROM"), 5);
}

TEST_F(MtdIndex, LinesOfAnotherLayoutEndTheLookup) {
  // A two-digit partition number moves the quote one column to the right.
  table(std::string(kTable) + "mtd10: 00010000 00010000 \"late\"\n");
  // All earlier lines are well formed but have other names, so the search reaches the odd line and
  // gives up there, although that line holds the wanted name.
  EXPECT_EQ(mtd_index_by_name("late"), -100);
  EXPECT_EQ(mtd_index_by_name("cfg"), 3);  // found before the odd line
  // Sizes of five digits move the quote to the left, which counts as another layout just the same.
  table("dev:    size   erasesize  name\nmtd0: 40000 10000 \"RedBoot\"\n");
  EXPECT_EQ(mtd_index_by_name("RedBoot"), -100);
  table("dev:    size   erasesize  name\nshort\n");
  EXPECT_EQ(mtd_index_by_name("x"), -100);
}

TEST_F(MtdIndex, EmptyOrMissingTable) {
  table("");
  EXPECT_EQ(mtd_index_by_name("cfg"), -1);
  table("dev:    size   erasesize  name\n");
  EXPECT_EQ(mtd_index_by_name("cfg"), -1);
  // A table that cannot be opened gives -1, the same as one without partitions.
  std::remove((root_ + "/proc/mtd").c_str());
  EXPECT_EQ(mtd_index_by_name("cfg"), -1);
}

}  // namespace
