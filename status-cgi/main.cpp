// statcgi: the web interface's status pages, one per request of a logged-in
// session; run without a CGI environment it prints a page on the terminal.
#include <cstdlib>

#include "front.h"

int main(int argc, char **argv) {
  if (std::getenv("GATEWAY_INTERFACE") != nullptr) return cgi_main();
  return shell_main(argc, argv);
}
