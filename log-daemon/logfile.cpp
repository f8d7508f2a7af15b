#include "logfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quilld {

namespace {
bool trailing_blank(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A regular file reached by its only name is ours to append to; any other
// kind of file (a terminal, /dev/null) is used as it is.
bool plain_or_other(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return !S_ISREG(st.st_mode) || st.st_nlink == 1;
}
}  // namespace

int open_append(const char *path) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path, flags, 0666);
    if (fd >= 0) {
      if (plain_or_other(fd)) return fd;
      ::close(fd);  // a hard link to some other file: make our own
    } else if (errno != ELOOP) {
      return -1;
    }
    if (::unlink(path) != 0 && errno != ENOENT) return -1;
    flags |= O_EXCL;  // the new file is ours, not one planted meanwhile
  }
  errno = EEXIST;
  return -1;
}

int open_regular(const char *path, bool writable) {
  int fd = ::open(path, (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(fd);
    errno = S_ISREG(st.st_mode) ? EMLINK : EINVAL;
    return -1;
  }
  // Regular files never block; the flag only kept a planted FIFO from
  // stopping the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool write_line(int fd, const char *text, size_t len) {
  while (len > 0 && trailing_blank(text[len - 1])) --len;
  if (len == 0) return true;
  // The usual line goes out from one buffer with its newline: one plain
  // write, the cheapest call there is for it.
  char one[2048];
  if (len < sizeof one) {
    std::memcpy(one, text, len);
    one[len] = '\n';
    size_t off = 0;
    while (off < len + 1) {
      ssize_t w = ::write(fd, one + off, len + 1 - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      off += static_cast<size_t>(w);
    }
    return true;
  }
  char newline = '\n';
  iovec iov[2] = {{const_cast<char *>(text), len}, {&newline, 1}};
  size_t total = len + 1;
  size_t done = 0;
  while (done < total) {
    ssize_t w = ::writev(fd, iov, 2);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(w);
    if (done >= total) break;
    // A short write: continue behind what went out.
    size_t skip = static_cast<size_t>(w);
    for (auto &v : iov) {
      size_t s = skip < v.iov_len ? skip : v.iov_len;
      v.iov_base = static_cast<char *>(v.iov_base) + s;
      v.iov_len -= s;
      skip -= s;
    }
  }
  return true;
}

}  // namespace quilld
