// Address lists ("addr_1[,port_1][... addr_n[,port_n]]") and the number
// readers of the command line: rates with k/m/g suffixes, durations with
// d/h/m suffixes. Conversions saturate: a value out of range becomes the
// nearest value its type holds and NaN becomes 0.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dovex.h"

// Walks blank-separated word lists with next_word, which the counting and fetching functions
// share, and turns suffixed number texts into bounded integers. A number text is read twice:
// affix_product scans its letters for a factor, then parse_scaled reads the leading number,
// multiplies and clamps. The list functions keep no state between calls, so fetching a word
// rescans from the start. A list grown by addr_list_append is heap memory that belongs to the
// caller.
bool dovex_is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

namespace {

// The word at or after p: its start and end; false when there is none.
bool next_word(const char *p, const char **begin, const char **end) {
  while (*p != '\0' && dovex_is_space(*p)) ++p;
  // Both out-pointers keep their old values here, so callers may read them only after true.
  if (*p == '\0') return false;
  *begin = p;
  while (*p != '\0' && !dovex_is_space(*p)) ++p;
  *end = p;
  return true;
}

// Looks at every character, not just the tail; digits, dots and other letters count as 1. "2kk"
// gives 1000 * 1000 = 1000000.
int64_t affix_product(const char *text, int64_t (*factor)(char)) {
  int64_t product = 1;
  for (const char *p = text; *p != '\0'; ++p) {
    int64_t f = factor(*p);
    // The builtin stores a wrapped product on overflow, so it is replaced at once. Later factors
    // either overflow again or are 1, so the maximum sticks.
    if (__builtin_mul_overflow(product, f, &product)) product = std::numeric_limits<int64_t>::max();
  }
  return product;
}

int64_t rate_factor(char c) {
  switch (c) {
    case 'k': case 'K': return 1000;
    case 'm': case 'M': return 1000000;
    case 'g': case 'G': return 1000000000;
    default: return 1;
  }
}

// An m means 60 here but 1000000 in rate_factor, so "1.5m" is 90 seconds or a rate of 1500000.
int64_t time_factor(char c) {
  switch (c) {
    case 'd': case 'D': return 86400;
    case 'h': case 'H': return 3600;
    case 'm': case 'M': return 60;
    default: return 1;
  }
}

// A float truncated toward zero into [lo, hi]; NaN is 0.
int64_t saturate(float f, int64_t lo, int64_t hi) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(f)) return 0;
  // The int64_t maximum rounds up to 2^63 as a float, which the type cannot hold; >= keeps that
  // value away from the cast.
  if (f >= static_cast<float>(hi)) return hi;
  if (f <= static_cast<float>(lo)) return lo;
  return static_cast<int64_t>(f);
}

int64_t mul_sat(int64_t a, int64_t b, int64_t lo, int64_t hi) {
  int64_t r;
  // The wrapped result is useless here, so the operands' signs tell which end the true product
  // passed.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? lo : hi;
  return r < lo ? lo : (r > hi ? hi : r);
}

int64_t parse_scaled(const char *text, int64_t multiplier, int64_t lo, int64_t hi) {
  float f;
  // Scaling comes before truncation, so 1.5 with factor 60 yields 90 and not 60.
  if (dovex_is_float(&f, text) == 0) return saturate(f * static_cast<float>(multiplier), lo, hi);
  // Only texts that do not start with a number get here: their value is 0.
  long long v = std::strtoll(text, nullptr, 10);
  return mul_sat(v, multiplier, lo, hi);
}

}  // namespace

int addr_list_size(const char *list) {
  int n = 0;
  const char *b, *e;
  while (list != nullptr && next_word(list, &b, &e)) {
    ++n;
    list = e;
  }
  return n;
}

int addr_copy(const char *end, const char *word, char *buf, int size) {
  long len = end - word;
  // A length equal to size is refused as well, because the NUL needs a byte: "abcd" does not fit
  // in 4.
  if (len < 0 || size <= 0 || len >= size) return -1;
  std::memcpy(buf, word, static_cast<size_t>(len));
  buf[len] = '\0';
  return 0;
}

// A missing word and a buffer that is too small both give -1.
int addr_list_get(const char *list, int i, char *buf, int size) {
  const char *b, *e;
  if (list == nullptr || i < 0) return -1;
  for (int k = 0; next_word(list, &b, &e); ++k) {
    if (k == i) return addr_copy(e, b, buf, size);
    list = e;
  }
  return -1;
}

// Takes over list, which must be null or come from malloc. Realloc may move it, so only the
// returned pointer is valid afterwards; word must not point into list.
char *addr_list_append(char *list, const char *word) {
  size_t wlen = std::strlen(word);
  if (list == nullptr) {
    char *copy = static_cast<char *>(std::malloc(wlen + 1));
    if (copy == nullptr) {
      std::fprintf(stderr, "%s: assertion failed: out of memory\n", dovex_global.prog_name);
      std::abort();
    }
    std::memcpy(copy, word, wlen + 1);
    return copy;
  }
  size_t llen = std::strlen(list);
  // Room for the old text, one blank, the word and its NUL.
  char *grown = static_cast<char *>(std::realloc(list, llen + 1 + wlen + 1));
  if (grown == nullptr) {
    std::fprintf(stderr, "%s: assertion failed: out of memory\n", dovex_global.prog_name);
    std::abort();
  }
  grown[llen] = ' ';
  std::memcpy(grown + llen + 1, word, wlen + 1);
  return grown;
}

// Cuts in place: rest points into buf and lives only as long as it does. Without a hit, buf and
// rest stay unchanged.
int dovex_str_split(char c, char *buf, int size, char **rest) {
  if (size <= 0) return -1;
  void *hit = std::memchr(buf, c, strnlen(buf, static_cast<size_t>(size)));
  if (hit == nullptr) return -1;
  char *p = static_cast<char *>(hit);
  *p = '\0';
  *rest = p + 1;
  return 0;
}

int dovex_str_split_comma(char *buf, int size, char **rest) { return dovex_str_split(',', buf, size, rest); }
int dovex_addr_split_port(char *buf, int size, char **rest) { return dovex_str_split(',', buf, size, rest); }

int64_t multiplier_affix(const char *text) { return affix_product(text, rate_factor); }
int64_t time_affix(const char *text) { return affix_product(text, time_factor); }

// Returns 0 on success and 1 when no number starts the text. Trailing characters are ignored,
// which lets suffixed texts through.
int dovex_is_float(float *value, const char *text) {
  char *end = nullptr;
  float f = std::strtof(text, &end);
  if (end == text) return 1;
  *value = f;
  return 0;
}

int64_t dovex_parse_bit_rate(const char *text) {
  return parse_scaled(text, multiplier_affix(text), std::numeric_limits<int64_t>::min(),
                      std::numeric_limits<int64_t>::max());
}

int dovex_parse_pkt_rate(const char *text) {
  // The clamp to int's limits has already happened, so the narrowing cast loses nothing.
  return static_cast<int>(parse_scaled(text, multiplier_affix(text), std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max()));
}

int dovex_parse_duration(const char *text) {
  return static_cast<int>(parse_scaled(text, time_affix(text), std::numeric_limits<int>::min(),
                                       std::numeric_limits<int>::max()));
}
