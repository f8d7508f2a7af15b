// Quoting configuration text for shell scripts, and opening and closing the
// files generated from the configuration.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"
#include "jotter.h"

namespace {

inline bool needs_backslash(char c) { return c == '`' || c == '"' || c == '\\' || c == '$'; }

// open(2) flags of an fopen mode text.
bool open_flags(const char *mode, int *flags) {
  int f;
  switch (mode[0]) {
    case 'r':
      f = 0;
      break;
    case 'w':
      f = O_CREAT | O_TRUNC;
      break;
    case 'a':
      f = O_CREAT | O_APPEND;
      break;
    default:
      return false;
  }
  bool plus = false;
  for (const char *p = mode + 1; *p != '\0' && *p != ','; ++p) {
    if (*p == '+') plus = true;
    if (*p == 'x') f |= O_EXCL;
  }
  f |= plus ? O_RDWR : (mode[0] == 'r' ? O_RDONLY : O_WRONLY);
  *flags = f | O_NOFOLLOW | O_CLOEXEC;
  return true;
}

}  // namespace

extern "C" {

DEVICE_EXPORT unsigned int shell_escape(const char *src, char *dst, unsigned int size) {
  if (src == nullptr) return 0;
  unsigned int n = 0;
  bool cut = false;  // once something did not fit, nothing more is written
  for (const char *p = src; *p != '\0'; ++p) {
    unsigned int need = needs_backslash(*p) ? 2 : 1;
    if (!cut && size > 0 && n + need <= size - 1) {
      if (need == 2) dst[n] = '\\';
      dst[n + need - 1] = *p;
    } else if (!cut && size > 0) {
      dst[n] = '\0';  // cut before the character and its backslash
      cut = true;
    }
    n += need;
  }
  if (!cut && size > 0) dst[n] = '\0';
  return n;
}

DEVICE_EXPORT char *shell_quote_escape(const char *src) {
  if (src == nullptr) return nullptr;
  unsigned int len = shell_escape(src, nullptr, 0);
  char *out = static_cast<char *>(malloc(static_cast<size_t>(len) + 3));
  if (out == nullptr) return nullptr;
  out[0] = '"';
  shell_escape(src, out + 1, len + 1);
  out[len + 1] = '"';
  out[len + 2] = '\0';
  return out;
}

DEVICE_EXPORT FILE *cfg_fopen(const char *path, const char *mode) {
  if (path == nullptr || mode == nullptr) {
    log_message(1, "Invalid argument given.\n");
    return nullptr;
  }
  // A symbolic link at the path is replaced by the file itself.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) unlink(path);
  int flags;
  if (!open_flags(mode, &flags)) {
    errno = EINVAL;
    log_message_errno(1, "Can't open '%s' file, mode: '%s'\n", path, mode);
    return nullptr;
  }
  // Created writable for the owner only, and never through a link that
  // appeared since: nobody else can open it while it is being written.
  int fd = open(path, flags, 0200);
  if (fd < 0) {
    log_message_errno(1, "Can't open '%s' file, mode: '%s'\n", path, mode);
    return nullptr;
  }
  if (fchmod(fd, 0200) != 0) log_message_errno(1, "Can't chmod '%s' file, mode: '%o'\n", path, 0200u);
  FILE *fp = fdopen(fd, mode);
  if (fp == nullptr) {
    log_message_errno(1, "Can't open '%s' file, mode: '%s'\n", path, mode);
    close(fd);
    return nullptr;
  }
  return fp;
}

DEVICE_EXPORT void cfg_fclose(FILE *fp, mode_t mode) {
  if (fp == nullptr) {
    log_message(1, "Invalid argument given.\n");
    return;
  }
  int fd = fileno(fp);
  if (fd < 0) {
    log_message_errno(1, "Invalid 'fp*' given.\n");
    return;
  }
  if (fchmod(fd, mode) != 0) log_message_errno(1, "Can't chmod(%04o).\n", static_cast<unsigned>(mode));
  fflush(fp);
  fclose(fp);
}

}  // extern "C"
