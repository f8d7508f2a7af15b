#include <dlfcn.h>

#include <string>

#include "platform/paths.h"
#include "platform/tcpwrap.h"

namespace platform {

void tcpwrap_point_tables(void *handle) {
  if (!host_profile() || handle == nullptr) return;
  // Kept for the life of the process: the library holds the pointers.
  static const std::string allow = path("/etc/hosts.allow");
  static const std::string deny = path("/etc/hosts.deny");
  if (auto **table = static_cast<const char **>(dlsym(handle, "hosts_allow_table"))) *table = allow.c_str();
  if (auto **table = static_cast<const char **>(dlsym(handle, "hosts_deny_table"))) *table = deny.c_str();
}

}  // namespace platform
