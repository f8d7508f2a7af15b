/*
 * Rewrites PATH in the host profile, replacing any inherited value, and compiles to an empty
 * function otherwise.
 */
#include "platform/commands.h"

#include "platform/paths.h"

#include <cstdlib>
#include <string>

namespace platform {

void use_command_search_path() {
#ifdef DEVICE_PROFILE_HOST
  const std::string &r = root();
  std::string p = r + "/sbin:" + r + "/usr/sbin:" + r + "/bin:" + r + "/usr/bin:/usr/bin:/bin";
  ::setenv("PATH", p.c_str(), 1);
#endif
}

}  // namespace platform
