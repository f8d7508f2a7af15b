// Prints the resolved form of each fixed path it is given, then logs one line
// through the C library's syslog interface when asked to with "-s".
#include "platform/paths.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      openlog("probe", LOG_PID, LOG_DAEMON);
      syslog(LOG_WARNING, "%s", argv[++i]);
      closelog();
      continue;
    }
    std::printf("%s\n", platform::path(argv[i]).c_str());
  }
  return 0;
}
