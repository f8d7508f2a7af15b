// authctl's fuzz targets over their seed corpora and mutations of them.
#include <random>

#include "harness/harness.h"

extern "C" int fuzz_authctl_answer(const uint8_t *data, size_t size);
extern "C" int fuzz_authctl_client_file(const uint8_t *data, size_t size);
extern "C" int fuzz_authctl_dhcp(const uint8_t *data, size_t size);

namespace {

// Runs the target on each corpus entry as stored, then on 300 mutated copies. The target's return
// value is ignored, so what shows here is a crash or a failure raised inside it.
void replay(const char *target, int (*fn)(const uint8_t *, size_t)) {
  // A fixed seed gives the same mutations on every run.
  std::mt19937 rng(11);
  for (const auto &[name, data] : harness::seed_corpus(target)) {
    SCOPED_TRACE(name);
    fn(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    for (int round = 0; round < 300; ++round) {
      std::string m = data;
      // The empty check keeps the modulus from being zero.
      for (int k = 0; k < 3 && !m.empty(); ++k) m[rng() % m.size()] = static_cast<char>(rng());
      // One copy in three gets a new length from 0 to size + 7; growth appends NUL bytes.
      if (rng() % 3 == 0) m.resize(rng() % (m.size() + 8));
      fn(reinterpret_cast<const uint8_t *>(m.data()), m.size());
    }
  }
}

TEST(AuthctlFuzzReplay, Answer) { replay("authctl_answer", fuzz_authctl_answer); }
TEST(AuthctlFuzzReplay, ClientFile) { replay("authctl_client_file", fuzz_authctl_client_file); }
TEST(AuthctlFuzzReplay, Dhcp) { replay("authctl_dhcp", fuzz_authctl_dhcp); }

}  // namespace
