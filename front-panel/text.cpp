// Translated texts and formats of the screens.
#include "text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "helm_catalogue.h"

namespace {

// The conversions of a format as "length+kind" words; false when the format
// holds one that cannot be checked.
bool conversions(const char *format, std::vector<std::string> *out) {
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && std::strchr("-+ #0'", *p) != nullptr) ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '.') {
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
    }
    std::string length;
    while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) length.push_back(*p++);
    char kind;
    switch (*p) {
      case 'd': case 'i': kind = 'd'; break;
      case 'o': case 'u': case 'x': case 'X': kind = 'u'; break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': kind = 'f'; break;
      case 'c': kind = 'c'; break;
      case 's': kind = 's'; break;
      case 'p': kind = 'p'; break;
      default: return false;  // '*', 'n', an unknown letter or the end
    }
    out->push_back(length + kind);
  }
  return true;
}

}  // namespace

std::string tr(const char *text) { return std::string(gettext(text)); }

bool conversions_match(const char *original, const char *translation) {
  std::vector<std::string> a, b;
  return conversions(original, &a) && conversions(translation, &b) && a == b;
}

std::string tformat(const char *format, ...) {
  std::string translated = tr(format);
  const char *chosen = conversions_match(format, translated.c_str()) ? translated.c_str() : format;
  char buffer[256];
  va_list ap;
  va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  // chosen is the literal format or a translation holding its conversions.
  std::vsnprintf(buffer, sizeof buffer, chosen, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  return buffer;
}
