/*
 * Reads the device's status texts from a state file into a map and hands them out by key.
 * statuses_create takes one snapshot, so later changes to the file show up only in a new object.
 * The getters return pointers into that object, which stay valid until statuses_destroy.
 */
#include "vitals.h"

#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

struct statuses {
  std::map<std::string, std::string> texts;
};

namespace {

// Both characters of an escape are consumed together, so two backslashes followed by "n" give one
// backslash and an "n", not a line break. A backslash before any other character, or at the end,
// is kept.
std::string unescape(const std::string &v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == 'n' || v[i + 1] == '\\')) {
      out.push_back(v[i + 1] == 'n' ? '\n' : '\\');
      ++i;
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// A null object reads like a missing key, so callers may pass on a failed statuses_create.
const char *text(const statuses *s, const char *key) {
  if (s == nullptr) return "N/A";
  auto it = s->texts.find(key);
  return it == s->texts.end() ? "N/A" : it->second.c_str();
}

}  // namespace

extern "C" {

statuses *statuses_create(void) {
  FILE *f = std::fopen(platform::path("/var/run/vitals").c_str(), "re");
  if (f == nullptr) return nullptr;
  auto *s = new (std::nothrow) statuses;
  if (s != nullptr) {
    char *line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, f)) > 0) {
      std::string l(line, static_cast<size_t>(n));
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      size_t eq = l.find('=');
      // Lines without "=" or with an empty key are skipped.
      if (eq == std::string::npos || eq == 0) continue;
      // The split is at the first "=", so a value may contain more of them; a repeated key keeps
      // its last value.
      s->texts[l.substr(0, eq)] = unescape(l.substr(eq + 1));
    }
    // getline reuses and grows one buffer across the loop, so it is freed once here.
    std::free(line);
  }
  std::fclose(f);
  return s;
}

void statuses_destroy(statuses *s) { delete s; }

const char *statuses_device_name(const statuses *s) { return text(s, "device_name"); }
const char *statuses_firmware_version(const statuses *s) { return text(s, "firmware_version"); }
const char *statuses_hardware_revision(const statuses *s) { return text(s, "hardware_revision"); }
const char *statuses_uptime(const statuses *s) { return text(s, "uptime"); }
const char *statuses_memory(const statuses *s) { return text(s, "memory"); }
const char *statuses_load(const statuses *s) { return text(s, "load"); }
const char *statuses_network_configuration(const statuses *s) { return text(s, "network_configuration"); }
const char *statuses_network_statistics(const statuses *s) { return text(s, "network_statistics"); }

}  // extern "C"
