// Output: keeps the log file below its size limit, by counting what the file
// output is given and cutting the file's oldest half when it is reached.
#include "quilld.h"

#include "logfile.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long k_default_size = 102400;
constexpr size_t k_window = 80;  // where the kept part looks for a line start

bool g_on = true;
long g_at_size = k_default_size;
std::string g_path;
unsigned long long g_counter = 0;

}  // namespace

int truncate_keep_tail(const char *tag, const char *path, long limit) {
  // Only a regular file with one name is cut: a link planted at the path is
  // refused, so its target is never truncated.
  int fd = quilld::open_regular(path, true);
  if (fd < 0) {
    warn_print(tag, "Failed opening file '%s': %s\n", path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    warn_print(tag, "stat() error on file '%s': %s\n", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  if (::lockf(fd, F_LOCK, 0) != 0) {
    warn_print(tag, "lockf() error on file '%s' descriptor '%d': %s\n", path, fd, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  // The size that counts is the one under the lock; a file that holds no
  // more than what is to be kept is left as it is.
  if (::fstat(fd, &st) != 0) {
    warn_print(tag, "stat() error on file '%s': %s\n", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  size_t keep_max = limit > 0 ? static_cast<size_t>(limit) / 2 : 0;
  size_t size = static_cast<size_t>(st.st_size);
  if (limit <= 0 || size <= keep_max) {
    ::lockf(fd, F_ULOCK, 0);
    ::close(fd);
    return 0;
  }
  void *map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    warn_print(tag, "mmap() error on file '%s': %s\n", path, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  char *data = static_cast<char *>(map);
  size_t cut = size - keep_max;
  size_t window = size - cut < k_window ? size - cut : k_window;
  size_t from = cut;
  for (size_t i = window; i > 0; --i) {
    if (data[cut + i - 1] == '\n') {
      from = cut + i;
      break;
    }
  }
  size_t kept = size - from;
  std::memmove(data, data + from, kept);
  ::munmap(map, size);
  if (::ftruncate(fd, static_cast<off_t>(kept)) != 0)
    warn_print(tag, "Failed truncating file '%s': %s\n", path, std::strerror(errno));
  ::lockf(fd, F_ULOCK, 0);
  ::close(fd);
  return 0;
}

namespace {

void rotate_deinit() {
  g_on = true;
  g_at_size = k_default_size;
  g_path.clear();
  g_counter = 0;
}

int rotate_init(const config_entry *config) {
  rotate_deinit();
  std::string fixed = "/tmp/syslog";
  for (const config_entry *e = config; e != nullptr; e = e->next) {
    if (std::strcmp(e->key, "file") == 0) {
      fixed = e->value;
    } else if (std::strcmp(e->key, "rotate") == 0) {
      if (std::strcmp(e->value, "no") == 0 || std::strcmp(e->value, "false") == 0) g_on = false;
    } else if (std::strcmp(e->key, "rotate.at_size") == 0) {
      int v = parse_number(e->value, static_cast<int>(g_at_size));
      if (v < 0)
        warn_print("rotate_output", "Ignoring negative rotate.at_size '%s'; keeping %ld\n", e->value, g_at_size);
      else
        g_at_size = v;
    }
  }
  if (!g_on || g_at_size == 0) return -1;
  g_path = platform::path(fixed);
  struct stat st;
  if (::stat(g_path.c_str(), &st) != 0) {
    warn_print("rotate_output", "Failed stat() on file '%s': %s\n", fixed.c_str(), std::strerror(errno));
    return -1;
  }
  g_counter = static_cast<unsigned long long>(st.st_size);
  warn_print("rotate_output", "Initial file '%s' size: %lu\n", fixed.c_str(), static_cast<unsigned long>(st.st_size));
  return 0;
}

int rotate_write(const syslog_message *m) {
  g_counter += m->raw_len;
  unsigned long long limit = static_cast<unsigned long long>(g_at_size);
  if (g_counter < limit) return 0;
  struct stat st;
  if (::stat(g_path.c_str(), &st) != 0) return 0;
  if (static_cast<unsigned long long>(st.st_size) < limit) {
    g_counter = static_cast<unsigned long long>(st.st_size);
    return 0;
  }
  unsigned long long before = static_cast<unsigned long long>(st.st_size);
  if (truncate_keep_tail("rotate_output", g_path.c_str(), g_at_size) == 0) {
    g_counter = ::stat(g_path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
  } else {
    g_counter = before;
  }
  return 0;
}

}  // namespace

output_driver rotate_output = {"rotate_output", rotate_init, rotate_deinit, rotate_write};
