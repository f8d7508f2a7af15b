// The command line and country names resolved against a country table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chanplan.h"
#include "test_root.h"

using namespace chanplan;

namespace {

// Checks how country texts are resolved against a table and how the command line becomes plan
// options. The table mixes usable lines with ones that must be passed over, and the line with a
// single field has to come before JP so that the lookup is seen to stop there. The option tests go
// through parse, which turns a thrown plan_exit into a status and captures the usage or warning
// text.
const std::vector<std::string> kTable = {
    "Code Name Description\n",
    "276 DE Germany\n",
    "4 AFG Afghanistan\n",  // names of three characters are never matched
    "840 US United States\n",
    " 999 ZZ no code\n",
    "36 AU\n",  // the name keeps the line's newline
    "124 CA Canada\n",
    "last\n",   // a single field ends the table
    "392 JP Japan\n",
};

// A code of -1 means that the text matches no country.
struct CountryCase {
  const char *text;
  int code;
};

// Two- and three-letter texts are matched by their first two letters in either case, so USA finds
// US and deu finds DE. A number is taken as it is, even 0, which the table lacks, but 840x and a
// number too large for the type are refused.
TEST(ResolveCountry, NumbersAndNames) {
  const CountryCase cases[] = {
      {"840", 840},  {"0", 0},       {"US", 840},   {"us", 840},  {"USA", 840}, {"United", -1},
      {"U", -1},     {"DE", 276},    {"deu", 276},  {"AFG", -1},  {"AF", -1},   {"ZZ", -1},
      {"AU", -1},    {"CA", 124},    {"JP", -1},    {"Name", -1}, {"840x", -1}, {"", -1},
      {"99999999999999999999", -1},
  };
  for (const CountryCase &c : cases) EXPECT_EQ(resolve_country_in(c.text, kTable), c.code) << c.text;
}

TEST(ResolveCountry, EmptyNameFieldMatchesNothing) {
  // Two blanks in a row leave the name field empty, and such a line must not match a two-letter
  // text.
  const std::vector<std::string> table = {"Code Name\n", "840  US\n"};
  EXPECT_EQ(resolve_country_in("XY", table), -1);
}

struct Parsed {
  int status = 0;  // plan_exit status, 0 when none
  plan_options opts;
  std::string err;
};

// Builds an argv as main would receive it, program name first and a null pointer last.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "chanplan");
  std::vector<char *> argv;
  // The pointers refer to the strings in args, so they are taken only after the program name has
  // been inserted, which may move the strings.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  ::testing::internal::CaptureStderr();
  try {
    parse_options(static_cast<int>(args.size()), argv.data(), p.opts);
  } catch (const plan_exit &e) {
    p.status = e.status;
  }
  p.err = ::testing::internal::GetCapturedStderr();
  return p;
}

TEST(ParseOptions, Defaults) {
  Parsed p = parse({"-c", "840"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.opts.country, 840);
  EXPECT_EQ(p.opts.band, kFlag5Ghz);
  EXPECT_EQ(p.opts.modulation, kFlagOfdm);
  EXPECT_EQ(p.opts.width, 0u);
  EXPECT_EQ(p.opts.separation, 5);
  EXPECT_STREQ(p.opts.radio, "wifi0");
  EXPECT_FALSE(p.opts.xml);
  EXPECT_FALSE(p.opts.list);
}

TEST(ParseOptions, Values) {
  Parsed p = parse({"-c", "276", "-b", "2g", "-m", "cck", "-s", "20", "-w", "half", "-i", "wifi1", "-x", "-l"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.opts.band, kFlag2Ghz);
  EXPECT_EQ(p.opts.modulation, kFlagCck);
  EXPECT_EQ(p.opts.separation, 20);
  EXPECT_EQ(p.opts.width, kWidthHalf);
  EXPECT_STREQ(p.opts.radio, "wifi1");
  EXPECT_TRUE(p.opts.xml);
  EXPECT_TRUE(p.opts.list);

  // Each width can be given as a word or as its number in MHz; full and 20 set no width bit.
  const std::pair<const char *, uint32_t> widths[] = {{"sturbo", kWidthTurbo}, {"40", kWidthTurbo},
                                                      {"10", kWidthHalf},      {"quarter", kWidthQuarter},
                                                      {"5", kWidthQuarter},    {"full", 0},
                                                      {"20", 0}};
  for (const auto &[word, flags] : widths) EXPECT_EQ(parse({"-w", word}).opts.width, flags) << word;
}

TEST(ParseOptions, SeparationOutOfTheSetBecomesFive) {
  // 15 is a valid number outside the accepted set, so it draws a warning and the default; texts
  // that are not numbers, and 0, end in the usage message instead.
  Parsed p = parse({"-s", "15"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.opts.separation, 5);
  EXPECT_NE(p.err.find("Separator has invalid value. Setting to default 5."), std::string::npos) << p.err;
}

TEST(ParseOptions, UsageAndStatusOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},       {"-q"},           {"-b", "3G"},        {"-m", "DSSS"},           {"-w", "Half"},
      {"-w", "30"}, {"-s", "0"},      {"-s", "five"},      {"-s", "5x"},             {"-s", ""},
      {"-i", ""},   {"-i", "a-radio-name-too-long"},       {"-c"},
  };
  for (const auto &args : cases) {
    Parsed p = parse(args);
    EXPECT_EQ(p.status, 1) << args[0];
    // The status alone would not show that the usage was printed, so the text is checked as well.
    EXPECT_NE(p.err.find("usage: -c Countrycode [-b 5G/2G]"), std::string::npos) << args[0] << ": " << p.err;
  }
}

TEST(ParseOptions, LongestRadioNameFits) {
  // Fifteen characters and the terminating null make 16 bytes, the size of a Linux interface name.
  Parsed p = parse({"-i", "fifteen-chars-x"});
  EXPECT_EQ(p.status, 0);
  EXPECT_STREQ(p.opts.radio, "fifteen-chars-x");
}

}  // namespace
