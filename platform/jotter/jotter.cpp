/*
 * Filters messages by level, formats them and sends them to standard error or the system log. The
 * two log functions test the level before any formatting, build the whole text with format and
 * hand it to emit, which picks the destination by g_to_syslog. They leave errno as it was at
 * entry, so a caller can still read it after logging. Level and destination are plain process-wide
 * variables, so set them before starting threads that log.
 */
#include "jotter.h"

#include "platform/export.h"
#include "platform/syslog_client.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

int g_level = 3;           // info until the program sets its own level
bool g_to_syslog = false;  // standard error until set_facility()

int priority_of(int level) {
  switch (level) {
    case 0: return LOG_CRIT;
    case 1: return LOG_ERR;
    case 2: return LOG_WARNING;
    case 3: return LOG_INFO;
    default: return LOG_DEBUG;
  }
}

void emit(int level, std::string text) {
  if (g_to_syslog) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
#ifdef DEVICE_PROFILE_HOST
    platform::syslog_send(LOG_DAEMON | priority_of(level), nullptr, LOG_PID, text.c_str());
#else
    // The text is passed as an argument, so a percent sign in it is not read as a format.
    syslog(LOG_DAEMON | priority_of(level), "%s", text.c_str());
#endif
    return;
  }
  // One write per message, so lines of several processes do not interleave.
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a message that cannot be written is dropped
    off += static_cast<size_t>(n);
  }
}

__attribute__((format(printf, 1, 0))) std::string format(const char *fmt, va_list ap) {
  char small[512];
  va_list copy;
  // The first vsnprintf uses up the copy, which leaves ap fresh for the second pass. That pass
  // runs when the text has 512 characters or more, since 511 and the terminator fill the small
  // buffer.
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace

extern "C" {

DEVICE_EXPORT void log_message(int level, const char *fmt, ...) {
  if (level > g_level || fmt == nullptr) return;
  int saved = errno;
  va_list ap;
  va_start(ap, fmt);
  std::string text = format(fmt, ap);
  va_end(ap);
  emit(level, std::move(text));
  errno = saved;
}

DEVICE_EXPORT void log_message_errno(int level, const char *fmt, ...) {
  int err = errno;  // the value current at entry, before anything can change it
  if (level > g_level || fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = format(fmt, ap);
  va_end(ap);
  bool newline = !text.empty() && text.back() == '\n';
  // The newline comes off and goes back on after the error text, so the message stays one line.
  if (newline) text.pop_back();
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so only its result is
  // used.
  const char *what = strerror_r(err, buf, sizeof buf);
  text += ": ";
  text += what;
  if (newline) text.push_back('\n');
  emit(level, std::move(text));
  errno = err;
}

DEVICE_EXPORT void set_level(int level) { g_level = level; }

DEVICE_EXPORT void set_facility(int facility) {
  (void)facility;  // the device's programs pass 0: the daemon facility
#ifndef DEVICE_PROFILE_HOST
  openlog(nullptr, LOG_PID, LOG_DAEMON);
#endif
  g_to_syslog = true;
}

DEVICE_EXPORT int is_level_enabled(int level) { return level <= g_level ? 1 : 0; }

}  // extern "C"
