// The kernel log source of the system log daemon.
#pragma once

namespace platform {

// Opens the kernel log at the fixed path ("/proc/kmsg") for reading: a
// descriptor, or -1 with errno set.
//
// Device profile: read-only, as the kernel offers it.
// Host profile: the path is resolved under the staged root, and never this
// machine's own /proc/kmsg (reading it empties it). A FIFO there is opened
// read-write, so that the daemon itself holds a writer: a test writer that
// closes never leaves the reader at end of file, which select would report
// as readable on every turn.
int open_kernel_log(const char *fixed);

}  // namespace platform
