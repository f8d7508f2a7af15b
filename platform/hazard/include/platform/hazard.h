// Process-level hazards: mount, mknod, pivot_root and reboot.
//
// Device profile: the plain system calls.
// Host profile: these calls change this machine itself, so they happen for
// real only inside a private mount and PID namespace made for the purpose
// (a test's `unshare --mount --pid --fork --mount-proc`), whose init is the
// caller or the caller's parent. Anywhere else each call writes a line naming
// what it refused on standard error and fails with EPERM, so the caller takes
// its own failure path. The check looks at the process itself (its /proc and
// namespaces), never at the environment.
//
// Paths are used as given: callers resolve fixed device paths first
// (platform::path).
#pragma once

#include <sys/types.h>

namespace platform::hazard {

// True where the calls below are real: always in the device profile; in the
// host profile inside a private mount and PID namespace as described above.
bool allowed();

int mount(const char *source, const char *target, const char *fstype, unsigned long flags, const void *data);
int mknod(const char *path, mode_t mode, dev_t dev);
// pivot_root(2). In the host profile a successful call also moves the staged
// device root for programs executed afterwards: DEVICE_ROOT becomes the old
// root's place followed by the root, so they reach the same staged files
// under the old root.
int pivot_root(const char *new_root, const char *put_old);
// reboot(2) with one of the RB_* commands. Inside a PID namespace the kernel
// ends the namespace (its init dies with SIGHUP for a restart).
int reboot(int cmd);

}  // namespace platform::hazard
