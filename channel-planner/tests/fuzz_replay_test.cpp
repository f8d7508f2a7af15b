// The fuzz target's property, replayed over its seed corpus and over
// generated tables and product descriptions with odd values.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "harness/harness.h"

// Runs the fuzz target as an ordinary test, first on the stored seeds and then on generated
// inputs. The tests check nothing about the target's results, so a failure shows as a crash or as
// whatever the target itself reports.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

void feed(const std::string &data) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
}

TEST(ChanplanFuzz, SeedCorpus) {
  auto corpus = harness::seed_corpus("chanplan_plan");
  // An empty corpus would let the loop pass without testing anything, so it counts as a failure.
  EXPECT_FALSE(corpus.empty());
  for (const auto &[name, data] : corpus) {
    // Names the seed in the message of an expectation that fails while it is being fed.
    SCOPED_TRACE(name);
    feed(data);
  }
}

TEST(ChanplanFuzz, GeneratedInputs) {
  static const std::vector<std::string> table_lines = {
      "Code Name Description\n", "840 US United States\n", "276 DE\n", " 1 XX y\n", "\n", "single\n",
      "99999999999 ZZ z\n",      "-5 NE g\n",              "840  US\n", "7 " + std::string(300, 'A') + " x\n"};
  static const std::vector<std::string> keys = {
      "product.countrycode", "radio.1.master", "radio.2.master", "radio.1.ieee-band", "radio.1.txpower-offset",
      "radio.1.frequency.1.range", "radio.1.frequency.2.range", "radio.1.frequency.1.range-limits",
      "radio.1.frequency.2.range-limits", "limits.1.table-name", "limits.2.table-name",
      "limits.1.table.1.frequency", "limits.1.table.2.frequency", "limits.1.table.1.allowed-widths",
      "limits.1.table.2.allowed-widths", "limits.1.table.1.dfs-required", "limits.1.table.2.dfs-required",
      "limits.1.table.1.max-eirp", "limits.1.table.1.max-txpower", "limits.2.table.1.frequency"};
  // Values are paired with keys at random, so most keys also meet texts of the wrong kind, such as
  // reversed ranges, format characters or numbers too large for their type.
  static const std::vector<std::string> values = {
      "",          "wifi0",     "840",      "US",        "2GHz",      "5ghz",       "-3",        "99999999999",
      "5470-5725", "2412-2472", "5745-5825", "5825-5745", "0-0",       "65535-65535", "5470-",    "t",
      "5480",      "5500",      "5700",     "20",        "5/10/20/40", "yes",        "no",        "%s%n",
      "<x>",       std::string(400, '9') + "-1"};
  // The fixed seed yields the same inputs on every run, so a failing round can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 1500; ++round) {
    std::string input;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n) input += table_lines[rng() % table_lines.size()];
    // Up to five table lines come before the separator and up to 24 settings after it; a key may
    // occur more than once.
    input += "\n--\n";
    for (int n = static_cast<int>(rng() % 25); n > 0; --n)
      input += keys[rng() % keys.size()] + "=" + values[rng() % values.size()] + "\n";
    feed(input);
  }
}

}  // namespace
