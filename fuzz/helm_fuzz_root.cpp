#include "helm_fuzz_root.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string &fuzz_root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/helmfuzz.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    std::string r = tmpl;
    for (const char *d : {"/etc", "/tmp", "/usr", "/usr/share", "/usr/share/po", "/usr/share/po/de"})
      if (mkdir((r + d).c_str(), 0700) != 0) abort();
    setenv("DEVICE_ROOT", r.c_str(), 1);
    // The fuzzer may end with _Exit or a crash: a watcher process removes the
    // root once this process has gone (its end of the pipe reads end of file).
    int fds[2];
    if (pipe(fds) != 0) abort();
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
      close(fds[1]);
      char c;
      while (read(fds[0], &c, 1) != 0) {
      }
      std::error_code ec;
      std::filesystem::remove_all(r, ec);
      _exit(0);
    }
    close(fds[0]);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return r;
  }();
  return root;
}

}  // namespace

void fuzz_write(const char *fixed, const void *data, size_t size) {
  FILE *f = std::fopen((fuzz_root() + fixed).c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
}
