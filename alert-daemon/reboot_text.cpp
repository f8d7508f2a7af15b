// The text of the reboot file: the id and the sources of the reboot alert
// in force, "%i %i".
#include "alert.h"

#include <cstdint>

namespace {

constexpr size_t kMaxText = REBOOT_TEXT_MAX;

// Moves p past what it reads and sets out only on success.
bool parse_int32(const char *&p, const char *end, int32_t *out) {
  const char *start = p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) {
    negative = *p == '-';
    ++p;
  }
  long long v = 0;
  const char *digits = p;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    // Checked at each digit, so v cannot overflow however long the number is. The bound lets
    // 2147483648 pass for the sake of "-2147483648"; without the minus the range check below
    // rejects it.
    if (v > static_cast<long long>(INT32_MAX) + 1) return false;
    ++p;
  }
  if (p == digits) {
    p = start;
    return false;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// "7 3" with a final newline gives 7 and 3. On failure neither output is changed.
int parse_reboot_text(const char *text, size_t length, int32_t *id, int32_t *sources) {
  if (text == nullptr || length > kMaxText) return -1;
  const char *p = text;
  const char *end = text + length;
  while (p < end && is_blank(*p)) ++p;
  int32_t a = 0, b = 0;
  if (!parse_int32(p, end, &a)) return -1;
  const char *gap = p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // Without this check "12+5" would pass as 12 and 5.
  if (p == gap) return -1;
  if (!parse_int32(p, end, &b)) return -1;
  while (p < end && is_blank(*p)) ++p;
  if (p != end) return -1;
  *id = a;
  *sources = b;
  return 0;
}

