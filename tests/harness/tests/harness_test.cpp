#include "harness/harness.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace harness;

TEST(Harness, EveryStagedRootIsFresh) {
  std::string first;
  {
    StagedRoot a;
    first = a.path();
    EXPECT_TRUE(a.has("/usr/lib/version"));
    EXPECT_TRUE(a.has("/etc/sysinit"));
    EXPECT_TRUE(a.has("/usr/etc/system.cfg"));
    a.write("/tmp/marker", "x");
    StagedRoot b;
    EXPECT_NE(a.path(), b.path());
    EXPECT_FALSE(b.has("/tmp/marker"));
    EXPECT_LT(b.path().size(), 40u);  // leaves room for socket paths
  }
  // The check comes after the inner scope because the destructor of the staged root has to remove
  // the directory.
  EXPECT_FALSE(exists(first));
}

TEST(Harness, StagesTheGivenConfiguration) {
  StageOptions o;
  o.config = "a.b=1\n";
  o.product = "product.name=test\n";
  StagedRoot r(o);
  EXPECT_EQ(r.read("/usr/etc/system.cfg"), "a.b=1\n");
  EXPECT_EQ(r.read("/usr/etc/product.cfg"), "product.name=test\n");
}

TEST(Harness, CapturesStatusAndBothStreams) {
  RunOptions o;
  o.input = "in put";
  // cat ends only at end of input, so this also shows that the harness closes the program's input
  // after sending it.
  auto r = run({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, o);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "in put");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
}

TEST(Harness, AHangingProgramIsKilledAtItsLimit) {
  RunOptions o;
  o.timeout_ms = 300;
  auto t0 = std::chrono::steady_clock::now();
  // The child of the shell keeps the output pipe open: the whole group goes.
  auto r = run({"/bin/sh", "-c", "sleep 30 & sleep 30"}, o);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
  // Well below the 30 seconds of the sleeps: waiting for the background one to release the pipe
  // would fail here.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Harness, RootIsPassedAndUnsetOtherwise) {
  StagedRoot root;
  RunOptions o;
  o.root = &root;
  auto r = run({"/bin/sh", "-c", "printf %s \"$DEVICE_ROOT\""}, o);
  EXPECT_EQ(r.out, root.path());
  // Without a colon, the shell's default applies only to an unset variable; one set to an empty
  // string would print nothing and fail.
  auto bare = run({"/bin/sh", "-c", "printf %s \"${DEVICE_ROOT-unset}\""});
  EXPECT_EQ(bare.out, "unset");
}

TEST(Harness, StandInsRecordExactArgumentVectors) {
  StagedRoot root;
  RunOptions o;
  o.root = &root;
  // A space, an empty argument, a newline and shell syntax would each come back changed if the
  // record split, dropped or expanded arguments.
  auto r = run({root / "/sbin/reboot", "a b", "", "line\nbreak", "$(x)"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  run({root / "/sbin/reboot"}, o);
  auto calls = root.calls("reboot");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"reboot", "a b", "", "line\nbreak", "$(x)"}));
  EXPECT_EQ(calls[1], (std::vector<std::string>{"reboot"}));
  root.add_standin("/usr/bin/wlanconfig");
  root.write("/var/record/wlanconfig.rc", "4\n");
  EXPECT_EQ(run({root / "/usr/bin/wlanconfig", "ath0"}, o).status, 4);
}
