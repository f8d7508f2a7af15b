// The running configuration file: in-place rewrite under an exclusive flock.
#include "running_config.h"
#include "ops_root.h"
#include "paramdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using ops_test::root;

struct Store {
  cfg_ctx *ctx;
  explicit Store(const std::string &text) : ctx(cfg_create_ctx(text.data(), text.size())) {}
  ~Store() { cfg_destroy(ctx); }
};

class RunningConfig : public ::testing::Test {
 protected:
  // root() comes first so that DEVICE_ROOT is set before the code under test looks for it. Files
  // and links left by earlier tests are removed; for a link that means the link itself, not its
  // target.
  void SetUp() override {
    root();
    ops_test::remove_fixed("/tmp/system.cfg");
    ops_test::remove_fixed("/tmp/system.cfg.bak");
  }
};

TEST_F(RunningConfig, PathsOfTheTypes) {
  EXPECT_STREQ(config_path_of_type(CFG_TYPE_ACTIVE), "/tmp/system.cfg");
  EXPECT_STREQ(config_path_of_type(CFG_TYPE_BACKUP), "/tmp/system.cfg.bak");
  EXPECT_STREQ(config_path_of_type(CFG_TYPE_DEFAULT), "/usr/etc/system.cfg");
  // Numbers that stand for no type give null instead of falling back to one of the paths.
  EXPECT_EQ(config_path_of_type(0), nullptr);
  EXPECT_EQ(config_path_of_type(4), nullptr);
}

TEST_F(RunningConfig, ActiveAndBackupWrittenDefaultNever) {
  Store s("# users\nusers.1.name=admin\nx= padded \n");
  const std::string factory = root().read("/usr/etc/system.cfg");
  // The result counts the settings, not the lines: the comment is written to the file too, but
  // only the two keys make up the 2.
  EXPECT_EQ(save_running_config(s.ctx, CFG_TYPE_ACTIVE), 2);
  EXPECT_EQ(root().read("/tmp/system.cfg"), "# users\nusers.1.name=admin\nx=padded\n");
  EXPECT_EQ(save_running_config(s.ctx, CFG_TYPE_BACKUP), 2);
  EXPECT_EQ(root().read("/tmp/system.cfg.bak"), "# users\nusers.1.name=admin\nx=padded\n");
  // The factory file is refused as a target even with a valid store, and its text is compared
  // below.
  EXPECT_EQ(save_running_config(s.ctx, CFG_TYPE_DEFAULT), -1);
  EXPECT_EQ(save_running_config(s.ctx, 9), -1);
  EXPECT_EQ(root().read("/usr/etc/system.cfg"), factory);
}

TEST_F(RunningConfig, ShorterTextReplacesLongerWhole) {
  // The old text has 10007 bytes and the new one 6. An in-place rewrite that did not cut the file
  // would leave the rest of the # line behind the new text.
  root().write("/tmp/system.cfg", std::string(10000, '#') + "\nold=1\n", 0640);
  Store s("new=2\n");
  EXPECT_EQ(save_running_config(s.ctx, CFG_TYPE_ACTIVE), 1);
  EXPECT_EQ(root().read("/tmp/system.cfg"), "new=2\n");
  // The mode of the existing file stays as it was.
  struct stat st;
  ASSERT_EQ(::stat((root() / "/tmp/system.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(RunningConfig, NoStoreWritesNothing) {
  root().write("/tmp/system.cfg", "old=1\n");
  // The refusal has to come before the file is truncated, or the old text would be lost.
  EXPECT_EQ(save_running_config(nullptr, CFG_TYPE_ACTIVE), -1);
  EXPECT_EQ(root().read("/tmp/system.cfg"), "old=1\n");
}

TEST_F(RunningConfig, PlantedSymbolicLinkIsNotFollowed) {
  std::string victim = ops_test::scratch_dir() + "/victim";
  // The victim has content, so a followed link would show up as a truncated or replaced text.
  harness::write_file(victim, "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), (root() / "/tmp/system.cfg").c_str()), 0);
  Store s("a=1\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(save_running_config(s.ctx, CFG_TYPE_ACTIVE), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Cannot open config file for write (" + (root() / "/tmp/system.cfg") + ")!"),
            std::string::npos)
      << err;
  EXPECT_EQ(harness::read_file(victim), "precious\n");
}

TEST_F(RunningConfig, ReaderHoldingTheSharedLockDelaysTheRewrite) {
  root().write("/tmp/system.cfg", "old=1\n");
  int reader = ::open((root() / "/tmp/system.cfg").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // The lock is tied to this open file, so it also holds off the writer thread, which opens the
  // path for itself.
  ASSERT_EQ(::flock(reader, LOCK_SH), 0);

  Store s("new=2\n");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    EXPECT_EQ(save_running_config(s.ctx, CFG_TYPE_ACTIVE), 1);
    done = true;
  });
  // Time enough for a writer that ignores the lock to finish; the check after it would then see
  // done set.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done);
  // Not even truncated while the reader holds its lock.
  EXPECT_EQ(root().read("/tmp/system.cfg"), "old=1\n");
  ::flock(reader, LOCK_UN);
  // Joined before the final read, so the rewrite is complete, and before the store that the thread
  // uses by reference goes away.
  writer.join();
  ::close(reader);
  EXPECT_TRUE(done);
  EXPECT_EQ(root().read("/tmp/system.cfg"), "new=2\n");
}

TEST_F(RunningConfig, FailedWriteRestoresTheOldText) {
  const std::string old = "old=1\n";
  root().write("/tmp/system.cfg", old);
  // The new text exceeds the file size limit of the writing process: its
  // write fails after the truncation, and the old text must come back.
  std::string big = "big=" + std::string(8192, 'x') + "\n";
  Store s(big);
  // The file size limit is set in a child process only: a lowered hard limit cannot be raised
  // again without privilege and would hit all later tests.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error, which is
    // the path under test.
    std::signal(SIGXFSZ, SIG_IGN);
    // The new text has 4 + 8192 + 1 = 8197 bytes and cannot fit into 4096, while the 6 bytes of
    // the old text can, so restoring it is possible under the same limit.
    struct rlimit rl = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    // The outcome goes back as the exit status. The child leaves through _exit, which skips the
    // destructors of static objects; otherwise it would remove the staged root that the parent
    // still needs.
    int r = save_running_config(s.ctx, CFG_TYPE_ACTIVE);
    ::_exit(r == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Fails if a signal ended the child, in which case there is no exit status to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the failed write was reported as success";
  EXPECT_EQ(root().read("/tmp/system.cfg"), old);
}

TEST_F(RunningConfig, LoadFile) {
  std::string good = ops_test::scratch_dir() + "/good.cfg";
  harness::write_file(good, "a=1\n");
  cfg_ctx *s = cfg_load_file(good.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(cfg_get(s, "a"), "1");
  cfg_destroy(s);

  std::string empty = ops_test::scratch_dir() + "/empty.cfg";
  harness::write_file(empty, "");
  // An empty file is refused like a missing one, with the same message, so a caller does not get
  // an empty store from it.
  for (const std::string &bad : {empty, ops_test::scratch_dir() + "/missing.cfg"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfg_load_file(bad.c_str()), nullptr) << bad;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("could not parse configuration file " + bad + "\n"), std::string::npos) << err;
  }
}

}  // namespace
