// Input: the kernel log, read from /proc/kmsg.
#include "quilld.h"

#include "platform/kernel_log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unistd.h>

namespace {

constexpr size_t k_read_size = 16384;
constexpr size_t k_prefix_at = 4;     // the ctime text from its month on
constexpr size_t k_prefix_len = 25;   // "Mon dd hh:mm:ss [kernel] "

int g_fd = -1;
char *g_read = nullptr;
char *g_line = nullptr;
int g_fds[2] = {-1, -1};

// The priority of a kernel line that begins with "<": the digits after it,
// read within the line only and in unsigned 32-bit arithmetic.
uint32_t line_priority(const char *line, size_t len) {
  uint32_t v = 0;
  for (size_t i = 1; i < len && line[i] >= '0' && line[i] <= '9'; ++i) v = v * 10u + (line[i] - '0');
  return v;
}

}  // namespace

extern "C" void kmsg_format_prefix(char *line_buffer, time_t now) {
  char stamp[32];
  if (ctime_r(&now, stamp) == nullptr) std::memcpy(stamp, "??? ??? ?? ??:??:?? ????\n", 26);
  std::memcpy(line_buffer, stamp, 20);
  std::memcpy(line_buffer + 20, "[kernel] ", 9);
}

extern "C" void kmsg_split(char *line_buffer, const char *data, size_t n, emit_function emit) {
  char *out = line_buffer + k_prefix_at;
  size_t pos = 0;
  while (pos < n) {
    const char *line = data + pos;
    const char *nl = static_cast<const char *>(std::memchr(line, '\n', n - pos));
    size_t len = nl != nullptr ? static_cast<size_t>(nl - line) + 1 : n - pos;  // the newline stays
    pos += len;

    syslog_message msg{};
    const char *text = line;
    size_t text_len = len;
    if (line[0] == '<') {
      uint32_t pri = line_priority(line, len);
      msg.priority = static_cast<int>(pri);
      msg.severity = static_cast<uint8_t>(pri & 7);
      msg.facility = static_cast<uint8_t>((pri & 0x3F8) >> 3);
      const char *gt = static_cast<const char *>(std::memchr(line, '>', len));
      text = gt != nullptr ? gt + 1 : line + len;
      text_len = static_cast<size_t>(line + len - text);
    } else {
      msg.priority = 69;
      msg.severity = 5;
      msg.facility = 8;
    }
    std::memcpy(out + k_prefix_len, text, text_len);
    msg.raw = msg.text = out;
    msg.raw_len = msg.text_len = static_cast<uint32_t>(k_prefix_len + text_len);
    emit(&msg);
  }
}

namespace {

void kmsg_deinit() {
  if (g_fd >= 0) ::close(g_fd);
  g_fd = -1;
  std::free(g_read);
  std::free(g_line);
  g_read = g_line = nullptr;
}

int kmsg_init(const config_entry *) {
  g_fd = platform::open_kernel_log("/proc/kmsg");
  if (g_fd < 0) {
    warn_print("kmsg_input", "Could not open /proc/kmsg : %s\n", std::strerror(errno));
    return -1;
  }
  g_read = static_cast<char *>(std::malloc(k_read_size));
  g_line = static_cast<char *>(std::malloc(k_prefix_at + k_prefix_len + k_read_size));
  if (g_read == nullptr || g_line == nullptr) {
    warn_print("kmsg_input", "Could not open /proc/kmsg : %s\n", std::strerror(ENOMEM));
    kmsg_deinit();
    return -1;
  }
  return 0;
}

const int *kmsg_get_fds() {
  g_fds[0] = g_fd;
  g_fds[1] = -1;
  return g_fd >= 0 ? g_fds : g_fds + 1;
}

int kmsg_read(int fd, emit_function emit) {
  if (fd != g_fd || fd < 0) {
    warn_print("kmsg_input", "Not our file descriptor!\n");
    return 0;
  }
  ssize_t n = ::read(fd, g_read, k_read_size);
  if (n < 0) {
    warn_print("kmsg_input", "Error while reading from /proc/kmsg (fd %d): %s\n", fd, std::strerror(errno));
    return -1;
  }
  if (n == 0) {
    // The kernel's log never ends; a source that does (a plain file standing
    // in for it) is offered no longer, so the loop does not spin on it.
    ::close(g_fd);
    g_fd = -1;
    return 0;
  }
  kmsg_format_prefix(g_line, std::time(nullptr));
  kmsg_split(g_line, g_read, static_cast<size_t>(n), emit);
  return 0;
}

}  // namespace

input_driver kmsg_input = {"kmsg_input", kmsg_init, kmsg_deinit, kmsg_get_fds, kmsg_read};
