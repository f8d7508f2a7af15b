// The configuration file: key = value lines in the daemon's own format, and
// the number and severity readers the drivers apply to the values.
#include "quilld.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

char *copy(const char *begin, size_t len) {
  char *s = static_cast<char *>(std::malloc(len + 1));
  if (s == nullptr) return nullptr;
  std::memcpy(s, begin, len);
  s[len] = '\0';
  return s;
}

struct Severity {
  const char *name;
  int value;
};
constexpr Severity k_severities[] = {
    {"emerg", 0}, {"panic", 0},   {"alert", 1},  {"crit", 2}, {"err", 3},   {"error", 3},
    {"warn", 4},  {"warning", 4}, {"notice", 5}, {"info", 6}, {"debug", 7}, {"none", 16},
};

}  // namespace

// One line: the key up to the first blank or "=", whatever stands before the
// first "=" ignored, the value from the first non-blank after it to the last
// non-blank of the line. False when the line holds no pair.
static bool config_line(const char *line, const char **key, size_t *key_len, const char **value,
                        size_t *value_len) {
  const char *p = line;
  while (*p != '\0' && blank(*p)) ++p;
  if (*p == '\0' || *p == '#') return false;
  const char *k = p;
  while (*p != '\0' && !blank(*p) && *p != '=') ++p;
  size_t klen = static_cast<size_t>(p - k);
  const char *eq = std::strchr(p, '=');
  if (klen == 0 || eq == nullptr) return false;
  const char *v = eq + 1;
  while (*v != '\0' && blank(*v)) ++v;
  const char *end = v + std::strlen(v);
  while (end > v && blank(end[-1])) --end;
  if (end == v) return false;
  *key = k;
  *key_len = klen;
  *value = v;
  *value_len = static_cast<size_t>(end - v);
  return true;
}

extern "C" config_entry *config_parse_line(const char *line) {
  const char *k, *v;
  size_t kl, vl;
  if (!config_line(line, &k, &kl, &v, &vl)) return nullptr;
  auto *e = static_cast<config_entry *>(std::calloc(1, sizeof(config_entry)));
  if (e == nullptr) return nullptr;
  e->key = copy(k, kl);
  e->value = copy(v, vl);
  if (e->key == nullptr || e->value == nullptr) {
    std::free(e->key);
    std::free(e->value);
    std::free(e);
    return nullptr;
  }
  return e;
}

extern "C" config_entry *config_read_stream(FILE *f) {
  config_entry *head = nullptr;
  config_entry **tail = &head;
  char line[255];  // a longer line is read as several
  while (std::fgets(line, sizeof line, f) != nullptr) {
    config_entry *e = config_parse_line(line);
    if (e == nullptr) continue;
    *tail = e;
    tail = &e->next;
  }
  return head;
}

config_entry *config_load(const char *path) {
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) {
    debug_print(1, "main - failed loading '%s', will fallback to defaults\n", path);
    return nullptr;
  }
  config_entry *list = config_read_stream(f);
  std::fclose(f);
  return list;
}

void config_free(config_entry *list) {
  while (list != nullptr) {
    config_entry *next = list->next;
    std::free(list->key);
    std::free(list->value);
    std::free(list);
    list = next;
  }
}

int parse_number(const char *text, int fallback) {
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 0);
  if (end == text || *end != '\0') return fallback;
  // Out of an int's range: the nearest end, as strtol itself does for long.
  if (errno == ERANGE || v > INT_MAX) return v > 0 ? INT_MAX : INT_MIN;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int level_by_name(const char *text, int fallback) {
  if (text == nullptr) return fallback;
  for (const Severity &s : k_severities)
    if (std::strcmp(text, s.name) == 0) return s.value;
  return fallback;
}
