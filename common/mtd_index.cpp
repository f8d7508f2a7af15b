#include "mtd_index.h"

#include "platform/paths.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// /proc/mtd reads
//   dev:    size   erasesize  name
//   mtd0: 00040000 00010000 "RedBoot"
// so with a one-digit partition number the name's opening quote is column 24
// and the name starts at column 25.
extern "C" int mtd_index_by_name(const char *name) {
  const std::string table = platform::path("/proc/mtd");
  FILE *f = std::fopen(table.c_str(), "r");
  if (f == nullptr) return -1;
  struct stat st;
  if (::stat(table.c_str(), &st) != 0) {
    std::fclose(f);
    return -2;
  }
  char line[1024];
  int result = -1;
  if (std::fgets(line, sizeof line, f) != nullptr) {  // the column titles
    while (std::fgets(line, sizeof line, f) != nullptr) {
      size_t len = std::strlen(line);
      if (len < 25 || line[24] != '"' || line[3] < '0' || line[3] > '9') {
        result = -100;
        break;
      }
      // The name ends before the closing quote and the newline.
      if (len > 25 && line[len - 1] == '\n') --len;
      if (len > 25 && line[len - 1] == '"') --len;
      if (name != nullptr && std::strlen(name) == len - 25 && std::memcmp(line + 25, name, len - 25) == 0) {
        result = line[3] - '0';
        break;
      }
    }
  }
  std::fclose(f);
  return result;
}
