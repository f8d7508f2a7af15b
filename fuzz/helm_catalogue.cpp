// The message catalogue: the input's first line is the text looked up, the
// rest is the catalogue file. The result is the text itself or lies within
// the catalogue, and never exceeds 4095 characters.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "helm_catalogue.h"
#include "helm_fuzz_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool ready = [] {
    fuzz_write("/etc/lang", "de\n", 3);
    return set_po_access_path("panel", "/usr/share/po") == 0;
  }();
  if (!ready) abort();
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nl = input.find('\n');
  std::string text = input.substr(0, nl == std::string::npos ? input.size() : nl);
  text = text.substr(0, strnlen(text.c_str(), text.size()));  // a C text ends at its first zero byte
  std::string file = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  fuzz_write("/usr/share/po/de/panel.po", file.data(), file.size());
  const char *result = gettext(text.c_str());
  size_t n = strlen(result);
  if (n > 4095) abort();
  if (text.compare(0, n, result, n) != 0 && file.find(result) == std::string::npos) abort();
  return 0;
}
