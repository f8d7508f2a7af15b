/*
 * Turns text into booleans, bounded decimals, IPv4 addresses and URL records, and offers scanning
 * and trimming helpers. Text comes either as a terminated string or as a range whose end pointer
 * lies just after the last character. The numeric getters and the URL port share parse_decimal;
 * getters return 0 or -1 and write the result only on success. create_url copies its parts through
 * strbedup, and free_url releases them with the record.
 */
#include "sift.h"

#include "platform/export.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <string>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

// A fixed set, so the result does not depend on the locale and negative char values are harmless.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Decimal digits only, at least one, no more than max.
bool parse_decimal(std::string_view s, uint64_t max, uint64_t *out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps v within max before the next multiplication, so the 32-bit
    // limits used here cannot overflow 64 bits. With max 255, "256" goes 2, 25, 256 and fails,
    // while "0255" passes.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// Callers pass the largest value of T as max, so the narrowing cast loses nothing.
template <typename T>
int get_unsigned(const char *text, T *out, uint64_t max) {
  if (text == nullptr || out == nullptr) return -1;
  uint64_t v;
  if (!parse_decimal(text, max, &v)) return -1;
  *out = static_cast<T>(v);
  return 0;
}

char *dup(std::string_view s) { return strbedup(s.data(), s.data() + s.size()); }

}  // namespace

extern "C" {

// The whole text must match, ignoring case. Other text, such as "2" or " yes", gives -1 and leaves
// *out alone, so callers must not read -1 as false.
DEVICE_EXPORT int str_get_bool(const char *text, int *out) {
  if (text == nullptr || out == nullptr) return -1;
  static const char *const truths[] = {"enabled", "true", "yes", "on", "1"};
  static const char *const falsehoods[] = {"disabled", "false", "no", "off", "0"};
  for (const char *t : truths)
    if (strcasecmp(text, t) == 0) return *out = 1, 0;
  for (const char *f : falsehoods)
    if (strcasecmp(text, f) == 0) return *out = 0, 0;
  return -1;
}

DEVICE_EXPORT int str_get_uint8(const char *text, uint8_t *out) { return get_unsigned(text, out, 0xff); }
DEVICE_EXPORT int str_get_uint16(const char *text, uint16_t *out) { return get_unsigned(text, out, 0xffff); }
DEVICE_EXPORT int str_get_uint32(const char *text, uint32_t *out) {
  return get_unsigned(text, out, 0xffffffffu);
}

// The address is parsed into a local first, so *out keeps its value on failure. The result is in
// network byte order.
DEVICE_EXPORT int str_get_ip(const char *text, struct in_addr *out) {
  if (text == nullptr || out == nullptr) return -1;
  struct in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return -1;
  *out = a;
  return 0;
}

DEVICE_EXPORT const char *str_bool(int value) { return value ? "true" : "false"; }

// Call repeatedly until it returns null; *line_end is not set then. The newline is left out of the
// line, but a '\r' before it stays. "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", since
// the cursor has then reached the end.
DEVICE_EXPORT const char *strbe_get_line(const char **cursor, const char *end, const char **line_end) {
  const char *start = *cursor;
  if (start == nullptr || start >= end) return nullptr;
  const char *nl = static_cast<const char *>(std::memchr(start, '\n', static_cast<size_t>(end - start)));
  if (nl != nullptr) {
    *line_end = nl;
    *cursor = nl + 1;
  } else {
    *line_end = end;
    *cursor = end;
  }
  return start;
}

DEVICE_EXPORT const char *strbe_skip_ws(const char *begin, const char *end) {
  while (begin < end && is_ws(*begin)) ++begin;
  return begin;
}

DEVICE_EXPORT const char *strbe_skipr_ws(const char *begin, const char *end) {
  while (end > begin && is_ws(end[-1])) --end;
  return end;
}

DEVICE_EXPORT const char *strbechr(const char *begin, const char *end, int ch) {
  if (begin >= end) return nullptr;
  return static_cast<const char *>(std::memchr(begin, ch, static_cast<size_t>(end - begin)));
}

// The start moves first and so bounds the backward scan. For " ab " it moves by one and the
// returned end is three past the old start; a range of blanks becomes empty, with both at its end.
DEVICE_EXPORT const char *strbe_trim(const char **begin, const char *end) {
  *begin = strbe_skip_ws(*begin, end);
  return strbe_skipr_ws(*begin, end);
}

// An empty or reversed range gives an allocated empty string; null means that malloc failed. The
// caller frees the result.
DEVICE_EXPORT char *strbedup(const char *begin, const char *end) {
  size_t n = end > begin ? static_cast<size_t>(end - begin) : 0;
  char *p = static_cast<char *>(std::malloc(n + 1));
  if (p == nullptr) return nullptr;
  if (n) std::memcpy(p, begin, n);
  p[n] = '\0';
  return p;
}

DEVICE_EXPORT int strbe_get_uint32(const char *begin, const char *end, uint32_t *out) {
  // The order check must come before the subtraction, whose negative result would become a huge
  // size_t. An empty range passes here and is refused by parse_decimal.
  if (begin == nullptr || end < begin || out == nullptr) return -1;
  uint64_t v;
  if (!parse_decimal(std::string_view(begin, static_cast<size_t>(end - begin)), 0xffffffffu, &v)) return -1;
  *out = static_cast<uint32_t>(v);
  return 0;
}

// Returns the trimmed end without writing a terminator, so *p still runs into the trailing blanks
// unless the caller cuts it there. Blanks between words stay.
DEVICE_EXPORT char *str_trim(char **p) {
  char *s = *p;
  while (*s != '\0' && is_ws(*s)) ++s;
  *p = s;
  char *last = s;  // just after the last character that is not white space
  for (char *q = s; *q != '\0'; ++q)
    if (!is_ws(*q)) last = q + 1;
  return last;
}

DEVICE_EXPORT struct url *create_url(const char *begin, const char *end) {
  if (begin == nullptr || end <= begin) return nullptr;
  std::string_view s(begin, static_cast<size_t>(end - begin));
  for (char c : s)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return nullptr;  // no blanks or controls

  std::string_view scheme;
  size_t sep = s.find("://");
  if (sep != std::string_view::npos) {
    scheme = s.substr(0, sep);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return nullptr;
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return nullptr;
    s.remove_prefix(sep + 3);
  }

  // The authority is cut off first so that an '@' or ':' in the path or query is not taken for a
  // user or port separator.
  size_t auth_end = s.find_first_of("/?#");
  std::string_view authority = s.substr(0, auth_end);
  std::string_view rest = auth_end == std::string_view::npos ? std::string_view() : s.substr(auth_end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host, port_text;
  // Brackets protect the colons of an IPv6 address: "[::1]:8080" gives host "::1" and port text
  // "8080". After the bracket, only a colon with a port may follow.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return nullptr;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return nullptr;
      port_text = after.substr(1);
      if (port_text.empty()) return nullptr;
    }
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return nullptr;
    }
  }
  if (host.empty()) return nullptr;

  uint16_t port;
  if (!port_text.empty()) {
    uint64_t v;
    if (!parse_decimal(port_text, 0xffff, &v) || v == 0) return nullptr;
    port = static_cast<uint16_t>(v);
  } else {
    // The size is compared first because the view is not terminated and may be empty. Any scheme
    // other than https, or none, gets 80.
    port = (scheme.size() == 5 && strncasecmp(scheme.data(), "https", 5) == 0) ? 443 : 80;
  }

  auto *u = static_cast<struct url *>(std::calloc(1, sizeof(struct url)));
  if (u == nullptr) return nullptr;
  u->scheme = scheme.empty() ? nullptr : dup(scheme);
  u->host = dup(host);
  u->port = port;
  if (rest.empty() || rest.front() == '/')
    u->path = rest.empty() ? dup("/") : dup(rest);
  else {
    std::string p = "/";  // "?q" or "#f" straight after the host
    p.append(rest);
    u->path = dup(p);
  }
  // A null scheme counts as a failure only if there was one to copy. Releasing a partly filled
  // record works because free accepts null.
  if ((!scheme.empty() && u->scheme == nullptr) || u->host == nullptr || u->path == nullptr) {
    free_url(u);
    return nullptr;
  }
  return u;
}

DEVICE_EXPORT void free_url(struct url *u) {
  if (u == nullptr) return;
  std::free(u->scheme);
  std::free(u->host);
  std::free(u->path);
  std::free(u);
}

}  // extern "C"
