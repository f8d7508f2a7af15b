/*
 * Checks the search for the lowest number N whose key prefix.N.suffix holds exactly the wanted
 * value, with -1 when there is none. Each case parses its text into a new Store, runs one lookup
 * for radio.N.master and compares the returned number.
 */
#include "indexed_key.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Owns the parsed context for one test and destroys it at the end of the scope, also when an
// assertion returns early.
struct Store {
  explicit Store(const std::string &text) : ctx(cfg_create_ctx(text.data(), text.size())) {}
  ~Store() { cfg_destroy(ctx); }
  cfg_ctx *ctx;
};

struct Case {
  const char *name;
  const char *text;
  const char *value;
  int expected;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class FindIndexedKey : public ::testing::TestWithParam<Case> {};

TEST_P(FindIndexedKey, FirstMatchingIndex) {
  const Case &c = GetParam();
  Store s(c.text);
  EXPECT_EQ(find_indexed_key(s.ctx, "radio", "master", c.value), c.expected);
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindIndexedKey,
    ::testing::Values(
        Case{"second", "radio.1.master=wifi1\nradio.2.master=wifi0\n", "wifi0", 2},
        Case{"none", "radio.1.master=wifi1\nradio.2.master=wifi0\n", "wifi2", -1},
        // Numeric order of N, not text order; the first match wins.
        Case{"numeric_order", "radio.10.master=wifi0\nradio.9.master=wifi0\n", "wifi0", 9},
        Case{"exact_value", "radio.1.master=wifi00\nradio.2.master=WIFI0\n", "wifi0", -1},
        Case{"other_suffix", "radio.1.master.x=wifi0\nradio.1.masters=wifi0\n", "wifi0", -1},
        Case{"empty_store", "", "wifi0", -1}),
    [](const auto &info) { return std::string(info.param.name); });

// A null context or a null value is answered with -1, the same result as no match.
TEST(FindIndexedKeyArgs, NullArguments) {
  Store s("radio.1.master=wifi0\n");
  EXPECT_EQ(find_indexed_key(nullptr, "radio", "master", "wifi0"), -1);
  EXPECT_EQ(find_indexed_key(s.ctx, "radio", "master", nullptr), -1);
}

}  // namespace
