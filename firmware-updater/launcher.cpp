// /sbin/flashup: starts the updater's program file /sbin/flashup.real by its
// absolute path, the name the updater needs to run itself again inside its
// miniature root, with the same options.
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

int main(int, char **argv) {
  static char real_name[] = "/sbin/flashup.real";
  std::string file = platform::path(real_name);
  argv[0] = real_name;
  ::execv(file.c_str(), argv);
  std::fprintf(stderr, "cannot run %s: %s\n", real_name, std::strerror(errno));
  return 1;
}
