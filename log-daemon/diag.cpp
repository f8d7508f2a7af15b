// The daemon's own diagnostics: standard error, never the log.
#include "quilld.h"

#include <cstdarg>
#include <cstdio>

// Prints warnings and levelled debug text to standard error; quiet_flag silences both, so
// debug_level has no effect until that flag is cleared.
int quiet_flag = 1;
unsigned debug_level = 0;

void warn_print(const char *tag, const char *format, ...) {
  if (quiet_flag) return;
  if (tag != nullptr) std::fprintf(stderr, "[%s] ", tag);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fflush(stderr);
}

void debug_print(unsigned level, const char *format, ...) {
  // With debug_level at 1, a level 2 call stops here.
  if (quiet_flag || level > debug_level) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fflush(stderr);
}
