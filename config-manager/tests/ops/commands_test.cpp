// The merge, overwrite and write commands: running file and flash together.
#include "flash_sets.h"
#include "paramdb.h"
#include "running_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace ops_test;

// Every test starts with two readable sets in flash and no running file. The fixture owns set_ and
// store_ and frees them once, so a test loads only one type. Commands that may replace the store
// get its address, which keeps store_ pointing at the live one.
class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    root();
    check_device();
    remove_fixed("/tmp/system.cfg");
    remove_fixed("/tmp/system.cfg.bak");
    // The higher generation is the active set, so part 1 with 6 is active and part 0 with 5 is the
    // backup.
    Set backup(5, "users.1.name=old\n", "product.model=X\n"), active(6, "users.1.name=admin\n", "product.model=X\n");
    ASSERT_EQ(write_part(0, &backup.s), 0);
    ASSERT_EQ(write_part(1, &active.s), 0);
  }
  void TearDown() override {
    cfg_destroy(store_);
    blockset_free(&set_);
  }
  // As the dispatcher does: the set of the type and the store of its config block.
  void load(int type) {
    // A failed ASSERT leaves this helper only, not the test that called it, so store_ can still be
    // null afterwards.
    ASSERT_EQ(read_blockset(type, &set_), 0);
    store_ = cfg_from_blob(set_.config);
  }
  // Returns a full path, as a user would name it, not one to be resolved below the root.
  std::string file(const std::string &name, const std::string &text) {
    std::string p = scratch_dir() + "/" + name;
    harness::write_file(p, text);
    return p;
  }
  blockset set_{};
  cfg_ctx *store_ = nullptr;
};

TEST_F(Commands, MergeRewritesTheRunningFileAndFlash) {
  load(CFG_TYPE_ACTIVE);
  ASSERT_NE(store_, nullptr);
  // The temporary string from file() lives until the whole expression ends, so the pointer stays
  // valid throughout the command.
  EXPECT_EQ(merge_command(&store_, file("m", "Users.1.Name = root\nsnmp.status=enabled\n").c_str(), CFG_TYPE_ACTIVE,
                          &set_),
            0);
  const std::string want = "users.1.name=root\nsnmp.status=enabled\n";
  EXPECT_EQ(root().read("/tmp/system.cfg"), want);
  // Each ReadSet reads the flash again, so these lines check what was stored and not what set_
  // holds in memory.
  EXPECT_EQ(ReadSet(CFG_TYPE_ACTIVE).config(), want);
  EXPECT_EQ(ReadSet(CFG_TYPE_ACTIVE).product(), "product.model=X\n");
  // The set that was active is now the backup.
  EXPECT_EQ(ReadSet(CFG_TYPE_BACKUP).config(), "users.1.name=admin\n");
}

TEST_F(Commands, MergeWithoutAConfigBlockStartsFromTheMergeFile) {
  load(CFG_TYPE_BACKUP);
  // Block and store are freed and set to null together. The command then sees that there is
  // nothing to merge into, and TearDown does not free either of them twice.
  blob_free(set_.config);
  set_.config = nullptr;
  cfg_destroy(store_);
  store_ = nullptr;
  EXPECT_EQ(merge_command(&store_, file("m", "a=1\n").c_str(), CFG_TYPE_BACKUP, &set_), 0);
  EXPECT_EQ(root().read("/tmp/system.cfg.bak"), "a=1\n");
  EXPECT_EQ(ReadSet(CFG_TYPE_BACKUP).config(), "a=1\n");
  // Storing the backup type replaces the backup text only; the active set keeps its place.
  EXPECT_EQ(ReadSet(CFG_TYPE_ACTIVE).config(), "users.1.name=admin\n");
}

TEST_F(Commands, MergeOfTheDefaultTypeStoresTheFactoryText) {
  load(CFG_TYPE_DEFAULT);
  const std::string factory = root().read("/usr/etc/system.cfg");
  // For the default type the merge reaches the store in memory, where a is 1, but no running file
  // is written and the flash receives the unmerged factory text as the active set.
  EXPECT_EQ(merge_command(&store_, file("m", "a=1\n").c_str(), CFG_TYPE_DEFAULT, &set_), 0);
  EXPECT_FALSE(root().has("/tmp/system.cfg"));
  EXPECT_EQ(ReadSet(CFG_TYPE_ACTIVE).config(), factory);
  EXPECT_STREQ(cfg_get(store_, "a"), "1");
}

TEST_F(Commands, MergeFailsWhenTheRunningFileCannotBeRewritten) {
  load(CFG_TYPE_ACTIVE);
  std::string victim = file("victim", "");
  // The link makes the rewrite of the running file fail. The flash has to stay as it was, so that
  // file and flash do not drift apart.
  ASSERT_EQ(::symlink(victim.c_str(), (root() / "/tmp/system.cfg").c_str()), 0);
  const std::string before = flash_bytes();
  testing::internal::CaptureStderr();
  EXPECT_EQ(merge_command(&store_, file("m", "a=1\n").c_str(), CFG_TYPE_ACTIVE, &set_), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(flash_bytes(), before);
  EXPECT_EQ(harness::read_file(victim), "");
}

TEST_F(Commands, OverwriteReplacesTheConfiguration) {
  load(CFG_TYPE_ACTIVE);
  // The comment line survives, the blanks around key and value go, and keys missing from the new
  // file disappear from the store.
  EXPECT_EQ(overwrite_command(&store_, file("o", "# new\nx = 1 \n").c_str(), CFG_TYPE_ACTIVE, &set_), 0);
  EXPECT_EQ(root().read("/tmp/system.cfg"), "# new\nx=1\n");
  EXPECT_EQ(ReadSet(CFG_TYPE_ACTIVE).config(), "# new\nx=1\n");
  EXPECT_EQ(cfg_get(store_, "users.1.name"), nullptr);
}

TEST_F(Commands, OverwriteWithAnUnreadableFileChangesNothing) {
  load(CFG_TYPE_ACTIVE);
  // SetUp removed the running file, so it is written here to have a text that can be seen to stay
  // unchanged.
  root().write("/tmp/system.cfg", "users.1.name=admin\n");
  const std::string before = flash_bytes();
  // The same pointer afterwards shows that the old store was not swapped for another when the new
  // file could not be parsed.
  cfg_ctx *old = store_;
  for (const std::string &bad : {file("empty", ""), scratch_dir() + "/missing"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(overwrite_command(&store_, bad.c_str(), CFG_TYPE_ACTIVE, &set_), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not parse configuration file " + bad + "\n"), std::string::npos) << err;
    EXPECT_EQ(store_, old);
    EXPECT_EQ(flash_bytes(), before);
    EXPECT_EQ(root().read("/tmp/system.cfg"), "users.1.name=admin\n");
  }
}

TEST_F(Commands, WriteStoresTheRunningFile) {
  load(CFG_TYPE_ACTIVE);
  root().write("/tmp/system.cfg", "edited=1\n");
  // No store is passed: the text goes from the running file into flash, and the former active set
  // becomes the backup.
  EXPECT_EQ(write_command(CFG_TYPE_ACTIVE, &set_), 0);
  EXPECT_EQ(ReadSet(CFG_TYPE_ACTIVE).config(), "edited=1\n");
  EXPECT_EQ(ReadSet(CFG_TYPE_BACKUP).config(), "users.1.name=admin\n");
}

TEST_F(Commands, WriteReadsTheRunningFileOnlyWhenNoRewriteIsUnderWay) {
  load(CFG_TYPE_ACTIVE);
  root().write("/tmp/system.cfg", "edited=1\n");
  // Another run rewriting the file holds its exclusive lock.
  int other = ::open((root() / "/tmp/system.cfg").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  // A flock belongs to the open file, not to the process, so this descriptor blocks the one
  // write_command opens even though both are in the same process.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_EQ(write_command(CFG_TYPE_ACTIVE, &set_), 0);
    done = true;
  });
  // Gives the writer time to finish if it ignored the lock. On a slow machine a short wait can
  // hide a missing lock but cannot fail correct code.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  ASSERT_EQ(::ftruncate(other, 0), 0);
  // Nothing was read or written through this descriptor before, so the 12 bytes land at offset 0.
  // Had the command read too early, it would have stored the edited text or an empty one.
  ASSERT_EQ(::write(other, "rewritten=2\n", 12), 12);
  ::flock(other, LOCK_UN);
  writer.join();
  ::close(other);
  EXPECT_EQ(ReadSet(CFG_TYPE_ACTIVE).config(), "rewritten=2\n");
}

TEST_F(Commands, WriteWithoutTheRunningFileFails) {
  load(CFG_TYPE_ACTIVE);
  const std::string before = flash_bytes();
  testing::internal::CaptureStderr();
  // SetUp removed the running file and load does not create it, so there is nothing to store and
  // the flash must not change.
  EXPECT_EQ(write_command(CFG_TYPE_ACTIVE, &set_), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(flash_bytes(), before);
}

TEST_F(Commands, WriteOfTheDefaultTypeStoresTheFactoryTextAsActive) {
  load(CFG_TYPE_DEFAULT);
  // There is no running file here either; the text comes from the factory file and ends up as the
  // active set.
  EXPECT_EQ(write_command(CFG_TYPE_DEFAULT, &set_), 0);
  EXPECT_EQ(ReadSet(CFG_TYPE_ACTIVE).config(), root().read("/usr/etc/system.cfg"));
}

TEST(ConfigFromBlob, InvalidOrUnreadableBlocks) {
  EXPECT_EQ(cfg_from_blob(nullptr), nullptr);
  // A block without data gives null just like a missing block, not an empty store.
  blob empty{nullptr, 0};
  EXPECT_EQ(cfg_from_blob(&empty), nullptr);
  blob *b = text_blob("a=1\n");
  cfg_ctx *s = cfg_from_blob(b);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(cfg_get(s, "a"), "1");
  cfg_destroy(s);
  blob_free(b);
}

}  // namespace
