// The optional access check through the TCP wrappers library, opened by
// name at run time (option -f) and asked through its hosts_ctl.
#include <dlfcn.h>

#include <cstdio>

#include "dovex.h"
#include "platform/tcpwrap.h"

namespace {
void *tcpwrap_handle = nullptr;
dovex_hosts_ctl_fn tcpwrap_hosts_ctl = nullptr;
}  // namespace

dovex_hosts_ctl_fn dovex_hosts_ctl_load(const char *lib) {
  if (tcpwrap_hosts_ctl != nullptr) return tcpwrap_hosts_ctl;
  if (tcpwrap_handle == nullptr) {
    tcpwrap_handle = dlopen(lib, RTLD_LAZY);
    if (tcpwrap_handle == nullptr) return nullptr;  // tried again on the next call
    platform::tcpwrap_point_tables(tcpwrap_handle);
  }
  tcpwrap_hosts_ctl = reinterpret_cast<dovex_hosts_ctl_fn>(dlsym(tcpwrap_handle, "hosts_ctl"));
  return tcpwrap_hosts_ctl;
}

int dovex_hosts_ctl(const char *lib, const char *daemon, const char *client_addr) {
  dovex_hosts_ctl_fn fn = dovex_hosts_ctl_load(lib);
  if (fn == nullptr) {
    const char *err = dlerror();
    std::fprintf(stderr, "%s: %s: could not load TCP wrapper %s/hosts_ctl(): %s\n", "tcpwrap.cpp",
                 "dovex_hosts_ctl", lib, err != nullptr ? err : "?");
    return 0;
  }
  char unknown1[] = "unknown", unknown2[] = "unknown";
  return fn(const_cast<char *>(daemon), unknown1, const_cast<char *>(client_addr), unknown2);
}
