// Feeds the input to the line editor on standard input through a pipe (no
// terminal: a fixed width of 24 columns), reading lines until the end of
// input; every line goes to the history, and TAB asks a hook with three
// overlapping names. Drawing goes to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drl.h"

namespace {

char **hook(const char *text, int start, int end) {
  if (start < 0 || end < start || static_cast<size_t>(end) > std::strlen(drl_line_buffer())) std::abort();
  static const char *names[] = {"shell", "show", "status", "show", nullptr};
  char **out = static_cast<char **>(std::calloc(5, sizeof(char *)));
  size_t n = 0;
  for (const char **p = names; *p != nullptr; ++p)
    if (std::strncmp(*p, text, std::strlen(text)) == 0) out[n++] = strdup(*p);
  return out;
}

bool g_ready = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 60000) return 0;  // all of it fits the pipe at once
  if (!g_ready) {
    std::freopen("/dev/null", "w", stdout);
    drl_set_fallback_width(24);
    drl_set_completion_hook(hook);
    g_ready = true;
  }
  int p[2];
  if (::pipe(p) != 0) return 0;
  ::fcntl(p[1], F_SETPIPE_SZ, 65536);
  size_t done = 0;
  while (done < size) {
    ssize_t w = ::write(p[1], data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  ::close(p[1]);
  int saved = ::dup(0);
  ::dup2(p[0], 0);
  ::close(p[0]);
  for (int lines = 0; lines < 10000; ++lines) {
    char *line = drl_readline("cli> ");
    if (line == nullptr) break;
    drl_history_add(line);
    std::free(line);
  }
  drl_history_clear();
  ::dup2(saved, 0);
  ::close(saved);
  return 0;
}
