// credprobe: the authentication test, run as /sbin/credprobe with the
// options the administrator gave, each as its own argument.
#include "shell.h"

#include "platform/paths.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace {

void usage() {
  std::puts(
      "credprobe: tests the authentication configuration on an interface.\n"
      "Usage: credprobe <options>\n"
      "\n"
      "options:\n"
      "  -i <interface name>             mandatory\n"
      "  -m <MAC address>                optional, taken from the interface by default\n"
      "  -u <username>                   optional, the test tool's default user name by default\n"
      "  -p <password>                   optional, the test tool's default password by default\n"
      "  -t <timeout in milliseconds>    optional, default 30000");
}

}  // namespace

// The values are gathered by option letter and the child's arguments rebuilt in one fixed order,
// so the order the administrator typed does not matter.
int credprobe_command(int argc, char **argv) {
  if (argc <= 1) {
    usage();
    return -1;
  }
  // The position of a letter here is its index in values and in flags below, so the three must
  // keep the same order: 'u' is at 2, goes to values[2] and comes back out after "-u".
  const char letters[] = "imupt";
  const char *values[5] = {};
  bool error = false;
  opterr = 0;
  // glibc's getopt drops its whole scanning state on 0, which matters because the shell can run
  // this handler many times in one process.
  optind = 0;  // start afresh
  int c;
  // The leading colon makes getopt print nothing itself and return ':' instead of '?' when a
  // parameter is missing.
  while (!error && (c = getopt(argc, argv, ":i:m:u:p:t:")) != -1) {
    if (c == ':') {
      std::printf("Missing parameter for option: '%c'\n", optopt);
      error = true;
    } else if (c == '?') {
      std::printf("Unknown option: '%c'\n", optopt);
      error = true;
    } else {
      const char *slot = std::strchr(letters, c);
      size_t i = static_cast<size_t>(slot - letters);
      if (values[i] != nullptr) {
        std::printf("Duplicate option: '%c'\n", c);
        error = true;
      } else {
        values[i] = optarg;
      }
    }
  }
  if (!error && optind < argc) {
    std::printf("Extra argument: '%s'\n", argv[optind]);
    error = true;
  }
  optind = 0;
  if (error) {
    usage();
    return -1;
  }
  if (values[0] == nullptr) {
    std::puts("Missing mandatory interface option.");
    usage();
    return -1;
  }
  std::string tool = platform::path("/sbin/credprobe");
  char name[] = "/sbin/credprobe";
  char flags[5][3] = {"-i", "-m", "-u", "-p", "-t"};
  // Room for the worst case: the name, five pairs of flag and value, and the null, 1 + 10 + 1 =
  // 12.
  char *args[12];
  int n = 0;
  args[n++] = name;
  for (int i = 0; i < 5; ++i) {
    if (values[i] == nullptr) continue;
    args[n++] = flags[i];
    args[n++] = const_cast<char *>(values[i]);
  }
  args[n] = nullptr;
  return run_command(tool.c_str(), args);
}
