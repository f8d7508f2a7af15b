// Shell quoting (checked against Debian's dash) and generated files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "harness/harness.h"
#include "support.h"

using namespace paramdb_test;

namespace {

// The escaped text in full: a backslash before ` " \ and $.
std::string escaped(const std::string &s) {
  // Serves as the reference: it has no size limit, so any shortened result of shell_escape can be
  // compared with a prefix of it.
  std::string out;
  for (char c : s) {
    if (c == '`' || c == '"' || c == '\\' || c == '$') out += '\\';
    out += c;
  }
  return out;
}

// The result is the full escaped length whatever the size, in the manner of snprintf, so a result
// of size or more means the text was cut. For "ab$c" the full text is ab\$c, 5 characters. With
// size 4, two bytes remain after ab, but \$ and the terminator need three, so the pair is dropped
// whole and "ab" comes back.
TEST(ParamdbShellEscape, CutsWithinTheBuffer) {
  struct {
    const char *src;
    unsigned size;
    const char *out;
    unsigned result;
  } cases[] = {
      {"abc", 4, "abc", 3},  {"abcd", 4, "abc", 4},   {"abc$", 4, "abc", 5},   {"ab$", 4, "ab", 4},
      {"a$", 4, "a\\$", 3},  {"$", 2, "", 2},         {"$", 3, "\\$", 2},      {"x", 1, "", 1},
      {"", 1, "", 0},        {"a\"b", 16, "a\\\"b", 4}, {"`\\", 5, "\\`\\\\", 4}, {"ab$c", 4, "ab", 5},
  };
  for (const auto &c : cases) {
    char buf[32];
    // The filler shows up writes past the given size; the largest size in the table is 16, so
    // filler is left over in every row.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(shell_escape(c.src, buf, c.size), c.result) << c.src << " " << c.size;
    EXPECT_STREQ(buf, c.out) << c.src << " " << c.size;
    for (size_t i = c.size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "wrote past the size";
  }
  char untouched = '#';
  // With size 0 not even a terminator may be written, yet the full length of a\$b is still
  // returned.
  EXPECT_EQ(shell_escape("a$b", &untouched, 0), 4u);
  EXPECT_EQ(untouched, '#');
  // A null source gives 0 and leaves the buffer alone, without a terminator, although there is
  // room for one.
  EXPECT_EQ(shell_escape(nullptr, &untouched, 1), 0u);
  EXPECT_EQ(untouched, '#');
}

TEST(ParamdbShellEscape, EveryCutIsAWholePrefixAndTerminated) {
  // The fixed seed yields the same strings in every run, so a failure can be repeated.
  std::mt19937 rng(11);
  const char pool[] = "ab$`\"\\ x";
  for (int round = 0; round < 300; ++round) {
    std::string src;
    // Gives 0 to 11 characters; sizeof pool - 1 keeps the pool's own terminating NUL out of the
    // choice.
    for (size_t n = rng() % 12; n > 0; --n) src += pool[rng() % (sizeof pool - 1)];
    std::string full = escaped(src);
    // full.size() is one byte too small because of the terminator, and full.size() + 1 is the
    // first size that holds everything.
    for (unsigned size = 0; size <= full.size() + 2; ++size) {
      std::string buf(size + 4, '#');
      ASSERT_EQ(shell_escape(src.c_str(), buf.data(), size), full.size());
      // Size 0 has no terminator to look for, and size - 1 below would wrap around.
      if (size == 0) {
        ASSERT_EQ(buf, std::string(4, '#'));
        continue;
      }
      std::string out(buf.c_str());
      ASSERT_LE(out.size(), size - 1);
      ASSERT_EQ(full.compare(0, out.size(), out), 0) << src << " " << size;
      // The cut falls between escaped characters, never after a lone backslash.
      size_t units = 0, len = 0;
      while (units < src.size() && len + escaped(std::string(1, src[units])).size() <= out.size())
        len += escaped(std::string(1, src[units++])).size();
      ASSERT_EQ(len, out.size()) << src << " " << size;
      // Without this check a result cut too early, even an empty one, would still pass as a valid
      // prefix.
      if (full.size() < size) {
        ASSERT_EQ(out, full);
      }
      ASSERT_EQ(buf.substr(size), std::string(4, '#'));
    }
  }
}

TEST(ParamdbShellQuote, QuotesAndEscapes) {
  char *q = shell_quote_escape("a$b`c\\d\"e");
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "\"a\\$b\\`c\\\\d\\\"e\"");
  free(q);
  // An empty value must still give a pair of quotes, or the shell would see no argument at all.
  q = shell_quote_escape("");
  EXPECT_STREQ(q, "\"\"");
  free(q);
  EXPECT_EQ(shell_quote_escape(nullptr), nullptr);
}

TEST(ParamdbShellQuote, DashPrintsExactlyTheValue) {
  ASSERT_TRUE(harness::exists("/bin/dash")) << "needs Debian's dash";
  std::mt19937 rng(5);
  const std::string specials = "$`\"\\'\n\t !#&*()[]{};<>|~?=%^-+,.:/@ ";
  // Among these are expansions that must not run and values ending in a backslash, which unescaped
  // would swallow the closing quote.
  std::vector<std::string> values = {
      "$(touch /nonexistent/x)", "`id`", "$HOME", "${PATH}", "a\\", "\\", "\\\\\"", "'", "\"'\"", "\n\n", "-n",
      "plain", "", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "\x01\x7f\xff", "$((1+1))", "!!", "a\\\nb", "*", "~root",
  };
  for (int i = 0; i < 200; ++i) {
    std::string v;
    for (size_t n = rng() % 24; n > 0; --n) {
      switch (rng() % 3) {
        case 0: v += specials[rng() % specials.size()]; break;
        // The range is 1 to 255: a NUL would end the C string early.
        case 1: v += static_cast<char>(1 + rng() % 255); break;
        default: v += static_cast<char>('a' + rng() % 26); break;
      }
    }
    values.push_back(v);
  }
  for (const auto &v : values) {
    char *q = shell_quote_escape(v.c_str());
    ASSERT_NE(q, nullptr);
    // printf %s adds no newline and leaves backslashes in its argument alone, so the output can be
    // compared byte for byte.
    harness::RunResult r = harness::run({"/bin/dash", "-c", std::string("printf %s ") + q});
    // Freed before the assertions, because a failed ASSERT_ leaves the test at once.
    free(q);
    ASSERT_TRUE(r.exited && r.status == 0) << "value: " << testing::PrintToString(v) << " err: " << r.err;
    ASSERT_EQ(r.out, v);
  }
}

class ParamdbGeneratedFile : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/paramdb-gen.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { harness::run({"/bin/rm", "-rf", dir_}); }
  static int mode_of(const std::string &path) {
    struct stat st;
    // lstat does not follow a symbolic link, so the mode is that of the name itself.
    EXPECT_EQ(lstat(path.c_str(), &st), 0);
    return static_cast<int>(st.st_mode & 07777);
  }
  std::string dir_;
};

TEST_F(ParamdbGeneratedFile, OwnerWriteOnlyWhileOpenFinalModeAfter) {
  std::string path = dir_ + "/rc.radio";
  // The path is reused: the second pass meets a file of mode 0500 and the third one of 0400, and
  // both must be back at 0200 while open.
  for (mode_t final_mode : {0500, 0400, 0644}) {
    FILE *fp = cfg_fopen(path.c_str(), "w");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(mode_of(path), 0200);
    struct stat st;
    ASSERT_EQ(fstat(fileno(fp), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0200u);
    fputs("#!/bin/sh\n", fp);
    cfg_fclose(fp, final_mode);
    EXPECT_EQ(mode_of(path), static_cast<int>(final_mode));
    EXPECT_EQ(harness::read_file(path), "#!/bin/sh\n");  // truncated each time
  }
}

TEST_F(ParamdbGeneratedFile, SymbolicLinkIsReplacedTargetUntouched) {
  std::string target = dir_ + "/secret", path = dir_ + "/wpa.conf";
  // Known content and mode, so that both a write and a mode change passing through the link would
  // be noticed.
  harness::write_file(target, "keep me", 0644);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  FILE *fp = cfg_fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs("network={}\n", fp);
  cfg_fclose(fp, 0400);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(harness::read_file(target), "keep me");
  EXPECT_EQ(mode_of(target), 0644);
  EXPECT_EQ(harness::read_file(path), "network={}\n");
}

TEST_F(ParamdbGeneratedFile, AppendKeepsContent) {
  std::string path = dir_ + "/startup.list";
  harness::write_file(path, "one\n", 0644);
  FILE *fp = cfg_fopen(path.c_str(), "a");
  ASSERT_NE(fp, nullptr);
  // The narrow mode applies to an existing file as well, here one that started at 0644.
  EXPECT_EQ(mode_of(path), 0200);
  fputs("two\n", fp);
  cfg_fclose(fp, 0644);
  EXPECT_EQ(harness::read_file(path), "one\ntwo\n");
}

TEST_F(ParamdbGeneratedFile, FailuresAreLogged) {
  std::string path = dir_ + "/missing/dir/file";
  std::string log = logged([&] { EXPECT_EQ(cfg_fopen(path.c_str(), "w"), nullptr); });
  // rfind with position 0 matches only at the start, so the rest of the message is left open.
  EXPECT_EQ(log.rfind("Can't open '" + path + "' file, mode: 'w'", 0), 0u) << log;
  log = logged([] { cfg_fclose(nullptr, 0500); });
  EXPECT_EQ(log, "Invalid argument given.\n");
  char mem[16];
  // A memory stream has no file descriptor whose mode could be set; the call only logs and does
  // not close it.
  FILE *fp = fmemopen(mem, sizeof mem, "w");
  ASSERT_NE(fp, nullptr);
  log = logged([&] { cfg_fclose(fp, 0500); });
  EXPECT_EQ(log.rfind("Invalid 'fp*' given.", 0), 0u) << log;
  fclose(fp);  // not a file: left to its owner
}

}  // namespace
