// System calls on the device's MTD flash (/dev/mtdN, /dev/mtdblockN).
//
// Code that touches flash makes its open, ioctl, write, pwrite and fsync calls
// through these functions. In the device profile they are the plain system
// calls. In the host profile the paths resolve under the staged device root,
// where every partition is a file, and the simulated flash answers what this
// machine's kernel cannot (see docs/simulated-flash.md):
//   - MEMGETINFO on /dev/mtdN from the root's /proc/mtd (size, erase size);
//   - MEMLOCK and MEMUNLOCK recorded per partition; a write into a locked
//     range fails with EROFS and writes nothing;
//   - an armed power cut: after the given number of further bytes written to
//     flash, the writing process dies at once (SIGKILL), with exactly the
//     bytes before the cut on flash.
// Descriptors of other files pass straight through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace platform::flash {

// open(2) of a fixed device path ("/dev/mtdblock3").
int open(const char *fixed, int flags, mode_t mode = 0);
// ioctl(2) with a pointer argument (MEMGETINFO, MEMLOCK, MEMUNLOCK, ...).
int ioctl(int fd, unsigned long request, void *arg);
// write(2) and pwrite(2); short writes are possible, as with the real calls.
ssize_t write(int fd, const void *buf, size_t n);
ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset);
// fsync(2): the written bytes are on flash when it returns 0.
int fsync(int fd);

// mmap(2), msync(2) and munmap(2) for mappings of a flash partition. In the
// host profile a writable shared mapping of a flash descriptor is a private
// copy of the bytes, written to the partition at msync: a range that touches
// a locked erase block fails with EROFS and nothing of it is written, and an
// armed power cut cuts it like a write. Other mappings are the plain calls.
// The descriptor may be closed once the mapping is made.
void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int msync(void *addr, size_t length, int flags);
int munmap(void *addr, size_t length);

// Writes all n bytes at offset (retrying short writes and EINTR); 0, or -1
// with errno set.
int pwrite_all(int fd, const void *buf, size_t n, off_t offset);

// Control of the simulated flash, for tests (host profile; in the device
// profile they do nothing).
namespace sim {
// Arms a power cut after `bytes` more bytes written to any flash partition of
// the root; a negative value disarms it. The state is the file
// /var/flash/power-cut under the root, so it reaches every process.
void arm_power_cut(long long bytes);
// True while a power cut is armed and has not happened.
bool power_cut_armed();
}  // namespace sim

}  // namespace platform::flash
