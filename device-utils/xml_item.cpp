// Item lines of the flat XML status documents and the XML escaper.

#include "helm_xml.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The text is printed as given; escaping is a separate step, done by escape_xml. Null and empty
// text both become N/A, while a null tag prints nothing at all.
extern "C" void xml_str_item(const char *tag, const char *text) {
  if (tag == nullptr) return;
  if (text == nullptr || *text == '\0') text = "N/A";
  std::printf("  <%s>%s</%s>\n", tag, text, tag);
}

extern "C" void xml_int_item(const char *tag, int value) {
  if (tag == nullptr) return;
  std::printf("  <%s>%d</%s>\n", tag, value, tag);
}

extern "C" void xml_int_item_opt(const char *tag, int value, int valid) {
  // Only the low byte of the flag counts: callers pass a bool or a char.
  if ((valid & 0xff) != 0)
    xml_int_item(tag, value);
  else
    xml_str_item(tag, nullptr);
}

extern "C" void xml_int64_item(const char *tag, int64_t value) {
  if (tag == nullptr) return;
  // int64_t is long on some platforms and long long on others; the cast makes it match %lld on
  // both.
  std::printf("  <%s>%lld</%s>\n", tag, static_cast<long long>(value), tag);
}

extern "C" void xml_double_item(const char *tag, double value) {
  if (tag == nullptr) return;
  std::printf("  <%s>%f</%s>\n", tag, value, tag);
}

namespace {

// Null means that the character stands for itself.
const char *entity(char c) {
  switch (c) {
    case '"': return "&quot;";
    case '&': return "&amp;";
    case '\'': return "&apos;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
  }
}

}  // namespace

// With a null buffer the result is allocated and the caller frees it. A caller's own buffer must
// hold the whole result, at worst six bytes per character (&quot;) plus the terminator.
extern "C" char *escape_xml(const char *text, char *buffer) {
  if (text == nullptr) return nullptr;
  if (buffer == nullptr) {
    // The counting loop must use the same entity lookup as the writing loop below, or the
    // allocation would not fit. For "<>" it counts 4 + 4 = 8 and allocates 9.
    size_t len = 0;
    for (const char *p = text; *p != '\0'; ++p) {
      const char *e = entity(*p);
      len += e != nullptr ? std::strlen(e) : 1;
    }
    buffer = static_cast<char *>(std::malloc(len + 1));
    if (buffer == nullptr) return nullptr;
  }
  char *out = buffer;
  for (const char *p = text; *p != '\0'; ++p) {
    const char *e = entity(*p);
    if (e == nullptr) {
      *out++ = *p;
    } else {
      size_t n = std::strlen(e);
      std::memcpy(out, e, n);
      out += n;
    }
  }
  *out = '\0';
  return buffer;
}
