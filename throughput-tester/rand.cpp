// The linear congruential generator behind random write sizes and the
// forcing modes' random destinations.
#include <cstdio>
#include <cstdlib>

#include "dovex.h"

int dovex_rand_step(uint32_t *state) {
  *state = *state * 1664525u + 1013904223u;
  return static_cast<int32_t>(*state);
}

int dovex_rand_next(uint32_t *state, int min, int max) {
  if (!(min <= max)) {
    std::fprintf(stderr, "%s: assertion failed: min <= max\n", dovex_global.prog_name);
    std::abort();
  }
  int32_t r = dovex_rand_step(state);
  // The magnitude as a signed number; the most negative value gives 2^31.
  uint32_t m = r < 0 ? 0u - static_cast<uint32_t>(r) : static_cast<uint32_t>(r);
  uint32_t span = static_cast<uint32_t>(static_cast<int64_t>(max) - min + 1);
  return static_cast<int>(static_cast<int64_t>(min) + (span == 0 ? m : m % span));
}
