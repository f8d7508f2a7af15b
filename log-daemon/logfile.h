// Opening and writing the daemon's files safely: the log file and the backup
// file sit in the world-writable /tmp, where anyone may plant a link at their
// names before the daemon (running as root) opens them.
#pragma once

#include <cstddef>

namespace quilld {

// Opens path for appending, creating it with mode 0666 under the current
// file-creation mask. A symbolic link, or a second name of another file, at
// the path is removed and a new file made in its place, so the lines never
// reach the link's target. A descriptor, or -1 with errno set.
int open_append(const char *path);

// Opens path (read-only, or read-write) only when it is a regular file with
// one name: a link at the path is refused (errno ELOOP, or EMLINK for a file
// with further names), and so is anything but a regular file (EINVAL).
int open_regular(const char *path, bool writable);

// Writes text without its trailing white space and NUL characters, followed
// by a newline, in one call. An empty or blank text writes nothing. False
// when the write failed.
bool write_line(int fd, const char *text, size_t len);

}  // namespace quilld
