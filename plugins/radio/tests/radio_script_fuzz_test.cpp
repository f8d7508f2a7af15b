// The fuzz target's property (the script of any configuration is well
// formed), replayed over its seed corpus and over generated configurations
// that mix the radio's keys with odd values.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "harness/harness.h"

// The definition lives in the fuzz target, which must be linked into this test. C linkage keeps
// the plain name that a fuzzing engine also calls, so the signature has to stay as it is.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

// Neither test here has an expectation of its own and both ignore the return value, so any check
// of the property happens inside the target. The trace adds the seed's name to test failures
// reported during that call.
TEST(RadioScriptFuzz, SeedCorpus) {
  for (const auto &[name, data] : harness::seed_corpus("radio_script")) {
    SCOPED_TRACE(name);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
  }
}

TEST(RadioScriptFuzz, GeneratedConfigurations) {
  // These are the parts of a key after "radio.<n>.". They are picked by index, so adding, removing
  // or moving an entry changes the configurations that the fixed seed produces.
  static const std::vector<std::string> keys = {"status",
                                                "script",
                                                "devname",
                                                "parent",
                                                "mode",
                                                "ieee_mode",
                                                "chanwidth",
                                                "channel",
                                                "frequency",
                                                "chanattr.1.channel",
                                                "chanattr.1.status",
                                                "chanattr.1.freq",
                                                "chanattr.1.bw",
                                                "chanattr.2.channel",
                                                "autochannel.status",
                                                "autochannel.1.channel",
                                                "autochannel.1.status",
                                                "autochannel.2.channel",
                                                "rate.auto",
                                                "rate.max",
                                                "frag",
                                                "rts",
                                                "txpower",
                                                "rx_antenna",
                                                "tx_antenna",
                                                "rx_antenna_diversity",
                                                "tx_antenna_diversity",
                                                "acktimeout",
                                                "ctstimeout",
                                                "slottime",
                                                "turbo",
                                                "ani",
                                                "dfs",
                                                "vx.status",
                                                "vx.debug",
                                                "vx.txqlenmax",
                                                "vx.datarate",
                                                "vx.ackrate",
                                                "vx.aggregation",
                                                "vx.ffmaxlen"};
  // Any key can get any of these, whether or not it suits the key. They include an empty value,
  // numbers on both sides of the 8-bit and 32-bit limits (255 and 256, 4294967295 and
  // 99999999999), characters special to the shell and printf conversions. None holds a newline, so
  // a value cannot break its line in two.
  static const std::vector<std::string> values = {
      "",     "0",      "1",       "36", "255",  "256",   "3030", "4294967295", "99999999999", "enabled",
      "off",  "master", "managed", "a",  "ast",  "g",     "HALF", "sturbo",     "wifi0",       "ath0",
      "$(x)", "`x`",    "a\"b",    "\\", "\\\"", "x y;z", "%s%n", "'",          "\"quoted\""};
  // The constant seed makes the same build generate the same 2000 configurations on each run, so a
  // failure can be repeated.
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string config;
    if (rng() % 2) config += "radio.countrycode=" + values[rng() % values.size()] + "\n";
    // Draws 0 to 29 lines over radios 1 to 3; a draw of 4, for example, gives 1 + 4 % 3 = 2, hence
    // "radio.2.". The same key may come up twice for one radio, and with no lines and no country
    // code the configuration is empty.
    for (int line = static_cast<int>(rng() % 30); line > 0; --line)
      config += "radio." + std::to_string(1 + rng() % 3) + "." + keys[rng() % keys.size()] + "=" +
                values[rng() % values.size()] + "\n";
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(config.data()), config.size());
  }
}

}  // namespace
