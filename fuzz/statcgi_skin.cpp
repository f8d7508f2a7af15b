// The web interface's skin version file: the title and version found are
// right-trimmed texts of one line of it.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  skin_info skin = parse_skin_version(text);
  for (const std::string *value : {&skin.title, &skin.version}) {
    if (value->find('\n') != std::string::npos || value->size() > 4095) abort();
    if (!value->empty() && (value->back() == ' ' || value->back() == '\t')) abort();
  }
  if (!skin.have_title && !skin.title.empty()) abort();
  return 0;
}
