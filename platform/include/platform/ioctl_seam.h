// Host profile: the ioctl entry point of every program, where simulated
// hardware answers the requests meant for devices this machine lacks.
//
// Each host-profile program defines ioctl() itself (host_ioctl.cpp, linked in
// by device_program) and exports it, so the shared libraries and outside
// libraries it loads reach the same entry point. A request goes to each
// registered simulator in turn; the first that claims it answers it, and
// every request no simulator claims goes to the kernel unchanged.
#pragma once

namespace platform {

// Claims a request by returning true and storing ioctl's result in *result
// (with errno set when it is -1); returns false to leave it to the next
// simulator or the kernel.
using ioctl_handler = bool (*)(int fd, unsigned long request, void *arg, int *result);

// Registers a simulator (from a static constructor of its own source).
void register_ioctl_handler(ioctl_handler handler);

// The request as the kernel answers it, bypassing every simulator.
int kernel_ioctl(int fd, unsigned long request, void *arg);

}  // namespace platform
