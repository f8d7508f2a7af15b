// The message catalogue of the front-panel texts: a minimal reader of
// msgid/msgstr line pairs.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "helm_catalogue.h"
#include "platform/paths.h"
#include "stdio_file.h"

namespace {

constexpr size_t k_text_size = 4096;  // texts of at most 4095 characters

char g_catalogue[k_text_size];  // "<directory>/<language>/<domain>.po", or empty
char g_result[k_text_size];     // the latest gettext() result

void copy_result(const char *text, size_t n) {
  if (n > k_text_size - 1) n = k_text_size - 1;
  std::memcpy(g_result, text, n);
  g_result[n] = '\0';
}

void cut_line_end(char *line) {
  line[std::strcspn(line, "\r")] = '\0';
  line[std::strcspn(line, "\n")] = '\0';
}

}  // namespace

extern "C" int set_po_access_path(const char *domain, const char *directory) {
  if (domain == nullptr || directory == nullptr) return -1;
  read_file_owner f(platform::path("/etc/lang"));
  if (f.fp == nullptr) return -1;
  char line[k_text_size];
  if (std::fgets(line, sizeof line, f.fp) == nullptr) return -1;
  size_t word = 0;
  while (line[word] != '\0' && !std::isspace(static_cast<unsigned char>(line[word]))) ++word;
  line[word] = '\0';
  char path[k_text_size];
  int n = std::snprintf(path, sizeof path, "%s/%s/%s.po", directory, line, domain);
  // A path that does not fit would name another file: keep the old one.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return -1;
  std::memcpy(g_catalogue, path, static_cast<size_t>(n) + 1);
  return 0;
}

extern "C" char *gettext(const char *text) noexcept {
  if (text == nullptr) text = "";
  size_t text_len = std::strlen(text);
  copy_result(text, text_len);
  if (g_catalogue[0] == '\0') return g_result;
  read_file_owner f(platform::path(g_catalogue));
  if (f.fp == nullptr) return g_result;

  const std::string entry = "msgid \"" + std::string(text, text_len) + "\"";
  char line[k_text_size];
  bool found = false;
  while (std::fgets(line, sizeof line, f.fp) != nullptr) {
    if (std::strstr(line, text) == nullptr) continue;
    cut_line_end(line);
    if (entry == line) {
      found = true;
      break;
    }
  }
  if (!found) return g_result;

  // The translation is on the very next line.
  if (std::fgets(line, sizeof line, f.fp) == nullptr) return g_result;
  static const char k_msgstr[] = "msgstr \"";
  const char *start = std::strstr(line, k_msgstr);
  if (start == nullptr) return g_result;
  start += sizeof k_msgstr - 1;
  const char *end = std::strchr(start, '"');
  if (end == nullptr) return g_result;
  copy_result(start, static_cast<size_t>(end - start));
  return g_result;
}
