// authctl: the administrator's tool for the AAA daemon's hotspot sessions.
// The words of the command line are taken in turn: options, then one command
// that takes the rest of the words; its result is the exit status.
#include <cstdio>
#include <cstdlib>

#include "authctl.h"
#include "jotter.h"

namespace {

const char *const kUsage =
    "Usage: authctl [OPTIONS] { COMMAND | help }\n\nwhere OPTIONS  := { -v | -V }\n"
    "      COMMAND  := { statistics | stats | login | logout | dhcp }";

}  // namespace

int main(int argc, char **argv) {
  using authctl::same;
  set_level(3);
  if (argc < 2) {
    std::fprintf(stderr, "%s\n\n", kUsage);
    return 255;
  }
  authctl::Words w(argc, argv, 1);
  while (!w.done()) {
    const char *word = w.next();
    int result;
    if (same(word, "-v")) {
      set_level(4);
      continue;
    } else if (same(word, "-V")) {
      std::printf("authctl version: 1.00\n");
      return 0;
    } else if (same(word, "login")) {
      result = authctl::login_command(w);
    } else if (same(word, "logout")) {
      result = authctl::logout_command(w);
    } else if (same(word, "statistics") || same(word, "stats")) {
      result = authctl::stats_command(w);
    } else if (same(word, "dhcp")) {
      result = authctl::dhcp_command(w);
    } else if (same(word, "help")) {
      std::puts(kUsage);
      return 255;
    } else {
      std::printf("Invalid command '%s', try 'authctl help'\n.", word);
      continue;
    }
    std::fflush(stdout);
    return result & 0xff;
  }
  return 0;
}
