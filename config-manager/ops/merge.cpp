// Merging a file of changes into a configuration store (tessera -m).
#include "merge.h"

#include "jotter.h"
#include "paramdb.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool is_ws(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

// Applies one line; false when it is a syntax error.
bool apply_line(cfg_ctx *store, std::string_view line, const char *path, unsigned lineno) {
  while (!line.empty() && is_ws(line.front())) line.remove_prefix(1);
  if (line.empty() || line.front() == '#') return true;

  if (line.front() == '-') {
    line.remove_prefix(1);
    std::string key(trim(line.substr(0, line.find('='))));
    // The key is an argument, never the format: a key may hold "%".
    cfg_remove(store, "%s", key.c_str());
    return true;
  }

  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string key(trim(line.substr(0, eq)));
  for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string value(trim(line.substr(eq + 1)));
  if (cfg_update(store, key.c_str(), value.c_str()) < 0)
    log_message(1, "%s:%u: cannot set '%s'\n", path, lineno, key.c_str());
  return true;
}

}  // namespace

extern "C" void merge_config(cfg_ctx *store, const char *path) {
  if (store == nullptr || path == nullptr) return;
  FILE *fp = std::fopen(path, "re");
  if (fp == nullptr) {
    log_message(1, "could not open file %s: %s\n", path, std::strerror(errno));
    return;
  }
  char *buf = nullptr;
  size_t cap = 0;
  unsigned lineno = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, fp)) >= 0) {
    ++lineno;
    std::string_view line(buf, static_cast<size_t>(n));
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    // A line too long for the format is skipped whole: applying its pieces
    // as lines of their own would set keys nobody wrote.
    bool ok = line.size() <= MERGE_LINE_MAX && line.find('\0') == std::string_view::npos &&
              apply_line(store, line, path, lineno);
    if (!ok) log_message(2, "%s:%u: syntax error\n", path, lineno);
  }
  std::free(buf);
  std::fclose(fp);
}
