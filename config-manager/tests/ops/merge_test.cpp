// The merge file format applied to a store.
#include "merge.h"
#include "ops_root.h"
#include "paramdb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Owns the context for the length of a test, so a failed assertion does not leak it.
struct Store {
  cfg_ctx *ctx;
  explicit Store(const std::string &text) : ctx(cfg_create_ctx(text.data(), text.size())) {}
  ~Store() { cfg_destroy(ctx); }
  // cfg_dump hands over a malloc'ed buffer that is freed here after copying. A null buffer with
  // length 0 becomes an empty string. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value.
  std::string dump() const {
    char *t = nullptr;
    uint32_t n = 0;
    EXPECT_GE(cfg_dump(ctx, &t, &n), 0);
    std::string s(t ? t : "", n);
    std::free(t);
    return s;
  }
};

struct MergeCase {
  const char *name;
  std::string before;
  std::string merge;
  std::string after;  // the dump after the merge
};

class MergeLines : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeLines, ApplyToTheStore) {
  const MergeCase &c = GetParam();
  std::string file = ops_test::scratch_dir() + "/merge.txt";
  harness::write_file(file, c.merge);
  Store s(c.before);
  // The return value is not looked at; the dump alone decides, also for cases with a bad line in
  // the file.
  merge_config(s.ctx, file.c_str());
  EXPECT_EQ(s.dump(), c.after);
}

// An existing key takes the merged value as it stands, so the quotes of "x" become part of it and
// the dump adds a second pair. A new key goes through the value rules, where the quotes only
// delimit the blanks. Removal keys are not lower-cased: -b finds nothing and -B removes B. If
// -x.%s.y were used as a format with a null argument, glibc would make x.(null).y of it and the
// wrong key would go.
INSTANTIATE_TEST_SUITE_P(
    Format, MergeLines,
    ::testing::Values(
        MergeCase{"BlanksDroppedKeyLowerCased", "a=1\n", "   Radio.1.Mode   =   ap bridge  \n",
                  "a=1\nradio.1.mode=ap bridge\n"},
        MergeCase{"ExistingKeyReplaced", "a=1\nb=2\n", "b=3\n", "a=1\nb=3\n"},
        MergeCase{"QuotesOfAnExistingKeyKept", "a=1\n", "a=\"x\"\n", "a=\"\"x\"\"\n"},
        MergeCase{"NewKeyReadByValueRules", "a=1\n", "b=\" y \"\n", "a=1\nb=\" y \"\n"},
        MergeCase{"FurtherEqualsBelongToTheValue", "", "k=a=b\n", "k=a=b\n"},
        MergeCase{"RemovalWithBlanks", "a=1\nb=2\n", "-   b   \n", "a=1\n"},
        MergeCase{"RemovalKeyEndsAtEquals", "a=1\nb=2\n", "-b = whatever\n", "a=1\n"},
        MergeCase{"RemovalKeyKeepsItsCase", "a=1\nB=2\n", "-b\n-B\n", "a=1\n"},
        MergeCase{"RemovalKeyIsNeverAFormat", "x.%s.y=1\nx.(null).y=2\n", "-x.%s.y\n", "x.(null).y=2\n"},
        MergeCase{"RemovalOfAMissingKey", "a=1\n", "-nothing\n", "a=1\n"},
        MergeCase{"CommentsAndEmptyLinesSkipped", "a=1\n", "# b=2\n\n   \n   #c=3\n", "a=1\n"},
        MergeCase{"LastLineWithoutNewline", "a=1\n", "b=2", "a=1\nb=2\n"},
        MergeCase{"CarriageReturnsDropped", "", "a=1\r\n", "a=1\n"},
        MergeCase{"SyntaxErrorSkippedOthersApply", "a=1\n", "b=2\nno equals here\nc=3\n", "a=1\nb=2\nc=3\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Merge, SyntaxErrorNamesFileAndLine) {
  std::string file = ops_test::scratch_dir() + "/syntax.txt";
  harness::write_file(file, "# comment\n\nbroken line\nk=v\n");
  Store s("");
  testing::internal::CaptureStderr();
  merge_config(s.ctx, file.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  // Comment lines and empty lines count too, so the broken line is number 3. The line after it
  // still applies.
  EXPECT_NE(err.find(file + ":3: syntax error\n"), std::string::npos) << err;
  EXPECT_STREQ(cfg_get(s.ctx, "k"), "v");
}

TEST(Merge, OverlongLineSkippedWhole) {
  std::string file = ops_test::scratch_dir() + "/long.txt";
  // The tail of the long line would read as a key line of its own if the
  // line were cut into pieces.
  std::string long_line = "a=" + std::string(MERGE_LINE_MAX, 'x') + "tail.key=evil\n";
  // The c line has 2 + (MERGE_LINE_MAX - 2) characters before its newline, exactly the limit; the
  // a line is well over it.
  harness::write_file(file, long_line + "b=2\n" + "c=" + std::string(MERGE_LINE_MAX - 2, 'y') + "\n");
  Store s("");
  testing::internal::CaptureStderr();
  merge_config(s.ctx, file.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(file + ":1: syntax error\n"), std::string::npos) << err;
  EXPECT_EQ(cfg_get(s.ctx, "a"), nullptr);
  // If the line were cut after MERGE_LINE_MAX + 1 characters, one x would be left in front of the
  // tail and the next piece would read xtail.key=evil.
  EXPECT_EQ(cfg_get(s.ctx, "xtail.key"), nullptr);
  EXPECT_STREQ(cfg_get(s.ctx, "b"), "2");
  // A line of exactly the longest length still applies.
  ASSERT_NE(cfg_get(s.ctx, "c"), nullptr);
  EXPECT_EQ(std::string(cfg_get(s.ctx, "c")).size(), size_t{MERGE_LINE_MAX - 2});
}

TEST(Merge, MissingFileLeavesTheStoreAlone) {
  Store s("a=1\n");
  std::string file = ops_test::scratch_dir() + "/does-not-exist";
  testing::internal::CaptureStderr();
  // A file that cannot be opened is logged with the system's error text, and no line is applied.
  merge_config(s.ctx, file.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("could not open file " + file + ": No such file or directory\n"), std::string::npos) << err;
  EXPECT_EQ(s.dump(), "a=1\n");
}

}  // namespace
