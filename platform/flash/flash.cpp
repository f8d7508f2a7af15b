/*
 * Carries flash calls straight to the kernel in the device build, or through a simulation over
 * plain files when DEVICE_PROFILE_HOST is defined. There, a call on a descriptor first asks
 * identify() which partition it names, and descriptors of other files go on to the kernel. Writes,
 * erases and msync of a writable mapping meet in flash_write, which checks the lock ranges first
 * and the power budget second. Locks and budget live in files under /var/flash and are read again
 * for each write, so separate processes see the same state. Mappings are kept in a list private to
 * the process.
 */
#include "platform/flash.h"

#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform::flash {

// Goes through flash::pwrite rather than the system call, so locks and the power cut apply to each
// piece. When a later piece fails, the pieces already written stay on flash.
int pwrite_all(int fd, const void *buf, size_t n, off_t offset) {
  auto p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    ssize_t w = flash::pwrite(fd, p, n, offset);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    // A result of zero makes no progress and sets no errno; without this exit the loop would spin.
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
    offset += w;
  }
  return 0;
}

#ifndef DEVICE_PROFILE_HOST

int open(const char *fixed, int flags, mode_t mode) { return ::open(fixed, flags, mode); }
int ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
ssize_t write(int fd, const void *buf, size_t n) { return ::write(fd, buf, n); }
ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset) { return ::pwrite(fd, buf, n, offset); }
int fsync(int fd) { return ::fsync(fd); }
void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}
int msync(void *addr, size_t length, int flags) { return ::msync(addr, length, flags); }
int munmap(void *addr, size_t length) { return ::munmap(addr, length); }
namespace sim {
void arm_power_cut(long long) {}
bool power_cut_armed() { return false; }
}  // namespace sim

#else  // host profile: the simulated flash

namespace {

// A descriptor that names a flash partition of the root.
struct device {
  // Stays -1 for a descriptor that is no flash partition; callers test for that and pass the call
  // through.
  int partition = -1;  // N of /dev/mtdN or /dev/mtdblockN
  bool character = false;  // /dev/mtdN (answers the MTD ioctls)
};

// The root's /dev, with symbolic links resolved, as /proc/self/fd shows it.
const std::string &dev_dir() {
  // Resolved once per process, so the root must be settled before the first call that inspects a
  // descriptor. The links must be resolved because identify() compares this with a path the kernel
  // has already resolved.
  static const std::string dir = [] {
    std::string d = platform::path("/dev");
    char real[PATH_MAX];
    if (::realpath(d.c_str(), real) != nullptr) return std::string(real);
    return d;
  }();
  return dir;
}

// Works from the path behind the descriptor, so duplicated and inherited descriptors are
// recognised without a table. With a root at /r, /r/dev/mtdblock4 gives partition 4 with character
// false. A step that fails returns partition -1.
device identify(int fd) {
  device dev;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return dev;
  // readlink adds no terminator, so the length comes from its result.
  std::string t(target, static_cast<size_t>(n));
  const std::string &dir = dev_dir();
  // Asking for the slash keeps a sibling such as /r/dev2/mtd3 from matching /r/dev.
  if (t.size() <= dir.size() + 1 || t.compare(0, dir.size(), dir) != 0 || t[dir.size()] != '/') return dev;
  std::string name = t.substr(dir.size() + 1);
  std::string digits;
  bool character;
  // Must be tested before "mtd", which is a prefix of this name too and would leave "block4" as
  // the digits.
  if (name.rfind("mtdblock", 0) == 0) {
    digits = name.substr(8);
    character = false;
  } else if (name.rfind("mtd", 0) == 0) {
    digits = name.substr(3);
    character = true;
  } else {
    return dev;
  }
  if (digits.empty() || digits.size() > 2 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return dev;
  dev.partition = std::atoi(digits.c_str());
  dev.character = character;
  return dev;
}

// Size and erase size of partition n from the root's /proc/mtd.
bool geometry(int n, uint32_t &size, uint32_t &erase) {
  // The sizes are hexadecimal: "mtd4: 00020000 00010000" gives 0x20000 and 0x10000. Lines of
  // another shape, such as a heading, fail the match and are skipped. Both outputs stay untouched
  // when the partition is not listed.
  FILE *f = std::fopen(platform::path("/proc/mtd").c_str(), "r");
  if (f == nullptr) return false;
  char line[1024];
  bool found = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    int idx;
    unsigned s, e;
    if (std::sscanf(line, "mtd%d: %x %x", &idx, &s, &e) == 3 && idx == n) {
      size = s;
      erase = e;
      found = true;
      break;
    }
  }
  std::fclose(f);
  return found;
}

std::string state_dir() { return platform::path("/var/flash"); }

std::string lock_path(int partition) {
  return state_dir() + "/mtd" + std::to_string(partition) + ".locks";
}

// The end is excluded, so a lock up to 0x10000 leaves the byte at 0x10000 writable.
struct span {
  uint64_t start;
  uint64_t end;  // excluded
};

// The file holds start and length, turned into start and end here. A partition without a file has
// no locks.
std::vector<span> read_locks(int partition) {
  std::vector<span> out;
  FILE *f = std::fopen(lock_path(partition).c_str(), "r");
  if (f == nullptr) return out;
  unsigned long long s, l;
  while (std::fscanf(f, "%llx %llx", &s, &l) == 2) out.push_back({s, s + l});
  std::fclose(f);
  return out;
}

// Brings the list into a sorted form without overlaps, so callers may add duplicates freely.
// Touching ranges join: 0 to 0x10000 and 0x10000 to 0x20000 become the single line "0x00000000
// 0x00020000".
int write_locks(int partition, std::vector<span> spans) {
  std::sort(spans.begin(), spans.end(), [](const span &a, const span &b) { return a.start < b.start; });
  std::vector<span> merged;
  for (const span &s : spans) {
    if (s.end <= s.start) continue;
    if (!merged.empty() && s.start <= merged.back().end)
      merged.back().end = std::max(merged.back().end, s.end);
    else
      merged.push_back(s);
  }
  ::mkdir(state_dir().c_str(), 0755);
  std::string path = lock_path(partition);
  // Written beside the real file and renamed over it, so another process reads either the old list
  // or the new one, not half of one.
  std::string tmp = path + ".new";
  FILE *f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return -1;
  for (const span &s : merged)
    std::fprintf(f, "0x%08llx 0x%08llx\n", static_cast<unsigned long long>(s.start),
                 static_cast<unsigned long long>(s.end - s.start));
  // Buffered text may fail to reach the file only at this point; returning before the rename keeps
  // the old list.
  if (std::fclose(f) != 0) return -1;
  return std::rename(tmp.c_str(), path.c_str());
}

// Two ranges overlap when each starts before the other ends. With 0 to 0x10000 locked, two bytes
// at 0xffff are refused and one byte at 0x10000 is not.
bool locked(int partition, uint64_t start, uint64_t n) {
  if (n == 0) return false;
  for (const span &s : read_locks(partition))
    if (start < s.end && s.start < start + n) return true;
  return false;
}

std::string power_cut_path() { return state_dir() + "/power-cut"; }

// The bytes left before the armed power cut, or -1 when none is armed.
long long power_budget() {
  FILE *f = std::fopen(power_cut_path().c_str(), "r");
  if (f == nullptr) return -1;
  long long left = -1;
  if (std::fscanf(f, "%lld", &left) != 1) left = -1;
  std::fclose(f);
  return left;
}

// A budget of 0 is still armed: the next write of at least one byte hits the cut. Disarming means
// removing the file.
void set_power_budget(long long left) {
  if (left < 0) {
    ::unlink(power_cut_path().c_str());
    return;
  }
  ::mkdir(state_dir().c_str(), 0755);
  FILE *f = std::fopen(power_cut_path().c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "%lld\n", left);
  std::fclose(f);
}

// Writes n bytes at offset (or at the file position when offset < 0) on a
// flash partition: refused inside a locked range, and cut short by an armed
// power cut, which then ends the process.
ssize_t flash_write(int fd, const device &dev, const void *buf, size_t n, off_t offset) {
  off_t at = offset >= 0 ? offset : ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) return -1;
  // Checked over the whole range before anything is written or charged, so a refused write leaves
  // both flash and budget as they were.
  if (locked(dev.partition, static_cast<uint64_t>(at), n)) {
    errno = EROFS;
    return -1;
  }
  long long budget = power_budget();
  // A write that exactly uses up the budget still succeeds and leaves 0. With 10 armed, 4 bytes
  // leave 6; a following 12-byte write stores 6 and ends the process.
  if (budget < 0 || static_cast<unsigned long long>(budget) >= n) {
    // Without an explicit offset the plain write is used, so the file position advances as the
    // caller expects.
    ssize_t w = offset >= 0 ? ::pwrite(fd, buf, n, offset) : ::write(fd, buf, n);
    // Charges the bytes really written, which may be fewer than n.
    if (w > 0 && budget >= 0) set_power_budget(budget - w);
    return w;
  }
  // The power goes: the bytes before the cut reach the flash, the process
  // stops where it stands.
  auto p = static_cast<const unsigned char *>(buf);
  size_t left = static_cast<size_t>(budget);
  off_t pos = at;
  while (left > 0) {
    ssize_t w = ::pwrite(fd, p, left, pos);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    pos += w;
    left -= static_cast<size_t>(w);
  }
  // Must come before the kill, since nothing runs after it and the next process would otherwise
  // start with the cut still armed.
  set_power_budget(-1);
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached
}

int mtd_ioctl(int fd, const device &dev, unsigned long request, void *arg) {
  if (!dev.character) {
    errno = ENOTTY;  // the block device answers no MTD requests
    return -1;
  }
  // Looked up before the request is examined, so a partition missing from the table gets ENODEV
  // whatever was asked.
  uint32_t size = 0, erase = 0;
  if (!geometry(dev.partition, size, erase)) {
    errno = ENODEV;
    return -1;
  }
  switch (request) {
    case MEMGETINFO: {
      mtd_info_user info{};
      info.type = MTD_NORFLASH;
      info.flags = MTD_CAP_NORFLASH;
      info.size = size;
      info.erasesize = erase;
      info.writesize = 1;
      info.oobsize = 0;
      std::memcpy(arg, &info, sizeof info);
      return 0;
    }
    case MEMLOCK:
    case MEMUNLOCK:
    case MEMERASE: {
      erase_info_user e;
      std::memcpy(&e, arg, sizeof e);
      // Widened to 64 bits before adding: 0xffff0000 plus 0x20000 would wrap to 0x10000 in 32 bits
      // and pass the size check.
      uint64_t start = e.start, end = static_cast<uint64_t>(e.start) + e.length;
      // The zero test comes first because the remainders divide by the erase size. Ranges must
      // cover whole erase blocks inside the partition.
      if (erase == 0 || end > size || start % erase != 0 || end % erase != 0) {
        errno = EINVAL;
        return -1;
      }
      if (request == MEMERASE) {
        // A locked erase reports EIO, where a locked write reports EROFS.
        if (locked(dev.partition, start, end - start)) {
          errno = EIO;
          return -1;
        }
        // Erased flash reads as all ones. The fill goes through pwrite_all, so erasing one 0x10000
        // block costs 65536 bytes of an armed budget and can be cut halfway.
        std::vector<unsigned char> ones(end - start, 0xff);
        if (!ones.empty() && pwrite_all(fd, ones.data(), ones.size(), static_cast<off_t>(start)) != 0) return -1;
        return 0;
      }
      std::vector<span> spans = read_locks(dev.partition);
      if (request == MEMLOCK) {
        spans.push_back({start, end});
      } else {
        // Unlocking subtracts the range and keeps what sticks out on either side. Unlocking
        // 0x10000 to 0x20000 from a lock of 0 to 0x30000 leaves 0 to 0x10000 and 0x20000 to
        // 0x30000.
        std::vector<span> kept;
        for (const span &s : spans) {
          if (s.end <= start || end <= s.start) {
            kept.push_back(s);
            continue;
          }
          if (s.start < start) kept.push_back({s.start, start});
          if (end < s.end) kept.push_back({end, s.end});
        }
        spans = kept;
      }
      if (write_locks(dev.partition, spans) != 0) {
        errno = EIO;
        return -1;
      }
      return 0;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
}

}  // namespace

int open(const char *fixed, int flags, mode_t mode) {
  return ::open(platform::path(fixed).c_str(), flags, mode);
}

int ioctl(int fd, unsigned long request, void *arg) {
  device dev = identify(fd);
  if (dev.partition < 0) return ::ioctl(fd, request, arg);
  return mtd_ioctl(fd, dev, request, arg);
}

ssize_t write(int fd, const void *buf, size_t n) {
  device dev = identify(fd);
  if (dev.partition < 0) return ::write(fd, buf, n);
  return flash_write(fd, dev, buf, n, -1);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset) {
  device dev = identify(fd);
  if (dev.partition < 0) return ::pwrite(fd, buf, n, offset);
  // Refused here because flash_write takes a negative offset to mean the current file position.
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  return flash_write(fd, dev, buf, n, offset);
}

int fsync(int fd) { return ::fsync(fd); }

namespace {
// A writable shared mapping of a partition: the private copy the caller
// writes into, and where msync puts it.
struct flash_mapping {
  unsigned char *base;
  size_t length;
  // Owned by this entry and closed in munmap.
  int fd;  // a duplicate of the caller's descriptor
  off_t offset;
  device dev;
};
std::vector<flash_mapping> &mappings() {
  static std::vector<flash_mapping> list;
  return list;
}
}  // namespace

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  device dev = identify(fd);
  // Read-only and private mappings need no lock or budget check, so the kernel maps the file
  // itself.
  if (dev.partition < 0 || (prot & PROT_WRITE) == 0 || (flags & MAP_SHARED) == 0)
    return ::mmap(addr, length, prot, flags, fd, offset);
  struct stat st;
  if (::fstat(fd, &st) != 0) return MAP_FAILED;
  if (length == 0 || offset < 0 || offset % ::sysconf(_SC_PAGESIZE) != 0 ||
      static_cast<unsigned long long>(offset) + length > static_cast<unsigned long long>(st.st_size)) {
    // The kernel refuses a mapping of nothing or at an unaligned offset; a
    // block device ends at the partition's end.
    errno = length == 0 || offset < 0 || offset % ::sysconf(_SC_PAGESIZE) != 0 ? EINVAL : ENXIO;
    return MAP_FAILED;
  }
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return MAP_FAILED;
  // Anonymous memory, so stores into it cannot reach the partition before msync checks them.
  void *p = ::mmap(addr, length, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    ::close(dup);
    return MAP_FAILED;
  }
  auto *base = static_cast<unsigned char *>(p);
  size_t got = 0;
  while (got < length) {
    ssize_t r = ::pread(fd, base + got, length - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  mappings().push_back({base, length, dup, offset, dev});
  return p;
}

// Finds the mapping holding the address and clips the length to its end. An address 0x20 into a
// mapping made at offset 0x10000 is written at 0x10020. The whole range is written, changed or
// not, and counts in full against an armed budget.
int msync(void *addr, size_t length, int flags) {
  auto *a = static_cast<unsigned char *>(addr);
  for (const flash_mapping &m : mappings()) {
    if (a < m.base || a >= m.base + m.length) continue;
    size_t n = std::min(length, static_cast<size_t>(m.base + m.length - a));
    off_t at = m.offset + (a - m.base);
    size_t done = 0;
    while (done < n) {
      ssize_t w = flash_write(m.fd, m.dev, a + done, n - done, at + static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return -1;
      if (w == 0) {
        errno = EIO;
        return -1;
      }
      done += static_cast<size_t>(w);
    }
    return (flags & MS_SYNC) != 0 ? ::fsync(m.fd) : 0;
  }
  return ::msync(addr, length, flags);
}

// Writes nothing back: changes not yet passed to msync are dropped with the copy.
int munmap(void *addr, size_t length) {
  auto &list = mappings();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->base != addr) continue;
    ::close(it->fd);
    // Erasing invalidates the iterator, so the loop has to stop here.
    list.erase(it);
    break;
  }
  return ::munmap(addr, length);
}

namespace sim {
void arm_power_cut(long long bytes) { set_power_budget(bytes); }
bool power_cut_armed() { return power_budget() >= 0; }
}  // namespace sim

#endif

}  // namespace platform::flash
