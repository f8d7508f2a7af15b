#include "flash_store.h"
#include "platform/flash.h"
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

using namespace fixture;
using testing::HasSubstr;

namespace {

class Legacy : public testing::Test {
 protected:
  void SetUp() override {
    mtd_table(0x60000, 0x10000);
    platform::flash::sim::arm_power_cut(-1);
    check_device();
    blank();
    root().write("/usr/etc/system.cfg", "factory.default=1\n");
    ::unlink((root() / "/etc/persistent/product").c_str());
  }
  void TearDown() override { platform::flash::sim::arm_power_cut(-1); }

  static std::string convert() {
    testing::internal::CaptureStderr();
    convert_legacy_layout();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(Legacy, BothLegacyPart0MarkedActive) {
  put(0, legacy("zero.cfg=1\n", 1));
  put(1, legacy("one.cfg=1\n", 0));
  root().write("/etc/persistent/product", "product text\n");
  std::string log = convert();
  EXPECT_THAT(log, HasSubstr("Decompressing ...\n"));
  contents p0 = read_index(0), p1 = read_index(1);
  ASSERT_TRUE(p0.ok && p1.ok) << log;
  EXPECT_EQ(p1.config, "zero.cfg=1\n");
  EXPECT_EQ(p1.generation, 1u);
  EXPECT_EQ(p0.config, "one.cfg=1\n");
  EXPECT_EQ(p0.generation, 0u);
  // Neither legacy part has a product: both get the default file.
  EXPECT_EQ(p0.product, "product text\n");
  EXPECT_EQ(p1.product, "product text\n");
  EXPECT_EQ(read_type(CFG_TYPE_ACTIVE).config, "zero.cfg=1\n");
  EXPECT_EQ(read_type(CFG_TYPE_BACKUP).config, "one.cfg=1\n");
}

TEST_F(Legacy, BothLegacyMarkerZero) {
  put(0, legacy("zero.cfg=1\n", 0));
  put(1, legacy("one.cfg=1\n", 1));  // only part 0's marker counts
  convert();
  contents p0 = read_index(0);
  EXPECT_EQ(p0.config, "one.cfg=1\n");
  EXPECT_EQ(p0.generation, 1u);
  EXPECT_EQ(read_type(CFG_TYPE_ACTIVE).config, "one.cfg=1\n");
  EXPECT_EQ(read_type(CFG_TYPE_BACKUP).config, "zero.cfg=1\n");
  EXPECT_EQ(read_type(CFG_TYPE_ACTIVE).product, "");  // no default product file
}

TEST_F(Legacy, ErasedFlashGetsTheDefaultFiles) {
  root().write("/etc/persistent/product", "p\n");
  convert();
  for (int i = 0; i < 2; ++i) {
    contents c = read_index(i);
    ASSERT_TRUE(c.ok) << i;
    EXPECT_EQ(c.config, "factory.default=1\n");
    EXPECT_EQ(c.product, "p\n");
    EXPECT_EQ(c.generation, i == 0 ? 1u : 0u);
  }
}

TEST_F(Legacy, NewLayoutInPart0AndEmptyPart1) {
  put(0, encode(set(7, "v2.cfg=1\n", "prod\n", "keep")));
  convert();
  contents p0 = read_index(0), p1 = read_index(1);
  ASSERT_TRUE(p0.ok && p1.ok);
  // Part 0's set moved to part 1 (generation 0); part 1's set, completed
  // with copies of part 0's blocks, is in part 0 (generation 1).
  EXPECT_EQ(p1.config, "v2.cfg=1\n");
  EXPECT_EQ(p1.generation, 0u);
  EXPECT_EQ(p0.config, "v2.cfg=1\n");
  EXPECT_EQ(p0.product, "prod\n");
  EXPECT_EQ(p0.persist, "keep");
  EXPECT_EQ(p0.generation, 1u);
}

TEST_F(Legacy, BothPartsInTheNewLayoutAreLeftAlone) {
  put(0, encode(set(3, "a\n")));
  put(1, encode(set(2, "b\n")));
  bytes before = read_flash();
  convert();
  EXPECT_EQ(read_flash(), before);
}

TEST_F(Legacy, UnreadableHeadsAbort) {
  ::unlink((root() / "/dev/mtdblock3").c_str());
  EXPECT_THAT(convert(), HasSubstr("cannot read from '/dev/mtdblock3', aborting.\n"));
  blank();
}

TEST_F(Legacy, LargeStreamIsReadAfterGrowingTheBuffer) {
  std::string big = "big.cfg=" + std::string(300000, 'z') + "\n";
  put(0, legacy(big, 1));
  put(1, legacy("one\n", 0));
  std::string log = convert();
  EXPECT_THAT(log, HasSubstr("Was not enough memory. Increasing it.\n"));
  EXPECT_EQ(read_type(CFG_TYPE_ACTIVE).config, big);
}

TEST_F(Legacy, ConfigurationAreaAndCrc) {
  // The end offset (unaligned field at 17) cuts the area; the text ends at
  // the first zero byte of the area.
  std::string data = std::string("area.cfg=1\n\0tail", 16) + "beyond the end";
  put(0, legacy(data, 1, 16));
  put(1, legacy("one.cfg=1\n", 0, 0, true));  // CRC wrong
  std::string log = convert();
  EXPECT_THAT(log, HasSubstr("CRC32 does not match old("));
  // Part 1 could not be read: both sets have part 0's configuration.
  EXPECT_EQ(read_index(1).config, "area.cfg=1\n");
  EXPECT_EQ(read_index(0).config, "area.cfg=1\n");
  EXPECT_EQ(read_type(CFG_TYPE_ACTIVE).config, "area.cfg=1\n");
}

TEST_F(Legacy, StreamLengthZeroMeansNoConfiguration) {
  bytes empty = legacy("x", 1);
  for (int i = 4; i < 8; ++i) empty[i] = 0;
  put(0, empty);
  put(1, legacy("one.cfg=1\n", 0));
  convert();
  EXPECT_EQ(read_index(0).config, "one.cfg=1\n");
  EXPECT_EQ(read_index(1).config, "one.cfg=1\n");
}

// A power cut anywhere in the conversion loses at most the backup: the next
// start converts again and the formerly active configuration is active.
TEST_F(Legacy, PowerCutDuringConversionKeepsTheActiveConfiguration) {
  for (uint8_t marker : {uint8_t{0}, uint8_t{1}}) {
    const std::string c0 = "zero.cfg=1\n", c1 = "one.cfg=1\n";
    const std::string &active = marker == 1 ? c0 : c1;
    for (long long cut = 0; cut < 1200; cut += 37) {
      SCOPED_TRACE("marker " + std::to_string(marker) + ", cut after " + std::to_string(cut));
      blank();
      put(0, legacy(c0, marker));
      put(1, legacy(c1, 0));
      platform::flash::sim::arm_power_cut(cut);
      pid_t pid = ::fork();
      if (pid == 0) {
        convert_legacy_layout();
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      platform::flash::sim::arm_power_cut(-1);
      convert();  // the next start
      contents a = read_type(CFG_TYPE_ACTIVE);
      ASSERT_TRUE(a.ok);
      EXPECT_EQ(a.config, active);
    }
  }
}

}  // namespace
