// The configuration store: text grammar, value quotes, duplicates, comments,
// formatted keys, removal, file reading under a lock, access counters and
// the dump.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <utility>
#include <vector>

#include "support.h"

using namespace paramdb_test;

namespace {

// Checks the configuration store through its public calls and by reading keyed_count, index and
// access_count directly. Table cases read a text, look up the expected keys and compare the dump,
// so parsing and writing back are tested together; log messages on standard error are compared as
// part of the result. Later tests add, update and remove keys in one store, so their expected
// numbers depend on the order of the calls. The last groups cover access counting and reading a
// file under flock, with a forked writer for the waiting case.
struct GrammarCase {
  const char *name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> keys;  // expected key -> value
  std::string dump;                                       // expected dump
  std::string log;                                        // expected log lines
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const GrammarCase &c, std::ostream *os) { *os << c.name; }

class ParamdbGrammar : public testing::TestWithParam<GrammarCase> {};

TEST_P(ParamdbGrammar, ReadStoresAndDumps) {
  const GrammarCase &c = GetParam();
  Store s;
  std::string log = logged([&] { s = read_store(c.text); });
  EXPECT_EQ(log, c.log);
  for (const auto &[k, v] : c.keys) {
    // The key goes in as an argument because cfg_get takes a format; a percent sign in the key
    // would otherwise be read as a conversion.
    const char *got = cfg_get(s.get(), "%s", k.c_str());
    ASSERT_NE(got, nullptr) << "key '" << k << "'";
    EXPECT_EQ(got, v) << "key '" << k << "'";
  }
  // Lookups alone would miss a surplus key, so the number of keys is compared too.
  EXPECT_EQ(s->keyed_count, c.keys.size());
  EXPECT_EQ(dump(s.get()), c.dump);
}

// The reader trims blanks around key and value, then drops one pair of quotes. The dump puts
// quotes back only where plain text would not read back the same, as for outer blanks or the value
// of ThreeQuotes, a single quote character. The NulEndsItsLine text needs its length of 17, since
// a plain C string would end after k=1; its second line is cut before the equals sign and so stays
// as a line without a key.
const GrammarCase kGrammar[] = {
    {"BlanksAroundKeyAndValue", "  key \t=  value  \n", {{"key", "value"}}, "key=value\n", ""},
    {"FurtherEqualsBelongToValue", "a=b=c\n", {{"a", "b=c"}}, "a=b=c\n", ""},
    {"EmptyKey", "  =x\n", {{"", "x"}}, "=x\n", ""},
    {"EmptyValue", "k=\n", {{"k", ""}}, "k=\n", ""},
    {"QuotedBlanksKept", "k=\"  v \"\n", {{"k", "  v "}}, "k=\"  v \"\n", ""},
    {"InnerQuoteStays", "k=a\"b\n", {{"k", "a\"b"}}, "k=a\"b\n", ""},
    {"QuotesWithoutBlanksDropped", "k=\"v\"\n", {{"k", "v"}}, "k=v\n", ""},
    {"TwoQuotesAreEmpty", "k=\"\"\n", {{"k", ""}}, "k=\n", ""},
    {"OneQuote", "k=\"\n", {{"k", ""}}, "k=\n", "Value has no terminating quote for key 'k'\n"},
    {"OpeningQuoteOnly", "k=\"v w\n", {{"k", "v w"}}, "k=v w\n", "Value has no terminating quote for key 'k'\n"},
    {"ClosingQuoteOnly", "k=v\"\n", {{"k", "v"}}, "k=v\n", "Value has no starting quote for key 'k'\n"},
    {"QuotesThenBlanks", "k=  \"a b\"  \n", {{"k", "a b"}}, "k=a b\n", ""},
    {"ThreeQuotes", "k=\"\"\"\n", {{"k", "\""}}, "k=\"\"\"\n", ""},
    {"CommentLinesStayInPlace",
     "# top\n  / slash\n\n \t \nno equals here\nk=1\n  #x=2\nm=2\n",
     {{"k", "1"}, {"m", "2"}},
     "# top\n  / slash\n\n \t \nno equals here\nk=1\n  #x=2\nm=2\n",
     ""},
    {"LastLineWithoutNewline", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}, "a=1\nb=2\n", ""},
    {"TrailingComments", "a=1\n# end\n\n", {{"a", "1"}}, "a=1\n# end\n\n", ""},
    {"CarriageReturns", "a=1\r\n# c\r\nb= 2 \r\n", {{"a", "1"}, {"b", "2"}}, "a=1\n# c\r\nb=2\n", ""},
    {"NulEndsItsLine", std::string("k=1\0junk\nb\0=2\nc=3", 17), {{"k", "1"}, {"c", "3"}}, "k=1\nb\nc=3\n", ""},
    {"DuplicateKeepsFirst",
     "a=1\n# between\na=2\nb=3\n",
     {{"a", "1"}, {"b", "3"}},
     "a=1\n# between\nb=3\n",
     "Duplicate key: a=2\n"},
    {"DuplicateValueAfterQuoteRemoval", "a=1\na=\" x\"\n", {{"a", "1"}}, "a=1\n", "Duplicate key: a= x\n"},
};

// The names become part of the test names, so they must be unique and hold only characters
// GoogleTest accepts, such as letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, ParamdbGrammar, testing::ValuesIn(kGrammar),
                         [](const testing::TestParamInfo<GrammarCase> &i) { return std::string(i.param.name); });

// The result of cfg_read is not always the number of entries made: text of comments alone returns
// 0, yet the dump visits one entry.
TEST(ParamdbRead, ResultCountsStoredEntries) {
  struct {
    std::string text;
    int result;
    int visited;
  } cases[] = {
      {"a=1\nb=2\n# tail", 3, 3},  // two keys and the keyless trailing entry
      {"a=1\na=2\n", 1, 1},        // the duplicate is not stored
      {"# only\n\n# comments", 0, 1},
      {"", 0, 0},
  };
  for (const auto &c : cases) {
    Store s(cfg_create());
    EXPECT_EQ(cfg_read(s.get(), c.text.data(), c.text.size()), c.result) << c.text;
    int visited;
    dump(s.get(), &visited);
    EXPECT_EQ(visited, c.visited) << c.text;
  }
}

TEST(ParamdbRead, CommentOnlyTextComesBackWithFinalNewline) {
  Store s = read_store("# one\n\n  # two");
  // The text is kept in an entry without a key, which the sorted index does not count.
  EXPECT_EQ(s->keyed_count, 0u);
  EXPECT_EQ(dump(s.get()), "# one\n\n  # two\n");
}

TEST(ParamdbRead, ReadingAgainAppendsAndExistingKeysWin) {
  Store s = read_store("a=1\n");
  std::string more = "b=2\na=9\n";
  // Only b is stored, so the result is 1: it counts this call's entries, not the whole store's.
  std::string log = logged([&] { EXPECT_EQ(cfg_read(s.get(), more.data(), more.size()), 1); });
  EXPECT_EQ(log, "Duplicate key: a=9\n");
  EXPECT_STREQ(cfg_get(s.get(), "a"), "1");
  EXPECT_EQ(dump(s.get()), "a=1\nb=2\n");
}

TEST(ParamdbRead, NullArguments) {
  std::string log = logged([] { EXPECT_EQ(cfg_read(nullptr, "a=1", 3), -1); });
  EXPECT_EQ(log, "config context is NULL\n");
  Store s(cfg_create());
  EXPECT_EQ(cfg_read(s.get(), nullptr, 3), -1);
  // Not null, but pointing nowhere usable: the calls below must return before they read or free
  // through it.
  char *text = reinterpret_cast<char *>(1);
  uint32_t len = 7;
  EXPECT_EQ(cfg_dump(nullptr, &text, &len), -1);
  EXPECT_EQ(cfg_dump(s.get(), nullptr, &len), -1);
  EXPECT_EQ(cfg_dump(s.get(), &text, nullptr), -1);
  EXPECT_EQ(cfg_get(nullptr, "a"), nullptr);
  EXPECT_EQ(cfg_key_exists(nullptr, "a"), 0);
  EXPECT_EQ(cfg_remove(nullptr, "a"), 0);
  EXPECT_EQ(cfg_get(s.get(), nullptr), nullptr);
  // Adding and updating answer -1 to a null argument, while the lookups and cfg_remove answer as
  // if the key were absent.
  EXPECT_EQ(cfg_add(nullptr, "a", "1"), -1);
  EXPECT_EQ(cfg_update(s.get(), nullptr, "1"), -1);
  EXPECT_EQ(cfg_update(s.get(), "a", nullptr), -1);
  cfg_destroy(nullptr);
  cfg_reset_access_counters(nullptr);
  cfg_log_unused_keys(nullptr);
}

TEST(ParamdbFormattedKey, LongestKeyFoundLongerTruncated) {
  // The two keys differ only in length, so k256 cut to 255 characters equals k255. A lookup that
  // went on with the cut key would wrongly find "short".
  std::string k255(255, 'k'), k256(256, 'k');
  Store s = read_store(k255 + "=short\n" + k256 + "=long\n");
  EXPECT_STREQ(cfg_get(s.get(), "%s", k255.c_str()), "short");
#define K16 "kkkkkkkkkkkkkkkk"
// Sixteen times 16 characters make 256, and sizeof adds the NUL. Skipping the first character
// below leaves a key of exactly 255.
#define K256 K16 K16 K16 K16 K16 K16 K16 K16 K16 K16 K16 K16 K16 K16 K16 K16
  static_assert(sizeof(K256) == 257);
  EXPECT_STREQ(cfg_get(s.get(), K256 + 1), "short");  // a literal key without a conversion
  std::string half(128, 'k');
  std::string log = logged([&] {
    EXPECT_EQ(cfg_get(s.get(), "%s", k256.c_str()), nullptr);
    // Each half fits on its own; the limit applies to the key after formatting.
    EXPECT_EQ(cfg_key_exists(s.get(), "%s%s", half.c_str(), half.c_str()), 0);
    EXPECT_EQ(cfg_remove(s.get(), K256), 0);
  });
  std::string line = "Key truncated: " + k255 + "\n";
  // One line for each of the three calls, each showing the 255 characters that were kept.
  EXPECT_EQ(log, line + line + line);
  // The long key was read and stays; plain-text operations still reach it.
  EXPECT_EQ(cfg_update(s.get(), k256.c_str(), "longer"), 1);
  EXPECT_NE(dump(s.get()).find(k256 + "=longer\n"), std::string::npos);
}

TEST(ParamdbFormattedKey, FormatArgumentsMakeTheKey) {
  Store s = read_store("radio.2.mode=ap\nusers.10.name=admin\n");
  EXPECT_STREQ(cfg_get(s.get(), "radio.%d.mode", 2), "ap");
  EXPECT_STREQ(cfg_get(s.get(), "%s.%u.%s", "users", 10u, "name"), "admin");
  EXPECT_EQ(cfg_key_exists(s.get(), "radio.%d.mode", 3), 0);
  EXPECT_EQ(cfg_key_exists(s.get(), "%s", "radio.2.mode"), 1);
}

// Removing a key takes it out of the index but leaves its entry in the list, where it still
// carries the comment above it. The result of cfg_add is the new number of keys: one is left after
// the removal, so adding a again gives 2, although the dump already visited two entries before
// that.
TEST(ParamdbRemove, CommentStaysKeyGoes) {
  Store s = read_store("# about a\na=1\n# about b\nb=2\n");
  EXPECT_EQ(cfg_remove(s.get(), "%s", "a"), 1);
  EXPECT_EQ(cfg_remove(s.get(), "a"), 0);
  EXPECT_EQ(cfg_get(s.get(), "a"), nullptr);
  EXPECT_EQ(s->keyed_count, 1u);
  int visited;
  EXPECT_EQ(dump(s.get(), &visited), "# about a\n# about b\nb=2\n");
  EXPECT_EQ(visited, 2);  // the removed entry is still visited
  // The key can come back, at the end of the text.
  EXPECT_EQ(cfg_add(s.get(), "a", "3"), 2);
  EXPECT_EQ(dump(s.get()), "# about a\n# about b\nb=2\na=3\n");
}

TEST(ParamdbAdd, AddsKeepsExistingAndKeepsIndexSorted) {
  Store s = read_store("radio.10.mode=ap\n");
  EXPECT_EQ(cfg_add(s.get(), "radio.2.mode", "sta"), 2);
  // The blanks go first and then the quotes, which leaves x.
  EXPECT_EQ(cfg_add(s.get(), "radio", " \"x\" "), 3);
  std::string log = logged([&] { EXPECT_EQ(cfg_add(s.get(), "radio.2.mode", "ap"), 0); });
  EXPECT_EQ(log, "Duplicate key: radio.2.mode=ap\n");
  EXPECT_STREQ(cfg_get(s.get(), "radio"), "x");  // value rules apply
  ASSERT_EQ(s->keyed_count, 3u);
  // Numbers inside keys are ordered by value, so radio.2 precedes radio.10; a plain character
  // comparison would put 10 first. The shorter key radio precedes both.
  EXPECT_STREQ(s->index[0]->key, "radio");
  EXPECT_STREQ(s->index[1]->key, "radio.2.mode");
  EXPECT_STREQ(s->index[2]->key, "radio.10.mode");
  EXPECT_EQ(cfg_add(s.get(), " spaced ", "v"), 4);  // the key is taken as it stands
  EXPECT_STREQ(cfg_get(s.get(), " spaced "), "v");
}

// A line break in a key or value, or an equals sign in a key, would change meaning in the dump.
// The value "1\nc=2" for b would come out as two keys, and the key b=c with value 1 would read
// back as b with value c=1.
TEST(ParamdbAdd, RefusesTextThatWouldMakeOtherLines) {
  Store s = read_store("a=1\n");
  struct {
    const char *key, *value;
  } refused[] = {
      {"b\nc", "1"}, {"b", "1\nc=2"}, {"b=c", "1"}, {"b", "\n"}, {"\n", "x"}, {"=", "x"},
  };
  for (const auto &r : refused) {
    EXPECT_EQ(cfg_add(s.get(), r.key, r.value), -1) << r.key << " " << r.value;
    EXPECT_EQ(cfg_update(s.get(), r.key, r.value), -1) << r.key << " " << r.value;
  }
  // An existing key takes a different path from a new one, so it is checked too; the old value
  // must survive the refusal.
  EXPECT_EQ(cfg_update(s.get(), "a", "2\nevil=1"), -1);
  EXPECT_STREQ(cfg_get(s.get(), "a"), "1");
  EXPECT_EQ(dump(s.get()), "a=1\n");
}

// The two paths treat the value differently: replacing keeps it exactly, while a missing key goes
// through cfg_add, which trims blanks and drops quotes.
TEST(ParamdbUpdate, ReplacesAsGivenOrAdds) {
  Store s = read_store("a=1\n");
  EXPECT_EQ(cfg_update(s.get(), "a", "\"q\""), 1);
  EXPECT_STREQ(cfg_get(s.get(), "a"), "\"q\"");  // stored as given
  std::string text = dump(s.get());
  EXPECT_EQ(text, "a=\"\"q\"\"\n");
  // The dump wraps the stored quotes in another pair and the reader removes one pair, so the value
  // survives the round trip.
  Store again = read_store(text);
  EXPECT_STREQ(cfg_get(again.get(), "a"), "\"q\"");
  EXPECT_EQ(cfg_update(s.get(), "a", "  blanks  "), 1);
  EXPECT_STREQ(cfg_get(s.get(), "a"), "  blanks  ");
  EXPECT_EQ(cfg_update(s.get(), "b", " new "), 2);  // cfg_add: value rules
  EXPECT_STREQ(cfg_get(s.get(), "b"), "new");
  EXPECT_EQ(dump(s.get()), "a=\"  blanks  \"\nb=new\n");
}

TEST(ParamdbDump, GrowsAcrossPageBoundaries) {
  // The size estimate knows nothing of replaced values, so the dump has to
  // grow its buffer; lengths around each multiple of 4096 must come out whole.
  for (size_t total : {4094u, 4095u, 4096u, 4097u, 8191u, 8192u, 8193u, 20000u}) {
    Store s = read_store("# c\nk=v\nz=1\n");
    std::string prefix = "# c\nk=", tail = "\nz=1\n";
    // The fixed parts take 6 and 5 characters, so a total of 4096 needs a value of 4085.
    std::string value(total - prefix.size() - tail.size(), 'x');
    ASSERT_EQ(cfg_update(s.get(), "k", value.c_str()), 1);
    std::string expected = prefix + value + tail;
    ASSERT_EQ(expected.size(), total);
    EXPECT_EQ(dump(s.get()), expected) << total;
  }
  // Many entries, each replaced by a longer value, and quoted ones.
  Store s(cfg_create());
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    std::string key = "users." + std::to_string(i) + ".name";
    ASSERT_GT(cfg_add(s.get(), key.c_str(), "x"), 0);
    // Every third value starts with a blank and must be dumped in quotes: i = 3 gives a blank and
    // three v. For i = 50 the value is empty and must appear without quotes.
    std::string value = std::string(i % 3 == 0 ? " " : "") + std::string(static_cast<size_t>(i % 50), 'v');
    ASSERT_EQ(cfg_update(s.get(), key.c_str(), value.c_str()), 1);
    bool quote = !value.empty() && value[0] == ' ';
    expected += key + "=" + (quote ? "\"" + value + "\"" : value) + "\n";
  }
  EXPECT_EQ(dump(s.get()), expected);
}

TEST(ParamdbDump, EmptyStoreGivesEmptyText) {
  Store s(cfg_create());
  int visited;
  EXPECT_EQ(dump(s.get(), &visited), "");
  EXPECT_EQ(visited, 0);
}

// --- access counters ---------------------------------------------------------

struct CountCase {
  const char *name;
  // A plain function pointer, so the lambdas in the table cannot capture anything and get the
  // store as their argument.
  void (*op)(cfg_ctx *);
  uint32_t count;  // access count of "a" afterwards
};

// Each row runs on a fresh store holding a and b. The iterator rows never advance, so creation
// alone counts a once. Refused duplicates and the dump leave the count at 0.
const CountCase kCounts[] = {
    {"Get", [](cfg_ctx *c) { cfg_get(c, "a"); }, 1},
    {"GetTwice", [](cfg_ctx *c) { cfg_get(c, "a"), cfg_get(c, "%s", "a"); }, 2},
    {"KeyExists", [](cfg_ctx *c) { cfg_key_exists(c, "a"); }, 1},
    {"UpdateExisting", [](cfg_ctx *c) { cfg_update(c, "a", "2"); }, 1},
    {"TypedGetter", [](cfg_ctx *c) { cfg_get_uint32_value(c, 0, "a"); }, 1},
    {"SingleIterator", [](cfg_ctx *c) { cfg_free_iterator(cfg_create_single_iterator(c, "a")); }, 1},
    {"IndexIteratorCreation", [](cfg_ctx *c) { cfg_free_iterator(cfg_create_substring_iterator(c, nullptr, nullptr)); },
     1},
    {"OtherKey", [](cfg_ctx *c) { cfg_get(c, "b"); }, 0},
    {"Miss", [](cfg_ctx *c) { cfg_get(c, "zz"); }, 0},
    {"DuplicateAdd", [](cfg_ctx *c) { cfg_add(c, "a", "2"); }, 0},
    {"DuplicateRead", [](cfg_ctx *c) { cfg_read(c, "a=3\n", 4); }, 0},
    {"Dump", [](cfg_ctx *c) { (void)dump(c); }, 0},
    {"AddOther", [](cfg_ctx *c) { cfg_add(c, "c", "3"); }, 0},
};

void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }

class ParamdbAccess : public testing::TestWithParam<CountCase> {};

TEST_P(ParamdbAccess, CountsSuccessfulLookupsOnly) {
  Store s = read_store("a=1\nb=2\n");
  // Keeps the messages of the duplicate rows out of the test output; the text itself is not
  // checked.
  testing::internal::CaptureStderr();
  GetParam().op(s.get());
  testing::internal::GetCapturedStderr();
  // access_count reads the index directly, because a lookup through cfg_get would raise the very
  // number being checked.
  EXPECT_EQ(access_count(s.get(), "a"), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParamdbAccess, testing::ValuesIn(kCounts),
                         [](const testing::TestParamInfo<CountCase> &i) { return std::string(i.param.name); });

TEST(ParamdbAccess, UnusedKeysLoggedInListOrder) {
  Store s = read_store("z=26\n# c\na=1\nm=13\n");
  cfg_get(s.get(), "a");
  // The order is that of the text, z before m, not that of the sorted index.
  EXPECT_EQ(logged([&] { cfg_log_unused_keys(s.get()); }), "Unused key: z=26\nUnused key: m=13\n");
  cfg_reset_access_counters(s.get());
  EXPECT_EQ(logged([&] { cfg_log_unused_keys(s.get()); }), "Unused key: z=26\nUnused key: a=1\nUnused key: m=13\n");
  // At a level above the logging library's, nothing is logged.
  int previous = cfg_log_level(4);
  // The level belongs to no store, so this expects that no earlier test has left it changed; the
  // same reason calls for restoring it at the end.
  EXPECT_EQ(previous, 2);
  EXPECT_EQ(cfg_get_log_level(), 4);
  EXPECT_EQ(logged([&] { cfg_log_unused_keys(s.get()); }), "");
  EXPECT_EQ(logged([&] { read_store("a=1\na=2\n"); }), "");
  cfg_log_level(previous);
}

// --- reading a file ----------------------------------------------------------

class ParamdbFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/paramdb.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/system.cfg";
  }
  // The file must go first, as rmdir removes only empty directories. In a test that has already
  // deleted the file, unlink simply fails.
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void write(const std::string &text) {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // The leading colons reach the system call, which the member of the same name would otherwise
    // hide.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  std::string dir_, path_;
};

TEST_F(ParamdbFile, ReadsTheFile) {
  write("# cfg\na=1\nb=2");
  Store s(cfg_create());
  EXPECT_EQ(cfg_read_file(s.get(), path_.c_str()), 2);
  EXPECT_EQ(dump(s.get()), "# cfg\na=1\nb=2\n");
}

TEST_F(ParamdbFile, FailuresGiveMinusOne) {
  Store s(cfg_create());
  write("");
  // A mapping of length 0 is refused by mmap, so an empty file is an error here, although cfg_read
  // accepts empty text and returns 0.
  std::string log = logged([&] { EXPECT_EQ(cfg_read_file(s.get(), path_.c_str()), -1); });
  EXPECT_EQ(log.rfind("failed mmap on '" + path_ + "'", 0), 0u) << log;
  unlink(path_.c_str());
  log = logged([&] { EXPECT_EQ(cfg_read_file(s.get(), path_.c_str()), -1); });
  EXPECT_EQ(log.rfind("failed open file '" + path_ + "'", 0), 0u) << log;
  log = logged([&] { EXPECT_EQ(cfg_read_file(s.get(), nullptr), -1); });
  EXPECT_EQ(log.rfind("file_name is NULL", 0), 0u) << log;
  EXPECT_EQ(s->keyed_count, 0u);
}

TEST_F(ParamdbFile, SharedLockDoesNotBlockOtherReaders) {
  write("a=1\n");
  int fd = open(path_.c_str(), O_RDONLY);
  // flock locks belong to the open file, not the process, so if cfg_read_file asked for an
  // exclusive lock it would wait here forever.
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  Store s(cfg_create());
  EXPECT_EQ(cfg_read_file(s.get(), path_.c_str()), 1);
  close(fd);
}

TEST_F(ParamdbFile, ReaderWaitsForTheWriterLock) {
  write("a=old\n");
  int ready[2];
  // The pipe tells the parent when the child holds the lock; without it the parent might read the
  // old text first.
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The writer: holds the exclusive lock, rewrites the file, releases.
    int fd = open(path_.c_str(), O_RDWR);
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    if (::write(ready[1], "x", 1) != 1) _exit(1);
    // Holds the lock long enough for the parent to start reading and block.
    usleep(300 * 1000);
    const char text[] = "a=new\nb=2\n";
    // Rewrites in place, so the reader's open file is the same one. The text grows from 6 to 10
    // bytes, so a length taken before the lock would cover only a=new and miss b.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text, sizeof text - 1, 0) != sizeof text - 1) _exit(1);
    flock(fd, LOCK_UN);
    _exit(0);
  }
  // With this copy closed, the read below sees end of file if the child dies early, where it would
  // otherwise hang.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  Store s(cfg_create());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cfg_read_file(s.get(), path_.c_str()), 2);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_STREQ(cfg_get(s.get(), "a"), "new");  // read only after the rewrite
  // Well below the 300 ms hold, to allow for delay between the child's signal and the start of the
  // clock.
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child exits with 1 if its locking, signalling or rewriting failed, which would make the
  // checks above meaningless.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
