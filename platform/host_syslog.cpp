// Host profile: the C library's syslog interface, for programs that log
// through it directly. Defined in the program, these take the place of the C
// library's own, which would write to this machine's /dev/log; messages go to
// the staged root's /dev/log instead.
#include "platform/syslog_client.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <syslog.h>

namespace {
const char *g_ident = nullptr;
int g_option = 0;
int g_facility = LOG_USER;
int g_mask = 0xff;

void emit(int pri, const char *fmt, va_list ap) {
  if ((LOG_MASK(LOG_PRI(pri)) & g_mask) == 0) return;
  char buf[2048];
  vsnprintf(buf, sizeof buf, fmt, ap);
  if ((pri & LOG_FACMASK) == 0) pri |= g_facility;
  platform::syslog_send(pri, g_ident, g_option, buf);
}
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void openlog(const char *ident, int option, int facility) {
  g_ident = ident;
  g_option = option;
  g_facility = facility ? facility : LOG_USER;
}

__attribute__((visibility("default"))) void closelog(void) {
  g_ident = nullptr;
  g_option = 0;
}

__attribute__((visibility("default"))) int setlogmask(int mask) {
  int old = g_mask;
  if (mask != 0) g_mask = mask;
  return old;
}

__attribute__((visibility("default"))) void vsyslog(int pri, const char *fmt, va_list ap) {
  emit(pri, fmt, ap);
}

__attribute__((visibility("default"))) void syslog(int pri, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(pri, fmt, ap);
  va_end(ap);
}

// Fortified callers reach these instead of syslog/vsyslog.
__attribute__((visibility("default"))) void __syslog_chk(int pri, int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(pri, fmt, ap);
  va_end(ap);
}

__attribute__((visibility("default"))) void __vsyslog_chk(int pri, int, const char *fmt, va_list ap) {
  emit(pri, fmt, ap);
}

}  // extern "C"
