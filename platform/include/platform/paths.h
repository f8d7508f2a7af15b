// The one place where the device's fixed paths are resolved.
//
// Device profile: a fixed path is used as written.
// Host profile: a fixed path is resolved under the staged device root named by
// the environment variable DEVICE_ROOT. Without it the process stops at once
// with a message and exit status 1, so nothing of this machine's own /dev,
// /etc, /sbin or /tmp is ever touched.
//
// Paths a user gives on a command line are not fixed paths: use them as given.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The resolved form of an absolute fixed device path ("/tmp/system.cfg").
// Relative paths are returned unchanged.
std::string path(std::string_view fixed);

// The staged device root ("" in the device profile). Stops the process like
// path() when the host profile has no DEVICE_ROOT.
const std::string &root();

// True in the host profile.
constexpr bool host_profile() {
#ifdef DEVICE_PROFILE_HOST
  return true;
#else
  return false;
#endif
}

// Stops the process when the host profile has no usable DEVICE_ROOT. Every
// program built with device_program() calls it before main().
void require_root();

}  // namespace platform

// The same for C-style callers: writes the resolved path into buf (size n) and
// returns buf; a result that does not fit stops the process.
extern "C" const char *platform_path(const char *fixed, char *buf, unsigned long n);
