/*
 * Resolves the path, picks the open flags and opens the kernel log.
 */
#include "platform/kernel_log.h"

#include "platform/paths.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace platform {

int open_kernel_log(const char *fixed) {
  std::string p = path(fixed);
  int flags = O_RDONLY | O_CLOEXEC;
#ifdef DEVICE_PROFILE_HOST
  struct stat st;
  // When stat fails, the flags stay read-only and open reports the error.
  if (::stat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) flags = O_RDWR | O_CLOEXEC;
#endif
  return ::open(p.c_str(), flags);
}

}  // namespace platform
