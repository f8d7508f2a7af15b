// The shell's commands in-process: the password file update, credprobe's
// option errors, the help list and the completion generator.
#include <gtest/gtest.h>

#include <crypt.h>

#include <harness/harness.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "drl.h"
#include "shell.h"

HARNESS_PROCESS_ROOT();

namespace {

// The result is copied at once because crypt returns a static buffer that the next call
// overwrites, and SetUp joins two hashes in one expression.
std::string md5(const char *pw, const char *salt) { return crypt(pw, salt); }

// Each test gets its own file with two usable users and a locked one whose hash is *. text_ keeps
// what was written, so a test can check that a refusal changed nothing.
class CliPasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = harness::process_root() / ("/tmp/pwfile." + std::to_string(counter_++));
    text_ = "# users\nusers.1.name=admin\nusers.1.password=" + md5("right", "$1$saltsalt$") +
            "\nusers.2.name=ops\nusers.2.password=" + md5("ops-pw", "$1$opsopsop$") +
            "\nusers.3.name=locked\nusers.3.password=*\nother.key=1\n";
    harness::write_file(path_, text_, 0600);
  }
  void TearDown() override { std::remove(path_.c_str()); }
  std::string path_, text_;
  static inline int counter_ = 0;
};

TEST_F(CliPasswordFile, RightOldPasswordGetsAFreshSaltEachTime) {
  ASSERT_EQ(set_admin_password(path_.c_str(), "ops", "ops-pw", "next"), 0);
  std::string first = harness::read_file(path_);
  // Giving next as the old password proves that the first change was stored. The new password is
  // next again, so only the salt can make the two hashes differ.
  ASSERT_EQ(set_admin_password(path_.c_str(), "ops", "next", "next"), 0);
  std::string second = harness::read_file(path_);
  auto hash_of = [](const std::string &text) {
    // 17 is the length of users.2.password=, so the hash starts just behind the equals sign and
    // runs to the end of that line.
    size_t at = text.find("users.2.password=") + 17;
    return text.substr(at, text.find('\n', at) - at);
  };
  std::string h1 = hash_of(first), h2 = hash_of(second);
  EXPECT_EQ(h1.rfind("$1$", 0), 0u);
  // The $1$ prefix, 8 salt characters, a $ and 22 digest characters make 34.
  EXPECT_EQ(h1.size(), 3u + 8 + 1 + 22);
  // crypt takes the salt from a full hash, so hashing the password with its own hash as the
  // setting must give that hash back.
  EXPECT_EQ(md5("next", h1.c_str()), h1);
  EXPECT_EQ(md5("next", h2.c_str()), h2);
  // The first 12 characters are the prefix, the salt and the closing $, so this compares salts and
  // not digests.
  EXPECT_NE(h1.substr(0, 12), h2.substr(0, 12)) << "a new salt for every change";
  EXPECT_NE(first.find("users.1.password=" + md5("right", "$1$saltsalt$")), std::string::npos);
  EXPECT_NE(first.find("# users\n"), std::string::npos);
  EXPECT_NE(first.find("other.key=1\n"), std::string::npos);
}

struct RefusedCase {
  const char *name;
  const char *user;
  const char *old_password;
};
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }
class CliPasswordRefused : public CliPasswordFile, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(CliPasswordRefused, FileUnchanged) {
  EXPECT_EQ(set_admin_password(path_.c_str(), GetParam().user, GetParam().old_password, "new"), -1);
  EXPECT_EQ(harness::read_file(path_), text_);
}

// unknown_name offers admin's password, so a match on the password alone would show. locked_hash
// offers the stored * itself, which a plain text comparison would accept.
INSTANTIATE_TEST_SUITE_P(Cases, CliPasswordRefused,
                         ::testing::Values(RefusedCase{"wrong_old", "admin", "wrong"},
                                           RefusedCase{"unknown_name", "nobody", "right"},
                                           RefusedCase{"locked_hash", "locked", "*"},
                                           RefusedCase{"empty_old_against_locked", "locked", ""}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CliPasswordMissingFile, Refused) {
  EXPECT_EQ(set_admin_password("/nonexistent/file", "admin", "a", "b"), -1);
}

// ---------------------------------------------------------------- credprobe

struct OptionCase {
  const char *name;
  std::vector<std::string> words;
  const char *message;
};
void PrintTo(const OptionCase &c, std::ostream *os) { *os << c.name; }
class CliCredprobeErrors : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CliCredprobeErrors, MessageThenUsage) {
  std::vector<std::string> words = GetParam().words;
  words.insert(words.begin(), "credprobe");
  // argv points into the strings of words, so the command name has to be inserted first: a later
  // insert could move them. The closing null is not in the count passed on.
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int r = 0;
  std::string out = harness::stdout_of([&] { r = credprobe_command(static_cast<int>(words.size()), argv.data()); });
  EXPECT_EQ(r, -1);
  EXPECT_EQ(out.rfind(GetParam().message, 0), 0u) << out;
  EXPECT_NE(out.find("Usage: credprobe <options>\n\noptions:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("-t <timeout in milliseconds>"), std::string::npos) << out;
}

// In value_taken_then_stray, -i takes -u as its value, which leaves bob as a word without an
// option. In first_error_wins the unknown z comes before the repeated i, so z is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliCredprobeErrors,
    ::testing::Values(OptionCase{"no_arguments", {}, "credprobe: "},
                      OptionCase{"missing_value", {"-i"}, "Missing parameter for option: 'i'\n"},
                      OptionCase{"unknown_option", {"-i", "ath0", "-x"}, "Unknown option: 'x'\n"},
                      OptionCase{"duplicate", {"-i", "ath0", "-i", "ath1"}, "Duplicate option: 'i'\n"},
                      OptionCase{"stray_word", {"-i", "ath0", "stray"}, "Extra argument: 'stray'\n"},
                      OptionCase{"first_error_wins", {"-z", "-i", "a", "-i", "b"}, "Unknown option: 'z'\n"},
                      OptionCase{"value_taken_then_stray", {"-i", "-u", "bob"}, "Extra argument: 'bob'\n"},
                      OptionCase{"no_interface", {"-u", "bob"}, "Missing mandatory interface option.\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- help and completion

TEST(CliHelp, VisibleRowsAlignedToTheLongestName) {
  std::string out = harness::stdout_of([] { list_commands(); });
  // The heading with its newline is 20 characters long, so the search from 20 finds the end of the
  // first row.
  EXPECT_EQ(out.substr(0, out.find('\n', 20) + 1), "Available commands:\n  credprobe  - Test authentication config\n");
  EXPECT_NE(out.find("\n  quit       - Exit CLI\n"), std::string::npos);
  EXPECT_EQ(out.find("  set "), std::string::npos);
}

TEST(CliHelp, UserUnsetForPasswd) {
  const char *saved = std::getenv("USER");
  // Copied before unsetenv, which may invalidate the pointer from getenv; afterwards saved only
  // tells whether USER was set.
  std::string keep = saved ? saved : "";
  ::unsetenv("USER");
  char name[] = "passwd";
  char *argv[] = {name, nullptr};
  int r = 0;
  std::string out = harness::stdout_of([&] { r = passwd_command(1, argv); });
  if (saved) ::setenv("USER", keep.c_str(), 1);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(out.rfind("No <administrator name> in environment found. Please specify.\npasswd: changes", 0), 0u)
      << out;
}

}  // namespace
