#include "platform/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace platform {

namespace {

#ifdef DEVICE_PROFILE_HOST
[[noreturn]] void refuse(const char *why) {
  // Written with write(2): this may run before stdio is usable and must not
  // touch anything but standard error.
  char msg[512];
  int n = std::snprintf(msg, sizeof msg,
                        "%s: %s\n"
                        "This is a host-profile build: fixed device paths are resolved under the "
                        "staged device root named by DEVICE_ROOT (see scripts/stage-root).\n",
                        program_invocation_short_name, why);
  if (n > 0) {
    ssize_t ignored = ::write(2, msg, static_cast<size_t>(n) < sizeof msg ? n : sizeof msg - 1);
    (void)ignored;
  }
  std::_Exit(1);
}

std::string load_root() {
  const char *env = std::getenv("DEVICE_ROOT");
  if (env == nullptr || *env == '\0') refuse("DEVICE_ROOT is not set; refusing to run");
  if (env[0] != '/') refuse("DEVICE_ROOT must be an absolute path");
  std::string r(env);
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (r == "/") refuse("DEVICE_ROOT must not be this machine's own root");
  return r;
}
#endif

}  // namespace

const std::string &root() {
#ifdef DEVICE_PROFILE_HOST
  // Read once: the root of a process does not change while it runs.
  static const std::string r = load_root();
  return r;
#else
  static const std::string r;
  return r;
#endif
}

void require_root() { (void)root(); }

std::string path(std::string_view fixed) {
#ifdef DEVICE_PROFILE_HOST
  if (fixed.empty() || fixed.front() != '/') return std::string(fixed);
  // The kernel's ARP table is one the host has for real, per network
  // namespace: tests fill it inside a namespace of their own, so it is read
  // where the kernel shows it rather than from a file under the root.
  if (fixed == "/proc/net/arp") return std::string(fixed);
  std::string out = root();
  out.append(fixed);
  return out;
#else
  return std::string(fixed);
#endif
}

}  // namespace platform

extern "C" const char *platform_path(const char *fixed, char *buf, unsigned long n) {
  std::string p = platform::path(fixed);
  if (p.size() + 1 > n) {
    std::fprintf(stderr, "path too long for its buffer: %s\n", p.c_str());
    std::_Exit(1);
  }
  std::memcpy(buf, p.c_str(), p.size() + 1);
  return buf;
}
