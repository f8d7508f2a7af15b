// The text-file walker and the MAC address parser over any file content:
// every name and value is a trimmed piece of one line, and a parsed address
// is six fields of its text.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "helm_fuzz_root.h"
#include "helm_readers.h"

namespace {

bool trimmed(const char *s) {
  size_t n = strlen(s);
  return n == 0 || (!isspace(static_cast<unsigned char>(s[0])) && !isspace(static_cast<unsigned char>(s[n - 1])));
}

int check(void *user, const char *name, const char *value) {
  auto *calls = static_cast<int *>(user);
  ++*calls;
  if (!trimmed(name) || !trimmed(value) || strlen(name) + strlen(value) > 1022) abort();
  unsigned char mac[6];
  if (parse_macaddr(mac, value) == 0) {
    char back[18];
    snprintf(back, sizeof back, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    unsigned char again[6];
    if (parse_macaddr(again, back) != 0 || memcmp(mac, again, 6) != 0) abort();
  }
  return *calls >= 1000;  // long files: stop the walk
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_write("/tmp/walk.txt", data, size);
  int calls = 0;
  iterate("/tmp/walk.txt", nullptr, check, &calls);
  first_match_u32 u{0, false};
  iterate("/tmp/walk.txt", "M", __return_first_match_in_u32, &u);
  char buf[8];
  first_match_string s{buf, sizeof buf, false};
  iterate("/tmp/walk.txt", nullptr, __return_first_match_in_string, &s);
  if (s.valid && strlen(buf) >= sizeof buf) abort();
  return 0;
}
