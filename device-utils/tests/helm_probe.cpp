// Runs a sequence of libhelm calls in one process and prints one line per
// result, so that tests can follow the library's process-wide state.
//
//   helm_probe OP [ARG...] [OP [ARG...]]...
//
// Fixed paths given to write, remove and send are resolved under the staged
// root. Exit status 0, or 1 when a send failed or an operation is unknown.

// Both declarations of gettext meet here: the C library's and libhelm's.
#include <libintl.h>

#include "helm.h"
#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <string>
#include <unistd.h>

namespace {

void print(const char *text) { std::printf("%s\n", text != nullptr ? text : "(null)"); }

}  // namespace

int main(int argc, char **argv) {
  int status = 0;
  int i = 1;
  auto arg = [&]() -> const char * {
    if (i >= argc) {
      std::fprintf(stderr, "helm_probe: missing argument\n");
      std::exit(2);
    }
    return argv[i++];
  };
  while (i < argc) {
    std::string op = arg();
    if (op == "tessera_open") {
      std::printf("%d\n", tessera_open());
    } else if (op == "tessera_get") {
      print(tessera_get(arg()));
    } else if (op == "tessera_close") {
      tessera_close();
    } else if (op == "prod_spec_open") {
      std::printf("%d\n", prod_spec_open());
    } else if (op == "prod_spec_get") {
      print(prod_spec_get(arg()));
    } else if (op == "prod_spec_close") {
      prod_spec_close();
    } else if (op == "product_name") {
      print(product_name());
    } else if (op == "product_manufacturer") {
      print(product_manufacturer());
    } else if (op == "cpu_detect") {
      std::printf("%d\n", cpu_detect(std::atoi(arg())));
    } else if (op == "write") {
      std::string path = platform::path(arg());
      std::ofstream(path, std::ios::trunc) << arg();
    } else if (op == "remove") {
      ::unlink(platform::path(arg()).c_str());
    } else if (op == "set_po") {
      const char *domain = arg();
      std::printf("%d\n", set_po_access_path(domain, arg()));
    } else if (op == "gettext") {
      print(gettext(arg()));
    } else if (op == "send") {
      const char *path = arg();
      const char *text = arg();
      int rc = socket_write(text, std::strlen(text), path);
      std::printf("%d\n", rc);
      if (rc != 0) status = 1;
    } else if (op == "as_user") {
      // Drops root for good: group list, group, then user.
      auto id = static_cast<uid_t>(std::atoi(arg()));
      if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0) {
        std::perror("helm_probe: cannot change user");
        return 2;
      }
    } else if (op == "die") {
      die("stopped: %s\n", arg());
    } else {
      std::fprintf(stderr, "helm_probe: unknown operation %s\n", op.c_str());
      return 1;
    }
    std::fflush(stdout);
  }
  return status;
}
