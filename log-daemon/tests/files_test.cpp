// The daemon's file handling in-process: keeping the tail of a file, and
// refusing or replacing links planted at the paths of its files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon_process.h"
#include "logfile.h"
#include "quilld.h"

using quilld_test::ScratchDir;
using quilld_test::slurp;

namespace {

void put(const std::string &path, const std::string &content) { harness::write_file(path, content); }

struct TailCase {
  const char *name;
  std::string content;
  // Half of this is the most that stays: a limit of 2000 leaves at most 1000 bytes.
  long limit;
  std::string kept;
};
void PrintTo(const TailCase &c, std::ostream *os) { *os << c.name; }
class QuilldKeepTail : public ::testing::TestWithParam<TailCase> {};

TEST_P(QuilldKeepTail, KeepsTheNewestHalf) {
  const TailCase &c = GetParam();
  ScratchDir dir;
  std::string p = dir.path() + "/log";
  put(p, c.content);
  // Success is 0 also for the cases in which nothing is cut.
  EXPECT_EQ(truncate_keep_tail("test", p.c_str(), c.limit), 0);
  EXPECT_EQ(slurp(p), c.kept);
}

// Each line is width bytes long with its newline: the text is padded with dots to width - 1. With
// fixed widths, line i starts at i * width, which lets the cases name offsets such as 4050.
std::string lines(int n, int width) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    std::string l = "line " + std::to_string(i) + " ";
    l.resize(static_cast<size_t>(width - 1), '.');
    s += l + "\n";
  }
  return s;
}

const std::string k_lines = lines(100, 50);  // 5000 bytes, lines of 50

// Without a newline to stop at, the cut stays at 5000 - 2000 / 2 = 4000, in mid-line. A limit of
// 40 cuts at 4980 and moves on past the newline at 4990, which leaves the nine bytes behind it. A
// file of exactly half the limit, 50 bytes for 100, is not cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuilldKeepTail,
    ::testing::Values(
        // cut at 5000 - 1000 = 4000, a line start already: the newline just
        // before lies outside the window, the next one inside it.
        TailCase{"cut_on_line_start", k_lines, 2000, k_lines.substr(4050)},
        TailCase{"cut_inside_line", k_lines, 2010, k_lines.substr(4050)},
        TailCase{"no_newline_in_window", std::string(5000, 'a'), 2000, std::string(1000, 'a')},
        TailCase{"window_past_end", std::string(4990, 'a') + "\nbbbbbbbbb", 40, "bbbbbbbbb"},
        TailCase{"small_file_untouched", "short\n", 102400, "short\n"},
        TailCase{"exactly_half_untouched", std::string(50, 'x'), 100, std::string(50, 'x')},
        TailCase{"empty_file", "", 100, ""},
        TailCase{"negative_limit_cuts_nothing", k_lines, -100, k_lines}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(QuilldKeepTailLinks, APlantedLinkIsRefusedAndItsTargetKept) {
  ScratchDir dir;
  std::string target = dir.path() + "/passwd";
  std::string big(4000, 'p');
  put(target, big);
  std::string sym = dir.path() + "/sym";
  ASSERT_EQ(::symlink(target.c_str(), sym.c_str()), 0);
  // The target still has a single name here, so this refusal is about the symbolic link and not
  // about a link count.
  EXPECT_EQ(truncate_keep_tail("test", sym.c_str(), 100), -1);
  std::string hard = dir.path() + "/hard";
  // A hard link looks like a regular file; what gives it away is the inode's link count, now 2.
  ASSERT_EQ(::link(target.c_str(), hard.c_str()), 0);
  EXPECT_EQ(truncate_keep_tail("test", hard.c_str(), 100), -1);
  EXPECT_EQ(slurp(target), big);
}

TEST(QuilldOpenAppend, ALinkAtThePathIsReplacedByANewFile) {
  ScratchDir dir;
  std::string target = dir.path() + "/target";
  put(target, "keep\n");
  for (bool symbolic : {true, false}) {
    std::string p = dir.path() + (symbolic ? "/sym" : "/hard");
    ASSERT_EQ(symbolic ? ::symlink(target.c_str(), p.c_str()) : ::link(target.c_str(), p.c_str()), 0);
    int fd = quilld::open_append(p.c_str());
    ASSERT_GE(fd, 0);
    // The 12 bytes include the explicit NUL. Blank, tab, newline and NUL are all trimmed from the
    // end, then one newline is written.
    EXPECT_TRUE(quilld::write_line(fd, "new line \t\n\0", 12));
    ::close(fd);
    struct stat st;
    // lstat does not follow links, so a symbolic link left at the path would fail the regular-file
    // check. The link count of 1 shows in turn that the hard-linked inode was not reused.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(slurp(p), "new line\n");
  }
  EXPECT_EQ(slurp(target), "keep\n");
}

TEST(QuilldWriteLine, TrailingBlanksTrimmedAndBlankTextsSkipped) {
  ScratchDir dir;
  std::string p = dir.path() + "/out";
  int fd = quilld::open_append(p.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(quilld::write_line(fd, "  lead kept\r\n", 13));
  // A text of blanks alone writes nothing, not even a newline, and still counts as success.
  EXPECT_TRUE(quilld::write_line(fd, " \t \n", 4));
  EXPECT_TRUE(quilld::write_line(fd, "", 0));
  // The text comes without a newline and gets one; the percent signs must reach the file as they
  // are.
  EXPECT_TRUE(quilld::write_line(fd, "%s%n", 4));
  ::close(fd);
  EXPECT_EQ(slurp(p), "  lead kept\n%s%n\n");
}

}  // namespace
